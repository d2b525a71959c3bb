#include "ostreld/sandbox/process_backend.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostreld/core/clock.hpp"
#include "ostreld/platform/child_wait.hpp"
#include "ostreld/platform/spawn.hpp"

namespace ostreld::sandbox {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Exit code reported for a command ended by a signal, and for one killed at its deadline.
constexpr std::int32_t SIGNALLED_EXIT_CODE = 137;

/// A child the backend has not reaped yet. Letting go of it (destruction, reassignment)
/// sends SIGKILL and leaves the reaping to the background.
class Child {
 public:
  explicit Child(platform::SpawnedChild spawned) : io_(std::move(spawned)) {}
  Child(Child&& other) noexcept : io_(std::move(other.io_)) { other.io_.pid = -1; }
  Child& operator=(Child&& other) noexcept {
    if (this != &other) {
      release();
      io_ = std::move(other.io_);
      other.io_.pid = -1;
    }
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { release(); }

  int pid() const { return io_.pid; }
  /// The child has been reaped: nothing is left to kill.
  void mark_reaped() { io_.pid = -1; }
  /// The child's process id and pipe ends, for collecting its output; the collection marks
  /// the child reaped itself (pid -1).
  platform::SpawnedChild& io() { return io_; }

 private:
  void release() {
    if (io_.pid > 0)
      platform::kill_and_reap_later(std::exchange(io_.pid, -1));
  }
  platform::SpawnedChild io_;
};

struct SandboxEntry {
  SandboxSpec spec;
  SandboxState state = SandboxState::Created;
  std::optional<Child> child;
};

std::string io_text(std::error_code ec) {
  return core::IoError(ec).to_string();
}

/// Builds what `spawn_process` needs, creating the work directory first.
SandboxResult<platform::SpawnRequest> build_command(const std::vector<std::string>& argv,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::filesystem::path& work_dir,
                                                    bool stdin_pipe,
                                                    platform::StdioMode output_mode) {
  if (argv.empty())
    return std::unexpected(SandboxError::spawn("empty command"));
  if (!work_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(work_dir, ec);
    if (ec)
      return std::unexpected(SandboxError::spawn(
          fmt::format("create work_dir {}: {}", work_dir.string(), io_text(ec))));
  }
  platform::SpawnRequest request;
  request.argv = argv;
  request.env.assign(env.begin(), env.end());
  request.work_dir = work_dir;
  request.stdin_mode = stdin_pipe ? platform::StdioMode::Pipe : platform::StdioMode::Null;
  request.stdout_mode = output_mode;
  request.stderr_mode = output_mode;
  return request;
}

/// Waits until `child` has exited and reaps it. On cancellation the child is left unreaped
/// for its owner.
asio::awaitable<std::expected<platform::ExitStatus, std::error_code>> wait_exit(Child& child) {
  auto status = co_await platform::wait_exit(child.pid());
  if (status)
    child.mark_reaped();
  co_return status;
}

/// Feeds standard input (when `input` is set), drains both outputs and waits for the exit,
/// all at once.
asio::awaitable<SandboxResult<platform::ChildOutput>> collect(
    Child& child, const std::optional<std::string>& input) {
  std::optional<std::string_view> feed;
  if (input)
    feed = *input;
  auto collected = co_await platform::collect_output(child.io(), feed);
  if (collected)
    co_return std::move(*collected);
  const auto& failure = collected.error();
  const char* stage = failure.stage == platform::CollectError::Stage::WriteStdin
                          ? "write exec stdin"
                          : "collect exec output";
  co_return std::unexpected(
      SandboxError::spawn(fmt::format("{}: {}", stage, io_text(failure.error))));
}

}  // namespace

struct ProcessBackend::Table {
  std::mutex mutex;
  // Set when an exception left a locked section half done; never cleared.
  bool poisoned = false;
  std::map<std::string, SandboxEntry> entries;

  /// Holds the table lock; marks the table poisoned when released by a propagating exception.
  class Guard {
   public:
    explicit Guard(Table& table)
        : table_(&table), lock_(table.mutex), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : table_(other.table_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        table_->poisoned = true;
    }
    std::map<std::string, SandboxEntry>& entries() { return table_->entries; }

   private:
    Table* table_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  SandboxResult<Guard> lock() {
    Guard guard(*this);
    if (poisoned)
      return std::unexpected(SandboxError::spawn("process table lock poisoned"));
    return guard;
  }

  /// The table locked, and the entry of one sandbox in it.
  struct Found {
    Guard guard;
    std::map<std::string, SandboxEntry>::iterator it;
    SandboxEntry& entry() { return it->second; }
  };

