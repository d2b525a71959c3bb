// `ostreld run` against a Go relay that fails: killed (SIGKILL) in the middle of the session
// handshake, of a data stream and between heartbeats, with a new relay on the same address
// each time; a workspace server killed in the middle of a transfer; a relay that stops reading
// the connection. What the daemon must keep: its reconnects, its pid lock, its file
// descriptors, its children and a bounded resident size.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ostreld/testing/child.hpp"
#include "ostreld/testing/daemon_fixture.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/go_relay.hpp"
#include "ostreld/testing/run_states.hpp"
#include "ostreld/testing/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ostreld::testing;

constexpr std::string_view WORKSPACE_A = "a0000000-0000-4000-8000-00000000000a";
constexpr std::string_view WORKSPACE_B = "b0000000-0000-4000-8000-00000000000b";
constexpr std::size_t MIB = 1024 * 1024;

#if defined(__SANITIZE_THREAD__)
#define OSTRELD_FAULT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTRELD_FAULT_TSAN 1
#endif
#endif

// Bounds on the daemon's resident size are scaled under ThreadSanitizer: it keeps shadow and
// metadata for every heap byte a run touches and hands freed blocks out again slowly, so the
// resident size grows with the memory touched (about 2 MiB per session with a transfer), not
// only with the memory held. The daemon is built with the same sanitizer as this test.
#ifdef OSTRELD_FAULT_TSAN
constexpr std::size_t RSS_SCALE = 4;
#else
constexpr std::size_t RSS_SCALE = 1;
#endif

// A small quarantine makes an ASan daemon's resident size follow its live memory; the daemon
// is ended by SIGKILL, so there is no leak report to turn off.
constexpr std::string_view TRACK_LIVE_MEMORY =
    "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";

// `bytes` of reproducible noise (splitmix64 of `seed`), so a transfer can be checked byte for
// byte and nothing compresses or is sparse.
void write_generated(const fs::path& path, std::size_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(MIB / sizeof(std::uint64_t));
  std::uint64_t x = seed;
  for (std::size_t done = 0; done < bytes;) {
    for (auto& word : block) {
      std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word = z ^ (z >> 31);
    }
    const std::size_t n = std::min(bytes - done, MIB);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// One row of /proc/net/tcp: local and remote port, state, queues and inode.
struct TcpRow {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  std::uint64_t tx_queue = 0;
  std::uint64_t rx_queue = 0;
  std::uint64_t inode = 0;
};

constexpr unsigned TCP_ESTABLISHED = 0x01;
constexpr unsigned TCP_LISTEN = 0x0A;

std::vector<TcpRow> tcp_rows(const fs::path& table) {
  std::vector<TcpRow> rows;
  std::istringstream in(read_file(table));
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode))
      continue;
    auto port_of = [](const std::string& addr) {
      return static_cast<std::uint16_t>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16));
    };
    TcpRow r;
    r.local_port = port_of(local);
    r.remote_port = port_of(remote);
    r.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
    r.tx_queue = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    r.rx_queue = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    r.inode = std::stoull(inode);
    rows.push_back(r);
  }
  return rows;
}

std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// One end of the established connection to the relay listening on `relay_port`: the relay's
// (its local port is the listener's) or the daemon's.
std::optional<TcpRow> connection_end(std::uint16_t relay_port, bool relay_end) {
  for (const TcpRow& r : tcp_rows("/proc/net/tcp"))
    if (r.state == TCP_ESTABLISHED && (relay_end ? r.local_port : r.remote_port) == relay_port)
      return r;
  return std::nullopt;
}

// Bytes on their way from the daemon to the relay listening on `relay_port`: unsent at the
// daemon's end plus unread at the relay's.
std::uint64_t bytes_in_flight(std::uint16_t relay_port) {
  auto daemon_end = connection_end(relay_port, false);
  auto relay_end = connection_end(relay_port, true);
  return (daemon_end ? daemon_end->tx_queue : 0) + (relay_end ? relay_end->rx_queue : 0);
}

