/*
 * Runs a program as a child process for tests and collects its output. Child::start makes pipes
 * for stdout, stderr, an optional stdin and a wake pipe, spawns with posix_spawnp, opens a pidfd
 * when the kernel allows it, and starts a reader thread running State::run. That thread polls
 * every descriptor, appends output into State under its mutex, feeds the stdin data, reaps the
 * child and notifies `changed` after each round. wait_for_line, output, wait and signal read that
 * shared state under the same mutex. The destructor kills the child, stops the thread through the
 * wake pipe, joins it and reaps.
 */
#include "ostreld/testing/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace ostreld::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on reset or destruction. A move passes ownership and leaves
// the source at -1, so the descriptor is not closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends are close-on-exec, so the spawned child keeps only the ends dup2'ed onto 0, 1 and 2.
// On failure errno is left set for the caller's message.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return true;
}

// If the flags cannot be read, the descriptor is left unchanged.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0)
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Copies only PATH, HOME and those sanitizer option variables that are set in this process, so a
// child started with this list sees little else of the test environment.
EnvList base_env() {
  EnvList env;
  for (const char* name :
       {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name))
      env.emplace_back(name, v);
  }
  return env;
}

// Removing the name first keeps at most one entry for it, and the new entry goes at the end.
EnvList with_env(EnvList env, std::string name, std::string value) {
  env = without_env(std::move(env), name);
  env.emplace_back(std::move(name), std::move(value));
  return env;
}

EnvList without_env(EnvList env, std::string_view name) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  return env;
}

// An exit code is reported in preference to a signal, and timed_out adds a prefix. A timed-out
// child that was killed reads, for example, "timed out; killed by signal 9".
std::string ChildResult::describe() const {
  std::ostringstream s;
  if (timed_out)
    s << "timed out; ";
  if (exit_code)
    s << "exit code " << *exit_code;
  else if (signal)
    s << "killed by signal " << *signal;
  else
    s << "no exit status";
  s << "\n--- stdout ---\n" << out << "\n--- stderr ---\n" << err << "\n---";
  return s.str();
}

struct Child::State {
  int pid = -1;
  // True when the child leads its own process group; kills then go to -pid and reach the whole
  // group.
  bool group = false;
  // wake_read and wake_write form a self-pipe that lets other threads interrupt the reader's poll.
  Fd out_fd, err_fd, in_fd, exit_fd, wake_read, wake_write;
  std::string stdin_data;
  // Offset into stdin_data of the first byte not yet written.
  std::size_t stdin_written = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  // out_done and err_done become true at end of file or a hard read error. stop tells the reader
  // thread to return.
  bool out_done = false, err_done = false, exited = false, stop = false;
  int status = 0;
  rusage usage{};
  std::thread reader;

  // Both streams must be drained as well as the process reaped, so output written just before exit
  // is kept.
  bool finished() const { return exited && out_done && err_done; }

  // Reaps the child if it has exited. Called with `mutex` held.
  void try_reap() {
    if (exited)
      return;
    int st = 0;
    // WNOHANG keeps this from blocking, and usage collects the child's resource use for cpu_time.
    // ECHILD means the child can no longer be waited for, so it counts as exited with status left
    // unchanged.
    pid_t r = ::wait4(pid, &st, WNOHANG, &usage);
    if (r == pid) {
      status = st;
      exited = true;
    } else if (r < 0 && errno == ECHILD) {
      exited = true;
    }
  }