  /// Locks the table and finds the entry of `id`: the lock's poisoning, or `NotFound`.
  SandboxResult<Found> find(const std::string& id) {
    auto guard = lock();
    if (!guard)
      return std::unexpected(guard.error());
    auto it = guard->entries().find(id);
    if (it == guard->entries().end())
      return std::unexpected(SandboxError::not_found(id));
    return Found{std::move(*guard), it};
  }
};

ProcessBackend::ProcessBackend() : table_(std::make_unique<Table>()) {}

// Dropping the table drops every entry, and with it kills every child still held.
ProcessBackend::~ProcessBackend() = default;

asio::awaitable<SandboxResult<SandboxHandle>> ProcessBackend::create(const SandboxSpec& spec) {
  // The number is taken first, so a create that fails still consumes it.
  std::uint64_t number = next_id_.fetch_add(1, std::memory_order_seq_cst);
  std::string id = fmt::format("proc-{}", number);
  SandboxEntry entry{spec, SandboxState::Created, std::nullopt};
  auto guard = table_->lock();
  if (!guard)
    co_return std::unexpected(guard.error());
  guard->entries().insert_or_assign(id, std::move(entry));
  co_return SandboxHandle{std::move(id), spec.workspace};
}

asio::awaitable<SandboxResult<void>> ProcessBackend::start(const SandboxHandle& handle) {
  auto found = table_->find(handle.id);
  if (!found)
    co_return std::unexpected(found.error());
  SandboxEntry& entry = found->entry();
  if (entry.state == SandboxState::Running && entry.child)
    co_return SandboxResult<void>{};
  // The entrypoint's output goes to the null device: nobody reads it, and a pipe nobody reads
  // would stall the entrypoint once full.
  auto request = build_command(entry.spec.argv, entry.spec.env, entry.spec.work_dir, false,
                               platform::StdioMode::Null);
  if (!request)
    co_return std::unexpected(request.error());
  auto spawned = platform::spawn_process(*request);
  if (!spawned)
    co_return std::unexpected(
        SandboxError::spawn(fmt::format("spawn entrypoint: {}", io_text(spawned.error()))));
  entry.child.emplace(std::move(*spawned));
  entry.state = SandboxState::Running;
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> ProcessBackend::stop(const SandboxHandle& handle) {
  std::optional<Child> child;
  {
    auto found = table_->find(handle.id);
    if (!found)
      co_return std::unexpected(found.error());
    found->entry().state = SandboxState::Stopped;
    child = std::exchange(found->entry().child, std::nullopt);
  }
  if (!child)
    co_return SandboxResult<void>{};
  (void)platform::kill_process(child->pid());
  (void)co_await wait_exit(*child);
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<void>> ProcessBackend::freeze(const SandboxHandle& handle) {
  if (auto found = table_->find(handle.id); !found)
    co_return std::unexpected(found.error());
  co_return std::unexpected(
      SandboxError::unsupported("freeze: process backend has no cgroup freezer (dev backend)"));
}

asio::awaitable<SandboxResult<void>> ProcessBackend::destroy(const SandboxHandle& handle) {
  std::optional<SandboxEntry> entry;
  {
    auto found = table_->find(handle.id);
    if (!found)
      co_return std::unexpected(found.error());
    entry.emplace(std::move(found->guard.entries().extract(found->it).mapped()));
  }
  if (entry->child) {
    (void)platform::kill_process(entry->child->pid());
    (void)co_await wait_exit(*entry->child);
  }
  co_return SandboxResult<void>{};
}

asio::awaitable<SandboxResult<ExecOutput>> ProcessBackend::exec(const SandboxHandle& handle,
                                                                const ExecRequest& request) {
  std::filesystem::path work_dir;
  {
    auto found = table_->find(handle.id);
    if (!found)
      co_return std::unexpected(found.error());
    const SandboxEntry& entry = found->entry();
    if (entry.state != SandboxState::Running)
      co_return std::unexpected(SandboxError::spawn(
          fmt::format("exec on non-running sandbox (state {})", state_name(entry.state))));
    work_dir = entry.spec.work_dir;
  }
  auto command = build_command(request.argv, request.env, work_dir, request.stdin.has_value(),
                               platform::StdioMode::Pipe);
  if (!command)
    co_return std::unexpected(command.error());
  auto spawned = platform::spawn_process(*command);
  if (!spawned)
    co_return std::unexpected(
        SandboxError::spawn(fmt::format("spawn exec: {}", io_text(spawned.error()))));
  Child child(std::move(*spawned));

  // A time-out the clock cannot reach is none.
  const auto deadline = request.timeout_secs
                            ? core::deadline_after(core::SteadyClock::now(),
                                                   core::saturating_secs(*request.timeout_secs))
                            : core::NEVER;

  SandboxResult<platform::ChildOutput> collected = std::unexpected(SandboxError::exec_timed_out());
  if (deadline != core::NEVER) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto raced = co_await (collect(child, request.stdin) || timer.async_wait(use_tuple));
    if (raced.index() == 1) {
      // The child is killed when `child` goes out of scope.
      co_return ExecOutput{SIGNALLED_EXIT_CODE, {}, {}, true};
    }
    collected = std::move(std::get<0>(raced));
  } else {
    collected = co_await collect(child, request.stdin);
  }
  if (!collected)
    co_return std::unexpected(collected.error());
  ExecOutput output;
  output.exit_code = collected->status.code ? *collected->status.code : SIGNALLED_EXIT_CODE;
  output.stdout = std::move(collected->out);
  output.stderr = std::move(collected->err);
  output.timed_out = false;
  co_return output;
}

asio::awaitable<SandboxResult<SandboxStatus>> ProcessBackend::status(const SandboxHandle& handle) {
  auto found = table_->find(handle.id);
  if (!found)
    co_return std::unexpected(found.error());
  SandboxEntry& entry = found->entry();
  if (entry.state == SandboxState::Running && entry.child) {
    auto exited = platform::try_wait(entry.child->pid());
    if (exited && exited->has_value()) {
      entry.child->mark_reaped();
      entry.child.reset();
      entry.state = SandboxState::Stopped;
    }
  }
  SandboxStatus out{handle.id, handle.workspace, std::nullopt, entry.state};
  if (entry.child)
    out.pid = static_cast<std::uint32_t>(entry.child->pid());
  co_return out;
}

}  // namespace ostreld::sandbox