// Yamux's initial window of every stream: what the daemon may send on it before the relay
// reads and gives credit.
constexpr std::uint64_t STREAM_WINDOW = 256 * 1024;

// The port `pid` listens on with TCP, if any.
std::optional<std::uint16_t> listening_port(int pid) {
  std::set<std::uint64_t> sockets;
  std::error_code ec;
  for (auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(fd.path(), link_ec).string();
    if (target.starts_with("socket:["))
      sockets.insert(std::stoull(target.substr(8)));
  }
  for (const TcpRow& r : tcp_rows(fmt::format("/proc/{}/net/tcp", pid)))
    if (r.state == TCP_LISTEN && sockets.contains(r.inode))
      return r.local_port;
  return std::nullopt;
}

struct WorkspaceServer {
  int pid = 0;
  std::uint16_t port = 0;
};

// The daemon's child that serves `dir` and listens, waited for (bounded).
std::optional<WorkspaceServer> workspace_server(int daemon, const fs::path& dir) {
  std::optional<WorkspaceServer> found;
  eventually([&] {
    for (int kid : children_of(daemon)) {
      std::error_code ec;
      auto cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", kid), ec);
      if (ec || cwd != dir)
        continue;
      if (read_file(fmt::format("/proc/{}/cmdline", kid)).find("http.server") == std::string::npos)
        continue;
      if (auto port = listening_port(kid)) {
        found = WorkspaceServer{kid, *port};
        return true;
      }
    }
    return false;
  });
  return found;
}

