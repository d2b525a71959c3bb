// Reading and writing config.toml: the common paths of every command's start.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "ostreld/config/config.hpp"

namespace {

// One complete configuration, with every key a command reads at its start, used as the input of
// every parse below.
const std::string CONFIG_FILE =
    "org = \"acme\"\n"
    "daemon_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
    "mode = \"userspace\"\n"
    "relay_url = \"wss://relay.tide-furnace.io\"\n"
    "control_plane_url = \"https://api.tide-furnace.io\"\n"
    "heartbeat_interval_secs = 15\n"
    "auto_update = true\n"
    "update_manifest_url = \"https://downloads.tide-furnace.io/manifest.json\"\n"
    "update_check_interval_secs = 21600\n"
    "data_dir = \"/Library/Application Support/ostrel/data\"\n"
    "identity_path = \"/Library/Application Support/ostrel/identity.pem\"\n"
    "audit_log_path = \"/Library/Application Support/ostrel/data/audit.jsonl\"\n"
    "max_workspaces = 8\n"
    "per_ws_cpus = 2\n"
    "per_ws_mem_bytes = 2147483648\n";

void BM_FromToml(benchmark::State& state) {
  for (auto _ : state) {
    auto c = ostreld::config::Config::from_toml(CONFIG_FILE);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_FromToml);

void BM_FromTomlWithCyrillicOrg(benchmark::State& state) {
  // substr(13) drops the first line, org = "acme" with its newline (13 characters), so only the
  // org value changes and the escaped multi-byte bytes take its place.
  const std::string doc = "org = \"\xD0\x90\xD0\xBA\xD0\xBC\xD0\xB5\"\n" + CONFIG_FILE.substr(13);
  for (auto _ : state) {
    auto c = ostreld::config::Config::from_toml(doc);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_FromTomlWithCyrillicOrg);

void BM_ErrorReport(benchmark::State& state) {
  // The appended line defines max_workspaces a second time, which TOML does not allow, so each
  // parse fails and the loop times building the error and turning it into text.
  const std::string doc = CONFIG_FILE + "max_workspaces = 9\n";
  for (auto _ : state) {
    auto c = ostreld::config::Config::from_toml(doc);
    benchmark::DoNotOptimize(c.error().to_string());
  }
}
BENCHMARK(BM_ErrorReport);

void BM_ToToml(benchmark::State& state) {
  // Dereferenced without a check: the parse of CONFIG_FILE has to succeed for the benchmark to run
  // at all.
  const auto c = *ostreld::config::Config::from_toml(CONFIG_FILE);
  for (auto _ : state) {
    auto text = c.to_toml();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToToml);

/// The whole save: temporary file, flush to stable storage, rename, directory flush.
void BM_Save(benchmark::State& state) {
  // mkdtemp replaces the XXXXXX in place, which is why the template lives in a writable
  // std::string passed through data().
  std::string dir = (std::filesystem::temp_directory_path() / "config-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr)
    std::abort();
  const auto c = *ostreld::config::Config::from_toml(CONFIG_FILE);
  const std::filesystem::path path = std::filesystem::path(dir) / "config.toml";
  for (auto _ : state) {
    // Each iteration saves to the same path, so from the second one on, every save replaces a file
    // that already exists.
    if (!c.save(path))
      state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "config-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr)
    std::abort();
  const std::filesystem::path path = std::filesystem::path(dir) / "config.toml";
  // The file is written once before timing, so each load reads an existing file and the save is
  // not measured.
  if (!ostreld::config::Config::from_toml(CONFIG_FILE)->save(path))
    std::abort();
  for (auto _ : state) {
    auto c = ostreld::config::Config::load(path);
    benchmark::DoNotOptimize(c);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
