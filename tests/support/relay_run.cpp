/*
 * Runs and drives external processes for tests: GoRelayProcess forks a relay program with its
 * stdin and stdout on pipes, sends it one-line commands and reads its line-based replies and
 * events, while free functions build a daemon's home directory, start and kill the daemon, and
 * inspect processes through /proc. Relay output is read by pump into partial_ and split into
 * lines_. Each waiting method (command, event, event_any, control) goes through
 * next_line_matching, which takes the first matching buffered line out and leaves the rest for
 * later calls. A relay must be killed or destroyed for its child to be reaped.
 */
#include "ostreld/testing/relay_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ostreld/core/identity.hpp"
#include "ostreld/testing/files.hpp"

namespace ostreld::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed; callers treat zero or less as out of time.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

// Forks the relay, then blocks up to RELAY_WAIT for the "LISTEN ws <addr>" line and, when
// "-tls-dir" is among the flags, for a "LISTEN wss <addr>" line too; when a line does not come,
// the matching address stays empty.
GoRelayProcess::GoRelayProcess(GoRelayOptions options) : complain_(std::move(options.complain)) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these ends out of the exec'd program; dup2 in the child makes descriptors 0
  // and 1 without that flag, so of these pipes only stdin and stdout survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    std::abort();
  std::vector<std::string> args = {options.program.string(), "-listen", options.listen};
  if (!options.script.empty()) {
    args.push_back("-script");
    args.push_back(options.script);
  }
  args.insert(args.end(), options.flags.begin(), options.flags.end());
  // argv points into the strings of args, so args must stay alive and unchanged until execv; the
  // vector ends with the null pointer execv requires.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0)
    std::abort();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    // Child side: 127 is the exit status when execv fails, as a shell reports a command it cannot
    // run.
    _exit(127);
  }
  // The parent keeps only the writing end of stdin and the reading end of stdout; with out[1]
  // still open here, a read on out_ would never see end-of-file after the child exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
  if (auto line = next_line_matching(
          [](const std::string& l) { return l.starts_with("LISTEN ws "); }, RELAY_WAIT))
    addr_ = line->substr(10);
  if (std::find(options.flags.begin(), options.flags.end(), "-tls-dir") != options.flags.end()) {
    if (auto line = next_line_matching(
            [](const std::string& l) { return l.starts_with("LISTEN wss "); }, RELAY_WAIT))
      wss_addr_ = line->substr(11);
  }
}

GoRelayProcess::~GoRelayProcess() {
  kill();
}

