/*
 * Starts, waits for and kills child processes through posix_spawnp and waitpid. spawn_process
 * builds a file-action list that connects each standard stream to a new pipe, /dev/null or the
 * parent's descriptor, closes everything from 3 up, and optionally changes directory. It also
 * resets the signal dispositions and the mask. try_wait and wait_blocking reap with waitpid and
 * decode the raw status into ExitStatus. kill_and_reap_later pairs SIGKILL with a reap, either now
 * or on a detached thread.
 */
#include "ostreld/platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace ostreld::platform {

namespace {

std::error_code errno_code(int e = errno) {
  return {e, std::generic_category()};
}

// RAII for the spawn attribute and file-action objects.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  // The have_ flags record which init succeeded, so an early return never destroys an object that
  // was never initialised.
  ~SpawnParts() {
    if (have_actions)
      ::posix_spawn_file_actions_destroy(&actions);
    if (have_attr)
      ::posix_spawnattr_destroy(&attr);
  }
};

struct PipePair {
  UniqueFd read;
  UniqueFd write;
};

// O_CLOEXEC is set as the pipe is created, so a spawn on another thread cannot inherit either end;
// a dup2 file action gives the child a copy without the flag.
std::expected<PipePair, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(errno_code());
  return PipePair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A status that is neither an exit nor a signal leaves both fields unset.
ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status))
    out.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

std::expected<SpawnedChild, std::error_code> spawn_process(const SpawnRequest& request) {
  // An empty argv gives EINVAL, since argv[0] is needed as the program to run.
  if (request.argv.empty())
    return std::unexpected(errno_code(EINVAL));

  SpawnParts parts;
  if (int rc = ::posix_spawn_file_actions_init(&parts.actions); rc != 0)
    return std::unexpected(errno_code(rc));
  parts.have_actions = true;
  if (int rc = ::posix_spawnattr_init(&parts.attr); rc != 0)
    return std::unexpected(errno_code(rc));
  parts.have_attr = true;

  // The child's ends stay open here until the spawn is done; ours are returned.
  SpawnedChild child;
  // On any early return these ends and the parent's ends close through UniqueFd, so a failed spawn
  // leaks no descriptor.
  std::vector<UniqueFd> child_ends;
  const StdioMode modes[3] = {request.stdin_mode, request.stdout_mode, request.stderr_mode};
  UniqueFd* ours[3] = {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd};
  // Inherit adds no file action, so the child keeps whatever the parent has open at 0, 1 or 2.
  for (int target = 0; target < 3; ++target) {
    int rc = 0;
    if (modes[target] == StdioMode::Pipe) {
      auto p = make_pipe();
      if (!p)
        return std::unexpected(p.error());
      // Standard input reads from the pipe; the outputs write into it.
      UniqueFd& theirs = target == 0 ? p->read : p->write;
      *ours[target] = std::move(target == 0 ? p->write : p->read);
      rc = ::posix_spawn_file_actions_adddup2(&parts.actions, theirs.get(), target);
      child_ends.push_back(std::move(theirs));
    } else if (modes[target] == StdioMode::Null) {
      // /dev/null opens read-only for stdin and write-only for stdout and stderr.
      rc = ::posix_spawn_file_actions_addopen(&parts.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (rc != 0)
      return std::unexpected(errno_code(rc));
  }
  // Nothing of ours beyond the standard streams leaks into the child, whoever forgot
  // close-on-exec on a descriptor.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3); rc != 0)
    return std::unexpected(errno_code(rc));
  std::string work_dir = request.work_dir.string();
  if (!work_dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&parts.actions, work_dir.c_str()); rc != 0)
      return std::unexpected(errno_code(rc));
  }

  // The full set with POSIX_SPAWN_SETSIGDEF restores every signal's default disposition; the empty
  // set with SETSIGMASK unblocks all.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&parts.attr, &all);
  ::posix_spawnattr_setsigmask(&parts.attr, &none);
  ::posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // posix_spawnp takes char* const*; the strings are not written, and the null at the end
  // terminates the list.
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& a : request.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // env_text owns the joined strings, for example {PATH, /bin} becomes "PATH=/bin"; envp points
  // into it, so it must live until the spawn returns.
  std::vector<std::string> env_text;
  env_text.reserve(request.env.size());
  for (const auto& [k, v] : request.env)
    env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno.
  int rc = ::posix_spawnp(&pid, argv[0], &parts.actions, &parts.attr, argv.data(), envp.data());
  if (rc != 0)
    return std::unexpected(errno_code(rc));
  child.pid = pid;
  return child;
}

std::expected<std::optional<ExitStatus>, std::error_code> try_wait(int pid) noexcept {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Under WNOHANG, 0 means still running; any other result besides pid is -1, where EINTR
    // retries and other errors are returned.
    if (r == 0)
      return std::optional<ExitStatus>{};
    if (r == pid)
      return std::optional<ExitStatus>{decode_status(status)};
    if (errno != EINTR)
      return std::unexpected(errno_code());
  }
}

std::expected<ExitStatus, std::error_code> wait_blocking(int pid) noexcept {
  int status = 0;
  for (;;) {
    // Only EINTR repeats the wait; ECHILD, for example for a child already reaped, ends it with an
    // error.
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid)
      return decode_status(status);
    if (errno != EINTR)
      return std::unexpected(errno_code());
  }
}

std::expected<UniqueFd, std::error_code> open_exit_descriptor(int pid) noexcept {
#ifdef SYS_pidfd_open
  // syscall returns -1 and sets errno on failure, such as ENOSYS on a kernel without pidfd_open.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0)
    return std::unexpected(errno_code());
  // pidfd_open sets close-on-exec itself.
  return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
  return std::unexpected(errno_code(ENOSYS));
#endif
}

std::error_code kill_process(int pid) noexcept {
  if (::kill(pid, SIGKILL) != 0)
    return errno_code();
  return {};
}

void kill_and_reap_later(int pid) noexcept {
  // kill with 0 or a negative pid targets a process group or every process, so such pids are
  // skipped; -1 is also what collect_output leaves after reaping.
  if (pid <= 0)
    return;
  ::kill(pid, SIGKILL);
  // The killed child may not have exited yet, in which case try_wait finds it still running and
  // the thread below waits for it.
  auto now = try_wait(pid);
  if (!now || now->has_value())
    return;  // reaped already, or not ours to reap
  try {
    // The detached thread blocks in waitpid until the child is reaped; creating it can throw
    // std::system_error when no thread is available.
    std::thread([pid] { (void)wait_blocking(pid); }).detach();
  } catch (...) {
    // No thread to spare: the killed child stays a zombie until the daemon exits. It no
    // longer runs, which is what matters.
  }
}

}  // namespace ostreld::platform
