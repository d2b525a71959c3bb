#include "ostreld/testing/run_states.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "ostreld/testing/go_relay.hpp"

namespace ostreld::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto STEP_WAIT = 10s;
constexpr std::string_view WORKSPACE = "a0000000-0000-4000-8000-00000000000a";
constexpr std::string_view FINAL_LINE = "INFO ostreld::supervisor: supervisor shut down cleanly";

// A loopback TCP listener of the test's own, which never sends a byte.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int fd : {accepted_, fd_})
      if (fd >= 0)
        ::close(fd);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Takes the next connection (keeping it open, unanswered); false when none came in time.
  bool accept(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      return false;
    accepted_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_ >= 0;
  }

 private:
  int fd_ = -1;
  int accepted_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that refuses connections: bound for a moment, then closed again.
std::uint16_t refused_port() {
  SilentListener listener;
  return listener.port();
}

// "<timestamp> <level> <target>: <message>" without the timestamp and the level's padding.
std::vector<std::string> log_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto space = line.find(' ');
    if (space == std::string::npos)
      continue;
    auto start = line.find_first_not_of(' ', space);
    lines.push_back(start == std::string::npos ? std::string() : line.substr(start));
  }
  return lines;
}

// The last log line of the state before the signal, from where the tail is taken.
std::string_view marker_of(RunState state) {
  switch (state) {
    case RunState::FirstBackoff:
    case RunState::BackoffAfterRelayGone:
      return "tunnel down; reconnecting backoff_secs=1";
    case RunState::LaterBackoff:
      return "tunnel down; reconnecting backoff_secs=2";
    case RunState::TcpNoAnswer:
    case RunState::HeldHandshake:
      // The last start-up line: nothing is logged while the connection or handshake hangs.
      return "auto-update";
    case RunState::LiveSession:
    case RunState::WorkspaceStartInFlight:
      return "tunnel up (session handshake)";
    case RunState::DevSession:
      return "tunnel up (in-process dev relay)";
  }
  return {};
}

// What the state may still log around the signal, besides the final line.
std::vector<std::string_view> own_lines_of(RunState state) {
  switch (state) {
    case RunState::BackoffAfterRelayGone:
      // The session that went down aborts its acceptor without waiting for it, and the acceptor
      // may have seen the connection's end first: a true line, which may come after the delay's.
      return {
          "DEBUG ostreld::supervisor: data-stream accept ended (mux closed) error=mux error: "
          "connection closed before inbound stream"};
    case RunState::WorkspaceStartInFlight:
      return {"INFO ostreld::supervisor: workspace opened on relay request "};
    case RunState::DevSession:
      // The heartbeat sent at once, and the two ends of the in-process connection, whose pipe
      // the session's end closes.
      return {"DEBUG ostreld::supervisor: heartbeat ",
              "DEBUG ostreld::dev_relay: dev relay: heartbeat recorded ",
              "DEBUG yamux: transport "};
    default:
      return {};
  }
}

struct Setup {
  std::optional<GoRelay> relay;
  std::optional<SilentListener> silent;
  std::string relay_url;
};

}  // namespace

std::string_view run_state_name(RunState state) {
  switch (state) {
    case RunState::FirstBackoff:
      return "first-backoff";
    case RunState::LaterBackoff:
      return "later-backoff";
    case RunState::BackoffAfterRelayGone:
      return "backoff-after-relay-gone";
    case RunState::TcpNoAnswer:
      return "tcp-no-answer";
    case RunState::HeldHandshake:
      return "held-handshake";
    case RunState::LiveSession:
      return "live-session";
    case RunState::WorkspaceStartInFlight:
      return "workspace-start-in-flight";
    case RunState::DevSession:
      return "dev-session";
  }
  return "?";
}

