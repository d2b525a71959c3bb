#include "daemon_memory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "ostreld/core/identity.hpp"

extern char** environ;

namespace ostreld::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = 20s;
// 500 connects to one `http.server`, whose listen backlog is small, may each wait for a SYN
// retry.
constexpr auto STREAMS_WAIT = 90s;
constexpr std::size_t STREAMS = 500;
constexpr std::string_view DAEMON_ID = "3b2e7c1d-8a4f-4c6b-9e0d-1f2a3b4c5d6e";
constexpr std::string_view WORKSPACE = "a0000000-0000-4000-8000-00000000000a";

void complain(const std::string& why) {
  std::fprintf(stderr, "daemon_memory: %s\n", why.c_str());
}

// Polls `done` until it holds or `wait` has passed: what it looks at (/proc) changes on the
// other process's schedule with nothing to wait on.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (!done()) {
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// /proc entries vanish while they are read: whatever could be read.
std::string read_file(const fs::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// One "Name:   N kB" figure of /proc/<pid>/status.
std::size_t status_kib(pid_t pid, std::string_view name) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
  return 0;
}

std::size_t rss_kib(pid_t pid) {
  return status_kib(pid, "VmRSS");
}

std::size_t anon_kib(pid_t pid) {
  return status_kib(pid, "RssAnon");
}

std::size_t fd_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// Live processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
      continue;
    const std::string stat = read_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream in(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    if (in >> state >> ppid && ppid == pid && state != 'Z')
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A spawned child, killed and reaped on destruction unless it was reaped before.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { kill_now(); }

  /// Starts `argv` with `env`; `in` and `out` become its standard input and output, `err` its
  /// standard error (-1: /dev/null for input, inherited for output).
  bool spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
             int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
      posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
      posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0)
      posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      complain("spawn " + argv[0] + ": " + std::strerror(rc));
      pid_ = -1;
      return false;
    }
    return true;
  }

  pid_t pid() const { return pid_; }

  /// Sends SIGTERM and reaps the child within `wait`; false (the child still running) otherwise.
  bool terminate(std::chrono::milliseconds wait) {
    if (pid_ <= 0)
      return true;
    ::kill(pid_, SIGTERM);
    const bool gone = eventually(
        [&] {
          int status = 0;
          return ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        wait);
    if (gone)
      pid_ = -1;
    return gone;
  }

  void kill_now() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The Go relay: commands on its standard input, lines ("LISTEN", "EVENT", "OK", "ERR") on its
// standard output.
class Relay {
 public:
  ~Relay() {
    if (in_ >= 0)
      ::close(in_);
    process_.kill_now();
    if (out_ >= 0)
      ::close(out_);
  }

  bool start(const fs::path& program, const std::vector<std::string>& env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    const bool spawned = process_.spawn({program.string()}, env, in[0], out[1], -1);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (!spawned)
      return false;
    auto line = next([](const std::string& l) { return l.starts_with("LISTEN ws "); }, WAIT);
    if (!line) {
      complain("the relay did not listen");
      return false;
    }
    addr_ = line->substr(10);
    return true;
  }

  std::string url() const { return "ws://" + addr_ + "/tunnel"; }

  /// Sends one command and waits for its acknowledgement.
  bool command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      complain("relay command `" + line + "` not written");
      return false;
    }
    const std::string name = line.substr(0, line.find(' '));
    auto ack = next(
        [&](const std::string& l) {
          return l.starts_with("OK " + name) || l.starts_with("ERR " + name);
        },
        WAIT);
    if (!ack || !ack->starts_with("OK ")) {
      complain("relay refused `" + line + "`: " + ack.value_or("(no answer)"));
      return false;
    }
    return true;
  }

  /// The next line that `pred` accepts, within `wait`; other lines stay for later.
  std::optional<std::string> next(const std::function<bool(const std::string&)>& pred,
                                  std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(*it)) {
          std::string line = std::move(*it);
          lines_.erase(it);
          return line;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !pump(left))
        return std::nullopt;
    }
  }

  std::optional<std::string> event(std::string_view prefix,
                                   std::chrono::milliseconds wait = WAIT) {
    const std::string full = "EVENT " + std::string(prefix);
    return next([&](const std::string& l) { return l.starts_with(full); }, wait);
  }

  /// The next control frame whose payload holds `needle`.
  std::optional<std::string> control(std::string_view needle,
                                     std::chrono::milliseconds wait = WAIT) {
    return next(
        [&](const std::string& l) {
          return l.starts_with("EVENT ctl ") && l.find(needle) != std::string::npos;
        },
        wait);
  }

  /// Drops every line received so far, so that the next wait sees only what comes later.
  void forget_pending() {
    while (pump(0ms)) {
    }
    lines_.clear();
  }

 private:
  // Reads what arrives within `wait`; false when nothing did.
  bool pump(std::chrono::milliseconds wait) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
      return false;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0)
      return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  Process process_;
  int in_ = -1;
  int out_ = -1;
  std::string addr_;
  std::string partial_;
  std::deque<std::string> lines_;
};

