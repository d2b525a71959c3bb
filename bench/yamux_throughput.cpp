// Moves the same amount of data (256 MiB unless given in MiB as the first argument) over
// loopback TCP four ways and prints each throughput and the ratios between them:
//   (a) raw sockets, (b) one of our Yamux streams, (c) sixteen of our streams at once,
//   (d) one hashicorp yamux stream between two Go processes.
// Every case runs on one io_context with two threads, sender and receiver in one process.

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ostreld/core/async.hpp"
#include "ostreld/testing/child.hpp"
#include "ostreld/yamux/connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using namespace ostreld;
using Clock = std::chrono::steady_clock;

// Each write and read moves at most 256 KiB, so the default 256 MiB takes 1024 full writes in the
// raw case.
constexpr std::size_t CHUNK_SIZE = 256 * 1024;

// Binds port 0 so the system picks a free one; the blocking connect can finish before accept
// because the listening socket queues it. Nagle's delay is turned off on both ends, and the
// acceptor closes on return, leaving the two connected sockets.
std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  a.set_option(tcp::no_delay(true));
  b.set_option(tcp::no_delay(true));
  return {std::move(a), std::move(b)};
}

template <class Stream>
awaitable<void> send_bytes(Stream& s, std::size_t total) {
  std::vector<char> chunk(CHUNK_SIZE, 'x');
  // The last write is cut to what remains: 600 KiB goes as 256, 256 and 88 KiB. A failed write
  // ends the program instead of leaving the receiver waiting.
  for (std::size_t sent = 0; sent < total;) {
    std::size_t n = std::min(chunk.size(), total - sent);
    auto [ec, w] =
        co_await asio::async_write(s, asio::buffer(chunk.data(), n), asio::as_tuple(use_awaitable));
    if (ec) {
      std::fprintf(stderr, "write failed: %s\n", ec.message().c_str());
      std::exit(1);
    }
    sent += w;
  }
}

template <class Stream>
awaitable<std::size_t> sink_bytes(Stream& s) {
  std::vector<char> buf(CHUNK_SIZE);
  std::size_t got = 0;
  // Reads until any error, normally end of stream after the sender's shutdown; bytes delivered
  // together with the error still count.
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    got += n;
    if (ec)
      break;
  }
  co_return got;
}

struct Runtime {
  asio::io_context io;
  // The guard keeps io.run() from returning while nothing is queued, so both threads stay up
  // between spawns; it is declared after io, which it is built from.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { io.run(); });
  }
  // Dropping the guard and stopping io makes both run() calls return, so the joins cannot hang.
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      t.join();
  }
};

double raw_tcp(std::size_t total) {
  Runtime rt;
  auto [a, b] = socket_pair(rt.io);
  // The clock starts before either side is spawned and stops when the sink returns, so the time
  // covers the whole transfer up to end of stream.
  auto start = Clock::now();
  asio::co_spawn(
      rt.io,
      [&]() -> awaitable<void> {
        co_await send_bytes(a, total);
        // Without the shutdown the receiver never sees end of stream and the get() below would
        // wait forever.
        a.shutdown(tcp::socket::shutdown_send);
      },
      asio::detached);
  // The main thread blocks on the future while the two runtime threads run sender and receiver.
  auto got = asio::co_spawn(rt.io, sink_bytes(b), asio::use_future).get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != total)
    std::fprintf(stderr, "raw: %zu of %zu bytes\n", got, total);
  return static_cast<double>(total) / secs;
}

// Takes `count` inbound streams on the server side and sinks each; resolves with the bytes.
awaitable<std::size_t> accept_and_sink(std::shared_ptr<yamux::Connection> conn, int count) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<core::Task<std::size_t>> sinks;
  // Each accepted stream gets its own sink task so all of them drain at once; an accept error
  // stops taking streams early and the total then falls short.
  while (static_cast<int>(sinks.size()) < count) {
    auto [ec, s] = co_await conn->async_accept(asio::as_tuple(use_awaitable));
    if (ec)
      break;
    sinks.push_back(core::spawn(ex, [](yamux::Stream s) -> awaitable<std::size_t> {
      co_return co_await sink_bytes(s);
    }(std::move(s))));
  }
  std::size_t total = 0;
  for (auto& t : sinks)
    total += (co_await t.join()).value_or(0);
  co_return total;
}

awaitable<void> open_and_send(std::shared_ptr<yamux::Connection> conn, int count,
                              std::size_t each) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<core::Task<void>> senders;
  for (int i = 0; i < count; ++i) {
    // The call is not awaited; anything other than a Stream from it ends the program.
    auto r = conn->poll_new_outbound();
    auto* s = std::get_if<yamux::Stream>(&r);
    if (s == nullptr) {
      std::fprintf(stderr, "could not open stream %d\n", i);
      std::exit(1);
    }
    senders.push_back(core::spawn(ex, [](yamux::Stream s, std::size_t n) -> awaitable<void> {
      co_await send_bytes(s, n);
      // The shutdown lets the matching sink on the server reach end of stream and return its
      // count.
      co_await s.async_shutdown(asio::as_tuple(use_awaitable));
    }(std::move(*s), each)));
  }
  for (auto& t : senders)
    (void)co_await t.join();
}

