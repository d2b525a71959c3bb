// Costs of the identity operations on a session's path (sign, verify), of the file writes and of
// the UTF-8 check of received text.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostreld/core/atomic_file.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/core/text.hpp"

namespace {

using namespace ostreld::core;

void BM_Sign(benchmark::State& state) {
  // value() assumes key generation succeeds; the key is made once, outside the timed loop.
  auto id = Identity::generate().value();
  // The message length comes from the argument, 76 or 4096 bytes, all 0x5A, to show how signing
  // cost grows with size.
  std::vector<std::uint8_t> msg(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state)
    benchmark::DoNotOptimize(id.sign(msg));
}
BENCHMARK(BM_Sign)->Arg(76)->Arg(4096);

void BM_Verify(benchmark::State& state) {
  auto id = Identity::generate().value();
  std::vector<std::uint8_t> msg(76, 0x5A);
  // Signed once before the loop, so only verification is timed.
  auto sig = id.sign(msg);
  for (auto _ : state)
    benchmark::DoNotOptimize(verify_signature(id.public_key(), msg, sig));
}
BENCHMARK(BM_Verify);

void BM_PemRoundTrip(benchmark::State& state) {
  auto id = Identity::generate().value();
  for (auto _ : state) {
    // Each iteration both serialises and parses, so the time is the cost of the whole round trip.
    std::string pem = id.to_pem();
    benchmark::DoNotOptimize(Identity::from_pem(pem));
  }
}
BENCHMARK(BM_PemRoundTrip);

void BM_UuidParse(benchmark::State& state) {
  std::string text = Uuid::new_v4().to_string();
  for (auto _ : state)
    benchmark::DoNotOptimize(Uuid::parse(text));
}
BENCHMARK(BM_UuidParse);

void BM_AtomicSave(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostreld-bench-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::filesystem::path dir = tmpl;
  std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // The same target every time: after the first iteration each write replaces an existing file,
    // and keep_existing applies to that file.
    if (!write_file_atomically(dir / "config.toml", content, FilePermissions::keep_existing()))
      state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtomicSave)->Arg(512)->Unit(benchmark::kMicrosecond);

// The second argument 0: ASCII text; 1: a two- and a three-byte character in every ten bytes.
void BM_ValidUtf8(benchmark::State& state) {
  const std::string unit = state.range(1) == 0 ? "abcdefgh" : "abc\u00e9de\u4e2d";
  std::string text;
  // The text grows by whole units until it reaches the requested size, so it can run past it:
  // 16384 with the 10-byte unit gives 16390 bytes, while the 8-byte ASCII unit hits 32 and 16384
  // exactly.
  while (text.size() < static_cast<std::size_t>(state.range(0)))
    text += unit;
  for (auto _ : state)
    benchmark::DoNotOptimize(is_valid_utf8(text));
  // Uses the real length of the text, not the requested one, so the reported throughput matches
  // the bytes that were checked.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidUtf8)->Args({32, 0})->Args({16384, 0})->Args({16384, 1});

}  // namespace

BENCHMARK_MAIN();