// A lock attempt through an open file description of our own fails with EWOULDBLOCK: someone
// holds the pid file's lock.
bool lock_is_held(const fs::path& pid_file) {
  int fd = ::open(pid_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
  const int error = errno;
  if (locked == 0)
    ::flock(fd, LOCK_UN);
  ::close(fd);
  return locked != 0 && error == EWOULDBLOCK;
}

class RelayFaults : public ostreld::testing::DaemonOnRelayTest {
 protected:
  RelayFaults() : DaemonOnRelayTest("ostreld-fault", OSTRELD_BINARY, OSTRELD_PEERS_DIR) {}

  // Opens `workspace` and waits for its server; nullopt (with a failure) when it does not come.
  std::optional<WorkspaceServer> open_workspace(std::string_view workspace) {
    EXPECT_TRUE(relay_.command(
        fmt::format(R"(ctl event 0 {{"op":"open_workspace","workspace":"{}"}})", workspace)));
    auto ack = relay_.control("workspace_opened");
    EXPECT_TRUE(ack.has_value()) << "no acknowledgement for " << workspace;
    if (!ack || (*ack)["ok"] != true) {
      ADD_FAILURE() << "open " << workspace << " refused: " << (ack ? ack->dump() : "");
      return std::nullopt;
    }
    auto server = workspace_server(daemon_->pid(), home_.workspace_dir(workspace));
    EXPECT_TRUE(server.has_value()) << "no server listening for " << workspace;
    return server;
  }

  // GET /<name> of `workspace` over a new "http" stream `stream` with Open number `number`;
  // the relay checks the body against the file as it arrives.
  bool fetch(const std::string& stream, std::uint32_t number, std::string_view workspace,
             std::string_view name) {
    return relay_.command(fmt::format("fetch {} {} {} {} {}", stream, number, workspace, name,
                                      (home_.workspace_dir(workspace) / name).string()));
  }

  std::optional<FetchDone> fetch_done(
      const std::string& stream, std::chrono::milliseconds wait = ostreld::testing::RELAY_WAIT) {
    auto line = relay_.event(fmt::format("fetch-done {} ", stream), wait);
    if (!line)
      return std::nullopt;
    return parse_fetch_done(*line);
  }
};

// ---- The relay killed and replaced on the same address -------------------------------------

enum class KillPoint { BetweenHeartbeats, MidStream, MidHandshake };

struct KillCase {
  KillPoint point;
  std::string_view name;
};

constexpr KillCase KILLS[] = {
    {KillPoint::BetweenHeartbeats, "between heartbeats"}, {KillPoint::MidStream, "mid-stream"},
    {KillPoint::MidHandshake, "mid-handshake"},           {KillPoint::MidStream, "mid-stream"},
    {KillPoint::BetweenHeartbeats, "between heartbeats"},
};

TEST_F(RelayFaults, RelayKilledFiveTimesIsReconnectedWithoutLeaksAndKeepsTheLock) {
  use_script("control");
  const std::string address = relay_.address();
  start_daemon(TRACK_LIVE_MEMORY);
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  ASSERT_TRUE(relay_.control("heartbeat").has_value());
  const int pid = daemon_->pid();
  const std::size_t base_fds = figures_of(pid).fds;
  const std::string pid_text = fmt::format("{}\n", pid);
  bool file_written = false;
  std::vector<std::size_t> rss_kib;
  std::vector<std::size_t> fds;

  for (std::size_t i = 0; i < std::size(KILLS); ++i) {
    const KillCase& kill = KILLS[i];
    SCOPED_TRACE(fmt::format("kill {} ({})", i + 1, kill.name));
    std::optional<WorkspaceServer> server;
    switch (kill.point) {
      case KillPoint::BetweenHeartbeats:
        // The heartbeat just arrived; the next one is a period away.
        ASSERT_TRUE(relay_.control("heartbeat", 5s).has_value());
        break;
      case KillPoint::MidStream:
        server = open_workspace(WORKSPACE_A);
        ASSERT_TRUE(server.has_value());
        if (!file_written) {
          write_generated(home_.workspace_dir(WORKSPACE_A) / "big.bin", 16 * MIB, 1);
          file_written = true;
        }
        // Held in the middle: the relay reads no more, the daemon and the server block on the
        // full window.
        ASSERT_TRUE(fetch("held", 7, WORKSPACE_A, "big.bin"));
        ASSERT_TRUE(relay_.event("fetch-first held").has_value());
        ASSERT_TRUE(relay_.command("pause held"));
        break;
      case KillPoint::MidHandshake:
        // This relay was started with the script that stops after the hello.
        ASSERT_TRUE(relay_.event("held").has_value());
        break;
    }
    relay_.kill();
    const bool next_holds =
        i + 1 < std::size(KILLS) && KILLS[i + 1].point == KillPoint::MidHandshake;
    replace_relay(next_holds ? "hold-hello" : "control", address);
    ASSERT_EQ(relay_.address(), address);

    const int backoff = 1 << i;
    auto down = log_line(fmt::format("tunnel down; reconnecting backoff_secs={}", backoff), 10s);
    ASSERT_TRUE(down.has_value()) << "no reconnect delay of " << backoff << " s";
    EXPECT_TRUE(down->ends_with(fmt::format("backoff_secs={}", backoff))) << *down;
    // A new hello (and control stream) on the new relay after the delay.
    const auto reconnect = std::chrono::seconds(backoff) + 20s;
    ASSERT_TRUE(relay_.event("hello ", reconnect).has_value()) << "no hello on the new relay";
    if (!next_holds) {
      ASSERT_TRUE(relay_.event("control-open ", 20s).has_value());
    }

    // The dead session's workspace server is stopped, its sockets and streams are gone.
    if (server) {
      EXPECT_TRUE(eventually([&] { return !process_alive(server->pid); }, 10s))
          << "workspace server " << server->pid << " outlived its session";
    }
    EXPECT_TRUE(eventually([&] { return children_of(pid).empty(); }, 10s))
        << children_of(pid).size() << " children";
    EXPECT_TRUE(eventually([&] { return figures_of(pid).fds == base_fds; }, 10s))
        << "fds " << base_fds << " -> " << figures_of(pid).fds;
    auto now = figures_of(pid);
    fds.push_back(now.fds);
    rss_kib.push_back(now.rss_kib);

    // Still the one instance: the pid file holds our daemon and its lock is taken.
    EXPECT_EQ(read_file(home_.pid_file()), pid_text);
    EXPECT_TRUE(lock_is_held(home_.pid_file()));
    EXPECT_TRUE(process_alive(pid));
  }

  auto second = ostreld::testing::run_child(
      {.argv = {OSTRELD_BINARY, "--config", home_.config().string(), "run"},
       .env = ostreld::testing::with_env(ostreld::testing::base_env(), "NO_COLOR", "1")},
      20s);
  EXPECT_EQ(second.exit_code, std::optional<int>(1)) << second.describe();
  EXPECT_EQ(second.err, "ostreld: another instance is already running\n") << second.describe();
  EXPECT_EQ(read_file(home_.pid_file()), pid_text);
  EXPECT_TRUE(lock_is_held(home_.pid_file()));

  std::cout << fmt::format("relay kills: fds base {} after each reconnect {}; rss KiB {}\n",
                           base_fds, fmt::join(fds, " "), fmt::join(rss_kib, " "));
  ASSERT_EQ(rss_kib.size(), std::size(KILLS));
  // Four more sessions, two of them with a transfer, leave the resident size where the first
  // reconnect had it, give or take one transfer's working set and allocator slack.
  EXPECT_LE(rss_kib.back(), rss_kib.front() + RSS_SCALE * 8 * 1024)
      << "rss " << rss_kib.front() << " KiB -> " << rss_kib.back() << " KiB";
}

// ---- A workspace server killed in the middle of a transfer ---------------------------------

TEST_F(RelayFaults, WorkspaceServerKilledMidTransferClosesOnlyItsStream) {
  use_script("control");
  start_daemon({});
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  auto a = open_workspace(WORKSPACE_A);
  ASSERT_TRUE(a.has_value());
  auto b = open_workspace(WORKSPACE_B);
  ASSERT_TRUE(b.has_value());
  // A's file is well beyond what the socket buffers between its server and the daemon hold,
  // so the server dies with most of it unsent.
  constexpr std::size_t SIZE_A = 16 * MIB;
  constexpr std::size_t SIZE_B = 4 * MIB;
  write_generated(home_.workspace_dir(WORKSPACE_A) / "a.bin", SIZE_A, 11);
  write_generated(home_.workspace_dir(WORKSPACE_B) / "b.bin", SIZE_B, 12);

  // A's transfer held mid-way; B's started, and held too so that it spans the kill.
  ASSERT_TRUE(fetch("a", 21, WORKSPACE_A, "a.bin"));
  ASSERT_TRUE(relay_.event("fetch-first a").has_value());
  ASSERT_TRUE(relay_.command("pause a"));
  ASSERT_TRUE(fetch("b", 22, WORKSPACE_B, "b.bin"));
  ASSERT_TRUE(relay_.event("fetch-first b").has_value());
  ASSERT_TRUE(relay_.command("pause b"));

  ASSERT_EQ(::kill(a->pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_alive(a->pid); }, 10s));

  ASSERT_TRUE(relay_.command("resume b"));
  auto done_b = fetch_done("b", 60s);
  ASSERT_TRUE(done_b.has_value());
  EXPECT_EQ(done_b->verdict, "complete") << done_b->detail;
  EXPECT_EQ(done_b->body_bytes, SIZE_B);
  EXPECT_EQ(done_b->closes, 1u);
  EXPECT_EQ(done_b->after_close, 0u);

  // What the server had sent before it died still arrives, intact, then one Close and nothing
  // after it.
  ASSERT_TRUE(relay_.command("resume a"));
  auto done_a = fetch_done("a", 60s);
  ASSERT_TRUE(done_a.has_value());
  EXPECT_EQ(done_a->verdict, "prefix") << done_a->detail;
  EXPECT_LT(done_a->body_bytes, SIZE_A);
  EXPECT_EQ(done_a->closes, 1u);
  EXPECT_EQ(done_a->after_close, 0u);

  // The daemon and B's server are still up, and B still serves.
  EXPECT_TRUE(process_alive(daemon_->pid()));
  EXPECT_TRUE(process_alive(b->pid));
  EXPECT_TRUE(relay_.control("heartbeat", 5s).has_value());
  ASSERT_TRUE(fetch("b2", 23, WORKSPACE_B, "b.bin"));
  auto again = fetch_done("b2", 60s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->verdict, "complete") << again->detail;
  EXPECT_TRUE(relay_.pending("control-end").empty());
}

