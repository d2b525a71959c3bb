#pragma once
// A fresh directory for one test, removed with everything in it when the test ends.

#include <string_view>

#include <gtest/gtest.h>

#include "ostreld/testing/scratch_dir.hpp"

namespace ostreld::testing {

/// A `ScratchDir` for a test: a directory that cannot be made is a fatal test failure in the
/// constructor's caller (check `ok()` or use it as a fixture member with ASSERT in SetUp).
class TempDir : public ScratchDir {
 public:
  explicit TempDir(std::string_view tag = "ostreld-test") : ScratchDir(tag) {
    if (!ok())
      ADD_FAILURE() << failure();
  }
};

}  // namespace ostreld::testing
