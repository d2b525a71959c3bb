#include "ostreld/tunnel/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "ostreld/json/debug.hpp"
#include "ostreld/wsproto/error.hpp"

namespace ostreld::tunnel {

namespace {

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
  return {"Uncategorized", "uncategorized error"};
}

std::string os_message(int code) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : fmt::format("Unknown error {}", code);
}

std::string_view prefix_of(TunnelError::Kind kind) {
  switch (kind) {
    case TunnelError::Kind::Connect:
      return "connect failed: ";
    case TunnelError::Kind::Tls:
      return "tls error: ";
    case TunnelError::Kind::Rejected:
      return "handshake rejected: ";
    case TunnelError::Kind::Auth:
      return "auth/signature error: ";
    case TunnelError::Kind::Mux:
      return "mux error: ";
    case TunnelError::Kind::Proto:
      return "wsproto error: ";
    case TunnelError::Kind::Io:
      return "io error: ";
  }
  return "";
}

std::string_view variant_name(TunnelError::Kind kind) {
  switch (kind) {
    case TunnelError::Kind::Connect:
      return "Connect";
    case TunnelError::Kind::Tls:
      return "Tls";
    case TunnelError::Kind::Rejected:
      return "Rejected";
    case TunnelError::Kind::Auth:
      return "Auth";
    case TunnelError::Kind::Mux:
      return "Mux";
    case TunnelError::Kind::Proto:
      return "Proto";
    case TunnelError::Kind::Io:
      return "Io";
  }
  return "";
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

IoError IoError::from_kind(IoErrorKind kind) {
  return IoError(kind, std::nullopt, std::nullopt);
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

IoError IoError::from_errno(int errno_value) {
  return IoError(kind_of_errno(errno_value), errno_value, std::nullopt);
}

IoError IoError::from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return custom(IoErrorKind::Other, code.message());
}

IoError IoError::early_eof() {
  return custom(IoErrorKind::UnexpectedEof, "early eof");
}

IoError IoError::write_zero() {
  return from_kind(IoErrorKind::WriteZero);
}

std::string IoError::to_string() const {
  if (os_code_)
    return fmt::format("{} (os error {})", os_message(*os_code_), *os_code_);
  if (message_)
    return *message_;
  return std::string(display_text(kind_));
}

std::string IoError::debug() const {
  if (os_code_) {
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_, debug_name(kind_),
                       json::debug_quoted(os_message(*os_code_)));
  }
  if (message_) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", debug_name(kind_),
                       json::debug_quoted(*message_));
  }
  return fmt::format("Kind({})", debug_name(kind_));
}

TunnelError::TunnelError(IoError error) : kind_(Kind::Io), io_(std::move(error)) {}

TunnelError::TunnelError(const wsproto::WsprotoError& error)
    : kind_(Kind::Proto), text_(error.to_string()) {}

std::string TunnelError::to_string() const {
  std::string out(prefix_of(kind_));
  out += io_ ? io_->to_string() : text_;
  return out;
}

std::string TunnelError::debug() const {
  std::string out(variant_name(kind_));
  out.push_back('(');
  if (io_) {
    out += io_->debug();
  } else {
    json::append_debug_quoted(out, text_);
  }
  out.push_back(')');
  return out;
}

}  // namespace ostreld::tunnel