// ---- An upload the workspace's server refuses ----------------------------------------------

// The daemon's wait for the relay's end of a finished stream (data_streams.cpp).
constexpr auto DAEMON_LINGER = 5s;

// The blank-separated fields of an event line: "EVENT", its name, then its arguments.
std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string field; in >> field;)
    out.push_back(field);
  return out;
}

// The stock server answers a POST with 501 and closes without reading the body. The daemon
// forwards the reply and a Close, ends its side with FIN and reads on for its linger; then it
// lets go of a stream the relay is still sending on, which must reset it: the relay's next
// write fails at once instead of waiting for credit that never comes.
TEST_F(RelayFaults, AnUploadTheServerRefusesIsResetAtTheLingersEnd) {
  use_script("control");
  start_daemon({});
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  ASSERT_TRUE(open_workspace(WORKSPACE_A).has_value());
  ASSERT_TRUE(
      relay_.command(fmt::format("upload up 31 {} {} {}", WORKSPACE_A, 100'000'000, 16384)));

  auto reply = relay_.event("upload-frame up ");
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find(R"("HTTP/1.0 501)"), std::string::npos) << *reply;
  auto close = relay_.event("upload-frame up close ");
  ASSERT_TRUE(close.has_value());
  // "EVENT upload-end up <ms> <reason>": the daemon's FIN, after which it lingers.
  auto end = relay_.event("upload-end up ");
  ASSERT_TRUE(end.has_value());
  const auto end_fields = fields_of(*end);
  ASSERT_EQ(end_fields.size(), 5u) << *end;
  EXPECT_EQ(end_fields[4], R"("EOF")") << *end;
  EXPECT_TRUE(relay_.pending("upload-write-failed up ").empty()) << "the upload failed early";

  // "EVENT upload-write-failed up <ms> <body-bytes> <error>". Without the reset the write
  // waits for credit until the relay's own deadline, long after this wait. The relay paces the
  // body so that it is not all sent before the linger ends.
  auto failed =
      relay_.event_any({"upload-write-failed up ", "upload-sent up "}, DAEMON_LINGER + 3s);
  ASSERT_TRUE(failed.has_value()) << "the relay's write still blocks after the linger";
  ASSERT_TRUE(failed->starts_with("EVENT upload-write-failed ")) << *failed;
  const auto failed_fields = fields_of(*failed);
  ASSERT_GE(failed_fields.size(), 6u) << *failed;
  EXPECT_EQ(failed->substr(failed->find('"')), R"("connection reset")") << *failed;
  const auto after_fin =
      std::chrono::milliseconds(std::stoll(failed_fields[3]) - std::stoll(end_fields[3]));
  std::cout << fmt::format(
      "refused upload: write failed {} ms after the daemon's FIN, at byte {}\n", after_fin.count(),
      failed_fields[4]);
  // The daemon read on through its linger, and the reset came within a second of its end.
  EXPECT_GE(after_fin, DAEMON_LINGER - 500ms);
  EXPECT_LE(after_fin, DAEMON_LINGER + 1s);
  EXPECT_TRUE(process_alive(daemon_->pid()));
  EXPECT_TRUE(relay_.pending("control-end").empty());
}

