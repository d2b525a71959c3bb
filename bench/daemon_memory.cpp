#include "daemon_memory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "ostreld/testing/files.hpp"
#include "ostreld/testing/scratch_dir.hpp"

namespace ostreld::bench {

void complain(const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
}

testing::EnvList child_env() {
  testing::EnvList env = testing::with_env(testing::base_env(), "OSTREL_LOG", "info");
  env = testing::with_env(std::move(env), "NO_COLOR", "1");
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"))
    env = testing::with_env(std::move(env), "GLIBC_TUNABLES", tunables);
  return env;
}

testing::GoRelayOptions relay_options(const std::filesystem::path& program,
                                      std::vector<std::string> flags) {
  testing::GoRelayOptions options;
  options.program = program;
  options.flags = std::move(flags);
  options.complain = complain;
  return options;
}

std::optional<std::string> run_capture(std::vector<std::string> args, std::chrono::seconds limit,
                                       std::chrono::microseconds* cpu) {
  const testing::ChildResult r = testing::run_child(
      testing::ChildSpec{
          .argv = std::move(args),
          .env = std::nullopt,
          .stdin_data = std::nullopt,
          .work_dir = {},
          .own_process_group = false,
      },
      limit);
  if (cpu != nullptr)
    *cpu = r.cpu_time;
  if (r.timed_out || r.exit_code != 0) {
    std::fputs(r.err.c_str(), stderr);
    return std::nullopt;
  }
  return r.out;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::children_of;
using testing::cpu_seconds;
using testing::fd_count;
using testing::GoRelayProcess;
using testing::read_file;
using testing::RELAY_WAIT;
using testing::status_kib;

// 500 connects to one `http.server`, whose listen backlog is small, may each wait for a SYN
// retry.
constexpr auto STREAMS_WAIT = 90s;
constexpr std::size_t STREAMS = 500;
// Small requests per path for the cost of a new connection.
constexpr int SMALL_REQUESTS = 100;
constexpr std::string_view WORKSPACE = "a0000000-0000-4000-8000-00000000000a";

std::string open_record(std::string_view channel) {
  return std::string(R"({"workspace":")") + std::string(WORKSPACE) + R"(","channel":")" +
         std::string(channel) + R"("})";
}

