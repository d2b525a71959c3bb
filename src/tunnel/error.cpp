/*
 * Formats TunnelError for display and for debugging. Each kind maps to a display prefix and a
 * variant name. The payload is either a held IoError or a text. to_string gives the prefix
 * followed by the message, and debug gives Name(payload) with text quoted.
 */
#include "ostreld/tunnel/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "ostreld/json/debug.hpp"
#include "ostreld/wsproto/error.hpp"

namespace ostreld::tunnel {

namespace {

// The final return is reached only for a value outside the listed kinds.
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

// The Io kind keeps the IoError itself, and the other kinds keep text.
TunnelError::TunnelError(core::IoError error) : kind_(Kind::Io), io_(std::move(error)) {}

// Keeps only the wsproto error's display text.
TunnelError::TunnelError(const wsproto::WsprotoError& error)
    : kind_(Kind::Proto), text_(error.to_string()) {}

std::string TunnelError::to_string() const {
  std::string out(prefix_of(kind_));
  // A held IoError takes priority over text_.
  out += io_ ? io_->to_string() : text_;
  return out;
}

// Example: an Auth error with text x gives Auth("x").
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
