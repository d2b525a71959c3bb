#include "ostreld/core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace ostreld::core {
namespace {

TEST(IoError, SystemErrorsCarryTheirNumberCustomOnesTheirMessage) {
  IoError generic(std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(generic.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(generic.os_code(), ENOENT);

  IoError system(std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(system.to_string(), "Permission denied (os error 13)");

  auto custom =
      IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8");
  EXPECT_EQ(custom.to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(custom.os_code(), std::nullopt);
  EXPECT_EQ(custom.code(), std::errc::illegal_byte_sequence);

  errno = ENOSPC;
  EXPECT_EQ(IoError::last_os_error().to_string(), "No space left on device (os error 28)");
}

TEST(DaemonError, KindsAndPayloads) {
  auto io = DaemonError::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.kind(), DaemonError::Kind::Io);
  ASSERT_TRUE(io.io_error().has_value());
  EXPECT_EQ(io.io_error()->os_code(), EACCES);
  EXPECT_EQ(io.to_string(), "io error: Permission denied (os error 13)");

  auto cfg = DaemonError::config("read /x: No such file or directory (os error 2)");
  EXPECT_EQ(cfg.kind(), DaemonError::Kind::Config);
  EXPECT_EQ(cfg.message(), "read /x: No such file or directory (os error 2)");

  auto fixed = DaemonError::other("doctor found blocking issues (see report above)");
  EXPECT_EQ(fixed.to_string(), "doctor found blocking issues (see report above)");
  EXPECT_FALSE(fixed.cause().has_value());
  EXPECT_EQ(DaemonError::already_running().kind(), DaemonError::Kind::AlreadyRunning);
}

}  // namespace
}  // namespace ostreld::core
