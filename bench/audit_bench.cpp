// Costs of the audit log: building one redacted line, and one durable append (write plus full
// flush) on the file system of the temporary directory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ostreld/audit/audit.hpp"

namespace {

using json = nlohmann::json;

// Detail shaped like a heartbeat: nested metrics and status objects, a null org and integers as
// large as 17179869184, so each iteration serialises a realistic mix of JSON types.
json heartbeat_detail() {
  return json{{"daemon", "11111111-2222-4333-8444-555555555555"},
              {"metrics",
               {{"cpu_pct", 12.5},
                {"disk_free_bytes", 1234567890},
                {"mem_total_bytes", 17179869184},
                {"mem_used_bytes", 8589934592},
                {"running_workspaces", 0}}},
              {"org", nullptr},
              {"status", {{"state", "online"}}},
              {"tier", "process"},
              {"ts", 1765800000},
              {"version", "0.1.0"}};
}

void BM_RedactAndBuildLine(benchmark::State& state) {
  ostreld::audit::AuditRecord record{1765800000, "heartbeat.send", std::nullopt, true,
                                     heartbeat_detail()};
  for (auto _ : state) {
    // The copy gives every iteration the unredacted record again, whatever redact_detail does to
    // the detail it is handed; its cost is part of the measured time.
    ostreld::audit::AuditRecord copy = record;
    ostreld::audit::redact_detail(copy.detail, 0);
    auto line = ostreld::audit::audit_line(copy);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_RedactAndBuildLine);

void BM_DurableAppend(benchmark::State& state) {
  // The process id in the name keeps two benchmark processes running at once from appending to the
  // same file.
  auto path = std::filesystem::temp_directory_path() /
              ("ostreld-audit-bench-" + std::to_string(::getpid()) + ".jsonl");
  auto log = ostreld::audit::AuditLog::open(path);
  if (!log) {
    state.SkipWithError(log.error().to_string().c_str());
    return;
  }
  ostreld::audit::AuditRecord record{1765800000, "heartbeat.send", std::nullopt, true,
                                     heartbeat_detail()};
  // Every iteration appends the same record to the one file opened above, so the file grows by a
  // line per iteration and is removed only after the loop.
  for (auto _ : state) {
    if (!log->append(record))
      state.SkipWithError("append failed");
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_DurableAppend)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
