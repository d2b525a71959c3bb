#pragma once
// Running a program as a child process for black-box tests: a given argv and environment,
// optional standard input, captured standard output and error, exit status, bounded waits.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostreld::testing {

/// An environment for a child: name and value pairs, in order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// A small environment to start from: `PATH` and `HOME` of the test process (when set), plus
/// `ASAN_OPTIONS`/`UBSAN_OPTIONS` so sanitizer settings reach sanitized children. Nothing else of
/// the test process leaks in (no `OSTREL_CONFIG`, `NO_COLOR`, `OSTREL_LOG`...).
EnvList base_env();

/// `env` with `name` set to `value` (replacing an earlier entry of that name).
EnvList with_env(EnvList env, std::string name, std::string value);

/// `env` without any entry named `name`.
EnvList without_env(EnvList env, std::string_view name);

/// What to run.
struct ChildSpec {
  /// Program first, then its arguments, as raw bytes. A program without a slash is searched for
  /// in the test process's `PATH`.
  std::vector<std::string> argv;
  /// The child's whole environment; nullopt passes the test process's own.
  std::optional<EnvList> env;
  /// Written to the child's standard input, which is then closed; nullopt connects standard
  /// input to /dev/null.
  std::optional<std::string> stdin_data;
  /// The child's working directory; empty keeps the test process's.
  std::filesystem::path work_dir;
  /// Starts the child as the leader of a new process group; signals and the final kill then
  /// reach the whole group.
  bool own_process_group = false;
};

/// How a child ended and what it wrote.
struct ChildResult {
  /// Set when the child exited normally.
  std::optional<int> exit_code;
  /// Set when a signal ended it.
  std::optional<int> signal;
  std::string out;
  std::string err;
  /// The child was still running at the deadline and has been killed.
  bool timed_out = false;
  /// The user and system CPU time the child used (its own children not counted); zero when it
  /// was not reaped.
  std::chrono::microseconds cpu_time{0};

  /// A one-paragraph description for assertion messages: status, stdout and stderr.
  std::string describe() const;
};

/// Which output stream of a child.
enum class Stream { Out, Err };

/// A running child whose output is collected in the background. Move-only. Destroying a
/// child that still runs kills it (SIGKILL) and reaps it.
class Child {
 public:
  /// Starts `spec`. Fails with a description when the program cannot be spawned.
  static std::expected<Child, std::string> start(const ChildSpec& spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  /// Sends `sig` to the child (its group with `own_process_group`). False once it has been
  /// reaped or when the signal cannot be sent.
  bool signal(int sig);

  /// Waits until a complete line (ending in a line feed) of `stream` contains `needle`, and
  /// returns that line without its line feed. nullopt at the timeout, or when the stream ends
  /// without such a line.
  std::optional<std::string> wait_for_line(Stream stream, std::string_view needle,
                                           std::chrono::milliseconds timeout);

  /// The output collected so far.
  std::string output(Stream stream) const;

  /// Waits for the child to exit and both streams to end. At the timeout a child still running
  /// is killed (result `timed_out`); a child that exited while something else holds its streams
  /// open is returned with the output collected so far.
  ChildResult wait(std::chrono::milliseconds timeout);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// Starts `spec` and waits for it (see `Child::wait`). A spawn failure is reported as exit code
/// 127 with the reason on `err`.
ChildResult run_child(const ChildSpec& spec,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace ostreld::testing
