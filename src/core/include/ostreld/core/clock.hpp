#pragma once
// The wall clock as the wire and the audit records carry it: whole seconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace ostreld::core {

/// Unix seconds of `when`: 0 before 1970, capped at the signed 64-bit maximum (which
/// `system_clock` cannot pass on this platform).
std::int64_t unix_secs_of(std::chrono::system_clock::time_point when);

/// The current wall-clock time in Unix seconds, with the rules of `unix_secs_of`.
std::int64_t now_unix_secs();

}  // namespace ostreld::core