// A temporary directory, removed whole on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostreld-memory-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr)
      path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty())
      fs::remove_all(path, ec);
  }
};

std::vector<std::string> child_env() {
  std::vector<std::string> env{"OSTREL_LOG=info", "NO_COLOR=1"};
  // GLIBC_TUNABLES lets a run try allocator settings.
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "GLIBC_TUNABLES"})
    if (const char* value = std::getenv(name))
      env.push_back(std::string(name) + "=" + value);
  return env;
}

std::string open_record(std::string_view channel) {
  return std::string(R"({"workspace":")") + std::string(WORKSPACE) + R"(","channel":")" +
         std::string(channel) + R"("})";
}

// One GET over a fresh "http" stream, retried while the workspace's server is not listening
// yet (the daemon then drops the stream without a frame); true once a reply came back.
bool warm_up(Relay& relay) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string name = "warm" + std::to_string(attempt);
    if (!relay.command("open " + name + " open 7 " + open_record("http")) ||
        !relay.command("send " + name + R"( data "GET / HTTP/1.0\r\n\r\n")"))
      return false;
    auto first = relay.next(
        [&](const std::string& l) {
          return l.starts_with("EVENT dframe " + name + " ") ||
                 l.starts_with("EVENT dend " + name + " ");
        },
        WAIT);
    if (!first)
      return false;
    if (first->starts_with("EVENT dframe ")) {
      // The server ends its reply with a Close; ours ends the stream.
      return (first->starts_with("EVENT dframe " + name + " close") ||
              relay.event("dframe " + name + " close").has_value()) &&
             relay.command("send " + name + R"( close "")") &&
             relay.event("dend " + name + " ").has_value();
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<DaemonMemory> measure(const MemoryPaths& paths, const TempDir& dir,
                                    std::vector<pid_t>& workspace_pids) {
  const auto env = child_env();
  Relay relay;
  if (!relay.start(paths.relay, env) || !relay.command("script control"))
    return std::nullopt;

  const fs::path data = dir.path / "data";
  std::error_code ec;
  fs::create_directories(data, ec);
  auto identity = core::Identity::generate();
  if (!identity || !identity->save(dir.path / "identity.pem")) {
    complain("identity not made");
    return std::nullopt;
  }
  {
    std::ofstream config(dir.path / "config.toml");
    config << "org = \"org-bench\"\n"
           << "daemon_id = \"" << DAEMON_ID << "\"\n"
           << "mode = \"userspace\"\n"
           << "relay_url = \"" << relay.url() << "\"\n"
           << "heartbeat_interval_secs = 1\n"
           << "auto_update = false\n"
           << "data_dir = \"" << data.string() << "\"\n"
           << "identity_path = \"" << (dir.path / "identity.pem").string() << "\"\n"
           << "audit_log_path = \"" << (data / "audit.jsonl").string() << "\"\n"
           << "max_workspaces = 4\n"
           << "per_ws_cpus = 1\n"
           << "per_ws_mem_bytes = 536870912\n";
    if (!config) {
      complain("config not written");
      return std::nullopt;
    }
  }
  const int log =
      ::open((dir.path / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) {
    complain("daemon log not opened");
    return std::nullopt;
  }
  Process daemon;
  const bool spawned =
      daemon.spawn({paths.ostreld.string(), "--config", (dir.path / "config.toml").string(), "run"},
                   env, -1, log, log);
  ::close(log);
  if (!spawned)
    return std::nullopt;
  const pid_t pid = daemon.pid();
  auto fail = [&](const std::string& why) -> std::optional<DaemonMemory> {
    complain(why + " (daemon log: " + read_file(dir.path / "daemon.log").substr(0, 2000) + ")");
    workspace_pids = children_of(pid);
    return std::nullopt;
  };

  if (!relay.event("control-open "))
    return fail("the daemon opened no control stream");
  for (int i = 0; i < 3; ++i)
    if (!relay.control(R"("op":"heartbeat")"))
      return fail("no heartbeat");
  DaemonMemory m;
  m.idle_kib = rss_kib(pid);
  m.idle_anon_kib = anon_kib(pid);

  if (!relay.command(std::string(R"(ctl event 0 {"op":"open_workspace","workspace":")") +
                     std::string(WORKSPACE) + R"("})"))
    return fail("open_workspace not sent");
  auto ack = relay.control(R"("op":"workspace_opened")");
  if (!ack || ack->find(R"("ok":true)") == std::string::npos)
    return fail("workspace not opened: " + ack.value_or("(no answer)"));
  workspace_pids = children_of(pid);
  if (!warm_up(relay))
    return fail("the workspace's server never answered");
  relay.forget_pending();
  // The warm-up stream's socket is released once both of its directions are done.
  const std::size_t fds_before = fd_count(pid);
  if (!relay.control(R"("op":"heartbeat")"))
    return fail("no heartbeat after the warm-up");
  m.open_kib = rss_kib(pid);
  const std::size_t fds_open = std::min(fds_before, fd_count(pid));

  // Open frames alone: the daemon connects each stream to the server, which waits for a
  // request that never comes.
  for (std::size_t i = 0; i < STREAMS; ++i)
    if (!relay.command("open s" + std::to_string(i) + " open " + std::to_string(100 + i) + " " +
                       open_record("http")))
      return fail("data stream " + std::to_string(i) + " not opened");
  if (!eventually([&] { return fd_count(pid) >= fds_open + STREAMS; }, STREAMS_WAIT))
    return fail("the daemon holds " + std::to_string(fd_count(pid) - fds_open) + " of " +
                std::to_string(STREAMS) + " stream connections");
  // A heartbeat later every handler has its buffer.
  relay.forget_pending();
  if (!relay.control(R"("op":"heartbeat")"))
    return fail("no heartbeat with the streams open");
  m.streams_kib = rss_kib(pid);
  m.streams_anon_kib = anon_kib(pid);
  m.streams = STREAMS;
  workspace_pids = children_of(pid);

  if (!daemon.terminate(WAIT))
    complain("the daemon did not stop on SIGTERM; killed");
  return m;
}

}  // namespace

std::optional<DaemonMemory> measure_daemon_memory(const MemoryPaths& paths) {
  TempDir dir;
  if (dir.path.empty()) {
    complain("no temporary directory");
    return std::nullopt;
  }
  std::vector<pid_t> workspace_pids;
  auto m = measure(paths, dir, workspace_pids);
  // The daemon kills its workspaces when it stops cleanly; a killed daemon leaves them behind.
  // A pid is only killed while it still is a workspace's server, never a reused one.
  for (pid_t p : workspace_pids)
    if (read_file("/proc/" + std::to_string(p) + "/cmdline").find("http.server") !=
        std::string::npos)
      ::kill(p, SIGKILL);
  return m;
}

}  // namespace ostreld::bench
