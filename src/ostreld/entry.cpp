#include "ostreld/ostreld/entry.hpp"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/ostreld/dispatcher.hpp"
#include "ostreld/platform/allocator.hpp"
#include "ostreld/platform/platform.hpp"
#include "ostreld/platform/process_args.hpp"

namespace ostreld {
namespace {

[[noreturn]] void fatal(const char* what, const char* cause) {
  core::fatal(fmt::format("{}: {}", what, cause));
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

int main_entry(int argc, char** argv) {
  // Before the runtime's workers exist: every one of them would otherwise get an allocator arena
  // of its own.
  platform::limit_malloc_arenas();
  platform::process_startup();
  platform::record_process_arguments(argc, argv);
  const unsigned threads = platform::online_processors().value_or(1);

  std::unique_ptr<boost::asio::io_context> io;
  std::vector<std::thread> workers;
  // The main thread only waits; the workers stay until `async_main` has completed.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  try {
    io = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
    guard.emplace(io->get_executor());
    workers.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
      workers.emplace_back([&io] { io->run(); });
  } catch (const std::exception& e) {
    fatal("Failed building the Runtime", e.what());
  }

  // The relay connection's data path runs on a thread of its own (it is serial anyway); the
  // runtime's workers do everything else. The thread is handed down to where the connection is
  // opened.
  std::optional<core::ConnectionThreads> connection_threads;
  try {
    connection_threads.emplace(1);
  } catch (const std::exception& e) {
    fatal("Failed building the Runtime", e.what());
  }

  std::promise<std::exception_ptr> finished;
  auto done = finished.get_future();
  // The main task runs on a strand like every other task: its races (`session || shutdown`)
  // complete and cancel their two sides from whichever worker finishes first, which is only
  // safe when both sides share one strand.
  boost::asio::co_spawn(boost::asio::make_strand(*io), async_main(connection_threads->next()),
                        [&finished](std::exception_ptr e) { finished.set_value(e); });
  if (auto e = done.get())
    fatal("async main ended with an exception", exception_text(e).c_str());

  // Shut the runtime down: tasks still pending are dropped with the contexts. Both kinds of
  // context stop before either is destroyed, and the runtime goes first: its pending tasks own
  // connections (a multiplexer, its timers) whose I/O objects live on a connection context,
  // which must outlive their destruction.
  guard.reset();
  io->stop();
  for (auto& t : workers)
    t.join();
  connection_threads->stop();
  io.reset();
  connection_threads.reset();
  std::fflush(stdout);
  return 0;
}

}  // namespace ostreld
