#include "ostreld/core/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ostreld::core {

IoError IoError::custom(std::errc kind, std::string message) {
  IoError e(std::make_error_code(kind));
  e.message_ = std::move(message);
  return e;
}

IoError IoError::last_os_error() {
  return IoError(std::error_code(errno, std::generic_category()));
}

std::optional<int> IoError::os_code() const {
  if (!message_.empty())
    return std::nullopt;
  if (code_.category() == std::generic_category() || code_.category() == std::system_category())
    return code_.value();
  return std::nullopt;
}

std::string IoError::to_string() const {
  if (!message_.empty())
    return message_;
  if (auto n = os_code())
    return fmt::format("{} (os error {})", code_.message(), *n);
  return code_.message();
}

DaemonError DaemonError::config(std::string message) {
  DaemonError e(Kind::Config);
  e.message_ = std::move(message);
  return e;
}

DaemonError DaemonError::already_running() {
  return DaemonError(Kind::AlreadyRunning);
}

DaemonError DaemonError::io(IoError error) {
  DaemonError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

DaemonError DaemonError::other(std::string message) {
  DaemonError e(Kind::Other);
  e.message_ = std::move(message);
  return e;
}

DaemonError DaemonError::context(std::string context, std::string cause) {
  DaemonError e(Kind::Other);
  e.message_ = std::move(context);
  e.cause_ = std::move(cause);
  return e;
}

std::string DaemonError::to_string() const {
  switch (kind_) {
    case Kind::Config:
      return "config error: " + message_;
    case Kind::AlreadyRunning:
      return "another instance is already running";
    case Kind::Io:
      return "io error: " + io_->to_string();
    case Kind::Other:
      return message_;
  }
  return message_;
}

}  // namespace ostreld::core
