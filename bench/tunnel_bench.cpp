// Moves bytes over loopback through the daemon's real data path and prints one table with the
// ratios to direct TCP and the performance goals, each held against the case that bounds its
// path (the one-thread forwarder, the Go tunnel, `ssh -L`, two plain forwarders) and marked met
// or missed:
//   direct     client -> TCP -> sink (the physical limit);
//   tunnel     relay side (Beast WebSocket server, our Mux in the server role, stream frames)
//              -> WebSocket over TCP -> daemon side (WsBytes, Mux in the client role,
//              accept_data_streams / handle_data_stream with a one-workspace WorkspaceTable)
//              -> TCP -> sink/source; upload and download, one stream and sixteen at once;
//   wss://     the same over TLS: the relay side terminates it with a server certificate from a
//              CA made at start (the Go relay makes its own), the daemon side trusts that CA
//              alone; beside each figure, how busy the daemon's connection thread and the
//              relay side's thread were (for the hashicorp relay side: its whole process), so
//              the table says which side binds;
//   SSH        the encrypted tunnel users compare with: `ssh -N -L` (aes128-gcm) into an sshd
//              of the bench's own on loopback, downloading from the same source, with how busy
//              sshd (the workspace's side, as the daemon is) and ssh (the client's side, as the
//              relay is) were; the row reads "n/a" where OpenSSH is not installed;
//   Go relay   one stream through the same daemon side with the Go test relay (gorilla
//              WebSocket, hashicorp Yamux, tests/peers/relay) as the relay side and the stream's
//              far end, upload and download;
//   Go tunnel  gorilla WebSocket + hashicorp Yamux, both ends in one Go process
//              (tests/peers/gotunnel), through to the same sink/source;
//   socat      client -> TCP -> socat -> TCP -> sink;
//   forwarder  client -> TCP -> a bare forwarder on one thread (blocking reads of 64 KiB, or of
//              16 KiB as the daemon reads a workspace's server, each written on at once, no
//              framing) -> TCP -> sink: the ceiling of any relay that keeps a connection on one
//              thread, which pays a receive and a send for every byte where direct TCP splits
//              that work between two threads;
//   latency    10,000 round trips of 1 KiB, direct, through the tunnel (ws:// and wss://),
//              through a bare forwarder on one thread (poll on both sockets: the least that one
//              hop more costs) and through the Go tunnel;
//   new connection  2,000 times a new TCP connection (direct) or a new data stream through the
//              tunnel, one byte out and back: the daemon's part of a new connection's cost;
//   real client  curl through a real `ostreld run` and the Go relay (daemon_memory) from the
//              workspace's own `python3 -m http.server`, against curl straight to it and through
//              two plain TCP forwarders in the relay's and the daemon's places (the least any
//              tunnel of that shape costs): download speed, the CPU time the daemon and the
//              relay spend per GiB of it, and the added time of a one-byte request on a new
//              connection;
//   memory     a real `ostreld run` against the Go test relay (daemon_memory): resident memory
//              idle and with 500 open data streams;
//   CPU        user + system seconds per GiB carried, ours (relay side, daemon side and the
//              workspace's server, all in this process) against the Go tunnel's process (plus
//              the same server here).
//
// In the tunnel cases and in the round trips, the relay side (with the client) runs on one
// thread and the workspace's server on another, as each would in a process of its own keeping a
// connection on one thread, so that hand-offs between the bench's own threads are not counted
// against the daemon. The
// other cases run their client and sink on one io_context with OSTRELD_BENCH_THREADS threads
// (default 2). The daemon side has its own io_context with as many threads as the daemon runs
// (one per processor, OSTRELD_BENCH_DAEMON_THREADS), and its relay connection on a connection
// thread of its own, as the daemon's entry sets it up. The real `ostreld run` runs at its own
// default thread count. Each case runs N times and the best run counts.
// Arguments: MiB per case (default 1024), N (default 3), and optionally one case alone for
// profiling: up1, down1, up16, down16, rtt, go-up1, go-down1 (each also with "-wss"), curl,
// rtt-floor (direct and bare-forwarder round trips), new-conn, ssh.
//
// The daemon side connects with connect_relay, as the relay session does: the WebSocket, the
// session handshake against the relay side's answers, then the multiplexer.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_share.hpp"
#include "daemon_memory.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/clock.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/core/version.hpp"
#include "ostreld/ostreld/data_streams.hpp"
#include "ostreld/ostreld/relay_session.hpp"
#include "ostreld/testing/child.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/scratch_dir.hpp"
#include "ostreld/tunnel/frame_io.hpp"
#include "ostreld/tunnel/mux.hpp"
#include "ostreld/tunnel/relay.hpp"
#include "ostreld/tunnel/ws_bytes.hpp"
#include "ostreld/wsproto/frame.hpp"
#include "ostreld/wsproto/open_stream.hpp"
#include "ssh_forward.hpp"
#include "tunnel_relay.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace ostreld;
using Clock = std::chrono::steady_clock;
using wsproto::Frame;
using wsproto::FrameKind;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t CHUNK_SIZE = 256 * 1024;
// The relay's Data frames carry this much payload, as the daemon's own frames do at most.
constexpr std::size_t FRAME_PAYLOAD = 16384;

// Threads of the relay's side (and the direct cases); the daemon side runs as many as the
// daemon does, one per processor, with its connection on a thread of its own.
int io_threads = 2;
int daemon_threads = 1;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  /// `name` names the threads (for profiles by thread).
  explicit Runtime(const char* name = "peer", int count = io_threads) {
    for (int i = 0; i < count; ++i)
      threads.emplace_back([this, name] {
        pthread_setname_np(pthread_self(), name);
        io.run();
      });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      t.join();
  }
};

// The daemon side's runtime, for the whole run as the daemon's is for its life: connections on
// the connection thread post to it until they have ended.
Runtime* daemon_runtime = nullptr;
// Where the daemon side's relay connections run: a connection thread, as the daemon's entry hands
// one down, or the daemon side's runtime.
asio::any_io_executor daemon_connection;

template <class Stream>
awaitable<void> send_bytes(Stream& s, std::size_t total) {
  std::vector<char> chunk(CHUNK_SIZE, 'x');
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(chunk.size(), total - sent);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n), tok);
    if (ec)
      die("write", ec.message());
    sent += w;
  }
}

template <class Stream>
awaitable<std::size_t> sink_bytes(Stream& s) {
  std::vector<char> buf(CHUNK_SIZE);
  std::size_t got = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
    got += n;
    if (ec)
      break;
  }
  co_return got;
}

template <class Stream>
awaitable<void> echo_bytes(Stream& s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tok);
      if (wec)
        break;
    }
    if (ec)
      break;
  }
}

// What a workspace's server does with one connection.
enum class Role { Sink, Source, Echo };

// A TCP server on 127.0.0.1 standing in for a workspace's server: sinks (counting into
// `received`), sources `source_bytes` per connection, or echoes.
struct Workspace {
  tcp::acceptor acceptor;
  Role role;
  std::size_t source_bytes;
  std::atomic<std::size_t> received{0};

  Workspace(asio::io_context& io, Role r, std::size_t n = 0)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        role(r),
        source_bytes(n) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(tok);
      if (ec)
        co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  awaitable<void> serve(tcp::socket s) {
    if (role == Role::Sink) {
      received += co_await sink_bytes(s);
    } else if (role == Role::Source) {
      co_await send_bytes(s, source_bytes);
      s.shutdown(tcp::socket::shutdown_send);
      co_await sink_bytes(s);  // until the peer closes
    } else {
      co_await echo_bytes(s);
    }
  }
};