  // Each round rebuilds the poll set because descriptors are reset as streams close. The wake pipe
  // is always first, so the set is never empty.
  void run() {
    char buf[65536];
    while (true) {
      std::vector<pollfd> fds;
      fds.push_back({wake_read.get(), POLLIN, 0});
      if (out_fd.valid())
        fds.push_back({out_fd.get(), POLLIN, 0});
      if (err_fd.valid())
        fds.push_back({err_fd.get(), POLLIN, 0});
      if (in_fd.valid())
        fds.push_back({in_fd.get(), POLLOUT, 0});
      bool watch_exit = false;
      {
        std::lock_guard lock(mutex);
        if (stop)
          return;
        // The exit descriptor is watched only until the child is reaped, because a pidfd stays
        // readable once the process has exited.
        watch_exit = !exited;
      }
      if (watch_exit && exit_fd.valid())
        fds.push_back({exit_fd.get(), POLLIN, 0});
      // Without an exit descriptor the exit is polled for now and then.
      int timeout = (watch_exit && !exit_fd.valid()) ? 20 : -1;
      if (fds.size() == 1 && !watch_exit)
        timeout = -1;
      int n = ::poll(fds.data(), fds.size(), timeout);
      // EINTR falls through to a new round. Any other poll error ends the thread, and waiters are
      // then left with their own timeouts.
      if (n < 0 && errno != EINTR)
        return;
      std::unique_lock lock(mutex);
      for (const auto& p : fds) {
        if (p.revents == 0)
          continue;
        if (p.fd == wake_read.get()) {
          (void)::read(wake_read.get(), buf, sizeof buf);
        } else if (p.fd == out_fd.get() || p.fd == err_fd.get()) {
          bool is_out = p.fd == out_fd.get();
          // The mutex is released around the read, so waiters and output() are not held up during
          // the syscall.
          lock.unlock();
          ssize_t r = ::read(p.fd, buf, sizeof buf);
          lock.lock();
          if (r > 0) {
            (is_out ? out : err).append(buf, static_cast<std::size_t>(r));
          } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            (is_out ? out_fd : err_fd).reset();
            (is_out ? out_done : err_done) = true;
          }
        } else if (p.fd == in_fd.get()) {
          // The child closed its end of stdin, so the remaining stdin data is dropped.
          if (p.revents & (POLLERR | POLLHUP)) {
            in_fd.reset();
            continue;
          }
          ssize_t w = ::write(in_fd.get(), stdin_data.data() + stdin_written,
                              stdin_data.size() - stdin_written);
          if (w > 0)
            stdin_written += static_cast<std::size_t>(w);
          // Once all data is written the write end is closed, which gives the child end of file on
          // stdin.
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_written == stdin_data.size())
            in_fd.reset();
        } else if (p.fd == exit_fd.get()) {
          try_reap();
        }
      }
      // Without a pidfd, reaping is tried after every round. With the 20 ms poll timeout this
      // checks for exit about every 20 ms.
      if (!exit_fd.valid())
        try_reap();
      changed.notify_all();
    }
  }

  // One byte makes wake_read readable so that poll returns; run drains it. wake_read is
  // non-blocking, so draining never stalls.
  void wake() {
    char c = 1;
    (void)::write(wake_write.get(), &c, 1);
  }

  // Runs under the mutex, so a child the reader has already reaped is not signalled, because its
  // pid could by then belong to another process.
  void kill_child() {
    std::lock_guard lock(mutex);
    if (!exited)
      ::kill(group ? -pid : pid, SIGKILL);
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

// A moved-from Child has no state. The child is killed first and the reader gets up to 10 s to
// reap it, then stop is set and the reader is woken and joined. If the reader never reaped the
// child, a blocking waitpid does it here.
Child::~Child() {
  if (!state_)
    return;
  state_->kill_child();
  {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->exited; });
    state_->stop = true;
  }
  state_->wake();
  if (state_->reader.joinable())
    state_->reader.join();
  std::lock_guard lock(state_->mutex);
  if (!state_->exited)
    (void)::waitpid(state_->pid, nullptr, 0);
}

