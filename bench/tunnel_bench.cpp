// Moves bytes over loopback four ways and prints one table with the ratios to direct TCP:
//   direct     client -> TCP -> sink (the physical limit);
//   tunnel     relay-side Mux (server role) -> TCP -> daemon-side Mux (client role) -> proxy ->
//              TCP -> sink/source, upload and download, one stream and sixteen at once;
//   socat      client -> TCP -> socat -> TCP -> sink;
//   latency    10,000 round trips of 1 KiB, direct and through the tunnel, p50 and p99.
// Every case runs on one io_context with two threads. Size in MiB as the first argument
// (default 1024).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostreld/tunnel/mux.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using namespace ostreld;
using Clock = std::chrono::steady_clock;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t chunk_size = 256 * 1024;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "tunnel_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      t.join();
  }
};

template <class Stream>
awaitable<void> send_bytes(Stream& s, std::size_t total) {
  std::vector<char> chunk(chunk_size, 'x');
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
  std::vector<char> buf(chunk_size);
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
// `received`), sources `source_bytes`, or echoes.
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

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

// One direction of a proxy: copies until the end, then half-closes the other side.
template <class From, class To>
awaitable<void> pump(From& from, To& to) {
  std::vector<char> buf(chunk_size);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tok);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tok);
      if (wec)
        co_return;
    }
    if (ec)
      break;
  }
  if constexpr (std::is_same_v<To, tcp::socket>) {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    co_await to.async_shutdown(tok);
  }
}

// The daemon's side: each stream the relay opens is proxied to the workspace's server.
awaitable<void> daemon_side(std::shared_ptr<tunnel::Mux> mux, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await mux->accept_inbound();
    if (!s)
      co_return;
    asio::co_spawn(
        ex,
        [](tunnel::MuxStream s, std::uint16_t port) -> awaitable<void> {
          auto t = co_await connect_to(port);
          co_await (pump(s, t) && pump(t, s));
        }(std::move(*s), port),
        asio::detached);
  }
}

// Both Muxes over one loopback TCP connection, the daemon side proxying to `port`.
struct Tunnel {
  std::shared_ptr<tunnel::Mux> relay, daemon;
  Tunnel(asio::io_context& io, std::uint16_t port) {
    auto [a, b] = socket_pair(io);
    std::promise<void> made;
    asio::post(io, [&] {
      relay = std::make_shared<tunnel::Mux>(std::move(a), tunnel::MuxMode::Server);
      daemon = std::make_shared<tunnel::Mux>(std::move(b), tunnel::MuxMode::Client);
      made.set_value();
    });
    made.get_future().get();
    asio::co_spawn(io, daemon_side(daemon, port), asio::detached);
  }
};

double rate(std::size_t bytes, Clock::time_point start) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count();
}

double direct_upload(std::size_t total, std::uint16_t via_port = 0) {
  Runtime rt;
  Workspace sink(rt.io, Role::Sink);
  auto port = via_port != 0 ? via_port : sink.port();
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
  double r = rate(total, start);
  if (via_port == 0 && sink.received != total)
    die("direct", "short count");
  return r;
}

double tunnel_upload(std::size_t total, int streams) {
  Runtime rt;
  Workspace sink(rt.io, Role::Sink);
  Tunnel tun(rt.io, sink.port());
  auto start = Clock::now();
  std::vector<std::future<void>> done;
  for (int i = 0; i < streams; ++i)
    done.push_back(asio::co_spawn(
        rt.io,
        [&]() -> awaitable<void> {
          auto s = co_await tun.relay->open_stream();
          if (!s)
            die("open", s.error().to_string());
          co_await send_bytes(*s, total / streams);
          co_await s->async_shutdown(tok);
          co_await sink_bytes(*s);  // the daemon's FIN once the sink has it all
        },
        asio::use_future));
  for (auto& f : done)
    f.get();
  double r = rate(total, start);
  if (sink.received != total / streams * streams)
    die("tunnel upload", "short count");
  return r;
}