// The moved-from object gets -1 in pid_, in_ and out_, so its destructor's kill() leaves the
// process now owned here alone.
GoRelayProcess::GoRelayProcess(GoRelayProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      addr_(std::move(other.addr_)),
      wss_addr_(std::move(other.wss_addr_)),
      complain_(std::move(other.complain_)),
      partial_(std::move(other.partial_)),
      lines_(std::move(other.lines_)) {}

GoRelayProcess& GoRelayProcess::operator=(GoRelayProcess&& other) noexcept {
  if (this != &other) {
    // Stops and reaps this object's own relay before taking over the other's.
    kill();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    addr_ = std::move(other.addr_);
    wss_addr_ = std::move(other.wss_addr_);
    complain_ = std::move(other.complain_);
    partial_ = std::move(other.partial_);
    lines_ = std::move(other.lines_);
  }
  return *this;
}

// Closes stdin first, then sends SIGKILL and reaps the child with waitpid so no zombie is left,
// then closes the stdout pipe; each handle is set to -1, so a second call does nothing. Lines
// already buffered in lines_ stay.
void GoRelayProcess::kill() {
  if (in_ >= 0)
    close(std::exchange(in_, -1));
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (out_ >= 0)
    close(std::exchange(out_, -1));
}

std::string GoRelayProcess::url() const {
  return fmt::format("ws://{}/tunnel", addr_);
}

std::string GoRelayProcess::wss_url() const {
  // An empty string tells the caller that no TLS listener was reported.
  return wss_addr_.empty() ? std::string() : fmt::format("wss://{}/tunnel", wss_addr_);
}

// Reports through the complain_ callback when one was given, so a test can turn it into its own
// failure; otherwise prints to stderr.
void GoRelayProcess::fail(const std::string& why) const {
  if (complain_)
    complain_(why);
  else
    std::fprintf(stderr, "go relay: %s\n", why.c_str());
}

// Sends one command line and waits up to RELAY_WAIT for its answer, matched by the command's first
// word: for "ctl event 0 {...}" the name is "ctl", and "OK ctl..." means true while "ERR ctl..."
// or no answer is reported through fail and gives false. Other lines read meanwhile stay buffered.
bool GoRelayProcess::command(const std::string& line) {
  std::string text = line + "\n";
  // A short or failed write, or a relay already killed, counts as the relay being gone.
  if (in_ < 0 || write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail("relay gone before `" + line + "`");
    return false;
  }
  // Without a space, find returns npos and substr keeps the whole line as the name.
  std::string name = line.substr(0, line.find(' '));
  auto ack = next_line_matching(
      [&](const std::string& l) {
        return l.starts_with("OK " + name) || l.starts_with("ERR " + name);
      },
      RELAY_WAIT);
  if (!ack || !ack->starts_with("OK ")) {
    fail("relay refused `" + line + "`: " + ack.value_or("(no answer)"));
    return false;
  }
  return true;
}

// Only the start of each line is compared, so prefix "held" matches any "EVENT held..." line; the
// matched line is removed from the buffer.
std::optional<std::string> GoRelayProcess::event(std::string_view prefix,
                                                 std::chrono::milliseconds wait) {
  std::string full = fmt::format("EVENT {}", prefix);
  return next_line_matching([&](const std::string& l) { return l.starts_with(full); }, wait);
}

// prefixes is taken by value so it can be rewritten in place; the first buffered line matching any
// prefix wins, in arrival order rather than prefix order.
std::optional<std::string> GoRelayProcess::event_any(std::vector<std::string> prefixes,
                                                     std::chrono::milliseconds wait) {
  for (auto& p : prefixes)
    p = "EVENT " + p;
  return next_line_matching(
      [&](const std::string& l) {
        return std::any_of(prefixes.begin(), prefixes.end(),
                           [&](const std::string& p) { return l.starts_with(p); });
      },
      wait);
}

// Finds an "EVENT ctl" line whose text contains "op":"<op>", checks that it is an event on stream
// 0, stores its <ms> field in *ms when ms is given, and returns the rest of the line parsed as
// JSON.
std::optional<nlohmann::json> GoRelayProcess::control(std::string_view op,
                                                      std::chrono::milliseconds wait,
                                                      std::int64_t* ms) {
  std::string needle = fmt::format("\"op\":\"{}\"", op);
  auto line = next_line_matching(
      [&](const std::string& l) {
        return l.starts_with("EVENT ctl ") && l.find(needle) != std::string::npos;
      },
      wait);
  if (!line)
    return std::nullopt;
  // EVENT ctl <kind> <stream> <ms> <payload>
  std::istringstream in(*line);
  std::string ev, tag, kind, stream;
  std::int64_t when = 0;
  in >> ev >> tag >> kind >> stream >> when;
  // A mismatch is only reported; the payload is still parsed and returned.
  if (kind != "event" || stream != "0")
    fail("control frame not an event on stream 0: " + *line);
  std::string payload;
  std::getline(in >> std::ws, payload);
  if (ms != nullptr)
    *ms = when;
  // With exceptions off, nlohmann returns a discarded value for malformed JSON instead of
  // throwing, so callers check is_discarded().
  return nlohmann::json::parse(payload, nullptr, false);
}

// Drains everything readable now with zero-wait pumps, then returns copies of the matching lines
// without removing them, so a later event() can still take them.
std::vector<std::string> GoRelayProcess::pending(std::string_view prefix) {
  while (pump(std::chrono::milliseconds(0))) {
  }
  std::vector<std::string> out;
  std::string full = fmt::format("EVENT {}", prefix);
  for (auto& l : lines_)
    if (l.starts_with(full))
      out.push_back(l);
  return out;
}

void GoRelayProcess::discard_pending() {
  while (pump(std::chrono::milliseconds(0))) {
  }
  // Only complete lines are dropped; a partial line stays in partial_ and is completed by later
  // reads.
  lines_.clear();
}

// Checks buffered lines before reading, so a line read earlier during another call is not lost;
// stops at the deadline or as soon as pump reports nothing, which includes the relay's
// end-of-file.
std::optional<std::string> GoRelayProcess::next_line_matching(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (pred(*it)) {
        std::string line = *it;
        lines_.erase(it);
        return line;
      }
    }
    auto left = left_until(deadline);
    // left is recomputed on each pass, so reading non-matching lines does not extend the total
    // wait past `wait`.
    if (left.count() <= 0 || !pump(left))
      return std::nullopt;
  }
}

