/*
 * Checks that each WsprotoError variant renders a display text through to_string and a debug text
 * naming the variant and its fields, as one table of cases walked in a single loop.
 */
#include "ostreld/wsproto/error.hpp"

#include <gtest/gtest.h>

namespace ostreld::wsproto {
namespace {

TEST(WsprotoError, DisplayAndDebugForms) {
  struct Case {
    WsprotoError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {WsprotoError::serialization("missing field `stream` at line 1 column 2"),
       "serialization error: missing field `stream` at line 1 column 2",
       "Serialization(\"missing field `stream` at line 1 column 2\")"},
      {WsprotoError::truncated(4294967299u, 10), "truncated frame: need 4294967299 bytes, have 10",
       "Truncated { need: 4294967299, have: 10 }"},
      {WsprotoError::unknown_kind(200), "unknown frame kind: 200", "UnknownKind(200)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace ostreld::wsproto