// ---- A relay that stops reading ------------------------------------------------------------

TEST_F(RelayFaults, RelayThatStopsReadingKeepsTheDaemonBoundedAndTransfersResume) {
  use_script("control");
  start_daemon(TRACK_LIVE_MEMORY);
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  auto server = open_workspace(WORKSPACE_A);
  ASSERT_TRUE(server.has_value());
  constexpr std::size_t FILE_SIZE = 8 * MIB;
  constexpr int STREAMS = 8;
  write_generated(home_.workspace_dir(WORKSPACE_A) / "big.bin", FILE_SIZE, 5);
  const int pid = daemon_->pid();

  // One whole transfer first, so the data path's buffers are part of the baseline.
  ASSERT_TRUE(fetch("warm", 100, WORKSPACE_A, "big.bin"));
  auto warm = fetch_done("warm", 60s);
  ASSERT_TRUE(warm.has_value());
  ASSERT_EQ(warm->verdict, "complete") << warm->detail;
  const std::size_t base_rss = figures_of(pid).rss_kib;

  // The relay reads nothing more; the daemon is asked for 8 x 8 MiB.
  ASSERT_TRUE(relay_.command("stall"));
  for (int n = 1; n <= STREAMS; ++n)
    ASSERT_TRUE(
        fetch(fmt::format("f{}", n), static_cast<std::uint32_t>(100 + n), WORKSPACE_A, "big.bin"));
  const std::uint16_t relay_port = port_of(relay_.address());
  auto relay_socket = [&] { return connection_end(relay_port, true); };
  // The daemon fills every stream's window; the bytes pile up unread in the sockets.
  ASSERT_TRUE(eventually([&] { return bytes_in_flight(relay_port) >= STREAMS * STREAM_WINDOW; }))
      << bytes_in_flight(relay_port) << " bytes in flight";

  // Watch the daemon for a while: it has all the data it could want to send and nowhere to
  // send it.
  std::size_t peak_rss = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    peak_rss = std::max(peak_rss, figures_of(pid).rss_kib);
    std::this_thread::sleep_for(50ms);
  }
  auto stalled = relay_socket();
  ASSERT_TRUE(stalled.has_value());
  auto daemon_end = connection_end(relay_port, false);
  ASSERT_TRUE(daemon_end.has_value());
  EXPECT_TRUE(relay_.pending("fetch-done").empty()) << "a transfer ended while stalled";
  std::cout << fmt::format(
      "stalled relay: rss base {} KiB, peak {} KiB (+{} KiB); relay socket unread {} bytes, "
      "daemon socket unsent {} bytes\n",
      base_rss, peak_rss, peak_rss > base_rss ? peak_rss - base_rss : 0, stalled->rx_queue,
      daemon_end->tx_queue);
  // What the daemon may hold: 8 stream windows of 256 KiB, the 1 MiB write queue, 8 proxy
  // buffers and frame copies of 16 KiB, one WebSocket message in the making: about 4.5 MiB.
  // Allow 16 MiB (sanitizer redzones, allocator caches); 64 MiB are waiting at the server.
  EXPECT_LE(peak_rss, base_rss + RSS_SCALE * 16 * 1024)
      << "rss " << base_rss << " KiB -> " << peak_rss;

  ASSERT_TRUE(relay_.command("unstall"));
  for (int n = 1; n <= STREAMS; ++n) {
    auto done = fetch_done(fmt::format("f{}", n), 120s);
    ASSERT_TRUE(done.has_value()) << "f" << n;
    EXPECT_EQ(done->verdict, "complete") << "f" << n << ": " << done->detail;
    EXPECT_EQ(done->body_bytes, FILE_SIZE) << "f" << n;
    EXPECT_EQ(done->closes, 1u) << "f" << n;
    EXPECT_EQ(done->after_close, 0u) << "f" << n;
  }
  // The same session carried it all.
  EXPECT_TRUE(relay_.pending("control-end").empty());
  EXPECT_EQ(daemon_->output(Stream::Out).find("tunnel down"), std::string::npos);
}

