/*
 * Implements an in-memory byte stream for tests. Two TestStream ends share a mutex-guarded
 * TestPipe. Each End holds the bytes that end will read, its close flags, an optional parked read,
 * chunk limits, and counters that inject errors at a chosen read, write or operation. A write
 * appends straight into the peer's inbound string and, if the peer has a read parked, fills that
 * read at once. Reads take bytes from their own inbound, park when it is empty and still open, and
 * end with eof once it is closed and drained. Every completion is posted through post_completion,
 * and handlers are taken out under the lock but posted only after it is released.
 */
#include "ostreld/testing/test_stream.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace ostreld::testing {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// A read that found no data: the caller's buffers and handler, kept until new data, end of input,
// close or cancellation completes it.
struct PendingRead {
  std::vector<asio::mutable_buffer> buffers;
  TestStream::Handler handler;
};

// What one end reads, and that end's settings.
struct End {
  std::string inbound;
  bool inbound_closed = false;  // nothing more will arrive after `inbound`
  // Set by this end's shutdown_send or by the peer's close; writes from this end then fail with
  // broken_pipe.
  bool send_closed = false;
  std::optional<PendingRead> pending;
  // Largest number of bytes one read may return; the maximum size_t by default, so in effect no
  // limit, and never 0 once set.
  std::size_t read_size = static_cast<std::size_t>(-1);
  // Largest number of bytes one write may accept; the rest of the buffers is left unsent, and the
  // count returned says how much went.
  std::size_t write_size = static_cast<std::size_t>(-1);
  // Counters of reads, of writes, and of both together; each is raised before the failure checks,
  // so the first call counts as 1.
  std::size_t reads = 0;
  std::size_t writes = 0;
  std::size_t ops = 0;
  // 1-based call numbers at which the matching counter fails with the stored code; 0 never
  // matches, because the counters are raised before the compare.
  std::size_t fail_read = 0;
  std::size_t fail_write = 0;
  std::size_t fail_op = 0;
  error_code fail_read_ec;
  error_code fail_write_ec;
  error_code fail_op_ec;
};

// Shared by both ends through shared_ptr; end[i] belongs to the stream with side i, and every
// field is touched only while mutex is held.
struct TestPipe {
  std::mutex mutex;
  End end[2];
};

}  // namespace detail

namespace {

// Clearing the slot first drops any cancellation handler that start_read installed, so a read that
// has completed can't later be reported as aborted.
void post_completion(const asio::any_io_executor& fallback, TestStream::Handler handler,
                     error_code ec, std::size_t n) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected())
    slot.clear();
  // Posted through the stream's executor, then run on the handler's own.
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::post(fallback, asio::bind_executor(
                           ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); }));
}

// Moves up to `limit` bytes from the front of `from` into the buffers in order and erases them
// from `from`. Example: from "hello", buffers of 2 and 10 bytes, limit 4: the first buffer takes
// 2, the second takes 2, done reaches the limit, "o" stays behind, and 4 is returned.
std::size_t copy_in(std::string& from, const std::vector<asio::mutable_buffer>& to,
                    std::size_t limit) {
  std::size_t done = 0;
  for (const auto& b : to) {
    // Each buffer takes the smallest of its own size, what is left of `from`, and what is left of
    // the limit.
    const std::size_t n = std::min({b.size(), from.size() - done, limit - done});
    std::memcpy(b.data(), from.data() + done, n);
    done += n;
    if (done == from.size() || done == limit)
      break;
  }
  from.erase(0, done);
  return done;
}

// Sum of the buffer sizes, used to spot a zero-length read.
std::size_t total(const std::vector<asio::mutable_buffer>& b) {
  std::size_t n = 0;
  for (const auto& x : b)
    n += x.size();
  return n;
}

}  // namespace

// Single-ended form: the input is all that end 0 will ever read, so reads drain it and then get
// eof. End 1 has no stream, and what end 0 writes collects in end 1's inbound, where output()
// finds it.
TestStream::TestStream(executor_type executor, std::string_view input)
    : executor_(std::move(executor)), pipe_(std::make_shared<detail::TestPipe>()), side_(0) {
  pipe_->end[0].inbound.assign(input);
  pipe_->end[0].inbound_closed = true;
}

