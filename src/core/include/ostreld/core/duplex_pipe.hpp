#pragma once
// An in-memory, bidirectional byte pipe: two connected endpoints, each an Asio async byte
// stream, with a bounded buffer per direction.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "ostreld/core/async.hpp"

namespace ostreld::core {

namespace detail {
struct PipeShared;
}

/// One endpoint of an in-memory duplex pipe. Bytes written here are read at the other endpoint in
/// order. Each direction buffers up to the pipe's capacity; a writer waits while the other side's
/// buffer is full. At most one read and one write may be outstanding at a time (as for a socket).
///
/// Reads complete with `asio::error::eof` once the peer has shut down its sending side (or is
/// gone) and the buffered bytes are consumed. Writes complete with `asio::error::broken_pipe` once
/// the peer is gone. Operations support per-operation cancellation (`operation_aborted`).
/// Destroying an endpoint closes it. Movable, not copyable; thread-safe.
class DuplexStream {
 public:
  using executor_type = asio::any_io_executor;

  DuplexStream() = default;
  DuplexStream(DuplexStream&&) noexcept;
  DuplexStream& operator=(DuplexStream&&) noexcept;
  ~DuplexStream();

  executor_type get_executor() const { return executor_; }

  /// Reads at least one byte into the first non-empty buffer, or completes at once with 0 when
  /// every buffer is empty.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          start_read(b, Op(std::move(handler), executor_));
        },
        token, asio::mutable_buffer(first_buffer(buffers)));
  }

  /// Writes at least one byte of the first non-empty buffer (as many as fit), waiting while the
  /// peer's buffer is full.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          start_write(b, Op(std::move(handler), executor_));
        },
        token, asio::const_buffer(first_buffer(buffers)));
  }

  /// Half-close: the peer reads the bytes still buffered, then end of stream. Later writes here
  /// fail with `asio::error::shut_down`; reading goes on.
  void shutdown_send();

  /// Closes both directions: outstanding operations complete with `operation_aborted`, the peer
  /// reads end of stream after the buffered bytes, the peer's writes fail with `broken_pipe`;
  /// later operations here fail with `bad_descriptor`. May be called from any thread while
  /// operations are outstanding.
  void close();

  /// False once closed (or moved from).
  bool is_open() const;

 private:
  using Op = PendingOp<void(boost::system::error_code, std::size_t)>;
  friend std::pair<DuplexStream, DuplexStream> make_duplex_pipe(const asio::any_io_executor&,
                                                                std::size_t);
  DuplexStream(std::shared_ptr<detail::PipeShared> shared, int side, asio::any_io_executor ex)
      : shared_(std::move(shared)), side_(side), executor_(std::move(ex)) {}

  void start_read(asio::mutable_buffer buffer, Op op);
  void start_write(asio::const_buffer buffer, Op op);

  std::shared_ptr<detail::PipeShared> shared_;
  int side_ = 0;
  asio::any_io_executor executor_;
};

/// Makes a connected pair of endpoints buffering up to `capacity` bytes in each direction
/// (65536 unless given). Completions without an executor of their own run on `ex`.
std::pair<DuplexStream, DuplexStream> make_duplex_pipe(const asio::any_io_executor& ex,
                                                       std::size_t capacity = 65536);

}  // namespace ostreld::core
