#include "ostreld/core/error.hpp"

#include <cerrno>
#include <future>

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

TEST(IoError, ErrorCodesOfTheSystemCategoryBecomeOsErrorsOthersKeepTheirMessage) {
  const auto err = IoError::from_error_code(std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(err.kind(), IoErrorKind::BrokenPipe);
  EXPECT_EQ(err.os_code(), EPIPE);
  EXPECT_EQ(IoError::from_error_code(std::error_code(ECONNREFUSED, std::system_category())),
            IoError::from_errno(ECONNREFUSED));
  // A category of another library keeps its message.
  const auto other = IoError::from_error_code(std::make_error_code(std::future_errc::no_state));
  EXPECT_EQ(other.kind(), IoErrorKind::Other);
  EXPECT_FALSE(other.os_code().has_value());
  EXPECT_EQ(other.to_string(), std::make_error_code(std::future_errc::no_state).message());
}

TEST(IoError, DisplayAndDebugOfEachShape) {
  struct Case {
    IoError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {IoError::early_eof(), "early eof", R"(Custom { kind: UnexpectedEof, error: "early eof" })"},
      {IoError::write_zero(), "write zero", "Kind(WriteZero)"},
      {IoError::from_errno(ECONNRESET), "Connection reset by peer (os error 104)",
       R"(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" })"},
      {IoError::custom(std::errc::io_error, "failed to write whole buffer"),
       "failed to write whole buffer",
       R"(Custom { kind: Uncategorized, error: "failed to write whole buffer" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(IoError::from_errno(ENOENT).code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(IoError::early_eof().code(), std::error_code());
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