TestStream::TestStream(executor_type executor, std::shared_ptr<detail::TestPipe> pipe, int side)
    : executor_(std::move(executor)), pipe_(std::move(pipe)), side_(side) {}

// Both streams share one pipe: what side 0 writes, side 1 reads, and the reverse.
std::pair<TestStream, TestStream> TestStream::make_pair(executor_type executor) {
  auto pipe = std::make_shared<detail::TestPipe>();
  return {TestStream(executor, pipe, 0), TestStream(executor, pipe, 1)};
}

TestStream::TestStream(TestStream&&) noexcept = default;
// Closing the old pipe first lets its peer see end of input and broken pipe instead of a read left
// parked.
TestStream& TestStream::operator=(TestStream&& other) noexcept {
  if (this != &other) {
    if (pipe_)
      close();
    executor_ = std::move(other.executor_);
    pipe_ = std::move(other.pipe_);
    side_ = other.side_;
  }
  return *this;
}

// A moved-from stream has a null pipe_, so it does nothing here.
TestStream::~TestStream() {
  if (pipe_)
    close();
}

// Adds bytes to what this end reads. A parked read is served under the same lock, but its handler
// is posted only after the lock is dropped.
void TestStream::append_input(std::string_view bytes) {
  std::optional<detail::PendingRead> ready;
  std::size_t n = 0;
  {
    std::lock_guard lock(pipe_->mutex);
    auto& me = pipe_->end[side_];
    me.inbound.append(bytes);
    if (me.pending && !me.inbound.empty()) {
      ready = std::move(me.pending);
      me.pending.reset();
      n = copy_in(me.inbound, ready->buffers, me.read_size);
    }
  }
  if (ready)
    post_completion(executor_, std::move(ready->handler), {}, n);
}

// The peer's unread inbound, that is, what this end has written and the peer has not yet read; the
// peer's reads remove bytes from it.
std::string TestStream::output() const {
  std::lock_guard lock(pipe_->mutex);
  return pipe_->end[1 - side_].inbound;
}

void TestStream::set_read_size(std::size_t n) {
  std::lock_guard lock(pipe_->mutex);
  // 0 is raised to 1, so a read that finds data always returns at least one byte.
  pipe_->end[side_].read_size = n == 0 ? 1 : n;
}

void TestStream::set_write_size(std::size_t n) {
  std::lock_guard lock(pipe_->mutex);
  pipe_->end[side_].write_size = n;
}

void TestStream::fail_read_at(std::size_t n, error_code ec) {
  std::lock_guard lock(pipe_->mutex);
  pipe_->end[side_].fail_read = n;
  pipe_->end[side_].fail_read_ec = ec;
}

void TestStream::fail_write_at(std::size_t n, error_code ec) {
  std::lock_guard lock(pipe_->mutex);
  pipe_->end[side_].fail_write = n;
  pipe_->end[side_].fail_write_ec = ec;
}

void TestStream::fail_op_at(std::size_t n, error_code ec) {
  std::lock_guard lock(pipe_->mutex);
  pipe_->end[side_].fail_op = n;
  pipe_->end[side_].fail_op_ec = ec;
}

std::size_t TestStream::reads() const {
  std::lock_guard lock(pipe_->mutex);
  return pipe_->end[side_].reads;
}

std::size_t TestStream::writes() const {
  std::lock_guard lock(pipe_->mutex);
  return pipe_->end[side_].writes;
}

// A read parked on the peer gets eof now; bytes still in the peer's inbound stay readable before
// eof.
void TestStream::shutdown_send() {
  std::optional<detail::PendingRead> ready;
  {
    std::lock_guard lock(pipe_->mutex);
    pipe_->end[side_].send_closed = true;
    auto& peer = pipe_->end[1 - side_];
    peer.inbound_closed = true;
    if (peer.pending && peer.inbound.empty()) {
      ready = std::move(peer.pending);
      peer.pending.reset();
    }
  }
  if (ready)
    post_completion(executor_, std::move(ready->handler), asio::error::eof, 0);
}