// The reader thread gets a raw pointer to State. The unique_ptr moved into Child keeps that
// address stable, and the destructor joins the thread before State is freed.
std::expected<Child, std::string> Child::start(const ChildSpec& spec) {
  if (spec.argv.empty())
    return std::unexpected("no program given");
  auto st = std::make_unique<State>();
  // The child-side pipe ends live only in this function and are closed on return. The reader
  // therefore sees end of file once the child's copies close.
  Fd in_read, out_write, err_write;
  if (!make_pipe(st->out_fd, out_write) || !make_pipe(st->err_fd, err_write) ||
      !make_pipe(st->wake_read, st->wake_write))
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (spec.stdin_data) {
    if (!make_pipe(in_read, st->in_fd))
      return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    set_nonblocking(st->in_fd.get());
    st->stdin_data = *spec.stdin_data;
  }
  set_nonblocking(st->wake_read.get());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without stdin data the child reads from /dev/null instead of sharing the test's stdin.
  if (spec.stdin_data)
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // An empty work_dir leaves the child in the current directory.
  std::string dir = spec.work_dir.native();
  if (!dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In the child every signal is reset to its default action and none is blocked, whatever
  // dispositions and mask this process has.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Process group 0 makes the child the leader of a new group whose id is its own pid.
  if (spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : spec.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  // Without spec.env the child inherits this process's whole environment.
  if (spec.env) {
    for (const auto& [k, v] : *spec.env)
      env_strings.push_back(k + "=" + v);
    for (auto& s : env_strings)
      envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting errno.
  int rc =
      ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return std::unexpected("spawn " + spec.argv[0] + ": " + std::strerror(rc));

  st->pid = pid;
  st->group = spec.own_process_group;
  // pidfd_open is called through syscall. If it fails, exit_fd stays invalid and run falls back to
  // timed reaping.
  int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exit_fd >= 0) {
    ::fcntl(exit_fd, F_SETFD, FD_CLOEXEC);
    st->exit_fd = Fd(exit_fd);
  }
  State* raw = st.get();
  st->reader = std::thread([raw] { raw->run(); });
  return Child(std::move(st));
}

int Child::pid() const {
  return state_->pid;
}

// Returns false once the child has been reaped, rather than signalling a pid that may have been
// reused.
bool Child::signal(int sig) {
  std::lock_guard lock(state_->mutex);
  if (state_->exited)
    return false;
  return ::kill(state_->group ? -state_->pid : state_->pid, sig) == 0;
}

// Only complete, newline-terminated lines are searched, from the start of the stream on every
// wakeup, and the first line containing needle is returned. The wait also ends when the stream is
// done, or at timeout, and then returns nullopt if no line matched.
std::optional<std::string> Child::wait_for_line(Stream stream, std::string_view needle,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  std::optional<std::string> found;
  auto search = [&] {
    const std::string& text = stream == Stream::Out ? state_->out : state_->err;
    std::size_t start = 0;
    while (true) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos)
        break;
      std::string_view line(text.data() + start, nl - start);
      if (line.find(needle) != std::string_view::npos) {
        found = std::string(line);
        return true;
      }
      start = nl + 1;
    }
    return stream == Stream::Out ? state_->out_done : state_->err_done;
  };
  state_->changed.wait_for(lock, timeout, search);
  return found;
}

std::string Child::output(Stream stream) const {
  std::lock_guard lock(state_->mutex);
  return stream == Stream::Out ? state_->out : state_->err;
}

// Waits until the child has exited and both streams have ended. On timeout with the child still
// running, it kills the child (or its whole group) and gives the reader 10 s to reap it. The exit
// code or signal and the cpu time (user plus system) are filled in only after reaping.
ChildResult Child::wait(std::chrono::milliseconds timeout) {
  ChildResult result;
  std::unique_lock lock(state_->mutex);
  bool done = state_->changed.wait_for(lock, timeout, [&] { return state_->finished(); });
  // A timeout that comes after exit but before the pipes drain does not count as timed out.
  if (!done && !state_->exited) {
    result.timed_out = true;
    ::kill(state_->group ? -state_->pid : state_->pid, SIGKILL);
    state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->exited; });
  }
  if (state_->exited) {
    if (WIFEXITED(state_->status))
      result.exit_code = WEXITSTATUS(state_->status);
    else if (WIFSIGNALED(state_->status))
      result.signal = WTERMSIG(state_->status);
    auto micros = [](const timeval& t) {
      return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    result.cpu_time = micros(state_->usage.ru_utime) + micros(state_->usage.ru_stime);
  }
  result.out = state_->out;
  result.err = state_->err;
  return result;
}

// A spawn failure is reported the way a shell reports a command it cannot find: exit code 127,
// with the reason as stderr.
ChildResult run_child(const ChildSpec& spec, std::chrono::milliseconds timeout) {
  auto child = Child::start(spec);
  if (!child) {
    ChildResult r;
    r.exit_code = 127;
    r.err = child.error();
    return r;
  }
  return child->wait(timeout);
}

}  // namespace ostreld::testing
