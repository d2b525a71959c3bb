#pragma once
// The Go test relay (tests/peers/relay) and the processes around it, for the measurements that
// run real programs: spawning and reaping children, the relay's command and event lines, a
// temporary directory. Plain POSIX, no Asio.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace ostreld::bench {

/// How long one step of the relay or the daemon may take.
inline constexpr std::chrono::seconds WAIT{20};

inline void complain(const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
}

// Polls `done` until it holds or `wait` has passed: what it looks at (/proc) changes on the
// other process's schedule with nothing to wait on.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// /proc entries vanish while they are read: whatever could be read.
inline std::string read_file(const std::filesystem::path& path) {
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

// Live processes whose parent is `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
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

  /// Starts the relay with `flags` (e.g. "-tls-dir", DIR) and waits for its ws:// listener.
  bool start(const std::filesystem::path& program, const std::vector<std::string>& env,
             const std::vector<std::string>& flags = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const bool spawned = process_.spawn(argv, env, in[0], out[1], -1);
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

  /// The wss:// URL of a relay started with "-tls-dir" (its CA is ca.pem there); nullopt when
  /// it announces no TLS listener.
  std::optional<std::string> wss_url() {
    auto line = next([](const std::string& l) { return l.starts_with("LISTEN wss "); }, WAIT);
    if (!line)
      return std::nullopt;
    return "wss://" + line->substr(11) + "/tunnel";
  }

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
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (pred(*it)) {
          std::string line = std::move(*it);
          lines_.erase(it);
          return line;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(left))
        return std::nullopt;
    }
  }

  std::optional<std::string> event(std::string_view prefix, std::chrono::milliseconds wait = WAIT) {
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
    while (pump(std::chrono::milliseconds(0))) {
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
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostreld-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr)
      path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty())
      std::filesystem::remove_all(path, ec);
  }
};

inline std::vector<std::string> child_env() {
  std::vector<std::string> env{"OSTREL_LOG=info", "NO_COLOR=1"};
  // GLIBC_TUNABLES lets a run try allocator settings.
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "GLIBC_TUNABLES"})
    if (const char* value = std::getenv(name))
      env.push_back(std::string(name) + "=" + value);
  return env;
}

// Runs `argv` with its standard output on a pipe and returns that output, or nullopt when the
// program cannot be started, fails, or does not finish within `limit`. `used` receives its
// CPU time.
inline std::optional<std::string> run_capture(std::vector<std::string> args,
                                              std::chrono::seconds limit, rusage* used = nullptr) {
  int fds[2];
  if (pipe(fds) != 0)
    return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (timed_out)
    kill(pid, SIGKILL);
  int status = 0;
  rusage spent{};
  wait4(pid, &status, 0, &spent);
  if (used != nullptr)
    *used = spent;
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return out;
}

}  // namespace ostreld::bench
