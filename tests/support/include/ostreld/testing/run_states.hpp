#pragma once
// `ostreld run` brought into one state of its loop (a reconnect delay, a connection or handshake
// that hangs, a live session, a workspace start, the dev session), then stopped by a signal:
// how it ended, how long the stop took and what it logged from that state on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ostreld/testing/child.hpp"

namespace ostreld::testing {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define OSTRELD_SANITIZED_DAEMON 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define OSTRELD_SANITIZED_DAEMON 1
#endif
#endif

/// Whether the daemon under test is sanitized (ThreadSanitizer or AddressSanitizer). It is built
/// like the tests, so the tests' own build tells; a sanitized daemon starts and stops several
/// times slower, and the timing allowances below depend on it.
#ifdef OSTRELD_SANITIZED_DAEMON
inline constexpr bool SANITIZED_DAEMON = true;
#else
inline constexpr bool SANITIZED_DAEMON = false;
#endif

/// The longest a signalled daemon may take from the signal to its exit.
inline constexpr std::chrono::milliseconds STOP_BOUND =
    SANITIZED_DAEMON ? std::chrono::seconds(3) : std::chrono::seconds(1);

/// Runs per state and signal when stops are repeated to catch rare interleavings. A sanitized
/// daemon takes a second or more to start and the suites have a time limit: it gets fewer runs
/// (the sanitizer watches each of them closely). The later-backoff state waits out a whole first
/// delay each time and has its own, smaller count.
inline constexpr int REPEATED_STOP_RUNS = SANITIZED_DAEMON ? 2 : 12;
inline constexpr int REPEATED_SLOW_STOP_RUNS = SANITIZED_DAEMON ? 1 : 2;

/// Where the loop is when the signal comes.
enum class RunState : std::uint8_t {
  /// The first reconnect delay, the relay's port refusing connections.
  FirstBackoff,
  /// The second reconnect delay (2 s), the port still refusing.
  LaterBackoff,
  /// The delay after a relay that served a session was killed.
  BackoffAfterRelayGone,
  /// Connecting to a listener that accepts the TCP connection and never answers the upgrade.
  TcpNoAnswer,
  /// In the session handshake with a relay that read the hello and answers nothing.
  HeldHandshake,
  /// A session up and idle between heartbeats.
  LiveSession,
  /// A session just sent `open_workspace`: the start, its audit and acknowledgement under way.
  WorkspaceStartInFlight,
  /// The in-process dev relay session, waiting for its next heartbeat.
  DevSession,
};

inline constexpr RunState ALL_RUN_STATES[] = {
    RunState::FirstBackoff,           RunState::LaterBackoff,
    RunState::BackoffAfterRelayGone,  RunState::TcpNoAnswer,
    RunState::HeldHandshake,          RunState::LiveSession,
    RunState::WorkspaceStartInFlight, RunState::DevSession,
};

/// A short name for test names and messages ("first-backoff", ...).
std::string_view run_state_name(RunState state);

/// Where the daemon and the test relay are.
struct RunPrograms {
  std::filesystem::path daemon;
  /// The Go test relay (`<peers dir>/relay`).
  std::filesystem::path relay;
};

/// How one signalled run went.
struct SignalledRun {
  /// Empty when the daemon reached the state; otherwise what went wrong on the way (the daemon
  /// was then killed, and the rest says little).
  std::string setup_failure;
  ChildResult result;
  /// From the signal to the daemon's exit.
  std::chrono::milliseconds stop_time{0};
  /// The log lines from the state's last expected line on, each as level, target and message
  /// (the timestamp cut off), e.g. "INFO ostreld::supervisor: supervisor shut down cleanly".
  std::vector<std::string> tail;
};

/// Runs `ostreld run` with a fresh home in `dir` (removed again afterwards), brings it into
/// `state`, sends `signo` and waits up to `wait` for it to end. Every wait on the way is bounded.
SignalledRun run_and_signal(const RunPrograms& programs, RunState state, int signo,
                            const std::filesystem::path& dir,
                            std::chrono::milliseconds wait = std::chrono::seconds(10));

/// The log lines of `out` after the last one containing `marker` (all of them when none does),
/// each as level, target and message, the timestamp cut off.
std::vector<std::string> log_tail(const std::string& out, std::string_view marker);

/// The lines of `tail` that a clean stop must not have written: everything except one
/// "supervisor shut down cleanly" and lines starting with one of `allowed`. Reports a missing or
/// repeated final line too.
std::vector<std::string> unexpected_stop_lines(const std::vector<std::string>& tail,
                                               const std::vector<std::string_view>& allowed = {});

/// The lines of `tail` that a clean stop in `state` must not have written: everything except
/// one "supervisor shut down cleanly" and the lines the state itself may still write then (a
/// workspace being opened, the dev session's heartbeat and the end of its in-process
/// connection). Also reports a missing or repeated final line.
std::vector<std::string> unexpected_shutdown_lines(RunState state,
                                                   const std::vector<std::string>& tail);

}  // namespace ostreld::testing
