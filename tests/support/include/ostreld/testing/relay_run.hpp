#pragma once
// Black-box runs of `ostreld run` against the Go test relay (tests/peers/relay): the relay as a
// child process steered by command lines, an enrolled daemon home (identity and configuration)
// pointing at it, the daemon started on it, and the /proc readings the tests assert on. Needs no
// GoogleTest: the benchmark runs the same programs the same way (the tests' relay, whose
// failures are test failures, is `GoRelay` in go_relay.hpp).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostreld/testing/child.hpp"

namespace ostreld::testing {

/// The default bound of every wait on the relay or the daemon.
inline constexpr std::chrono::milliseconds RELAY_WAIT{20'000};

/// The daemon id of the enrolled test configuration.
inline constexpr std::string_view TEST_DAEMON_ID = "3b2e7c1d-8a4f-4c6b-9e0d-1f2a3b4c5d6e";

/// How to start a relay.
struct GoRelayOptions {
  /// The relay program: `<peers dir>/relay`.
  std::filesystem::path program;
  /// The ws:// listening address; the default takes a free port. A relay started on the
  /// address of a killed one takes it over.
  std::string listen = "127.0.0.1:0";
  /// The script of the first connections; empty keeps the relay's default ("ok").
  std::string script;
  /// More flags. With "-tls-dir" DIR the relay makes its CA (`ca.pem`) and server certificate
  /// there and listens for wss:// as well.
  std::vector<std::string> flags{};
  /// Takes the text of each failure (a refused or unanswered command, a control frame of the
  /// wrong kind); unset, each is written to standard error. `GoRelay` makes them test failures.
  std::function<void(const std::string&)> complain{};
};

/// The Go relay as a child process: commands on its standard input, events on its standard
/// output. Destroying it kills (SIGKILL) and reaps the process; so does assigning another relay
/// to it. Not thread-safe.
class GoRelayProcess {
 public:
  explicit GoRelayProcess(GoRelayOptions options);
  ~GoRelayProcess();
  GoRelayProcess(GoRelayProcess&& other) noexcept;
  GoRelayProcess& operator=(GoRelayProcess&& other) noexcept;

  /// The relay announced its listening address.
  bool started() const { return !addr_.empty(); }
  /// `host:port` of the ws:// listener.
  const std::string& address() const { return addr_; }
  /// "ws://<address>/tunnel".
  std::string url() const;
  /// `host:port` of the wss:// listener of a relay started with "-tls-dir"; empty when it
  /// announced none.
  const std::string& wss_address() const { return wss_addr_; }
  /// "wss://<wss_address>/tunnel"; empty without a wss:// listener.
  std::string wss_url() const;
  pid_t pid() const { return pid_; }

  /// SIGKILLs the relay at once and reaps it; its connections end as the kernel closes them.
  void kill();

  /// Sends one command; true once the relay acknowledged it ("OK <name>"). A refusal or no
  /// answer within RELAY_WAIT records a test failure and returns false.
  bool command(const std::string& line);

  /// The next line "EVENT <prefix>...", waiting up to `wait`; other lines stay for later.
  std::optional<std::string> event(std::string_view prefix,
                                   std::chrono::milliseconds wait = RELAY_WAIT);

  /// The next line starting with any of "EVENT <prefix>", in arrival order.
  std::optional<std::string> event_any(std::vector<std::string> prefixes,
                                       std::chrono::milliseconds wait = RELAY_WAIT);

  /// The next control frame whose payload has `"op":"<op>"`, as its JSON payload; `ms` gets
  /// the relay's receive time (ms since it started). A frame that is not an Event on stream 0
  /// records a test failure.
  std::optional<nlohmann::json> control(std::string_view op,
                                        std::chrono::milliseconds wait = RELAY_WAIT,
                                        std::int64_t* ms = nullptr);

  /// Every line received so far (and not taken) that starts with "EVENT <prefix>".
  std::vector<std::string> pending(std::string_view prefix);

  /// Drops every line received so far, so that the next wait sees only what comes later.
  void discard_pending();

 private:
  void fail(const std::string& why) const;
  std::optional<std::string> next_line_matching(const std::function<bool(const std::string&)>& pred,
                                                std::chrono::milliseconds wait);
  bool pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string addr_;
  std::string wss_addr_;
  std::function<void(const std::string&)> complain_;
  std::string partial_;
  std::deque<std::string> lines_;
};

/// One frame a data stream delivered to the relay: "EVENT dframe <name> <kind> <stream> <len>".
struct DataFrame {
  std::string kind;
  std::uint32_t stream = 0;
  std::size_t length = 0;
};

/// Parses a "dframe" event line.
std::optional<DataFrame> parse_dframe(const std::string& line);

/// The end of a relay "fetch": "EVENT fetch-done <name> <verdict> <body> <closes> <after>
/// <detail>".
struct FetchDone {
  /// "complete", "prefix" or "bad".
  std::string verdict;
  std::uint64_t body_bytes = 0;
  /// Close frames the daemon sent, and frames of any kind after the first of them.
  std::size_t closes = 0;
  std::size_t after_close = 0;
  std::string detail;
};

/// Parses a "fetch-done" event line.
std::optional<FetchDone> parse_fetch_done(const std::string& line);

/// What the daemon's configuration says.
struct DaemonConfigOptions {
  std::string relay_url;
  std::uint32_t max_workspaces = 4;
  /// Writes `org` and `daemon_id` (TEST_DAEMON_ID).
  bool enrolled = true;
  std::uint32_t heartbeat_interval_secs = 1;
};

/// The files of one daemon under a test folder: `config.toml`, `identity.pem` and the data
/// directory `data` (audit log `data/audit.jsonl`, pid file `data/ostreld.pid`).
struct DaemonHome {
  std::filesystem::path dir;

  std::filesystem::path config() const { return dir / "config.toml"; }
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path audit() const { return data() / "audit.jsonl"; }
  std::filesystem::path pid_file() const { return data() / "ostreld.pid"; }
  std::filesystem::path workspace_dir(std::string_view id) const {
    return data() / "workspaces" / id;
  }
};

/// Makes `dir` with a fresh identity and a configuration for `options`. Fails with a
/// description.
std::expected<DaemonHome, std::string> make_daemon_home(const std::filesystem::path& dir,
                                                        const DaemonConfigOptions& options);

/// Starts `<binary> --config <home config> run` with debug logs and no colour. `asan_extra` is
/// appended to the test's `ASAN_OPTIONS` (for example "detect_leaks=0" where the test ends the
/// daemon by signal).
std::expected<Child, std::string> start_daemon(const std::filesystem::path& binary,
                                               const DaemonHome& home,
                                               std::string_view asan_extra = {});

/// Starts `<binary> --config <home config> run` with exactly `env`.
std::expected<Child, std::string> start_daemon(const std::filesystem::path& binary,
                                               const DaemonHome& home, EnvList env);

/// SIGKILLs the daemon and reaps it (bounded by `wait`), then SIGKILLs the workspace processes
/// it had started: a killed daemon cannot stop them, and they would outlive the test.
void kill_daemon(Child& daemon, std::chrono::milliseconds wait = std::chrono::seconds(5));

/// The audit file's records, one per line (a line that is no JSON gives a discarded value).
std::vector<nlohmann::json> audit_records(const std::filesystem::path& path);

/// How many records have `action` (and, when given, `workspace`).
std::size_t count_audit(const std::vector<nlohmann::json>& records, std::string_view action,
                        std::optional<std::string_view> workspace = std::nullopt);

/// The live (not zombie) processes whose parent is `pid`, from /proc.
std::vector<int> children_of(int pid);

/// The process exists and is not a zombie.
bool process_alive(int pid);

/// Polls `done` every 20 ms until it holds or `wait` has passed: for conditions that only
/// /proc shows, with nothing to wait on.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait = RELAY_WAIT);

/// A process's resources, from /proc.
struct ProcessFigures {
  std::size_t fds = 0;
  std::size_t threads = 0;
  std::size_t children = 0;
  std::size_t rss_kib = 0;
};

ProcessFigures figures_of(int pid);

/// One "Name:   N kB" figure of /proc/<pid>/status (`VmRSS`, `RssAnon`...); 0 when absent.
std::size_t status_kib(int pid, std::string_view name);

/// The entries of /proc/<pid>/fd.
std::size_t fd_count(int pid);

/// User and system CPU seconds the process has used so far, all its threads (its children
/// not counted), from /proc/<pid>/stat; 0 when it cannot be read.
double cpu_seconds(int pid);

}  // namespace ostreld::testing