awaitable<tcp::socket> connect_to(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, tok);
  if (ec)
    die("connect", ec.message());
  s.set_option(tcp::no_delay(true));
  co_return s;
}

// How busy each side was over the timed span of the last run of a case, as a share of one
// processor: the daemon side's connection thread (or its runtime's threads, with the connection
// on the shared runtime) and the relay side's thread (or the process standing in for it).
struct Busy {
  double daemon = 0;
  double relay = 0;
};
std::optional<Busy> last_busy;
// The daemon side's CPU counter, as main sets it up.
bench::CpuProbe daemon_probe = [] { return std::uint64_t{0}; };

std::uint64_t relay_thread_cpu_ns() {
  return bench::threads_cpu_ns("peer");
}

void record_busy(const bench::CpuSpan& span) {
  const auto shares = span.shares();
  last_busy = Busy{shares.at(0), shares.at(1)};
}

// ---- the relay's side of data streams ----

// A stream frame's bytes as they go on a multiplexed stream: the big-endian length, then the
// encoded frame.
std::vector<std::uint8_t> stream_frame(const Frame& frame) {
  const std::vector<std::uint8_t> encoded = frame.encode();
  const auto n = static_cast<std::uint32_t>(encoded.size());
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(n >> 24),
                                   static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

// Reads the daemon's stream frames on the relay side without keeping whole bodies: every header
// goes through the frame codec; Data payloads are only counted.
class FrameCounter {
 public:
  struct Got {
    std::size_t data_bytes = 0;
    bool closed = false;  // a Close frame arrived
    bool ended = false;   // the stream ended
  };

  /// Reads frames until a Close frame, the end of the stream, or `enough` payload bytes.
  awaitable<Got> run(tunnel::MuxStream& s, std::size_t enough = SIZE_MAX) {
    Got got;
    for (;;) {
      if (payload_left_ > 0) {
        if (!co_await fill(s, 1)) {
          got.ended = true;
          co_return got;
        }
        std::size_t n = std::min(payload_left_, end_ - begin_);
        begin_ += n;
        payload_left_ -= n;
        got.data_bytes += n;
        if (got.data_bytes >= enough)
          co_return got;
        continue;
      }
      if (!co_await fill(s, 8)) {
        got.ended = true;
        co_return got;
      }
      const std::uint8_t* p = buf_.data() + begin_;
      const std::uint32_t length = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
      const std::uint32_t header = std::uint32_t{p[4]} | std::uint32_t{p[5]} << 8 |
                                   std::uint32_t{p[6]} << 16 | std::uint32_t{p[7]} << 24;
      if (header > 256 || std::size_t{header} + 4 > length)
        die("relay read", "malformed frame from the daemon");
      if (!co_await fill(s, 8 + header)) {
        got.ended = true;
        co_return got;
      }
      auto decoded =
          Frame::decode(std::span<const std::uint8_t>(buf_.data() + begin_ + 4, 4 + header));
      if (!decoded)
        die("relay read", decoded.error().to_string());
      begin_ += 8 + header;
      if (decoded->header.kind == FrameKind::Close) {
        got.closed = true;
        co_return got;
      }
      payload_left_ = length - 4 - header;
      if (decoded->header.kind != FrameKind::Data)
        die("relay read", "unexpected frame kind from the daemon");
    }
  }

 private:
  // Until `n` bytes are buffered; false at the end of the stream.
  awaitable<bool> fill(tunnel::MuxStream& s, std::size_t n) {
    while (end_ - begin_ < n) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      auto [ec, got] =
          co_await s.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), tok);
      end_ += got;
      if (ec && end_ - begin_ < n)
        co_return false;
    }
    co_return true;
  }

  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(CHUNK_SIZE);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t payload_left_ = 0;
};

// The relay side's TLS for the wss:// cases, made once at start, and the roots the daemon side
// trusts for it.
const bench::RelayTls* relay_tls = nullptr;
const tunnel::TlsRoots* relay_roots = nullptr;
// The roots of the ws:// cases, which have no TLS to check.
const tunnel::TlsRoots NO_ROOTS = tunnel::TlsRoots::from_pem("");

// The daemon side of a tunnel, as the relay session sets it up: connect_relay to `url` (the
// WebSocket, the session handshake claiming `claimed`, the multiplexer), then the data-stream
// acceptor with `workspace` (its server on `port`) in a one-workspace table.
std::shared_ptr<tunnel::Mux> connect_daemon_side(Runtime& daemon_rt, const std::string& url,
                                                 const core::DaemonId& claimed,
                                                 const tunnel::TlsRoots& roots,
                                                 const core::Uuid& workspace, std::uint16_t port) {
  return asio::co_spawn(
             daemon_rt.io,
             [&]() -> awaitable<std::shared_ptr<tunnel::Mux>> {
               static const auto identity = core::Identity::generate();
               if (!identity)
                 die("identity", "cannot generate a key");
               auto connected = co_await tunnel::connect_relay(url, *identity, claimed, roots,
                                                               daemon_connection);
               if (!connected)
                 die("connect relay", connected.error().to_string());
               auto mux = connected->mux;
               auto table = std::make_shared<WorkspaceTable>();
               {
                 auto locked = co_await table->lock();
                 (**locked)[workspace] = WorkspaceEntry{{"proc-1", workspace}, port};
               }
               asio::co_spawn(
                   asio::make_strand(mux->executor()),
                   accept_data_streams(mux, table, std::make_shared<core::TaskGroup>(),
                                       std::string(core::VERSION), core::now_unix_secs()),
                   asio::detached);
               co_return mux;
             },
             asio::use_future)
      .get();
}

// Whether a tunnel's WebSocket runs over TLS.
enum class Scheme { Ws, Wss };

const char* scheme_name(Scheme scheme) {
  return scheme == Scheme::Wss ? "wss" : "ws";
}

// A relay-side tunnel to one workspace: the relay's Mux over a Beast WebSocket server (over TLS
// for wss://), the daemon's WsBytes + Mux + data-stream acceptor with the workspace in its table.
struct Tunnel {
  std::shared_ptr<tunnel::Mux> relay;
  std::shared_ptr<tunnel::Mux> daemon;
  core::Uuid workspace = core::Uuid::new_v4();

  Tunnel(Runtime& peer, Runtime& daemon_rt, std::uint16_t workspace_port,
         Scheme scheme = Scheme::Ws) {
    tcp::acceptor acceptor(peer.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto claimed = core::DaemonId::new_random();
    const bool tls = scheme == Scheme::Wss;
    auto relay_side = asio::co_spawn(
        peer.io, bench::accept_relay_mux(acceptor, claimed, tls ? relay_tls : nullptr),
        asio::use_future);
    const std::string url = std::string(scheme_name(scheme)) +
                            "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                            "/tunnel";
    daemon = connect_daemon_side(daemon_rt, url, claimed, tls ? *relay_roots : NO_ROOTS, workspace,
                                 workspace_port);
    relay = relay_side.get();
  }

  /// Opens a data stream of channel "http" to the workspace: a relay-opened stream whose first
  /// frame is Open with the `OpenStream` record. Returns the stream and its frame stream number.
  awaitable<std::pair<tunnel::MuxStream, std::uint32_t>> open_http() const {
    auto s = co_await relay->open_stream();
    if (!s)
      die("open", s.error().to_string());
    const std::uint32_t number = s->id();
    const std::string record = wsproto::OpenStream{workspace, "http"}.to_json();
    Frame open{{number, FrameKind::Open}, std::vector<std::uint8_t>(record.begin(), record.end())};
    if (auto sent = co_await tunnel::write_frame(*s, open); !sent)
      die("open frame", sent.error().to_string());
    co_return std::pair{std::move(*s), number};
  }
};

awaitable<void> send_close(tunnel::MuxStream& s, std::uint32_t number) {
  if (auto sent = co_await tunnel::write_frame(s, Frame{{number, FrameKind::Close}, {}}); !sent)
    die("close frame", sent.error().to_string());
}

// Sends `total` bytes (a multiple of `FRAME_PAYLOAD`) as Data frames of `FRAME_PAYLOAD` bytes,
// written in batches of sixteen frames.
awaitable<void> send_data_frames(tunnel::MuxStream& s, std::uint32_t number, std::size_t total) {
  const auto one =
      stream_frame(Frame{{number, FrameKind::Data}, std::vector<std::uint8_t>(FRAME_PAYLOAD, 'x')});
  constexpr std::size_t PER_BATCH = 16;
  std::vector<std::uint8_t> batch;
  batch.reserve(one.size() * PER_BATCH);
  for (std::size_t i = 0; i < PER_BATCH; ++i)
    batch.insert(batch.end(), one.begin(), one.end());
  for (std::size_t frames = total / FRAME_PAYLOAD; frames > 0;) {
    std::size_t n = std::min(frames, PER_BATCH);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(batch.data(), n * one.size()), tok);
    if (ec)
      die("relay write", ec.message());
    frames -= n;
  }
}