// Reads what is available within `wait`; false when nothing came (or the relay is gone).
bool GoRelayProcess::pump(std::chrono::milliseconds wait) {
  if (out_ < 0)
    return false;
  pollfd p{out_, POLLIN, 0};
  // A zero wait makes this a non-blocking check.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0)
    return false;
  char buf[65536];
  ssize_t n = read(out_, buf, sizeof buf);
  // n == 0 is end-of-file: the relay closed its stdout or exited.
  if (n <= 0)
    return false;
  partial_.append(buf, static_cast<std::size_t>(n));
  // Each complete line moves to lines_ without its newline and the tail waits in partial_; reading
  // "OK ctl\nEVENT he" adds "OK ctl" and leaves "EVENT he".
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  return true;
}

// Skips the first three words and reads kind, stream and length; a missing or unparsable field
// gives nullopt.
std::optional<DataFrame> parse_dframe(const std::string& line) {
  std::istringstream in(line);
  std::string ev, tag, name;
  DataFrame f;
  if (!(in >> ev >> tag >> name >> f.kind >> f.stream >> f.length))
    return std::nullopt;
  return f;
}

std::optional<FetchDone> parse_fetch_done(const std::string& line) {
  std::istringstream in(line);
  std::string ev, tag, name;
  FetchDone f;
  if (!(in >> ev >> tag >> name >> f.verdict >> f.body_bytes >> f.closes >> f.after_close))
    return std::nullopt;
  // detail is the rest of the line after the fixed fields, leading spaces removed, and may be
  // empty.
  std::getline(in >> std::ws, f.detail);
  return f;
}

// Creates the data directory, saves a fresh identity to dir/identity.pem and writes the config
// that start_daemon passes with --config; the first failing step's message becomes the error.
std::expected<DaemonHome, std::string> make_daemon_home(const fs::path& dir,
                                                        const DaemonConfigOptions& options) {
  DaemonHome home{dir};
  std::error_code ec;
  fs::create_directories(home.data(), ec);
  if (ec)
    return std::unexpected("create " + dir.string() + ": " + ec.message());
  auto identity = core::Identity::generate();
  if (!identity)
    return std::unexpected("generate identity: " + identity.error().to_string());
  if (auto saved = identity->save(dir / "identity.pem"); !saved)
    return std::unexpected("save identity: " + saved.error().to_string());
  // The first placeholder is empty unless options.enrolled, in which case org and daemon_id lines
  // come first.
  std::string config = fmt::format(
      "{}mode = \"userspace\"\n"
      "relay_url = \"{}\"\n"
      "heartbeat_interval_secs = {}\n"
      "auto_update = false\n"
      "data_dir = \"{}\"\n"
      "identity_path = \"{}\"\n"
      "audit_log_path = \"{}\"\n"
      "max_workspaces = {}\n"
      "per_ws_cpus = 1\n"
      "per_ws_mem_bytes = 536870912\n",
      options.enrolled ? fmt::format("org = \"org-conf\"\ndaemon_id = \"{}\"\n", TEST_DAEMON_ID)
                       : "",
      options.relay_url, options.heartbeat_interval_secs, home.data().string(),
      (dir / "identity.pem").string(), home.audit().string(), options.max_workspaces);
  if (!write_file(home.config(), config))
    return std::unexpected("write " + home.config().string());
  return home;
}

