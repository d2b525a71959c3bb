#pragma once
// A real `ostreld run` against the Go test relay: its resident memory idle with its session up
// and with one workspace and many open data streams, and a real client (curl) fetching from the
// workspace's own server through it; and the helpers every measurement that runs real programs
// shares.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostreld/testing/child.hpp"
#include "ostreld/testing/relay_run.hpp"

namespace ostreld::bench {

/// Writes "tunnel_bench: <why>" to standard error.
void complain(const std::string& why);

/// The environment of the programs a measurement starts: `PATH`, `HOME`, the sanitizer options
/// and `GLIBC_TUNABLES` (so a run can try allocator settings) of this process, info logs, no
/// colour.
testing::EnvList child_env();

/// How to start the Go relay `program` with `flags`, its failures reported by `complain`.
testing::GoRelayOptions relay_options(const std::filesystem::path& program,
                                      std::vector<std::string> flags = {});

/// Runs `args` (a program without a slash is looked for in `PATH`) and returns its standard
/// output, or nullopt when it cannot be started, fails (its standard error then goes to ours) or
/// does not finish within `limit`. `cpu` receives the CPU time it used.
std::optional<std::string> run_capture(std::vector<std::string> args, std::chrono::seconds limit,
                                       std::chrono::microseconds* cpu = nullptr);

/// The programs a measurement runs.
struct DaemonPaths {
  /// The `ostreld` executable.
  std::filesystem::path ostreld;
  /// The Go test relay (tests/peers/relay built to bin/peers/relay).
  std::filesystem::path relay;
};

/// VmRSS figures of the daemon, in KiB.
struct DaemonMemory {
  /// Session up, a few heartbeats in, no workspace.
  std::size_t idle_kib = 0;
  /// One workspace open and `streams` data streams on channel "http" held open to it.
  std::size_t streams_kib = 0;
  /// How many data streams were open for `streams_kib`.
  std::size_t streams = 0;
  /// The workspace open (its server answered one request) and no data stream.
  std::size_t open_kib = 0;
  /// The anonymous part (RssAnon) of `idle_kib` and of `streams_kib`: heap, stacks and buffers,
  /// what the daemon's own allocations decide. The rest is pages of the executable and of the
  /// shared libraries, whose resident share depends on the kernel's page cache as much as on the
  /// code (a kernel that maps whole large folios makes nearly every library fully resident).
  std::size_t idle_anon_kib = 0;
  std::size_t streams_anon_kib = 0;

  /// What one open data stream costs: (streams_kib - open_kib) / streams, 0 when it shrank.
  std::size_t per_stream_kib() const {
    return streams == 0 || streams_kib < open_kib ? 0 : (streams_kib - open_kib) / streams;
  }
};

/// Starts the relay (script "control") and `ostreld run` against it in a temporary directory
/// with an enrolled configuration and a fresh identity, reads the daemon's VmRSS idle, opens a
/// workspace (the daemon starts `python3 -m http.server` for it) and 500 data streams that stay
/// open, waits until the daemon holds them all, and reads VmRSS again. Every wait is bounded.
/// Both processes, the workspace's server and the directory are gone when it returns. Nullopt,
/// with the reason on standard error, when any step fails.
std::optional<DaemonMemory> measure_daemon_memory(const DaemonPaths& paths);

/// curl through the tunnel against curl straight to the same server.
struct RealClient {
  /// Best download rate of the large file, bytes per second.
  double tunnel_bps = 0;
  double direct_bps = 0;
  /// Through two plain TCP forwarders in a row, in the relay's and the daemon's places: the
  /// least any tunnel of this shape costs (the same hops, no framing).
  double forwarded_bps = 0;
  /// CPU seconds (user + system, all threads) per GiB downloaded through the tunnel, of the
  /// daemon and of the relay: which of the two the tunnel's speed waits on.
  double daemon_cpu_per_gib = 0;
  double relay_cpu_per_gib = 0;
  /// Median total time of a one-byte request (a new connection each), milliseconds.
  double tunnel_small_ms = 0;
  double direct_small_ms = 0;
  double forwarded_small_ms = 0;
  /// How many small requests each median is of.
  int small_requests = 0;
};

/// Starts the relay and `ostreld run` as `measure_daemon_memory` does and opens the workspace
/// (its `python3 -m http.server` serves a file of `bytes` bytes and a one-byte file). The relay
/// forwards local TCP connections to the workspace, each as one "http" data stream it opens.
/// `runs` times, side by side, curl downloads the large file straight from the server, through
/// the tunnel and through two plain forwarders (the best of each counts); then a hundred one-byte
/// requests each way, one connection each (the median of each counts). Nullopt, with the reason on
/// standard error, when any step fails.
std::optional<RealClient> measure_real_client(const DaemonPaths& paths, std::size_t bytes,
                                              int runs);

}  // namespace ostreld::bench