// Besides shutting the send side, this drops this end's unread bytes and makes the peer's later
// writes fail with broken_pipe. A read parked on this end completes with eof.
void TestStream::close() {
  shutdown_send();
  std::optional<detail::PendingRead> ready;
  {
    std::lock_guard lock(pipe_->mutex);
    auto& me = pipe_->end[side_];
    me.inbound_closed = true;
    me.inbound.clear();
    pipe_->end[1 - side_].send_closed = true;
    if (me.pending) {
      ready = std::move(me.pending);
      me.pending.reset();
    }
  }
  if (ready)
    post_completion(executor_, std::move(ready->handler), asio::error::eof, 0);
}

// Checks run in a fixed order: injected read failure, injected operation failure, zero-size
// buffers, available data, closed input. Only when none of them applies does the read park.
void TestStream::start_read(std::vector<asio::mutable_buffer> buffers, Handler handler) {
  error_code ec;
  std::size_t n = 0;
  {
    std::lock_guard lock(pipe_->mutex);
    auto& me = pipe_->end[side_];
    ++me.reads;
    ++me.ops;
    if (me.fail_read == me.reads) {
      ec = me.fail_read_ec;
    } else if (me.fail_op == me.ops) {
      ec = me.fail_op_ec;
    } else if (total(buffers) == 0) {
      // An empty read completes at once.
    } else if (!me.inbound.empty()) {
      n = copy_in(me.inbound, buffers, me.read_size);
    } else if (me.inbound_closed) {
      ec = asio::error::eof;
    } else {
      // Cancellation aborts whatever read is parked on this side. It captures a weak pipe and
      // copies of side and executor rather than this, so it still works after the stream has moved
      // and does nothing once the pipe is gone.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        std::weak_ptr<detail::TestPipe> weak = pipe_;
        const int side = side_;
        auto executor = executor_;
        slot.assign([weak, side, executor](asio::cancellation_type) {
          auto pipe = weak.lock();
          if (!pipe)
            return;
          std::optional<detail::PendingRead> aborted;
          {
            std::lock_guard lock(pipe->mutex);
            aborted = std::move(pipe->end[side].pending);
            pipe->end[side].pending.reset();
          }
          if (aborted) {
            post_completion(executor, std::move(aborted->handler), asio::error::operation_aborted,
                            0);
          }
        });
      }
      me.pending.emplace(detail::PendingRead{std::move(buffers), std::move(handler)});
      return;
    }
  }
  post_completion(executor_, std::move(handler), ec, n);
}

// Writes never wait: accepted bytes go straight into the peer's inbound. Injected failures are
// checked first, and a write after this end's send side has closed fails with broken_pipe and
// appends nothing.
void TestStream::start_write(std::vector<asio::const_buffer> buffers, Handler handler) {
  error_code ec;
  std::size_t n = 0;
  std::optional<detail::PendingRead> ready;
  std::size_t ready_n = 0;
  {
    std::lock_guard lock(pipe_->mutex);
    auto& me = pipe_->end[side_];
    auto& peer = pipe_->end[1 - side_];
    ++me.writes;
    ++me.ops;
    if (me.fail_write == me.writes) {
      ec = me.fail_write_ec;
    } else if (me.fail_op == me.ops) {
      ec = me.fail_op_ec;
    } else if (me.send_closed) {
      ec = asio::error::broken_pipe;
    } else {
      for (const auto& b : buffers) {
        // Example: write_size 5 and buffers of 3 and 4 bytes: all 3, then 2 of the next, n reaches
        // 5 and the loop stops, so the writer is told 5.
        const std::size_t take = std::min(b.size(), me.write_size - n);
        peer.inbound.append(static_cast<const char*>(b.data()), take);
        n += take;
        if (n == me.write_size)
          break;
      }
      if (peer.pending && !peer.inbound.empty()) {
        ready = std::move(peer.pending);
        peer.pending.reset();
        ready_n = copy_in(peer.inbound, ready->buffers, peer.read_size);
      }
    }
  }
  // The peer's read completion is posted before the writer's own.
  if (ready)
    post_completion(executor_, std::move(ready->handler), {}, ready_n);
  post_completion(executor_, std::move(handler), ec, n);
}

}  // namespace ostreld::testing