// ---- the cases ----

double rate(std::size_t bytes, Clock::time_point start) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count();
}

double direct_upload(std::size_t total) {
  Runtime rt;
  Workspace sink(rt.io, Role::Sink);
  auto start = Clock::now();
  asio::co_spawn(
      rt.io,
      [&]() -> awaitable<void> {
        auto s = co_await connect_to(sink.port());
        co_await send_bytes(s, total);
        s.shutdown(tcp::socket::shutdown_send);
        co_await sink_bytes(s);
      },
      asio::use_future)
      .get();
  double r = rate(total, start);
  if (sink.received != total)
    die("direct", "short count");
  return r;
}

double tunnel_upload(std::size_t total, int streams, Scheme scheme = Scheme::Ws) {
  Runtime peer("peer", 1);
  Runtime server("sink", 1);
  Runtime& daemon = *daemon_runtime;
  Workspace sink(server.io, Role::Sink);
  Tunnel tun(peer, daemon, sink.port(), scheme);
  const std::size_t each = total / streams / FRAME_PAYLOAD * FRAME_PAYLOAD;
  auto start = Clock::now();
  const bench::CpuSpan span({daemon_probe, relay_thread_cpu_ns});
  std::vector<std::future<void>> done;
  for (int i = 0; i < streams; ++i)
    done.push_back(asio::co_spawn(
        peer.io,
        [&]() -> awaitable<void> {
          auto [s, number] = co_await tun.open_http();
          co_await send_data_frames(s, number, each);
          co_await send_close(s, number);
          // The daemon's Close comes once the sink has read everything and closed.
          FrameCounter counter;
          auto got = co_await counter.run(s);
          if (!got.closed || got.data_bytes != 0)
            die("tunnel upload", "no Close frame back");
        },
        asio::use_future));
  for (auto& f : done)
    f.get();
  double r = rate(each * streams, start);
  record_busy(span);
  if (sink.received != each * streams)
    die("tunnel upload", "short count at the sink");
  return r;
}

double tunnel_download(std::size_t total, int streams, Scheme scheme = Scheme::Ws) {
  const std::size_t each = total / streams;
  Runtime peer("peer", 1);
  Runtime server("source", 1);
  Runtime& daemon = *daemon_runtime;
  Workspace source(server.io, Role::Source, each);
  Tunnel tun(peer, daemon, source.port(), scheme);
  auto start = Clock::now();
  const bench::CpuSpan span({daemon_probe, relay_thread_cpu_ns});
  std::vector<std::future<void>> done;
  for (int i = 0; i < streams; ++i)
    done.push_back(asio::co_spawn(
        peer.io,
        [&]() -> awaitable<void> {
          auto [s, number] = co_await tun.open_http();
          // The source's server sends regardless of its input; the relay's Close ends that input.
          co_await send_close(s, number);
          FrameCounter counter;
          auto got = co_await counter.run(s);
          if (!got.closed || got.data_bytes != each)
            die("tunnel download", "short count at the relay");
        },
        asio::use_future));
  for (auto& f : done)
    f.get();
  const double r = rate(each * streams, start);
  record_busy(span);
  return r;
}

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

Latency percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return Latency{us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Round trips run the client (and in the tunnel case the relay side with it) on one thread
// and the echo server on another: each side wakes once per message as separate processes would,
// so the difference to direct TCP is what the hop through the daemon adds, not hand-offs
// between threads of the bench's own contexts.
// `count` round trips of 1 KiB over TCP to `port`, from a client on `client`.
Latency tcp_round_trips(Runtime& client, std::uint16_t port, int count) {
  return asio::co_spawn(
             client.io,
             [&]() -> awaitable<Latency> {
               auto s = co_await connect_to(port);
               std::vector<char> out(1024, 'r'), in(1024);
               std::vector<double> us;
               us.reserve(count);
               for (int i = 0; i < count; ++i) {
                 auto t0 = Clock::now();
                 auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), tok);
                 auto [rec, r] = co_await asio::async_read(s, asio::buffer(in), tok);
                 if (wec || rec)
                   die("round trip", (wec ? wec : rec).message());
                 us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
               }
               co_return percentiles(std::move(us));
             },
             asio::use_future)
      .get();
}

Latency direct_latency(int count) {
  Runtime client("peer", 1);
  Runtime server("echo", 1);
  Workspace echo(server.io, Role::Echo);
  return tcp_round_trips(client, echo.port(), count);
}

