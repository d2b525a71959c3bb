#pragma once
// An in-memory Asio async byte stream for tests, with failure injection: the Nth read or
// write fails with a chosen error, reads return at most K bytes (to try every split of an
// input), writes accept at most K bytes (0: a writer that accepts nothing), and either end
// may be shut down. Two streams can be connected back to back; a stream without a peer reads
// the bytes it was given and then the end of the stream, and keeps what is written to it.
//
//     asio::io_context io;
//     auto [a, b] = testing::TestStream::make_pair(io.get_executor());
//     b.set_read_size(1);                            // every read returns one byte
//     a.fail_write_at(2, asio::error::broken_pipe);  // the second write fails
//
// Reads wait for data (or the end of the stream) and support per-operation cancellation
// (they then complete with `operation_aborted`); writes never wait. Completions are posted to
// the handler's executor, never run inside the initiating call. A read with an empty buffer
// completes at once with 0 bytes. Thread-safe: the two ends may be used from different
// threads.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostreld::testing {

namespace detail {
struct TestPipe;
}

class TestStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  /// A stream without a peer: reads return `input`, then `asio::error::eof`; writes are kept
  /// (see `output`).
  explicit TestStream(executor_type executor, std::string_view input = {});
  /// Two connected ends: what one writes, the other reads.
  static std::pair<TestStream, TestStream> make_pair(executor_type executor);

  TestStream(TestStream&&) noexcept;
  TestStream& operator=(TestStream&&) noexcept;
  /// Destroying an end shuts down both directions: the peer reads the end of the stream after
  /// the bytes already sent, and its writes fail with `broken_pipe`.
  ~TestStream();

  executor_type get_executor() const { return executor_; }

  /// More bytes for this end to read (as if the peer had written them).
  void append_input(std::string_view bytes);
  /// What was written to this end's peer and not yet read (everything, for a stream without a
  /// peer).
  std::string output() const;

  /// Each read returns at most `n` bytes (n > 0); default unlimited.
  void set_read_size(std::size_t n);
  /// Each write accepts at most `n` bytes; 0 makes every write complete with 0 bytes.
  void set_write_size(std::size_t n);
  /// The `n`th read (counting from 1) completes with `ec` instead of data; the count goes on.
  void fail_read_at(std::size_t n, boost::system::error_code ec);
  /// The `n`th write (counting from 1) completes with `ec`, accepting nothing.
  void fail_write_at(std::size_t n, boost::system::error_code ec);
  /// The `n`th operation of either kind fails with `ec` (the two kinds counted together).
  void fail_op_at(std::size_t n, boost::system::error_code ec);

  /// Ends the sending direction: the peer reads `eof` after the bytes already sent; writes of
  /// this end then fail with `broken_pipe`.
  void shutdown_send();
  /// Ends both directions at once: also this end's reads complete with `eof`.
  void close();

  std::size_t reads() const;
  std::size_t writes() const;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          start_read(std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(b),
                                                              boost::asio::buffer_sequence_end(b)),
                     Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          start_write(std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(b),
                                                             boost::asio::buffer_sequence_end(b)),
                      Handler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  TestStream(executor_type executor, std::shared_ptr<detail::TestPipe> pipe, int side);

  void start_read(std::vector<boost::asio::mutable_buffer> buffers, Handler handler);
  void start_write(std::vector<boost::asio::const_buffer> buffers, Handler handler);

  executor_type executor_;
  std::shared_ptr<detail::TestPipe> pipe_;
  int side_ = 0;
};

}  // namespace ostreld::testing