SignalledRun run_and_signal(const RunPrograms& programs, RunState state, int signo,
                            const fs::path& dir, std::chrono::milliseconds wait) {
  SignalledRun run;
  Setup setup;
  switch (state) {
    case RunState::FirstBackoff:
    case RunState::LaterBackoff:
      setup.relay_url = fmt::format("ws://127.0.0.1:{}/tunnel", refused_port());
      break;
    case RunState::TcpNoAnswer:
      setup.silent.emplace();
      setup.relay_url = fmt::format("ws://127.0.0.1:{}/tunnel", setup.silent->port());
      break;
    case RunState::HeldHandshake:
    case RunState::BackoffAfterRelayGone:
    case RunState::LiveSession:
    case RunState::WorkspaceStartInFlight:
      setup.relay.emplace(
          GoRelayOptions{.program = programs.relay,
                         .script = state == RunState::HeldHandshake ? "hold-hello" : "control"});
      if (!setup.relay->started()) {
        run.setup_failure = "the relay did not start";
        return run;
      }
      setup.relay_url = setup.relay->url();
      break;
    case RunState::DevSession:
      setup.relay_url = "mock://dev";
      break;
  }

  fs::remove_all(dir);
  // One heartbeat at the start of a session, the next an hour later: the log stays quiet.
  auto home = make_daemon_home(dir, {.relay_url = setup.relay_url,
                                     .max_workspaces = 4,
                                     .enrolled = true,
                                     .heartbeat_interval_secs = 3600});
  if (!home) {
    run.setup_failure = home.error();
    return run;
  }
  // Leak checking is off: what a signalled run abandons is dropped with the runtime.
  auto started = start_daemon(programs.daemon, *home, "detect_leaks=0");
  if (!started) {
    run.setup_failure = started.error();
    return run;
  }
  Child daemon = std::move(*started);
  auto log = [&](std::string_view needle) {
    return daemon.wait_for_line(Stream::Out, needle, STEP_WAIT).has_value();
  };

  bool reached = false;
  switch (state) {
    case RunState::FirstBackoff:
    case RunState::LaterBackoff:
      reached = log(marker_of(state));
      break;
    case RunState::BackoffAfterRelayGone:
      reached = setup.relay->event("control-open ", STEP_WAIT).has_value() &&
                setup.relay->control("heartbeat", STEP_WAIT).has_value();
      if (reached) {
        setup.relay->kill();
        reached = log(marker_of(state));
      }
      break;
    case RunState::TcpNoAnswer:
      reached = setup.silent->accept(STEP_WAIT);
      break;
    case RunState::HeldHandshake:
      reached = setup.relay->event("held", STEP_WAIT).has_value();
      break;
    case RunState::LiveSession:
      reached = setup.relay->event("control-open ", STEP_WAIT).has_value() &&
                setup.relay->control("heartbeat", STEP_WAIT).has_value() && log(marker_of(state));
      break;
    case RunState::WorkspaceStartInFlight:
      reached = setup.relay->event("control-open ", STEP_WAIT).has_value() &&
                log(marker_of(state)) &&
                setup.relay->command(fmt::format(
                    R"(ctl event 0 {{"op":"open_workspace","workspace":"{}"}})", WORKSPACE));
      break;
    case RunState::DevSession:
      reached = log("dev relay: heartbeat recorded") && log("DEBUG ostreld::supervisor: heartbeat");
      break;
  }
  if (!reached) {
    run.setup_failure = fmt::format("the daemon did not reach the state {}", run_state_name(state));
    kill_daemon(daemon);
    run.result.out = daemon.output(Stream::Out);
    run.result.err = daemon.output(Stream::Err);
    fs::remove_all(dir);
    return run;
  }

  const std::vector<int> workspaces = children_of(daemon.pid());
  const auto signalled = Clock::now();
  daemon.signal(signo);
  run.result = daemon.wait(wait);
  run.stop_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  // A daemon that did not stop cleanly may have left its workspace processes behind.
  for (int pid : workspaces)
    ::kill(pid, SIGKILL);

  run.tail = log_tail(run.result.out, marker_of(state));
  fs::remove_all(dir);
  return run;
}

std::vector<std::string> log_tail(const std::string& out, std::string_view marker) {
  auto lines = log_lines(out);
  auto last = std::find_if(lines.rbegin(), lines.rend(), [&](const std::string& l) {
    return l.find(marker) != std::string::npos;
  });
  if (last == lines.rend())
    return lines;
  return std::vector<std::string>(last.base(), lines.end());
}

std::vector<std::string> unexpected_stop_lines(const std::vector<std::string>& tail,
                                               const std::vector<std::string_view>& allowed) {
  std::vector<std::string> unexpected;
  std::size_t finals = 0;
  for (const std::string& line : tail) {
    if (line == FINAL_LINE) {
      ++finals;
      continue;
    }
    const bool own = std::any_of(allowed.begin(), allowed.end(),
                                 [&](std::string_view prefix) { return line.starts_with(prefix); });
    if (!own)
      unexpected.push_back(line);
  }
  if (finals != 1)
    unexpected.push_back(fmt::format("({} lines \"{}\")", finals, FINAL_LINE));
  return unexpected;
}

std::vector<std::string> unexpected_shutdown_lines(RunState state,
                                                   const std::vector<std::string>& tail) {
  return unexpected_stop_lines(tail, own_lines_of(state));
}

}  // namespace ostreld::testing