TEST_F(RelayFaults, RelayKilledWhileNotReadingFreesTheStalledSessionAndIsReconnected) {
  use_script("control");
  const std::string address = relay_.address();
  start_daemon(TRACK_LIVE_MEMORY);
  ASSERT_TRUE(relay_.event("control-open ").has_value());
  ASSERT_TRUE(relay_.control("heartbeat").has_value());
  const int pid = daemon_->pid();
  const std::size_t base_fds = figures_of(pid).fds;
  auto server = open_workspace(WORKSPACE_A);
  ASSERT_TRUE(server.has_value());
  write_generated(home_.workspace_dir(WORKSPACE_A) / "big.bin", 8 * MIB, 9);
  // One whole transfer first, so the data path's buffers are part of the baseline.
  ASSERT_TRUE(fetch("warm", 100, WORKSPACE_A, "big.bin"));
  auto warm = fetch_done("warm", 60s);
  ASSERT_TRUE(warm.has_value());
  ASSERT_EQ(warm->verdict, "complete") << warm->detail;
  const std::size_t base_rss = figures_of(pid).rss_kib;

  // Eight transfers pushed against a relay that reads nothing, until every window is full and
  // the handlers block.
  ASSERT_TRUE(relay_.command("stall"));
  for (int n = 1; n <= 8; ++n)
    ASSERT_TRUE(
        fetch(fmt::format("f{}", n), static_cast<std::uint32_t>(n), WORKSPACE_A, "big.bin"));
  const std::uint16_t relay_port = port_of(address);
  ASSERT_TRUE(eventually([&] { return bytes_in_flight(relay_port) >= 8 * STREAM_WINDOW; }))
      << bytes_in_flight(relay_port) << " bytes in flight";

  relay_.kill();
  replace_relay("control", address);
  ASSERT_TRUE(log_line("tunnel down; reconnecting backoff_secs=1", 10s).has_value());
  ASSERT_TRUE(relay_.event("control-open ", 30s).has_value());
  EXPECT_TRUE(eventually([&] { return !process_alive(server->pid); }, 10s));
  EXPECT_TRUE(eventually([&] { return children_of(pid).empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return figures_of(pid).fds == base_fds; }, 10s))
      << "fds " << base_fds << " -> " << figures_of(pid).fds;
  auto after = figures_of(pid);
  std::cout << fmt::format("stalled relay killed: fds {} -> {}, rss {} KiB -> {} KiB\n", base_fds,
                           after.fds, base_rss, after.rss_kib);
  // The blocked handlers, queues and windows of the dead session are freed (held, they would
  // be some 3 MiB, 8 x 256 KiB windows and the 1 MiB queue, on top of sanitizer redzones);
  // what stays is allocator slack.
  EXPECT_LE(after.rss_kib, base_rss + RSS_SCALE * 8 * 1024);
  // The new session works.
  EXPECT_TRUE(relay_.control("heartbeat", 5s).has_value());
}

