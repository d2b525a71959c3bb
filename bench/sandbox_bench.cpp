// Costs of the process backend: a full sandbox lifecycle (create, start, stop, destroy) and one
// exec round trip, each on a private single-thread runtime.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ostreld/platform/platform.hpp"
#include "ostreld/sandbox/process_backend.hpp"

namespace {

namespace asio = boost::asio;
using namespace ostreld::sandbox;

// Restarting is needed because a previous run() that ran out of work leaves the context stopped.
// run() then returns once the spawned operation has finished, and get() rethrows anything it
// threw.
template <typename T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
  auto fut = asio::co_spawn(ctx, std::move(op), asio::use_future);
  ctx.restart();
  ctx.run();
  return fut.get();
}

// The process id in the name keeps two bench processes apart; both benchmarks remove the directory
// when they end.
std::filesystem::path work_dir() {
  return std::filesystem::temp_directory_path() /
         ("ostreld-sandbox-bench-" + std::to_string(::getpid()));
}

// A long-lived child, so the sandbox stays running through start, stop and each exec.
SandboxSpec sleeper() {
  SandboxSpec s;
  s.argv = {"sleep", "300"};
  s.work_dir = work_dir();
  s.env = {{"PORT", "1"}};
  return s;
}

void BM_Lifecycle(benchmark::State& state) {
  ostreld::platform::process_startup();
  asio::io_context ctx;
  ProcessBackend backend;
  auto spec = sleeper();
  // Each iteration times a whole create, start, stop and destroy; a false result from any of the
  // last three skips the benchmark with an error.
  for (auto _ : state) {
    auto h = run(ctx, backend.create(spec));
    if (!run(ctx, backend.start(*h)) || !run(ctx, backend.stop(*h)) ||
        !run(ctx, backend.destroy(*h)))
      state.SkipWithError("lifecycle failed");
  }
  std::filesystem::remove_all(work_dir());
}
BENCHMARK(BM_Lifecycle)->Unit(benchmark::kMicrosecond);

void BM_Exec(benchmark::State& state) {
  ostreld::platform::process_startup();
  asio::io_context ctx;
  ProcessBackend backend;
  // Only the exec calls are timed: the sandbox is created and started once, before the loop.
  auto h = run(ctx, backend.create(sleeper()));
  (void)run(ctx, backend.start(*h));
  ExecRequest req;
  req.argv = {"cat"};
  // cat echoes its input, so a good round trip returns exactly as many bytes as were sent (16 B, 1
  // MiB or 16 MiB).
  req.stdin = std::string(static_cast<std::size_t>(state.range(0)), 'x');
  req.timeout_secs = 60;
  for (auto _ : state) {
    auto out = run(ctx, backend.exec(*h, req));
    if (!out || out->stdout.size() != req.stdin->size())
      state.SkipWithError("exec failed");
  }
  // Throughput counts input bytes only: for example, 10 iterations at 1 MiB report 10 MiB
  // processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  (void)run(ctx, backend.destroy(*h));
  std::filesystem::remove_all(work_dir());
}
BENCHMARK(BM_Exec)->Arg(16)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