// The cost of a new connection: `count` times a new stream (or a new TCP connection, direct),
// one byte out and its echo back, timed from the open to the echo; each then ends both ways
// before the next begins. Through the tunnel the stream's open, its Open frame, the daemon's
// connection to the workspace's server and the byte's way there and back are all in the time.
Latency new_connection_latency(int count, bool tunnel) {
  Runtime peer("peer", 1);
  Runtime server("echo", 1);
  Workspace echo(server.io, Role::Echo);
  std::optional<Tunnel> tun;
  if (tunnel)
    tun.emplace(peer, *daemon_runtime, echo.port());
  return asio::co_spawn(
             peer.io,
             [&]() -> awaitable<Latency> {
               std::vector<double> us;
               us.reserve(count);
               char byte = 'n';
               for (int i = 0; i < count; ++i) {
                 auto t0 = Clock::now();
                 if (!tunnel) {
                   auto c = co_await connect_to(echo.port());
                   auto [wec, w] = co_await asio::async_write(c, asio::buffer(&byte, 1), tok);
                   auto [rec, r] = co_await asio::async_read(c, asio::buffer(&byte, 1), tok);
                   if (wec || rec)
                     die("new connection", (wec ? wec : rec).message());
                   us.push_back(
                       std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                   c.shutdown(tcp::socket::shutdown_send);
                   co_await asio::async_read(c, asio::buffer(&byte, 1), tok);  // its end
                   continue;
                 }
                 auto [s, number] = co_await tun->open_http();
                 const auto frame = stream_frame(
                     Frame{{number, FrameKind::Data}, std::vector<std::uint8_t>(1, 'n')});
                 auto [ec, w] = co_await asio::async_write(s, asio::buffer(frame), tok);
                 if (ec)
                   die("new stream", ec.message());
                 FrameCounter counter;
                 if ((co_await counter.run(s, 1)).data_bytes != 1)
                   die("new stream", "no echo");
                 us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                 co_await send_close(s, number);
                 FrameCounter rest;
                 if (!(co_await rest.run(s)).closed)
                   die("new stream", "no Close frame back");
               }
               co_return percentiles(std::move(us));
             },
             asio::use_future)
      .get();
}

// One 1 KiB Data frame out, the echoed 1 KiB back (in as many Data frames as the daemon makes).
Latency tunnel_latency(int count, Scheme scheme = Scheme::Ws) {
  Runtime peer("peer", 1);
  Runtime server("echo", 1);
  Runtime& daemon = *daemon_runtime;
  Workspace echo(server.io, Role::Echo);
  Tunnel tun(peer, daemon, echo.port(), scheme);
  return asio::co_spawn(
             peer.io,
             [&]() -> awaitable<Latency> {
               auto [s, number] = co_await tun.open_http();
               const auto frame = stream_frame(
                   Frame{{number, FrameKind::Data}, std::vector<std::uint8_t>(1024, 'r')});
               FrameCounter counter;
               std::vector<double> us;
               us.reserve(count);
               for (int i = 0; i < count; ++i) {
                 auto t0 = Clock::now();
                 auto [ec, w] = co_await asio::async_write(s, asio::buffer(frame), tok);
                 if (ec)
                   die("round trip", ec.message());
                 auto got = co_await counter.run(s, 1024);
                 if (got.data_bytes != 1024)
                   die("round trip", "short echo");
                 us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
               }
               co_await send_close(s, number);
               co_return percentiles(std::move(us));
             },
             asio::use_future)
      .get();
}

// One stream through the daemon side with hashicorp Yamux on the relay side: the Go relay
// (gorilla WebSocket, hashicorp Yamux, the session handshake) in front of the same daemon side
// as the tunnel cases, itself the stream's far end as our relay side is there (its "pump": Data
// frames of FRAME_PAYLOAD bytes out, or counted in), over ws:// or over wss:// (the relay's own
// CA the daemon side's roots). Bytes per second, timed by the relay from opening the stream to
// the daemon's Close; nullopt when the relay is not built or fails.
std::optional<double> go_relay_stream(std::size_t total, bool up, Scheme scheme = Scheme::Ws) {
  if (access(OSTRELD_GORELAY, X_OK) != 0)
    return std::nullopt;
  // For wss:// the relay makes its CA and server certificate here.
  ostreld::testing::ScratchDir dir("ostreld-bench");
  if (!dir.ok())
    return std::nullopt;
  const bool tls = scheme == Scheme::Wss;
  // Declared after the directory, gone before it: its end ends the daemon side's connection.
  ostreld::testing::GoRelayProcess relay(bench::relay_options(
      OSTRELD_GORELAY, tls ? std::vector<std::string>{"-tls-dir", dir.path().string()}
                           : std::vector<std::string>{}));
  if (!relay.started()) {
    bench::complain("the relay did not listen");
    return std::nullopt;
  }
  std::string url = relay.url();
  std::optional<tunnel::TlsRoots> roots;
  if (tls) {
    url = relay.wss_url();
    if (url.empty())
      return std::nullopt;
    roots = tunnel::TlsRoots::from_pem(ostreld::testing::read_file(dir.path() / "ca.pem"));
  }
  Runtime server(up ? "sink" : "source", 1);
  const std::size_t bytes = total / FRAME_PAYLOAD * FRAME_PAYLOAD;
  Workspace ws(server.io, up ? Role::Sink : Role::Source, bytes);
  const auto workspace = core::Uuid::new_v4();
  auto mux = connect_daemon_side(*daemon_runtime, url, core::DaemonId::new_random(),
                                 roots ? *roots : NO_ROOTS, workspace, ws.port());
  // The relay pumps on the session once it runs the multiplexer on it.
  const int relay_pid = relay.pid();
  const bench::CpuSpan span(
      {daemon_probe, [relay_pid] { return bench::process_tree_cpu_ns(relay_pid); }});
  if (!relay.event("session ") || !relay.command("pump " + workspace.to_string() +
                                                 (up ? " up " : " down ") + std::to_string(bytes)))
    return std::nullopt;
  auto done = relay.event_any({"pumped ", "pump-failed "}, std::chrono::seconds(300));
  record_busy(span);
  unsigned long long carried = 0;
  unsigned long long nanos = 0;
  if (!done || std::sscanf(done->c_str(), "EVENT pumped %llu %llu", &carried, &nanos) != 2 ||
      nanos == 0)
    die("Go relay stream", done.value_or("no answer from the relay"));
  if (carried != bytes || (up && ws.received != bytes))
    die("Go relay stream", std::string(up ? "upload" : "download") + ": " +
                               std::to_string(up ? ws.received.load() : carried) + " of " +
                               std::to_string(bytes) + " bytes");
  return static_cast<double>(bytes) / (static_cast<double>(nanos) / 1e9);
}

double cpu_seconds(const rusage& u) {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// User and system time of this process (the relay side, the daemon side and the workspace's
// server) and of the children waited for (the Go tunnel) since the start.
double child_cpu_seconds = 0;
double cpu_now() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  return cpu_seconds(self) + child_cpu_seconds;
}

// `bench::run_capture`, its CPU time counted.
std::optional<std::string> run_capture(std::vector<std::string> args, std::chrono::seconds limit) {
  std::chrono::microseconds used{0};
  auto out = bench::run_capture(std::move(args), limit, &used);
  child_cpu_seconds += std::chrono::duration<double>(used).count();
  return out;
}

// The Go tunnel through to our sink/source, in bytes per second; nullopt when the peer is not
// built or fails.
std::optional<double> go_tunnel(std::size_t total, int streams, bool up) {
#ifdef OSTRELD_GOTUNNEL
  if (access(OSTRELD_GOTUNNEL, X_OK) != 0)
    return std::nullopt;
  Runtime server(up ? "sink" : "source", 1);
  Workspace ws(server.io, up ? Role::Sink : Role::Source, total / streams);
  auto out = run_capture(
      {OSTRELD_GOTUNNEL, "-sink", "127.0.0.1:" + std::to_string(ws.port()), "-bytes",
       std::to_string(total), "-streams", std::to_string(streams), "-dir", up ? "up" : "down"},
      std::chrono::seconds(300));
  if (!out)
    return std::nullopt;
  auto at = out->find("MIBS ");
  if (at == std::string::npos)
    return std::nullopt;
  double mibs = std::strtod(out->c_str() + at + 5, nullptr);
  if (up && ws.received != total / streams * streams)
    die("go tunnel", "short count at the sink");
  return mibs * 1024.0 * 1024.0;
#else
  (void)total, (void)streams, (void)up;
  return std::nullopt;
#endif
}

// The Go tunnel's 1 KiB round trips against our echo server; nullopt when the peer is not built
// or fails.
std::optional<Latency> go_latency(int count) {
#ifdef OSTRELD_GOTUNNEL
  if (access(OSTRELD_GOTUNNEL, X_OK) != 0)
    return std::nullopt;
  Runtime server("echo", 1);
  Workspace echo(server.io, Role::Echo);
  auto out = run_capture({OSTRELD_GOTUNNEL, "-sink", "127.0.0.1:" + std::to_string(echo.port()),
                          "-rtt", std::to_string(count)},
                         std::chrono::seconds(300));
  if (!out)
    return std::nullopt;
  Latency l;
  if (std::sscanf(out->c_str(), "P50US %lf P99US %lf", &l.p50_us, &l.p99_us) != 2)
    return std::nullopt;
  return l;
#else
  (void)count;
  return std::nullopt;
#endif
}

// socat as a plain TCP relay in front of a sink; nullopt when socat is not installed.
std::optional<double> socat_upload(std::size_t total) {
  Runtime rt;
  Workspace sink(rt.io, Role::Sink);
  std::uint16_t port;
  {
    tcp::acceptor probe(rt.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
  std::string target = "TCP:127.0.0.1:" + std::to_string(sink.port());
  auto socat = ostreld::testing::Child::start({
      .argv = {"socat", listen, target},
      .env = std::nullopt,
      .stdin_data = std::nullopt,
      .work_dir = {},
      .own_process_group = false,
  });
  if (!socat)
    return std::nullopt;
  std::optional<double> r;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
    tcp::socket s(rt.io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
      // socat is not listening yet: it has no event to wait on from here.
      std::this_thread::yield();
      continue;
    }
    s.set_option(tcp::no_delay(true));
    auto start = Clock::now();
    asio::co_spawn(
        rt.io,
        [&]() -> awaitable<void> {
          co_await send_bytes(s, total);
          s.shutdown(tcp::socket::shutdown_send);
          co_await sink_bytes(s);
        },
        asio::use_future)
        .get();
    r = rate(total, start);
    break;
  }
  socat->signal(SIGTERM);
  socat->wait(std::chrono::seconds(5));
  if (r && sink.received != total)
    die("socat", "short count at the sink");
  return r;
}

// The forwarder's two connections: the one its client makes to `acceptor`, and its own to the
// server on `target`, both without Nagle's delay.
std::pair<tcp::socket, tcp::socket> forwarder_sockets(asio::io_context& blocking,
                                                      tcp::acceptor& acceptor,
                                                      std::uint16_t target) {
  boost::system::error_code ec;
  tcp::socket client(blocking);
  tcp::socket server(blocking);
  acceptor.accept(client, ec);
  if (!ec)
    server.connect({asio::ip::make_address("127.0.0.1"), target}, ec);
  if (ec)
    die("forwarder", ec.message());
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

// A bare TCP forwarder on a thread of its own in front of a sink; see the header.
double forwarder_upload(std::size_t total, std::size_t read_size) {
  Runtime rt;
  Workspace sink(rt.io, Role::Sink);
  asio::io_context blocking;
  tcp::acceptor acceptor(blocking, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::thread forwarder([&] {
    auto [in, out] = forwarder_sockets(blocking, acceptor, sink.port());
    boost::system::error_code ec;
    std::vector<char> buffer(read_size);
    for (;;) {
      const std::size_t n = in.read_some(asio::buffer(buffer), ec);
      boost::system::error_code wec;
      if (n > 0)
        asio::write(out, asio::buffer(buffer.data(), n), wec);
      if (ec || wec)
        break;
    }
    // The sink's close goes back to the client as the forwarder's own.
    out.shutdown(tcp::socket::shutdown_send, ec);
    while (!ec)
      out.read_some(asio::buffer(buffer), ec);
    in.close(ec);
  });
  auto start = Clock::now();
  asio::co_spawn(
      rt.io,
      [&]() -> awaitable<void> {
        auto s = co_await connect_to(port);
        co_await send_bytes(s, total);
        s.shutdown(tcp::socket::shutdown_send);
        co_await sink_bytes(s);
      },
      asio::use_future)
      .get();
  const double r = rate(total, start);
  forwarder.join();
  if (sink.received != total)
    die("forwarder", "short count at the sink");
  return r;
}

// 1 KiB round trips through a bare forwarder on one thread (poll on both sockets, each read
// written on at once) in front of the echo server: one process hop more than direct TCP, as
// the daemon is, and nothing else. What any daemon on one thread adds at the least.
Latency forwarder_latency(int count) {
  Runtime rt("peer", 1);
  Runtime server("echo", 1);
  Workspace echo(server.io, Role::Echo);
  asio::io_context blocking;
  tcp::acceptor acceptor(blocking, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::thread forwarder([&] {
    auto [client, upstream] = forwarder_sockets(blocking, acceptor, echo.port());
    boost::system::error_code ec;
    std::vector<char> buffer(16 * 1024);
    pollfd fds[2] = {{client.native_handle(), POLLIN, 0}, {upstream.native_handle(), POLLIN, 0}};
    tcp::socket* from[2] = {&client, &upstream};
    tcp::socket* to[2] = {&upstream, &client};
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) < 0)
        die("forwarder", std::strerror(errno));
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0)
          continue;
        const std::size_t n = from[i]->read_some(asio::buffer(buffer), ec);
        if (ec)
          open = false;  // the client's end, after its last round trip
        else
          asio::write(*to[i], asio::buffer(buffer.data(), n), ec);
      }
    }
  });
  auto l = tcp_round_trips(rt, port, count);
  forwarder.join();
  return l;
}

