#include "ws_tls.hpp"

#include <algorithm>

#include <openssl/err.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "ostreld/core/assert.hpp"

namespace ostreld::tunnel {

using boost::system::error_code;
namespace ssl_error = boost::asio::ssl::error;

TlsLayer::TlsLayer(SSL_CTX* context) : ssl_(SSL_new(context)) {
  if (ssl_ == nullptr)
    core::fatal("OpenSSL could not make a TLS connection object");
  BIO* inner = nullptr;
  // The inner end's buffer holds what OpenSSL writes (outgoing), the network end's what the
  // socket brings (incoming).
  if (BIO_new_bio_pair(&inner, OUTGOING, &net_, INCOMING) != 1)
    core::fatal("OpenSSL could not make a BIO pair");
  SSL_set_bio(ssl_, inner, inner);
  SSL_set_connect_state(ssl_);
  // A write whose sealing stopped at a full ring goes on from the same bytes, moved. The record
  // buffers (some 34 KiB) stay for the connection's life: releasing them whenever they empty
  // cost an allocation and a free per record.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsLayer::~TlsLayer() {
  SSL_free(ssl_);
  BIO_free(net_);
}

std::tuple<error_code, bool> TlsLayer::handshake_step() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1)
    return {error_code{}, true};
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ)
    return {error_code{}, false};
  return {failure(err), false};
}

std::optional<std::tuple<error_code, std::size_t>> TlsLayer::read(std::span<std::uint8_t> out) {
  const int want = static_cast<int>(std::min<std::size_t>(out.size(), 1u << 30));
  ERR_clear_error();
  const int r = SSL_read(ssl_, out.data(), want);
  if (r > 0)
    return std::tuple{error_code{}, static_cast<std::size_t>(r)};
  const int err = SSL_get_error(ssl_, r);
  // A full outgoing ring (WANT_WRITE) waits for a flush as a short input waits for a read.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
    return std::nullopt;
  if (err == SSL_ERROR_ZERO_RETURN)
    return std::tuple{error_code(boost::asio::error::eof), std::size_t{0}};
  return std::tuple{failure(err), std::size_t{0}};
}

std::tuple<error_code, std::size_t> TlsLayer::seal(std::span<const std::uint8_t> data) {
  const std::size_t piece = std::min(data.size(), WRITE_PIECE);
  ERR_clear_error();
  const int r = SSL_write(ssl_, data.data(), static_cast<int>(piece));
  if (r > 0)
    return {error_code{}, static_cast<std::size_t>(r)};
  if (const int err = SSL_get_error(ssl_, r); err != SSL_ERROR_WANT_WRITE)
    return {failure(err), 0};
  return {error_code{}, 0};
}

std::span<const std::uint8_t> TlsLayer::outgoing() {
  char* run = nullptr;
  const int n = BIO_nread0(net_, &run);
  if (n <= 0)
    return {};
  return {reinterpret_cast<const std::uint8_t*>(run), static_cast<std::size_t>(n)};
}

void TlsLayer::consume_outgoing(std::size_t n) {
  char* run = nullptr;
  if (n > 0)
    BIO_nread(net_, &run, static_cast<int>(n));
}

bool TlsLayer::output_pending() const {
  return BIO_ctrl_pending(net_) > 0;
}

std::span<std::uint8_t> TlsLayer::incoming_room() {
  char* room = nullptr;
  const int n = BIO_nwrite0(net_, &room);
  if (n <= 0)
    return {};
  return {reinterpret_cast<std::uint8_t*>(room), static_cast<std::size_t>(n)};
}

error_code TlsLayer::take_incoming(error_code ec, std::size_t n) {
  if (n > 0) {
    char* room = nullptr;
    if (BIO_nwrite(net_, &room, static_cast<int>(n)) != static_cast<int>(n))
      core::fatal("the TLS layer's incoming buffer refused bytes");
  }
  if (ec == boost::asio::error::eof && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
    return ssl_error::stream_truncated;
  return ec;
}

error_code TlsLayer::failure(int err) const {
  const unsigned long queued = ERR_get_error();
  if ((err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) && queued != 0)
    return error_code(static_cast<int>(queued), boost::asio::error::get_ssl_category());
  return error_code(ssl_error::unspecified_system_error);
}

}  // namespace ostreld::tunnel
