#pragma once
// The steps the enrollment reply fuzzers share: read the bytes as one reply body, judge the same
// bytes as a whole reply, and write what was read back to read it to the same value again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ostreld/enroll/enroll.hpp"

namespace ostreld::fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

/// Reads the input with `read` and judges it as the body of a reply with `status` to the token
/// path. `check(text, read value, verdict)` tests the verdict against the reading. A refusal
/// must name its position; a value that was read is written back with `write` and must read to
/// the same value.
template <class Read, class Write, class Check>
int reply_harness(const std::uint8_t* data, std::size_t size, std::uint16_t status, Read read,
                  Write write, Check check) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = read(text);
  ostreld::http::Body body;
  body.bytes = std::string(text);
  body.length = size;
  const auto verdict = ostreld::enroll::judge_reply(ostreld::enroll::TOKEN_PATH, status, body);
  check(text, value, verdict);
  if (!value) {
    if (!value.error().has_position())
      fail("error without position", value.error().to_string());
    return 0;
  }
  const std::string again_text = write(*value);
  auto again = read(again_text);
  if (!again)
    fail("written value refused", again.error().to_string() + "\n" + again_text);
  if (!(*again == *value))
    fail("value changed on the way back", again_text);
  return 0;
}

}  // namespace ostreld::fuzz