// One GET over a fresh "http" stream, retried while the workspace's server is not listening
// yet (the daemon then drops the stream without a frame); true once a reply came back.
bool warm_up(GoRelayProcess& relay) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string name = "warm" + std::to_string(attempt);
    if (!relay.command("open " + name + " open 7 " + open_record("http")) ||
        !relay.command("send " + name + R"( data "GET / HTTP/1.0\r\n\r\n")"))
      return false;
    auto first = relay.event_any({"dframe " + name + " ", "dend " + name + " "});
    if (!first)
      return false;
    if (first->starts_with("EVENT dframe ")) {
      // The server ends its reply with a Close; ours ends the stream.
      return (first->starts_with("EVENT dframe " + name + " close") ||
              relay.event("dframe " + name + " close").has_value()) &&
             relay.command("send " + name + R"( close "")") &&
             relay.event("dend " + name + " ").has_value();
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A real `ostreld run` in a temporary directory with an enrolled configuration and a fresh
// identity, against the Go relay (script "control"). Both processes, the workspace's server and
// the directory are gone when it is destroyed.
class DaemonRun {
 public:
  ~DaemonRun() {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      if (daemon_->wait(RELAY_WAIT).timed_out)
        complain("the daemon did not stop on SIGTERM; killed");
    }
    // The daemon kills its workspaces when it stops cleanly; a killed daemon leaves them
    // behind. A pid is only killed while it still is a workspace's server, never a reused one.
    for (int p : workspace_pids_)
      if (read_file("/proc/" + std::to_string(p) + "/cmdline").find("http.server") !=
          std::string::npos)
        ::kill(p, SIGKILL);
  }

  /// Starts the relay and the daemon and waits for the daemon's control stream.
  bool start(const DaemonPaths& paths) {
    if (!dir_.ok()) {
      complain("no temporary directory");
      return false;
    }
    relay_.emplace(relay_options(paths.relay));
    if (!relay_->started()) {
      complain("the relay did not listen");
      return false;
    }
    if (!relay_->command("script control"))
      return false;
    auto home = testing::make_daemon_home(dir_.path(), {.relay_url = relay_->url(),
                                                        .max_workspaces = 4,
                                                        .enrolled = true,
                                                        .heartbeat_interval_secs = 1});
    if (!home) {
      complain(home.error());
      return false;
    }
    home_ = *home;
    auto daemon = testing::start_daemon(paths.ostreld, home_, child_env());
    if (!daemon) {
      complain(daemon.error());
      return false;
    }
    daemon_.emplace(std::move(*daemon));
    if (!relay_->event("control-open ")) {
      fail("the daemon opened no control stream");
      return false;
    }
    return true;
  }

  /// Opens the workspace and waits until its server has answered one request.
  bool open_workspace() {
    if (!relay_->command(std::string(R"(ctl event 0 {"op":"open_workspace","workspace":")") +
                         std::string(WORKSPACE) + R"("})")) {
      fail("open_workspace not sent");
      return false;
    }
    auto ack = relay_->control("workspace_opened");
    if (!ack || !ack->contains("ok") || (*ack)["ok"] != true) {
      fail("workspace not opened: " + (ack ? ack->dump() : std::string("(no answer)")));
      return false;
    }
    workspace_pids_ = children_of(pid());
    if (!warm_up(*relay_)) {
      fail("the workspace's server never answered");
      return false;
    }
    relay_->discard_pending();
    return true;
  }

  /// Reports `why` with the start of the daemon's log.
  void fail(const std::string& why) {
    const std::string log =
        daemon_ ? daemon_->output(testing::Stream::Err) + daemon_->output(testing::Stream::Out)
                : std::string();
    complain(why + " (daemon log: " + log.substr(0, 2000) + ")");
    note_workspaces();
  }

  /// Remembers the daemon's children, to be sure they go with it.
  void note_workspaces() {
    for (int p : children_of(pid()))
      if (std::find(workspace_pids_.begin(), workspace_pids_.end(), p) == workspace_pids_.end())
        workspace_pids_.push_back(p);
  }

  int pid() const { return daemon_ ? daemon_->pid() : -1; }
  GoRelayProcess& relay() { return *relay_; }
  /// The workspace's work directory: what its server serves.
  fs::path workspace_dir() const { return home_.workspace_dir(WORKSPACE); }
  /// The port the workspace's server listens on, from its command line; 0 when not found.
  std::uint16_t workspace_port() {
    note_workspaces();
    for (int p : workspace_pids_) {
      const std::string cmdline = read_file("/proc/" + std::to_string(p) + "/cmdline");
      const std::string marker = std::string("http.server") + '\0';
      const auto at = cmdline.find(marker);
      if (at != std::string::npos)
        return static_cast<std::uint16_t>(
            std::strtoul(cmdline.c_str() + at + marker.size(), nullptr, 10));
    }
    return 0;
  }

 private:
  // Declared first, destroyed last: the daemon and the relay go before their directory.
  testing::ScratchDir dir_{"ostreld-bench"};
  testing::DaemonHome home_;
  std::optional<GoRelayProcess> relay_;
  std::optional<testing::Child> daemon_;
  std::vector<int> workspace_pids_;
};

