#pragma once
// TLS of a client connection over memory: OpenSSL reads records from and writes them to ring
// buffers of its own (a BIO pair), and the connection's socket reads into and writes from those
// buffers in place, so no buffer of ours stands between the socket and OpenSSL (OpenSSL still
// copies each incoming record from its ring into its record buffer). No I/O of its own: whoever
// owns the socket moves the bytes between it and the rings.
//
// Every record a write seals goes into one outgoing run, which can leave in one socket write,
// and the socket is read in pieces of many records. Asio's TLS stream moves at most one record
// (17 KiB) per socket call: each 16 KiB of a burst cost its own system call and its own trip
// through the connection's queue, in both directions, on the one thread that carries the
// connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>

#include <openssl/ssl.h>
#include <boost/system/error_code.hpp>

namespace ostreld::tunnel {

class TlsLayer {
 public:
  // What the incoming ring holds: room for several whole records (at most 16 KiB and some
  // bytes each) per socket read.
  static constexpr std::size_t INCOMING = 64 * 1024;
  // What the outgoing ring holds: a sealed piece, with room to spare for records that reading
  // makes meanwhile.
  static constexpr std::size_t OUTGOING = 128 * 1024;
  // Outgoing bytes are sealed and handed to the socket in pieces of up to this many.
  static constexpr std::size_t WRITE_PIECE = 32 * 1024;

  /// A client connection of `context`, before its handshake.
  explicit TlsLayer(SSL_CTX* context);
  ~TlsLayer();
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  SSL* native_handle() { return ssl_; }

  /// One step of the handshake: done (true), or needing what the socket brings next (false);
  /// a failure of the handshake as an error. Its output (a hello, a finished message, an alert)
  /// waits in the outgoing ring, the failure's included.
  std::tuple<boost::system::error_code, bool> handshake_step();

  /// Opens what OpenSSL holds into `out`: nullopt when it needs more from the socket (or room in
  /// the outgoing ring), else the failure (`eof` at the peer's close_notify) or the count of
  /// bytes (never 0).
  std::optional<std::tuple<boost::system::error_code, std::size_t>> read(
      std::span<std::uint8_t> out);

  /// Seals up to `WRITE_PIECE` bytes of `data` into the outgoing ring: how many were taken (0
  /// when the ring is full: drain it and seal the same bytes again), or the failure.
  std::tuple<boost::system::error_code, std::size_t> seal(std::span<const std::uint8_t> data);

  /// The sealed bytes at the front of the outgoing ring, in place; they stay put while they are
  /// written (OpenSSL only appends behind them). Empty when none are left.
  std::span<const std::uint8_t> outgoing();
  /// Drops the first `n` bytes of `outgoing`, written to the socket.
  void consume_outgoing(std::size_t n);
  bool output_pending() const;

  /// The room the socket reads into: the incoming ring's free run. OpenSSL takes all the ring
  /// holds before it asks for more, so the ring is empty when it does.
  std::span<std::uint8_t> incoming_room();
  /// Takes the outcome of a socket read into `incoming_room`: its bytes join the ring. The end
  /// of the connection without the peer's close_notify is a truncated stream, as Asio reports it.
  boost::system::error_code take_incoming(boost::system::error_code ec, std::size_t n);

 private:
  boost::system::error_code failure(int err) const;

  SSL* ssl_;
  // The pair's network end; the inner end is the SSL object's.
  BIO* net_ = nullptr;
};

}  // namespace ostreld::tunnel