// ---- Shutdown while the relay misbehaves ---------------------------------------------------

class ShutdownWhileStuck : public RelayFaults {
 protected:
  // Stalls the relay under eight transfers.
  std::optional<WorkspaceServer> stall_transfers() {
    EXPECT_TRUE(relay_.event("control-open ").has_value());
    auto server = open_workspace(WORKSPACE_A);
    if (!server)
      return std::nullopt;
    write_generated(home_.workspace_dir(WORKSPACE_A) / "big.bin", 8 * MIB, 3);
    EXPECT_TRUE(relay_.command("stall"));
    for (int n = 1; n <= 8; ++n)
      EXPECT_TRUE(
          fetch(fmt::format("f{}", n), static_cast<std::uint32_t>(n), WORKSPACE_A, "big.bin"));
    const std::uint16_t relay_port = port_of(relay_.address());
    EXPECT_TRUE(eventually([&] { return bytes_in_flight(relay_port) >= 8 * STREAM_WINDOW; }))
        << bytes_in_flight(relay_port) << " bytes in flight";
    return server;
  }

  // SIGTERM ends the daemon cleanly and promptly, and its workspace server with it; from the
  // last line containing `marker` on it logs the final line and nothing else.
  void expect_clean_shutdown(const std::optional<WorkspaceServer>& server,
                             std::string_view marker) {
    ASSERT_TRUE(daemon_->signal(SIGTERM));
    auto result = daemon_->wait(15s);
    daemon_.reset();
    EXPECT_FALSE(result.timed_out) << "the daemon did not stop on SIGTERM";
    EXPECT_EQ(result.exit_code, std::optional<int>(0)) << result.describe();
    EXPECT_NE(result.out.find("supervisor shut down cleanly"), std::string::npos);
    auto tail = ostreld::testing::log_tail(result.out, marker);
    EXPECT_EQ(ostreld::testing::unexpected_stop_lines(tail), std::vector<std::string>{})
        << result.describe();
    if (server) {
      EXPECT_TRUE(eventually([&] { return !process_alive(server->pid); }, 5s))
          << "workspace server " << server->pid << " outlived the daemon";
    }
  }
};

