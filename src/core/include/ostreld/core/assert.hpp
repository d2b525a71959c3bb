#pragma once
// Invariant checks that stay on in every build. A breach is a fault of this program, never of
// its input or its peers (those are handled as errors): it prints one report line on standard
// error and aborts at once, without unwinding and without flushing standard output.

#include <source_location>
#include <string_view>

namespace ostreld::core {

/// Writes "ostreld: fatal: {what} ({file}:{line})" and a line feed to standard error, then
/// calls `std::abort()`. Safe to call from any thread.
[[noreturn]] void fatal(std::string_view what,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace ostreld::core

/// Aborts through `ostreld::core::fatal(what)` when `cond` is false; on in release builds too.
/// `what` is evaluated only on a breach.
#define OSTRELD_ASSERT(cond, what)  \
  do {                              \
    if (!(cond)) [[unlikely]]       \
      ::ostreld::core::fatal(what); \
  } while (false)