std::expected<Child, std::string> start_daemon(const fs::path& binary, const DaemonHome& home,
                                               std::string_view asan_extra) {
  auto env = base_env();
  env = with_env(env, "NO_COLOR", "1");
  env = with_env(env, "OSTREL_LOG", "debug");
  // asan_extra is appended to any ASAN_OPTIONS already set, with ":" between: "halt_on_error=1"
  // and "detect_leaks=0" give "halt_on_error=1:detect_leaks=0".
  if (!asan_extra.empty()) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env = with_env(env, "ASAN_OPTIONS",
                   (asan != nullptr ? std::string(asan) + ":" : "") + std::string(asan_extra));
  }
  return start_daemon(binary, home, std::move(env));
}

std::expected<Child, std::string> start_daemon(const fs::path& binary, const DaemonHome& home,
                                               EnvList env) {
  // Runs "<binary> --config <config> run" in the caller's process group with no stdin data.
  return Child::start(ChildSpec{
      .argv = {binary.string(), "--config", home.config().string(), "run"},
      .env = std::move(env),
      .stdin_data = std::nullopt,
      .work_dir = {},
      .own_process_group = false,
  });
}

void kill_daemon(Child& daemon, std::chrono::milliseconds wait) {
  // The children are listed before the kill, since once the daemon is gone they are reparented and
  // children_of(daemon.pid()) no longer finds them.
  const std::vector<int> workspaces = children_of(daemon.pid());
  daemon.signal(SIGKILL);
  daemon.wait(wait);
  // Orphaned now, they keep their ids until they exit.
  for (int pid : workspaces)
    ::kill(pid, SIGKILL);
}

// A malformed line gives a discarded value instead of an exception, so the result keeps one entry
// per line.
std::vector<nlohmann::json> audit_records(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

std::size_t count_audit(const std::vector<nlohmann::json>& records, std::string_view action,
                        std::optional<std::string_view> workspace) {
  // Records without "action" compare as ""; with a workspace given, only records whose "workspace"
  // is a string equal to it count.
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](auto& r) {
    return r.value("action", "") == action &&
           (!workspace || (r["workspace"].is_string() && r["workspace"] == *workspace));
  }));
}

// Keeps each numeric /proc entry whose parent pid is pid and whose state is not zombie; entries
// whose stat text has no ')' are skipped.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    std::string stat = read_file(entry.path() / "stat");
    // The command name in parentheses may itself hold ')', so the last one ends it; close + 2
    // skips ") " to the state letter, which the parent pid follows.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream in(stat.substr(close + 2));
    char state;
    int ppid = 0;
    if (in >> state >> ppid && ppid == pid && state != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

bool process_alive(int pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  // Alive only when a state letter follows the command name and it is not 'Z'; anything else
  // counts as not alive.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  // done is called at least once even with a zero wait, then every 20 ms until it holds or the
  // deadline has passed.
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ProcessFigures figures_of(int pid) {
  ProcessFigures f;
  f.fds = fd_count(pid);
  std::error_code ec;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    ++f.threads;
  f.children = children_of(pid).size();
  f.rss_kib = status_kib(pid, "VmRSS");
  return f;
}

// Finds the "<name>:" line and returns its number, which strtoull reads past leading spaces up to
// the unit: "VmRSS:   2048 kB" gives 2048. Returns 0 when the line is absent.
std::size_t status_kib(int pid, std::string_view name) {
  std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);)
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  return 0;
}

std::size_t fd_count(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  // Stops at the first error, so an unreadable directory gives 0.
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

double cpu_seconds(int pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The command name in parentheses may hold spaces; the fields count on after it, from 3.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  // Fields 14 and 15 are user and system time in clock ticks; 150 and 50 ticks at 100 ticks per
  // second give 2.0 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14)
      ticks += std::strtoull(field.c_str(), nullptr, 10);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace ostreld::testing