double our_yamux(std::size_t total, int streams) {
  Runtime rt;
  auto [a, b] = socket_pair(rt.io);
  auto client = std::make_shared<yamux::Connection>(yamux::make_transport(std::move(a)),
                                                    yamux::MuxMode::Client);
  auto server = std::make_shared<yamux::Connection>(yamux::make_transport(std::move(b)),
                                                    yamux::MuxMode::Server);
  auto start = Clock::now();
  auto got = asio::co_spawn(server->strand(), accept_and_sink(server, streams), asio::use_future);
  // total is a whole number of MiB, always a multiple of 16, so the split is exact: 256 MiB over
  // 16 streams is 16 MiB each.
  asio::co_spawn(client->strand(), open_and_send(client, streams, total / streams), asio::detached);
  auto n = got.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (n != total)
    std::fprintf(stderr, "yamux: %zu of %zu bytes\n", n, total);
  // Close on the strands, then let the runtime wind down.
  asio::co_spawn(
      client->strand(),
      [c = client]() -> awaitable<void> {
        // The lambda holds its own copy of the shared pointer, and the get() waits for this close
        // to finish before the server's close starts.
        c->close();
        co_return;
      },
      asio::use_future)
      .get();
  asio::co_spawn(
      server->strand(),
      [s = server]() -> awaitable<void> {
        s->close();
        co_return;
      },
      asio::use_future)
      .get();
  return static_cast<double>(total) / secs;
}

// Runs `argv` as it is, its output taken.
std::expected<ostreld::testing::Child, std::string> start(std::vector<std::string> argv) {
  return ostreld::testing::Child::start({
      .argv = std::move(argv),
      .env = std::nullopt,
      .stdin_data = std::nullopt,
      .work_dir = {},
      .own_process_group = false,
  });
}

// The first line of `child`'s standard output that starts with `prefix`, without the prefix;
// nullopt when none comes within two minutes.
std::optional<std::string> reported(ostreld::testing::Child& child, const std::string& prefix) {
  auto line = child.wait_for_line(ostreld::testing::Stream::Out, prefix, std::chrono::minutes(2));
  // A line that comes but does not begin with the prefix counts as none.
  if (!line || !line->starts_with(prefix))
    return std::nullopt;
  return line->substr(prefix.size());
}

std::optional<double> go_yamux(std::size_t total) {
  // Case (d) is skipped, not failed, when the peer program at OSTRELD_YAMUXPEER is not executable.
  if (access(OSTRELD_YAMUXPEER, X_OK) != 0)
    return std::nullopt;
  // The sink reports its listening address on an "addr " line; the sender connects to it and
  // reports the elapsed time on an "ok " line.
  auto sink = start({OSTRELD_YAMUXPEER, "-role=server", "-scenario=bench-sink"});
  auto addr = sink ? reported(*sink, "addr ") : std::nullopt;
  if (!addr)
    return std::nullopt;
  auto sender = start({OSTRELD_YAMUXPEER, "-role=client", "-scenario=bench-send",
                       "-connect=" + *addr, "-size=" + std::to_string(total)});
  auto result = sender ? reported(*sender, "ok ") : std::nullopt;
  if (!result)
    return std::nullopt;
  // The reported time is divided by 1e9 to give seconds, e.g. 500000000 gives 0.5 s.
  double secs = std::stod(*result) / 1e9;
  return static_cast<double>(total) / secs;
}

double mib(double bytes_per_sec) {
  // 1 MiB is 1048576 bytes: 2147483648 bytes per second prints as 2048.0 MiB/s.
  return bytes_per_sec / (1024.0 * 1024.0);
}

}  // namespace

// The best of `runs` measurements: loopback throughput on a shared machine is noisy, and the best
// run is the one least disturbed by other load.
template <class F>
double best_of(int runs, F f) {
  // Starting at 0 is below any real throughput, so the first run always replaces it.
  double best = 0;
  for (int i = 0; i < runs; ++i)
    best = std::max(best, f());
  return best;
}

int main(int argc, char** argv) {
  // Optional arguments: the size in MiB, then the number of runs.
  std::size_t total_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t total = total_mib * 1024 * 1024;
  std::printf("moving %zu MiB over loopback TCP, best of %d runs\n", total_mib, runs);
  double a = best_of(runs, [&] { return raw_tcp(total); });
  std::printf("(a) raw tcp                   %9.1f MiB/s\n", mib(a));
  double b = best_of(runs, [&] { return our_yamux(total, 1); });
  std::printf("(b) ostreld yamux, 1 stream   %9.1f MiB/s   b/a = %5.1f%%  (goal >= 50%%)\n", mib(b),
              100 * b / a);
  double c = best_of(runs, [&] { return our_yamux(total, 16); });
  std::printf("(c) ostreld yamux, 16 streams %9.1f MiB/s   c/a = %5.1f%%  (goal >= 60%%)\n", mib(c),
              100 * c / a);
  std::optional<double> d;
  // Failed Go runs are left out; d stays empty only when every run failed.
  for (int i = 0; i < runs; ++i) {
    auto r = go_yamux(total);
    if (r && (!d || *r > *d))
      d = r;
  }
  if (d) {
    // A b/d of 2.00x means our single stream moved data twice as fast as the Go one.
    std::printf("(d) hashicorp yamux, 1 stream %9.1f MiB/s   b/d = %5.2fx   (goal >= 1.5x)\n",
                mib(*d), b / *d);
  } else {
    std::printf("(d) hashicorp yamux: peer %s not available\n", OSTRELD_YAMUXPEER);
  }
  return 0;
}