std::optional<DaemonMemory> measure(const DaemonPaths& paths) {
  DaemonRun run;
  if (!run.start(paths))
    return std::nullopt;
  GoRelayProcess& relay = run.relay();
  const int pid = run.pid();
  for (int i = 0; i < 3; ++i)
    if (!relay.control("heartbeat")) {
      run.fail("no heartbeat");
      return std::nullopt;
    }
  DaemonMemory m;
  m.idle_kib = status_kib(pid, "VmRSS");
  m.idle_anon_kib = status_kib(pid, "RssAnon");

  if (!run.open_workspace())
    return std::nullopt;
  // The warm-up stream's socket is released once both of its directions are done.
  const std::size_t fds_before = fd_count(pid);
  if (!relay.control("heartbeat")) {
    run.fail("no heartbeat after the warm-up");
    return std::nullopt;
  }
  m.open_kib = status_kib(pid, "VmRSS");
  const std::size_t fds_open = std::min(fds_before, fd_count(pid));

  // Open frames alone: the daemon connects each stream to the server, which waits for a
  // request that never comes.
  for (std::size_t i = 0; i < STREAMS; ++i)
    if (!relay.command("open s" + std::to_string(i) + " open " + std::to_string(100 + i) + " " +
                       open_record("http"))) {
      run.fail("data stream " + std::to_string(i) + " not opened");
      return std::nullopt;
    }
  if (!testing::eventually([&] { return fd_count(pid) >= fds_open + STREAMS; }, STREAMS_WAIT)) {
    run.fail("the daemon holds " + std::to_string(fd_count(pid) - fds_open) + " of " +
             std::to_string(STREAMS) + " stream connections");
    return std::nullopt;
  }
  // A heartbeat later every handler has its buffer.
  relay.discard_pending();
  if (!relay.control("heartbeat")) {
    run.fail("no heartbeat with the streams open");
    return std::nullopt;
  }
  m.streams_kib = status_kib(pid, "VmRSS");
  m.streams_anon_kib = status_kib(pid, "RssAnon");
  m.streams = STREAMS;
  run.note_workspaces();
  return m;
}

