// What one process start costs on the command-line road: building the definition, parsing,
// rendering help, and formatting log lines.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "ostreld/core/log.hpp"
#include "ostreld/ostreld/cli.hpp"

namespace {

// A fixed default config path, so every definition in this file is built from the same inputs.
const std::filesystem::path DEFAULT_CONFIG =
    "/Users/u/Library/Application Support/ostrel/config.toml";

void BM_Definition(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ostreld::Cli::definition_with(std::nullopt, DEFAULT_CONFIG));
}
BENCHMARK(BM_Definition);

void BM_ParseRun(benchmark::State& state) {
  auto def = ostreld::Cli::definition_with(std::nullopt, DEFAULT_CONFIG);
  // The global --config comes before the run subcommand and run's own flags follow it, so one
  // parse crosses both levels of the definition.
  std::vector<std::string> args{"ostreld", "--config",    "/etc/ostrel/config.toml",
                                "run",     "--relay-url", "mock://local",
                                "--dev"};
  for (auto _ : state)
    benchmark::DoNotOptimize(ostreld::Cli::parse(def, args));
}
BENCHMARK(BM_ParseRun);

void BM_ParseRefusal(benchmark::State& state) {
  auto def = ostreld::Cli::definition_with(std::nullopt, DEFAULT_CONFIG);
  // The mode value here leads the parse down its refusal path, so this measures how much a
  // rejected command line costs rather than an accepted one.
  std::vector<std::string> args{"ostreld", "setup", "--mode", "Foo"};
  for (auto _ : state)
    benchmark::DoNotOptimize(ostreld::Cli::parse(def, args));
}
BENCHMARK(BM_ParseRefusal);

void BM_TopLevelHelp(benchmark::State& state) {
  // The definition is built once outside the loop, so only the rendering of the top-level help is
  // timed.
  auto def = ostreld::Cli::definition_with(std::nullopt, DEFAULT_CONFIG);
  for (auto _ : state)
    benchmark::DoNotOptimize(ostreld::cli::render_help(def, {}, "ostreld"));
}
BENCHMARK(BM_TopLevelHelp);

void BM_LogLine(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  ostreld::core::LogField fields[] = {{"attempt", "3"}, {"error", "connect failed: refused"}};
  // The time is read once, so every iteration formats the same instant and the clock read stays
  // out of the measurement.
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostreld::core::format_log_line(now, ostreld::core::LogLevel::Info,
                                                            "ostreld::supervisor", "session ended",
                                                            fields, colour));
  }
}
// Arg 0 formats without colour and 1 with it, as read into colour at the top of the function.
BENCHMARK(BM_LogLine)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
