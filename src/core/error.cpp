/*
 * Supplies the classification and text behind the I/O and daemon error types. names_of pairs each
 * IoErrorKind with a debug name and a display phrase, and kind_of_errno maps errno values onto
 * kinds, sending unlisted values to Uncategorized. An IoError holds a kind plus an optional OS
 * code or custom message, and its to_string and debug choose their form by which of these is set,
 * OS code first. A DaemonError carries a config message, an IoError, or free text with an optional
 * cause.
 */
#include "ostreld/core/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "ostreld/core/text.hpp"

namespace ostreld::core {

namespace {

// The two spellings of one kind: debug is the identifier-like name, and display is the human
// phrase.
struct KindNames {
  std::string_view debug;
  std::string_view display;
};

KindNames names_of(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return {"NotFound", "entity not found"};
    case IoErrorKind::PermissionDenied:
      return {"PermissionDenied", "permission denied"};
    case IoErrorKind::ConnectionRefused:
      return {"ConnectionRefused", "connection refused"};
    case IoErrorKind::ConnectionReset:
      return {"ConnectionReset", "connection reset"};
    case IoErrorKind::HostUnreachable:
      return {"HostUnreachable", "host unreachable"};
    case IoErrorKind::NetworkUnreachable:
      return {"NetworkUnreachable", "network unreachable"};
    case IoErrorKind::ConnectionAborted:
      return {"ConnectionAborted", "connection aborted"};
    case IoErrorKind::NotConnected:
      return {"NotConnected", "not connected"};
    case IoErrorKind::AddrInUse:
      return {"AddrInUse", "address in use"};
    case IoErrorKind::AddrNotAvailable:
      return {"AddrNotAvailable", "address not available"};
    case IoErrorKind::NetworkDown:
      return {"NetworkDown", "network down"};
    case IoErrorKind::BrokenPipe:
      return {"BrokenPipe", "broken pipe"};
    case IoErrorKind::AlreadyExists:
      return {"AlreadyExists", "entity already exists"};
    case IoErrorKind::WouldBlock:
      return {"WouldBlock", "operation would block"};
    case IoErrorKind::InvalidInput:
      return {"InvalidInput", "invalid input parameter"};
    case IoErrorKind::InvalidData:
      return {"InvalidData", "invalid data"};
    case IoErrorKind::TimedOut:
      return {"TimedOut", "timed out"};
    case IoErrorKind::WriteZero:
      return {"WriteZero", "write zero"};
    case IoErrorKind::Interrupted:
      return {"Interrupted", "operation interrupted"};
    case IoErrorKind::Unsupported:
      return {"Unsupported", "unsupported"};
    case IoErrorKind::UnexpectedEof:
      return {"UnexpectedEof", "unexpected end of file"};
    case IoErrorKind::OutOfMemory:
      return {"OutOfMemory", "out of memory"};
    case IoErrorKind::Other:
      return {"Other", "other error"};
    case IoErrorKind::Uncategorized:
      return {"Uncategorized", "uncategorized error"};
  }
  // Reached only for a value that matches no enumerator, such as one cast from an out-of-range
  // integer.
  return {"Uncategorized", "uncategorized error"};
}

std::string os_message(int code) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  // A null pointer falls back to the text "Unknown error <code>".
  return text ? std::string(text) : fmt::format("Unknown error {}", code);
}

}  // namespace

std::string_view debug_name(IoErrorKind kind) {
  return names_of(kind).debug;
}
std::string_view display_text(IoErrorKind kind) {
  return names_of(kind).display;
}

IoErrorKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT:
      return IoErrorKind::NotFound;
    // EPERM and EACCES both map to PermissionDenied, so the kind alone cannot tell them apart; the
    // OS code can.
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Uncategorized;
  }
}

// System and generic category codes are rebuilt through from_errno, gaining the OS code and the
// errno kind. Any other category keeps the kind Other and stores only code.message(), dropping the
// numeric value.
IoError::IoError(std::error_code code)
    : kind_(IoErrorKind::Other), os_code_(std::nullopt), message_(std::nullopt) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    *this = from_errno(code.value());
  } else {
    message_ = code.message();
  }
}

IoError IoError::from_kind(IoErrorKind kind) {
  return IoError(kind, std::nullopt, std::nullopt, {});
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message), {});
}

// The kind comes from the errno table, but no OS code is stored, so to_string shows the message
// rather than strerror text. Example: errc::illegal_byte_sequence is not listed in kind_of_errno,
// so it gives Uncategorized.
IoError IoError::custom(std::errc code, std::string message) {
  const int value = static_cast<int>(code);
  return IoError(kind_of_errno(value), std::nullopt, std::move(message),
                 std::error_code(value, std::generic_category()));
}

IoError IoError::from_errno(int errno_value) {
  return IoError(kind_of_errno(errno_value), errno_value, std::nullopt,
                 std::error_code(errno_value, std::generic_category()));
}

IoError IoError::last_os_error() {
  // errno must still hold the failing call's value, so this has to run before any other call that
  // might change it.
  return from_errno(errno);
}

IoError IoError::early_eof() {
  return custom(IoErrorKind::UnexpectedEof, "early eof");
}

IoError IoError::write_zero() {
  return from_kind(IoErrorKind::WriteZero);
}

// Precedence is OS code, then custom message, then the kind's display phrase. An OS error reads
// "<strerror text> (os error <code>)".
std::string IoError::to_string() const {
  if (os_code_)
    return fmt::format("{} (os error {})", os_message(*os_code_), *os_code_);
  if (message_)
    return *message_;
  return std::string(display_text(kind_));
}

// Follows the same precedence as to_string. Messages go through debug_quote, and the doubled
// braces are fmt escapes for literal braces.
std::string IoError::debug() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_, debug_name(kind_),
                       debug_quote(os_message(*os_code_)));
  }
  if (message_) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", debug_name(kind_),
                       debug_quote(*message_));
  }
  return fmt::format("Kind({})", debug_name(kind_));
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

// The kind is Other; the context goes in message_ and the cause is stored separately in cause_.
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
      // Dereferences io_, which only io() sets.
      return "io error: " + io_->to_string();
    case Kind::Other:
      return message_;
  }
  // Fallback for a kind value outside the enumerators.
  return message_;
}

}  // namespace ostreld::core