double tunnel_download(std::size_t total) {
  Runtime rt;
  Workspace source(rt.io, Role::Source, total);
  Tunnel tun(rt.io, source.port());
  auto start = Clock::now();
  auto got = asio::co_spawn(
                 rt.io,
                 [&]() -> awaitable<std::size_t> {
                   auto s = co_await tun.relay->open_stream();
                   if (!s)
                     die("open", s.error().to_string());
                   co_await s->async_shutdown(tok);
                   co_return co_await sink_bytes(*s);
                 },
                 asio::use_future)
                 .get();
  double r = rate(total, start);
  if (got != total)
    die("tunnel download", "short count");
  return r;
}

struct Latency {
  double p50_us, p99_us;
};

template <class Stream>
awaitable<Latency> round_trips(Stream& s, int count) {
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
  std::sort(us.begin(), us.end());
  co_return Latency{us[us.size() / 2], us[us.size() * 99 / 100]};
}

Latency direct_latency(int count) {
  Runtime rt;
  Workspace echo(rt.io, Role::Echo);
  return asio::co_spawn(
             rt.io,
             [&]() -> awaitable<Latency> {
               auto s = co_await connect_to(echo.port());
               co_return co_await round_trips(s, count);
             },
             asio::use_future)
      .get();
}

Latency tunnel_latency(int count) {
  Runtime rt;
  Workspace echo(rt.io, Role::Echo);
  Tunnel tun(rt.io, echo.port());
  return asio::co_spawn(
             rt.io,
             [&]() -> awaitable<Latency> {
               auto s = co_await tun.relay->open_stream();
               if (!s)
                 die("open", s.error().to_string());
               auto l = co_await round_trips(*s, count);
               co_return l;
             },
             asio::use_future)
      .get();
}

// socat as a plain TCP relay in front of a sink; 0 when socat is not installed.
double socat_upload(std::size_t total) {
  Runtime rt;
  Workspace sink(rt.io, Role::Sink);
  std::uint16_t port;
  {
    tcp::acceptor probe(rt.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
  std::string target = "TCP:127.0.0.1:" + std::to_string(sink.port());
  char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()),
                  const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0)
    return 0;
  // Wait (bounded) for socat to listen.
  bool up = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); !up && Clock::now() < deadline;) {
    tcp::socket s(rt.io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) {
      up = true;
      break;  // this probe connection is socat's one connection; reuse below is not possible
    }
    std::this_thread::yield();
  }
  if (!up) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 0;
  }
  waitpid(pid, nullptr, 0);  // socat served the probe and ended; start the measured one
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv, environ) != 0)
    return 0;
  double r = 0;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
    tcp::socket s(rt.io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) {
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
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return r;
}

double mib(double bytes_per_sec) {
  return bytes_per_sec / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t mibs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mibs == 0)
    mibs = 1024;
  std::size_t total = mibs << 20;
  std::printf("moving %zu MiB per case over 127.0.0.1\n", mibs);

  double direct = direct_upload(total);
  double up1 = tunnel_upload(total, 1);
  double down1 = tunnel_download(total);
  double up16 = tunnel_upload(total, 16);
  double socat = socat_upload(total);
  auto dl = direct_latency(10000);
  auto tl = tunnel_latency(10000);

  std::printf("\n%-34s %12s %10s\n", "case", "MiB/s", "vs direct");
  auto row = [&](const char* name, double r) {
    std::printf("%-34s %12.0f %9.1f%%\n", name, mib(r), 100.0 * r / direct);
  };
  row("direct TCP", direct);
  row("tunnel, 1 stream, upload", up1);
  row("tunnel, 1 stream, download", down1);
  row("tunnel, 16 streams, upload", up16);
  if (socat > 0)
    row("socat TCP relay", socat);
  else
    std::printf("%-34s %12s\n", "socat TCP relay", "n/a");
  std::printf("\n%-34s %10s %10s\n", "1 KiB round trips (10,000)", "p50 us", "p99 us");
  std::printf("%-34s %10.1f %10.1f\n", "direct TCP", dl.p50_us, dl.p99_us);
  std::printf("%-34s %10.1f %10.1f\n", "tunnel", tl.p50_us, tl.p99_us);
  std::printf("%-34s %10.1f %10.1f\n", "tunnel overhead", tl.p50_us - dl.p50_us,
              tl.p99_us - dl.p99_us);
  return 0;
}