TEST_F(ShutdownWhileStuck, SigtermWhileTheRelayReadsNothing) {
  use_script("control");
  start_daemon("detect_leaks=0");
  auto server = stall_transfers();
  ASSERT_TRUE(server.has_value());
  expect_clean_shutdown(server, "proxying data stream to workspace");
  if (server && process_alive(server->pid))
    ::kill(server->pid, SIGKILL);
}

TEST_F(ShutdownWhileStuck, SigtermRightAfterAWorkspaceOpenWhileTheRelayReadsNothing) {
  use_script("control");
  start_daemon("detect_leaks=0");
  auto server = stall_transfers();
  ASSERT_TRUE(server.has_value());
  // The relay still writes but reads nothing: the daemon opens B and sends its acknowledgement
  // into the stalled connection, where the signal finds it queued or still being written.
  ASSERT_TRUE(relay_.command(
      fmt::format(R"(ctl event 0 {{"op":"open_workspace","workspace":"{}"}})", WORKSPACE_B)));
  const std::string opened =
      fmt::format("workspace opened on relay request workspace={}", WORKSPACE_B);
  ASSERT_TRUE(log_line(opened).has_value());
  std::vector<int> servers = children_of(daemon_->pid());
  expect_clean_shutdown(server, opened);
  for (int pid : servers) {
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 5s)) << pid;
    ::kill(pid, SIGKILL);
  }
}

// The relay ends the control stream but reads nothing, under eight transfers: the GoAway and
// the WebSocket Close cannot leave, and the connection is closed under them within the bound.
TEST_F(ShutdownWhileStuck, ASessionEndedWhileTheRelayReadsNothingStillClosesItsConnection) {
  use_script("control");
  start_daemon("detect_leaks=0");
  auto server = stall_transfers();
  ASSERT_TRUE(server.has_value());
  const std::uint16_t relay_port = port_of(relay_.address());
  auto stalled = connection_end(relay_port, false);
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(relay_.command("ctl-close"));
  ASSERT_TRUE(log_line("relay closed the control stream").has_value());
  // The teardown's two bounds: the data streams' stop, then the connection's last writes.
  EXPECT_TRUE(eventually(
      [&] {
        for (const TcpRow& r : tcp_rows("/proc/net/tcp"))
          if (r.state == TCP_ESTABLISHED && r.inode == stalled->inode)
            return false;
        return true;
      },
      10s))
      << "the stalled session's connection is still open";
  EXPECT_TRUE(eventually([&] { return !process_alive(server->pid); }, 5s));
  ::kill(server->pid, SIGKILL);
}

TEST_F(ShutdownWhileStuck, SigtermWhileTheRelayHoldsTheHandshake) {
  use_script("hold-hello");
  start_daemon("detect_leaks=0");
  ASSERT_TRUE(relay_.event("held").has_value());
  expect_clean_shutdown(std::nullopt, "auto-update");
}

}  // namespace