double mib(double bytes_per_sec) {
  return bytes_per_sec / (1024.0 * 1024.0);
}

std::string load_average() {
  std::istringstream f(ostreld::testing::read_file("/proc/loadavg"));
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The best of `runs` runs of a throughput case, and the CPU seconds per GiB carried that the
// best run cost (user + system of both sides and of the workspace's server).
struct Best {
  std::optional<double> rate;
  double cpu_per_gib = 0;
  /// How busy the two sides were in that run, for the cases that measure it.
  std::optional<Busy> busy;
};

Best best_run(int runs, std::size_t bytes, const std::function<std::optional<double>()>& run) {
  Best top;
  for (int i = 0; i < runs; ++i) {
    last_busy.reset();
    const double before = cpu_now();
    auto r = run();
    const double cpu = cpu_now() - before;
    if (!r)
      return Best{};
    if (!top.rate || *r > *top.rate)
      top = Best{r, cpu / (static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0)), last_busy};
  }
  return top;
}

std::optional<double> best(int runs, const std::function<std::optional<double>()>& run) {
  return best_run(runs, 0, run).rate;
}

Latency best_latency(int runs, const std::function<Latency()>& run) {
  Latency top{1e18, 1e18};
  for (int i = 0; i < runs; ++i) {
    auto l = run();
    top.p50_us = std::min(top.p50_us, l.p50_us);
    top.p99_us = std::min(top.p99_us, l.p99_us);
  }
  return top;
}

