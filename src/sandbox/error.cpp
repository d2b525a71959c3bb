/*
 * Gives each sandbox state its display name and builds sandbox errors: each factory pairs a kind
 * with its text, and to_string puts a kind-specific prefix before that text. Both switches cover
 * every enumerator, and a value outside the enumeration reaches core::fatal instead of returning.
 */
#include <fmt/format.h>

#include "ostreld/core/assert.hpp"
#include "ostreld/sandbox/sandbox.hpp"

namespace ostreld::sandbox {

std::string_view state_name(SandboxState state) {
  switch (state) {
    case SandboxState::Created:
      return "Created";
    case SandboxState::Running:
      return "Running";
    case SandboxState::Frozen:
      return "Frozen";
    case SandboxState::Stopped:
      return "Stopped";
    case SandboxState::Gone:
      return "Gone";
  }
  core::fatal(fmt::format("sandbox state {} out of range", static_cast<int>(state)));
}

// Keeps only the I/O error's display text, not the error value itself.
SandboxError SandboxError::io(core::IoError error) {
  return SandboxError(Kind::Io, error.to_string());
}

SandboxError SandboxError::unsupported(std::string text) {
  return SandboxError(Kind::Unsupported, std::move(text));
}

// The text is the sandbox id, which to_string shows after the not-found prefix.
SandboxError SandboxError::not_found(std::string id) {
  return SandboxError(Kind::NotFound, std::move(id));
}

SandboxError SandboxError::spawn(std::string text) {
  return SandboxError(Kind::Spawn, std::move(text));
}

// Carries empty text; to_string gives a fixed message for this kind.
SandboxError SandboxError::exec_timed_out() {
  return SandboxError(Kind::ExecTimedOut, {});
}

std::string SandboxError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io error: {}", text_);
    case Kind::Unsupported:
      return fmt::format("operation not supported on this platform/backend: {}", text_);
    case Kind::NotFound:
      return fmt::format("sandbox not found: {}", text_);
    case Kind::Spawn:
      return fmt::format("spawn/exec failed: {}", text_);
    case Kind::ExecTimedOut:
      return "exec timed out";
  }
  core::fatal(fmt::format("sandbox error kind {} out of range", static_cast<int>(kind_)));
}

}  // namespace ostreld::sandbox