// A plain TCP forwarder on 127.0.0.1: each connection it accepts is joined to a new connection
// to `target`, a thread per direction, each read (up to 64 KiB) written on at once. Two of them
// in the relay's and the daemon's places are what any tunnel costs curl at the least: the same
// process hops and the same connection to the server, without WebSocket, Yamux or framing.
class PlainForwarder {
 public:
  explicit PlainForwarder(std::uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      complain(std::string("plain forwarder: ") + std::strerror(errno));
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  PlainForwarder(const PlainForwarder&) = delete;
  PlainForwarder& operator=(const PlainForwarder&) = delete;
  ~PlainForwarder() {
    if (listener_ >= 0)
      ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
    if (acceptor_.joinable())
      acceptor_.join();
    if (listener_ >= 0)
      ::close(listener_);
    // Every connection has ended by now: curl and the server both closed theirs.
    for (auto& t : connections_)
      t.join();
  }

  /// 0 when it could not listen.
  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  static void pump(int from, int to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
      if (n <= 0)
        break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::send(to, buffer.data() + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  void accept_loop() {
    for (;;) {
      const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        return;
      }
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = loopback(target_);
      if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        if (out >= 0)
          ::close(out);
        continue;
      }
      const int one = 1;
      ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([in, out] {
        std::thread back([in, out] { pump(out, in); });
        pump(in, out);
        back.join();
        ::close(in);
        ::close(out);
      });
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t target_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's own until it has been joined
};

// One curl of `url` to /dev/null: its transfer rate (bytes/s) and total time (s), or nullopt
// when it fails, answers other than 200 or brings other than `size` bytes.
struct Fetch {
  double bytes_per_sec = 0;
  double seconds = 0;
};

std::optional<Fetch> curl(const std::string& url, std::size_t size) {
  auto out = run_capture({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w",
                          "%{http_code} %{size_download} %{speed_download} %{time_total}", url},
                         std::chrono::seconds(300));
  if (!out)
    return std::nullopt;
  int code = 0;
  unsigned long long got = 0;
  Fetch f;
  if (std::sscanf(out->c_str(), "%d %llu %lf %lf", &code, &got, &f.bytes_per_sec, &f.seconds) !=
          4 ||
      code != 200 || got != size) {
    complain("curl " + url + ": " + *out);
    return std::nullopt;
  }
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<RealClient> measure_client(const DaemonPaths& paths, std::size_t bytes, int runs) {
  DaemonRun run;
  if (!run.start(paths) || !run.open_workspace())
    return std::nullopt;
  const std::uint16_t port = run.workspace_port();
  if (port == 0) {
    run.fail("the workspace's server port not found");
    return std::nullopt;
  }
  // The files the workspace's server serves: a sparse large one (its pages cost no disk, and
  // both paths read the same) and a one-byte one.
  std::error_code ec;
  if (testing::write_file(run.workspace_dir() / "one.bin", "x") &&
      testing::write_file(run.workspace_dir() / "big.bin", ""))
    fs::resize_file(run.workspace_dir() / "big.bin", bytes, ec);
  else
    ec = std::error_code(errno, std::generic_category());
  if (ec) {
    run.fail("files not written: " + ec.message());
    return std::nullopt;
  }
  GoRelayProcess& relay = run.relay();
  if (!relay.command("forward " + std::string(WORKSPACE) + " 127.0.0.1:0")) {
    run.fail("forward refused");
    return std::nullopt;
  }
  auto forwarding = relay.event("forwarding ");
  if (!forwarding) {
    run.fail("no forward listener");
    return std::nullopt;
  }
  const std::string tunnel = "http://" + forwarding->substr(std::strlen("EVENT forwarding "));
  const std::string direct = "http://127.0.0.1:" + std::to_string(port);

  // Two plain forwarders in a row in front of the same server.
  PlainForwarder near_server(port);
  PlainForwarder far_from_server(near_server.port());
  if (near_server.port() == 0 || far_from_server.port() == 0) {
    run.fail("plain forwarders not listening");
    return std::nullopt;
  }
  const std::string forwarded = "http://127.0.0.1:" + std::to_string(far_from_server.port());

  // Side by side: each run fetches once straight, once through the tunnel and once through the
  // forwarders.
  RealClient r;
  double daemon_cpu = 0;
  double relay_cpu = 0;
  for (int i = 0; i < runs; ++i) {
    auto d = curl(direct + "/big.bin", bytes);
    const double daemon_before = cpu_seconds(run.pid());
    const double relay_before = cpu_seconds(relay.pid());
    auto t = curl(tunnel + "/big.bin", bytes);
    daemon_cpu += cpu_seconds(run.pid()) - daemon_before;
    relay_cpu += cpu_seconds(relay.pid()) - relay_before;
    auto f = curl(forwarded + "/big.bin", bytes);
    if (!d || !t || !f) {
      run.fail("large download failed");
      return std::nullopt;
    }
    r.direct_bps = std::max(r.direct_bps, d->bytes_per_sec);
    r.tunnel_bps = std::max(r.tunnel_bps, t->bytes_per_sec);
    r.forwarded_bps = std::max(r.forwarded_bps, f->bytes_per_sec);
  }
  const double gib = static_cast<double>(bytes) * runs / (1024.0 * 1024 * 1024);
  r.daemon_cpu_per_gib = daemon_cpu / gib;
  r.relay_cpu_per_gib = relay_cpu / gib;
  std::vector<double> direct_small, tunnel_small, forwarded_small;
  for (int i = 0; i < SMALL_REQUESTS; ++i) {
    auto d = curl(direct + "/one.bin", 1);
    auto t = curl(tunnel + "/one.bin", 1);
    auto f = curl(forwarded + "/one.bin", 1);
    if (!d || !t || !f) {
      run.fail("small request failed");
      return std::nullopt;
    }
    direct_small.push_back(d->seconds * 1e3);
    tunnel_small.push_back(t->seconds * 1e3);
    forwarded_small.push_back(f->seconds * 1e3);
  }
  r.direct_small_ms = median(std::move(direct_small));
  r.tunnel_small_ms = median(std::move(tunnel_small));
  r.forwarded_small_ms = median(std::move(forwarded_small));
  r.small_requests = SMALL_REQUESTS;
  run.note_workspaces();
  return r;
}

}  // namespace

std::optional<DaemonMemory> measure_daemon_memory(const DaemonPaths& paths) {
  return measure(paths);
}

std::optional<RealClient> measure_real_client(const DaemonPaths& paths, std::size_t bytes,
                                              int runs) {
  return measure_client(paths, bytes, runs);
}

}  // namespace ostreld::bench
