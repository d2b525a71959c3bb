// Reader and codec figures. Run: wsproto_bench --benchmark_counters_tabular=true
// The reader pairs (ours / nlohmann) and the encode/memcpy pairs run on the same inputs; the
// ratio lines at the end compare them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ostreld/wsproto/control.hpp"
#include "ostreld/wsproto/frame.hpp"

namespace {

using ostreld::wsproto::ControlMessage;
using ostreld::wsproto::Frame;
using ostreld::wsproto::FrameKind;

// The larger reader input, a heartbeat with a nested status and a metrics object of integers and a
// decimal; the open_workspace message below is the small one, so each pair shows how its reader
// scales with size.
const std::string HEARTBEAT =
    R"({"op":"heartbeat","daemon":"7c9e6679-7425-40de-944b-e07fc1f90ae7","org":"acme-corp",)"
    R"("status":{"state":"degraded","detail":"disk almost full"},"tier":"process",)"
    R"("version":"0.1.0","ts":1700000000,"metrics":{"cpu_pct":12.5,)"
    R"("mem_used_bytes":8589934592,"mem_total_bytes":17179869184,)"
    R"("disk_free_bytes":107374182400,"running_workspaces":3}})";
const std::string OPEN_WORKSPACE =
    R"({"op":"open_workspace","workspace":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"})";

// Times our reader on `text`; a refusal marks the benchmark as errored rather than timing a
// failure path, and DoNotOptimize keeps the parsed result from being dropped as unused.
void ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = ControlMessage::from_json(text);
    if (!m)
      state.SkipWithError("reader refused the payload");
    benchmark::DoNotOptimize(m);
  }
  // Bytes are counted per input text, so ours and nlohmann on the same input report comparable
  // rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The reference: nlohmann parses the same text into its generic document, with no checks of the
// message's fields.
void theirs(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadHeartbeat_Ours(benchmark::State& s) {
  ours(s, HEARTBEAT);
}
void BM_ReadHeartbeat_Nlohmann(benchmark::State& s) {
  theirs(s, HEARTBEAT);
}
void BM_ReadOpenWorkspace_Ours(benchmark::State& s) {
  ours(s, OPEN_WORKSPACE);
}
void BM_ReadOpenWorkspace_Nlohmann(benchmark::State& s) {
  theirs(s, OPEN_WORKSPACE);
}
BENCHMARK(BM_ReadHeartbeat_Ours);
BENCHMARK(BM_ReadHeartbeat_Nlohmann);
BENCHMARK(BM_ReadOpenWorkspace_Ours);
BENCHMARK(BM_ReadOpenWorkspace_Nlohmann);

// A data frame with header fields {7, Data} and `n` copies of one byte; the sizes 0, 1024 and
// 16384 come from the Arg lists below.
Frame frame_of(std::size_t n) {
  return Frame{{7, FrameKind::Data}, std::vector<std::uint8_t>(n, 0x5a)};
}

void BM_FrameEncode(benchmark::State& state) {
  const Frame f = frame_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = f.encode();
    benchmark::DoNotOptimize(bytes.data());
  }
  // Rates count payload bytes only, so the 0-byte case reports no throughput and only its time
  // tells anything.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

void BM_FrameDecode(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed.
  const auto bytes = frame_of(static_cast<std::size_t>(state.range(0))).encode();
  for (auto _ : state) {
    auto f = Frame::decode(bytes);
    if (!f)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// The baseline: a fresh buffer of the encoded size and one copy of the payload into it.
void BM_Memcpy(benchmark::State& state) {
  const Frame f = frame_of(static_cast<std::size_t>(state.range(0)));
  // The reserve is the full encoded size, but only the payload is copied in, so the baseline pays
  // one allocation of that size plus one payload copy.
  const std::size_t size = 4 + 26 + f.payload.size();
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    out.insert(out.end(), f.payload.begin(), f.payload.end());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

BENCHMARK(BM_FrameEncode)->Arg(0)->Arg(1024)->Arg(16384);
BENCHMARK(BM_FrameDecode)->Arg(0)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1024)->Arg(16384);

// Collects the per-iteration times to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the medians stand for their benchmarks.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
        continue;
      // Keyed by the run name, e.g. "BM_FrameEncode/1024", the same strings Finalize looks up; a
      // later run with the same name replaces an earlier one.
      times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
      // A ratio is printed only when both benchmarks ran (a --benchmark_filter may leave one out)
      // and the divisor is nonzero; e.g. 400 ns against 800 ns prints 0.50.
      if (times_.count(a) && times_.count(b) && times_[b] > 0) {
        std::printf("%-40s %.2f\n", what, times_[a] / times_[b]);
      }
    };
    std::printf("\nratios (time / time; < 1 means the first is faster)\n");
    ratio("heartbeat: ours / nlohmann", "BM_ReadHeartbeat_Ours", "BM_ReadHeartbeat_Nlohmann");
    ratio("open_workspace: ours / nlohmann", "BM_ReadOpenWorkspace_Ours",
          "BM_ReadOpenWorkspace_Nlohmann");
    // The same three sizes as the Arg lists, each encode and decode time set against the memcpy
    // baseline of that size.
    for (const char* n : {"0", "1024", "16384"}) {
      ratio((std::string("encode ") + n + " B / memcpy").c_str(),
            std::string("BM_FrameEncode/") + n, std::string("BM_Memcpy/") + n);
      ratio((std::string("decode ") + n + " B / memcpy").c_str(),
            std::string("BM_FrameDecode/") + n, std::string("BM_Memcpy/") + n);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This reporter replaces the default console output with one that also gathers times, so
  // Finalize can print the ratios after the last benchmark.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