// One stream's download through `ssh -N -L` (see ssh_forward.hpp) from a source like the tunnel
// cases' own, best of `runs`, with how busy sshd and ssh were; no rate, with the reason on
// standard error, when OpenSSH is missing or fails.
Best ssh_download(std::size_t total, int runs) {
  Runtime client("peer", 1);
  Runtime server("source", 1);
  Workspace source(server.io, Role::Source, total);
  ostreld::testing::ScratchDir dir("ostreld-bench-ssh");
  std::string why = dir.failure();
  auto forward = dir.ok() ? bench::start_ssh_forward(dir.path(), source.port(), why) : std::nullopt;
  if (!forward) {
    bench::complain("no SSH row: " + why);
    return Best{};
  }
  const int sshd_pid = forward->sshd.pid();
  const int ssh_pid = forward->ssh.pid();
  return best_run(runs, total, [&]() -> std::optional<double> {
    auto start = Clock::now();
    const bench::CpuSpan span({[sshd_pid] { return bench::process_tree_cpu_ns(sshd_pid); },
                               [ssh_pid] { return bench::process_tree_cpu_ns(ssh_pid); }});
    const std::size_t got = asio::co_spawn(
                                client.io,
                                [&]() -> awaitable<std::size_t> {
                                  auto s = co_await connect_to(forward->port);
                                  co_return co_await sink_bytes(s);
                                },
                                asio::use_future)
                                .get();
    const double r = rate(total, start);
    record_busy(span);
    if (got != total) {
      bench::complain("no SSH row: " + std::to_string(got) + " of " + std::to_string(total) +
                      " bytes came through ssh -L");
      return std::nullopt;
    }
    return r;
  });
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t mibs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mibs == 0)
    mibs = 1024;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (runs <= 0)
    runs = 3;
  if (const char* t = std::getenv("OSTRELD_BENCH_THREADS"); t != nullptr && std::atoi(t) > 0)
    io_threads = std::atoi(t);
  daemon_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* t = std::getenv("OSTRELD_BENCH_DAEMON_THREADS"); t != nullptr && std::atoi(t) > 0)
    daemon_threads = std::atoi(t);
  // As the daemon's entry does; OSTRELD_BENCH_CONNECTION_THREAD=0 runs the connection on the
  // daemon side's shared runtime instead (for comparisons).
  Runtime daemon("daemon", daemon_threads);
  daemon_runtime = &daemon;
  std::optional<core::ConnectionThreads> connection_threads;
  if (const char* c = std::getenv("OSTRELD_BENCH_CONNECTION_THREAD");
      c == nullptr || std::atoi(c) != 0) {
    connection_threads.emplace(1);
    daemon_connection = connection_threads->next();
    daemon_probe = [] { return bench::threads_cpu_ns("connection"); };
  } else {
    daemon_connection = daemon.io.get_executor();
    daemon_probe = [] { return bench::threads_cpu_ns("daemon"); };
  }
  const std::size_t total = mibs << 20;
  // The wss:// cases' CA and server certificate, made for this run.
  const bench::RelayTls tls = bench::make_relay_tls();
  const auto tls_roots = tunnel::TlsRoots::from_pem(tls.ca_pem);
  relay_tls = &tls;
  relay_roots = &tls_roots;
  // One case alone, for profiling: up1, down1, up16, down16 or rtt (each with "-wss" for
  // wss://), go-up1 or go-down1 (the hashicorp relay side, also with "-wss"), or curl.
  if (argc > 3) {
    std::string only = argv[3];
    if (only == "curl") {
      auto c = bench::measure_real_client({OSTRELD_EXECUTABLE, OSTRELD_GORELAY}, total, runs);
      if (!c)
        return 1;
      std::printf(
          "curl straight %.0f MiB/s, through the tunnel %.0f MiB/s, through two plain forwarders "
          "%.0f MiB/s; CPU s/GiB through the tunnel: daemon %.2f, relay %.2f; 1-byte request "
          "%.2f ms straight, %.2f ms through the tunnel, %.2f ms through two plain forwarders\n",
          mib(c->direct_bps), mib(c->tunnel_bps), mib(c->forwarded_bps), c->daemon_cpu_per_gib,
          c->relay_cpu_per_gib, c->direct_small_ms, c->tunnel_small_ms, c->forwarded_small_ms);
      return 0;
    }
    const std::string name = only;
    Scheme scheme = Scheme::Ws;
    if (only.ends_with("-wss")) {
      scheme = Scheme::Wss;
      only.resize(only.size() - 4);
    }
    for (int i = 0; i < runs; ++i) {
      if (only == "new-conn") {
        auto d = new_connection_latency(2000, false);
        auto t = new_connection_latency(2000, true);
        std::printf("new connection p50 %.1f us, new stream through the tunnel p50 %.1f us\n",
                    d.p50_us, t.p50_us);
        continue;
      }
      if (only == "rtt-floor") {
        auto d = direct_latency(10000);
        auto f = forwarder_latency(10000);
        std::printf("direct p50 %.1f us p99 %.1f us; bare forwarder p50 %.1f us p99 %.1f us\n",
                    d.p50_us, d.p99_us, f.p50_us, f.p99_us);
        continue;
      }
      if (only == "ssh") {
        auto r = ssh_download(total, 1);
        if (!r.rate || !r.busy)
          return 1;
        std::printf("ssh %.0f MiB/s, sshd %.0f%%, ssh %.0f%%\n", mib(*r.rate), 100 * r.busy->daemon,
                    100 * r.busy->relay);
        continue;
      }
      if (only == "rtt") {
        auto l = tunnel_latency(10000, scheme);
        std::printf("%s p50 %.1f us p99 %.1f us\n", name.c_str(), l.p50_us, l.p99_us);
        continue;
      }
      if (only == "go-up1" || only == "go-down1") {
        auto r = go_relay_stream(total, only == "go-up1", scheme);
        if (!r)
          return 1;
        std::printf("%s %.0f MiB/s, daemon's connection thread %.0f%%, relay process %.0f%%\n",
                    name.c_str(), mib(*r), 100 * last_busy->daemon, 100 * last_busy->relay);
        continue;
      }
      const bool up = only.starts_with("up");
      const int streams = only.ends_with("16") ? 16 : 1;
      double r =
          up ? tunnel_upload(total, streams, scheme) : tunnel_download(total, streams, scheme);
      std::printf("%s %.0f MiB/s, daemon's connection thread %.0f%%, relay side %.0f%%\n",
                  name.c_str(), mib(r), 100 * last_busy->daemon, 100 * last_busy->relay);
    }
    return 0;
  }
  std::printf(
      "moving %zu MiB per case over 127.0.0.1, best of %d runs, relay side and workspace's "
      "server on 1 thread each (direct cases %d threads), %d daemon threads%s\n",
      mibs, runs, io_threads, daemon_threads,
      connection_threads ? " + the connection's own" : " (connection on the shared runtime)");
  std::printf("load average before: %s\n", load_average().c_str());

  auto direct = *best(runs, [&] { return std::optional(direct_upload(total)); });
  auto up1_run = best_run(runs, total, [&] { return std::optional(tunnel_upload(total, 1)); });
  auto down1_run = best_run(runs, total, [&] { return std::optional(tunnel_download(total, 1)); });
  const double up1 = *up1_run.rate;
  const double down1 = *down1_run.rate;
  auto up16 = *best(runs, [&] { return std::optional(tunnel_upload(total, 16)); });
  auto down16 = *best(runs, [&] { return std::optional(tunnel_download(total, 16)); });
  auto go_relay_up = best(runs, [&] { return go_relay_stream(total, true); });
  auto go_relay_down = best(runs, [&] { return go_relay_stream(total, false); });
  auto go_up_run = best_run(runs, total, [&] { return go_tunnel(total, 1, true); });
  auto go_down_run = best_run(runs, total, [&] { return go_tunnel(total, 1, false); });
  auto go_up = go_up_run.rate;
  auto go_down = go_down_run.rate;
  auto socat = best(runs, [&] { return socat_upload(total); });
  auto forwarder64 = *best(runs, [&] { return std::optional(forwarder_upload(total, 64 * 1024)); });
  auto forwarder16 = *best(runs, [&] { return std::optional(forwarder_upload(total, 16 * 1024)); });
  auto wss_up1 =
      best_run(runs, total, [&] { return std::optional(tunnel_upload(total, 1, Scheme::Wss)); });
  auto wss_down1 =
      best_run(runs, total, [&] { return std::optional(tunnel_download(total, 1, Scheme::Wss)); });
  auto wss_up16 =
      best_run(runs, total, [&] { return std::optional(tunnel_upload(total, 16, Scheme::Wss)); });
  auto wss_down16 =
      best_run(runs, total, [&] { return std::optional(tunnel_download(total, 16, Scheme::Wss)); });
  auto wss_go_relay_up =
      best_run(runs, total, [&] { return go_relay_stream(total, true, Scheme::Wss); });
  auto wss_go_relay_down =
      best_run(runs, total, [&] { return go_relay_stream(total, false, Scheme::Wss); });
  auto ssh = ssh_download(total, runs);
  auto dl = best_latency(runs, [] { return direct_latency(10000); });
  auto tl = best_latency(runs, [] { return tunnel_latency(10000); });
  auto wl = best_latency(runs, [] { return tunnel_latency(10000, Scheme::Wss); });
  auto fl = best_latency(runs, [] { return forwarder_latency(10000); });
  auto nd = best_latency(runs, [] { return new_connection_latency(2000, false); });
  auto nt = best_latency(runs, [] { return new_connection_latency(2000, true); });
  std::optional<Latency> gl;
  if (go_latency(10).has_value())
    gl = best_latency(runs, [] { return go_latency(10000).value_or(Latency{1e18, 1e18}); });

  // The daemon's own process: idle with its session up, and with 500 data streams open; then a
  // real client, curl through `ostreld run` and the Go relay, against curl straight.
  std::optional<bench::DaemonMemory> memory;
  std::optional<bench::RealClient> client;
  if (access(OSTRELD_GORELAY, X_OK) == 0) {
    memory = bench::measure_daemon_memory({OSTRELD_EXECUTABLE, OSTRELD_GORELAY});
    client = bench::measure_real_client({OSTRELD_EXECUTABLE, OSTRELD_GORELAY}, total, runs);
  }

  std::printf("load average after:  %s\n", load_average().c_str());
  // Each goal is a share of the anchor that bounds its path, never of direct TCP: a tunnel keeps
  // its connection on one thread at each end, which pays a receive and a send for every byte
  // where direct TCP splits that work between two threads.
  std::printf("\n%-38s %9s %9s %9s  %-22s %s\n", "case", "MiB/s", "vs direct", "vs anchor", "goal",
              "");
  auto row = [&](const char* name, std::optional<double> r, std::optional<double> anchor = {},
                 const std::string& goal = "", double share = 0) {
    if (!r) {
      std::printf("%-38s %9s %9s %9s  %-22s %s\n", name, "n/a", "", "", goal.c_str(),
                  goal.empty() ? "" : "n/a");
      return;
    }
    if (!anchor) {
      std::printf("%-38s %9.0f %8.1f%% %9s  %-22s %s\n", name, mib(*r), 100.0 * *r / direct, "",
                  goal.c_str(), goal.empty() ? "" : "n/a");
      return;
    }
    std::printf("%-38s %9.0f %8.1f%% %8.1f%%  %-22s %s\n", name, mib(*r), 100.0 * *r / direct,
                100.0 * *r / *anchor, goal.c_str(), verdict(*r >= share * *anchor));
  };
  // The one-thread forwarder is the ceiling of the relay side and of the daemon's connection
  // thread alike: with 64 KiB reads for an upload, and with 16 KiB reads, as the daemon reads a
  // workspace's server, for a download. 70% of it leaves room for the WebSocket and Yamux frames.
  // Sixteen streams share the one connection, so they share its ceiling.
  row("direct TCP", direct);
  row("tunnel, 1 stream, upload", up1, forwarder64, ">= 70% of forwarder", 0.7);
  row("tunnel, 1 stream, download", down1, forwarder16, ">= 70% of forwarder", 0.7);
  row("tunnel, 16 streams, upload", up16, forwarder64, ">= 70% of forwarder", 0.7);
  row("tunnel, 16 streams, download", down16, forwarder16, ">= 70% of forwarder", 0.7);
  // The Go relay's own stack binds these: the Go tunnel runs it at both ends, so the daemon in
  // place of one end must carry at least as much.
  row("tunnel, hashicorp relay side, upload", go_relay_up, go_up, ">= 100% of Go tunnel", 1.0);
  row("tunnel, hashicorp relay side, download", go_relay_down, go_down, ">= 100% of Go tunnel",
      1.0);
  row("Go tunnel, 1 stream, upload", go_up);
  row("Go tunnel, 1 stream, download", go_down);
  row("socat TCP relay", socat);
  row("forwarder, one thread, 64 KiB reads", forwarder64);
  row("forwarder, one thread, 16 KiB reads", forwarder16);

  // Our own relay side against the Go stack it replaces at both ends. (With the hashicorp
  // relay side, that stack is still one end: its goal is in the rows above.)
  std::printf("\n%-38s %9s  %-22s %s\n", "vs the Go tunnel (1 stream)", "ratio", "goal", "");
  auto go_row = [&](const char* name, std::optional<double> ours, std::optional<double> go) {
    if (!ours || !go) {
      std::printf("%-38s %9s  %-22s %s\n", name, "n/a", ">= 2x", "n/a");
      return;
    }
    std::printf("%-38s %8.2fx  %-22s %s\n", name, *ours / *go, ">= 2x", verdict(*ours >= 2 * *go));
  };
  go_row("our relay side, upload", up1, go_up);
  go_row("our relay side, download", down1, go_down);

  // "daemon" and "relay": how busy the daemon's connection thread and the relay side's thread
  // were, in per cent of one processor; near 100% is the side that binds.
  //
  // TLS costs a cipher pass over every byte on a thread that already carries the connection, so
  // ws:// is no bound for wss://. Its anchors: `ssh -L` with aes128-gcm, the same cipher on one
  // thread at each end (70% of it leaves room for the WebSocket and Yamux frames), and the busier
  // side's thread, which must be at least 80% busy: the path then waits on that thread's work and
  // not on a hand-off left idle.
  std::printf("\n%-38s %9s %9s %9s %7s %7s  %-24s %s\n", "wss:// (TLS on the relay side)", "MiB/s",
              "vs ws://", "vs ssh", "daemon", "relay", "goal", "");
  auto busy_columns = [](const Best& b) {
    char out[32];
    if (b.busy)
      std::snprintf(out, sizeof out, "%6.0f%% %6.0f%%", 100 * b.busy->daemon, 100 * b.busy->relay);
    else
      std::snprintf(out, sizeof out, "%7s %7s", "n/a", "n/a");
    return std::string(out);
  };
  const char* wss_goal = ">= 70% ssh, busy >= 80%";
  auto wss_row = [&](const char* name, const Best& wss, std::optional<double> ws) {
    if (!wss.rate || !ws || !ssh.rate || !wss.busy) {
      char rate[32] = "n/a";
      if (wss.rate)
        std::snprintf(rate, sizeof rate, "%.0f", mib(*wss.rate));
      std::printf("%-38s %9s %9s %9s %15s  %-24s %s\n", name, rate, "", "", "", wss_goal, "n/a");
      return;
    }
    const double busier = std::max(wss.busy->daemon, wss.busy->relay);
    std::printf("%-38s %9.0f %8.1f%% %8.1f%% %s  %-24s %s\n", name, mib(*wss.rate),
                100.0 * *wss.rate / *ws, 100.0 * *wss.rate / *ssh.rate, busy_columns(wss).c_str(),
                wss_goal, verdict(*wss.rate >= 0.7 * *ssh.rate && busier >= 0.8));
  };
  wss_row("tunnel, 1 stream, upload", wss_up1, up1);
  wss_row("tunnel, 1 stream, download", wss_down1, down1);
  wss_row("tunnel, 16 streams, upload", wss_up16, up16);
  wss_row("tunnel, 16 streams, download", wss_down16, down16);
  wss_row("tunnel, hashicorp relay side, upload", wss_go_relay_up, go_relay_up);
  wss_row("tunnel, hashicorp relay side, download", wss_go_relay_down, go_relay_down);
  // The same download through OpenSSH: "daemon" is sshd, at the source's end as the daemon is,
  // and "relay" is ssh, at the client's end as the relay is.
  if (ssh.rate)
    std::printf("%-38s %9.0f %8.1f%% %9s %s\n", "ssh -L (aes128-gcm), 1 stream, download",
                mib(*ssh.rate), 100.0 * *ssh.rate / down1, "", busy_columns(ssh).c_str());
  else
    std::printf("%-38s %9s %9s  %s\n", "ssh -L (aes128-gcm), 1 stream, download", "n/a", "",
                "(OpenSSH is not installed, or it failed: see above)");
  // A round trip's figure is a time: wss:// keeps 70% of the ws:// rate of round trips when its
  // p50 is at most the ws:// p50 / 0.7.
  std::printf("%-38s %9s %9s\n", "", "p50 us", "ws/wss");
  std::printf("%-38s %9.1f %8.1f%% %9s %15s  %-24s %s\n", "1 KiB round trips", wl.p50_us,
              100.0 * tl.p50_us / wl.p50_us, "", "", ">= 70% of ws://",
              verdict(tl.p50_us >= 0.7 * wl.p50_us));

  // The download crosses the Go relay, whose stack the Go tunnel measures, and the workspace's
  // server, which curl straight to it measures: the slower of the two bounds it, and 70% of that
  // leaves room for the daemon's hop. A new connection is held against two plain forwarders in
  // the relay's and the daemon's places, the least any tunnel of that shape adds; half as much
  // again leaves room for the stream's opening frames and the workspace's lookup.
  std::printf("\n%-38s %9s %9s  %-22s %s\n", "curl, ostreld run + Go relay", "MiB/s", "vs bound",
              "goal", "");
  if (!client) {
    std::printf("%-38s %9s %9s  %-22s %s\n", "download through the tunnel", "n/a", "",
                ">= 70% of bound", "n/a");
    std::printf("%-38s %9s %9s  %-22s %s\n", "new connection, added time", "n/a", "",
                "<= 1.5x forwarders'", "n/a");
  } else {
    const auto& c = *client;
    const bool go_binds = go_down && *go_down < c.direct_bps;
    const double bound = go_binds ? *go_down : c.direct_bps;
    std::printf("%-38s %9.0f\n", "download straight", mib(c.direct_bps));
    std::printf("%-38s %9.0f %8.1f%%  %-22s %s\n", "download through the tunnel", mib(c.tunnel_bps),
                100.0 * c.tunnel_bps / bound,
                go_binds ? ">= 70% of Go tunnel" : ">= 70% of straight",
                verdict(c.tunnel_bps >= 0.7 * bound));
    std::printf("%-38s %9.0f %8.1f%%\n", "download, two plain forwarders", mib(c.forwarded_bps),
                100.0 * c.forwarded_bps / c.direct_bps);
    std::printf("%-38s %9.2f %9.2f  %s\n", "  CPU s/GiB through it: daemon, relay",
                c.daemon_cpu_per_gib, c.relay_cpu_per_gib, "(which one the download waits on)");
    const std::string small = "1-byte request, median of " + std::to_string(c.small_requests);
    std::printf("%-38s %9s %9s\n", small.c_str(), "ms", "added ms");
    std::printf("%-38s %9.2f\n", "  straight", c.direct_small_ms);
    const double added = c.tunnel_small_ms - c.direct_small_ms;
    const double forwarders_added = c.forwarded_small_ms - c.direct_small_ms;
    std::printf("%-38s %9.2f %+9.2f  %-22s %s\n", "  through the tunnel", c.tunnel_small_ms, added,
                "<= 1.5x forwarders'", verdict(added <= 1.5 * std::max(forwarders_added, 0.0)));
    std::printf("%-38s %9.2f %+9.2f  %s\n", "  through two plain forwarders", c.forwarded_small_ms,
                forwarders_added, "(the least any relay + daemon add)");
  }

  std::printf("\n%-38s %9s %9s  %-22s %s\n", "CPU seconds per GiB (1 stream)", "ours", "Go", "goal",
              "");
  auto cpu_row = [&](const char* name, const Best& ours, const Best& go) {
    if (!go.rate) {
      std::printf("%-38s %9.2f %9s  %-22s %s\n", name, ours.cpu_per_gib, "n/a", "ours <= 0.5x Go",
                  "n/a");
      return;
    }
    std::printf("%-38s %9.2f %9.2f  %-22s %s\n", name, ours.cpu_per_gib, go.cpu_per_gib,
                "ours <= 0.5x Go", verdict(ours.cpu_per_gib <= 0.5 * go.cpu_per_gib));
  };
  cpu_row("upload", up1_run, go_up_run);
  cpu_row("download", down1_run, go_down_run);

  std::printf("\n%-38s %9s %9s  %-22s %s\n", "1 KiB round trips (10,000)", "p50 us", "p99 us",
              "goal", "");
  std::printf("%-38s %9.1f %9.1f\n", "direct TCP", dl.p50_us, dl.p99_us);
  std::printf("%-38s %9.1f %9.1f\n", "tunnel", tl.p50_us, tl.p99_us);
  std::printf("%-38s %9.1f %9.1f\n", "tunnel, wss://", wl.p50_us, wl.p99_us);
  std::printf("%-38s %9.1f %9.1f\n", "bare forwarder, 1 thread", fl.p50_us, fl.p99_us);
  if (gl)
    std::printf("%-38s %9.1f %9.1f\n", "Go tunnel", gl->p50_us, gl->p99_us);
  else
    std::printf("%-38s %9s %9s\n", "Go tunnel", "n/a", "n/a");
  const double over50 = tl.p50_us - dl.p50_us;
  const double over99 = tl.p99_us - dl.p99_us;
  std::printf("%-38s %9.1f %9.1f  %-22s %s\n", "tunnel overhead", over50, over99, "p50 <= 60 us",
              verdict(over50 <= 60.0));
  std::printf("%-38s %9s %9s  %-22s %s\n", "", "", "", "p99 <= 2x p50",
              verdict(over99 <= 2 * over50));

  // The in-process part of a new connection's cost (the curl rows hold the goal).
  std::printf("\n%-38s %9s %9s\n", "new connection, 1 byte and back (2,000)", "p50 us", "p99 us");
  std::printf("%-38s %9.1f %9.1f\n", "new TCP connection, direct", nd.p50_us, nd.p99_us);
  std::printf("%-38s %9.1f %9.1f\n", "new stream through the tunnel", nt.p50_us, nt.p99_us);

  std::printf("\n%-38s %9s %9s  %-22s %s\n", "ostreld run, resident memory", "KiB", "anon KiB",
              "goal", "");
  if (!memory) {
    std::printf("%-38s %9s %9s  %-22s %s\n", "idle, session up", "n/a", "", "anon <= 2 MiB", "n/a");
    std::printf("%-38s %9s %9s  %-22s %s\n", "per open data stream", "n/a", "", "anon <= 64 KiB",
                "n/a");
  } else {
    const auto& m = *memory;
    std::printf("%-38s %9zu %9zu  %-22s %s\n", "idle, session up", m.idle_kib, m.idle_anon_kib,
                "anon <= 2 MiB", verdict(m.idle_anon_kib <= 2 * 1024));
    std::printf("%-38s %9zu\n", "one workspace open", m.open_kib);
    const std::string with = std::to_string(m.streams) + " data streams open";
    std::printf("%-38s %9zu %9zu\n", with.c_str(), m.streams_kib, m.streams_anon_kib);
    // The anonymous growth from idle, the workspace's own cost included.
    const std::size_t anon_per_stream = m.streams == 0 || m.streams_anon_kib < m.idle_anon_kib
                                            ? 0
                                            : (m.streams_anon_kib - m.idle_anon_kib) / m.streams;
    std::printf("%-38s %9zu %9zu  %-22s %s\n", "per open data stream", m.per_stream_kib(),
                anon_per_stream, "anon <= 64 KiB", verdict(m.streams > 0 && anon_per_stream <= 64));
  }
  return 0;
}
