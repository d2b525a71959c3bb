// The WebSocket connection's bytes and its set-up: TCP, TLS through `TlsLayer`, the opening
// handshake.

#include "ws_connection.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/cancellation.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/tunnel/relay_url.hpp"
#include "ostreld/yamux/connection.hpp"

namespace ostreld::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;
using Tcp = boost::asio::ip::tcp;

// Awaited operations then yield their error code in a tuple instead of throwing, so each step can
// turn it into a WsError value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The most the plain socket is handed in one system call: the relay starts on the first piece
// while the next is sent.
constexpr std::size_t SEND_PIECE = 64 * 1024;

// A connection closed during the handshake is named first. Otherwise a failed certificate check is
// preferred over the generic error text, since it says why the peer was refused.
std::string tls_failure_text(const error_code& ec, SSL* ssl) {
  if (is_end_of_connection(ec))
    return "tls handshake eof";
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify));
  }
  return ec.message();
}

// Adds every certificate in the PEM text to the context's store and reports whether at least one
// was accepted. An empty text or one with no certificate yields false.
bool load_roots(ssl::context& context, std::string_view pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr)
    return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1)
      ++added;
    // The store keeps its own reference to an added certificate, so each parsed copy is freed
    // here.
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop ends on the "no start line" error of the end of the text.
  ERR_clear_error();
  return added > 0;
}

}  // namespace

bool is_end_of_connection(const error_code& ec) {
  // stream_truncated is TLS's end of the connection without close_notify; both count as the end.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

WsConnection::WsConnection(const asio::any_io_executor& strand) : WsConnection(strand, nullptr) {}

WsConnection::WsConnection(const asio::any_io_executor& strand,
                           std::unique_ptr<yamux::Transport> in_memory)
    : tcp(strand), stream(std::move(in_memory)), flushed_(strand) {}

WsConnection::~WsConnection() = default;

// Errors from closing the socket are dropped; any pending operations finish with their own errors.
void WsConnection::close() {
  error_code ignored;
  tcp.close(ignored);
  if (stream)
    stream->close();
}

// Three paths: the in-memory stream, the plain socket, or the TLS loop, which alternates
// decrypting buffered input, sending TLS's own output and reading more ciphertext until bytes or
// an error come out.
asio::awaitable<std::tuple<error_code, std::size_t>> WsConnection::read_some(
    asio::mutable_buffer b) {
  if (stream) {
    co_return co_await asio::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          stream->async_read_some(buffer, yamux::Transport::Handler(std::move(handler)));
        },
        use_tuple, b);
  }
  if (!tls)
    co_return co_await tcp.async_read_some(b, use_tuple);
  for (;;) {
    auto got = tls->read({static_cast<std::uint8_t*>(b.data()), b.size()});
    // A flush under way sends what reading made too: it drains the ring to its end.
    if (!flushing_ && tls->output_pending()) {
      if (auto ec = co_await flush_tls())
        co_return std::tuple{ec, std::size_t{0}};
      // With the output gone, OpenSSL may go on without more input.
      if (!got)
        continue;
    }
    if (got)
      co_return *got;
    // No plaintext is ready yet, so more ciphertext is read from the socket and the loop tries
    // again.
    if (auto ec = co_await fill_tls())
      co_return std::tuple{ec, std::size_t{0}};
  }
}

asio::awaitable<std::tuple<error_code, std::size_t>> WsConnection::write(asio::const_buffer b) {
  if (stream) {
    co_return co_await asio::async_initiate<decltype(use_tuple), void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          // The sequence must outlive the write; one write runs at a time.
          stream_piece_ = buffer;
          // The buffer is copied into a member because the transport keeps a span to it until the
          // write completes; a local would be gone by then.
          stream->async_write(std::span<const asio::const_buffer>(&stream_piece_, 1),
                              yamux::Transport::Handler(std::move(handler)));
        },
        use_tuple, b);
  }
  if (!tls)
    co_return co_await asio::async_write(tcp, b, use_tuple);
  const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(b.data()), b.size());
  std::size_t done = 0;
  while (done < data.size()) {
    // Sealed and sent a piece at a time, so the first records are on their way while the rest
    // are sealed. A full outgoing ring (nothing taken) is drained, and the same piece sealed
    // again.
    auto [ec, n] = tls->seal(data.subspan(done));
    if (ec)
      co_return std::tuple{ec, std::size_t{0}};
    done += n;
    if (auto flushed = co_await flush_tls())
      co_return std::tuple{flushed, std::size_t{0}};
  }
  // Success always reports the whole buffer, since the loop only ends once every byte is sealed
  // and flushed.
  co_return std::tuple{error_code{}, b.size()};
}

asio::awaitable<error_code> WsConnection::handshake_tls() {
  for (;;) {
    // Each step may both produce output and need more input. Flushing comes before the checks, so
    // an alert made by a failed step still reaches the peer. The step's own failure is reported
    // ahead of a send error.
    auto [failed, done] = tls->handshake_step();
    // What the step made (a hello, a finished message, an alert) goes out first.
    const error_code sent = co_await flush_tls();
    if (failed)
      co_return failed;
    if (sent)
      co_return sent;
    if (done)
      co_return error_code{};
    if (auto ec = co_await fill_tls())
      co_return ec;
  }
}

asio::awaitable<error_code> WsConnection::flush_tls() {
  // The loop re-checks after each wake, because another waiter may start a flush before this one
  // runs. The timer's wait only ends when the running flush cancels it.
  while (flushing_)
    co_await flushed_.async_wait(use_tuple);
  flushing_ = true;
  // The expiry is set to the far future before any suspension, so waiters sleep until the cancel
  // below and not until some earlier deadline.
  flushed_.expires_at(asio::steady_timer::time_point::max());
  error_code ec;
  while (!ec) {
    const auto run = tls->outgoing();
    if (run.empty())
      break;
    auto [wec, written] = co_await asio::async_write(tcp, asio::buffer(run), use_tuple);
    ec = wec;
    // Bytes written before an error are still consumed, so the ring never sends them twice.
    tls->consume_outgoing(written);
  }
  // The flag is cleared and waiters are woken even on error, or they would wait forever.
  flushing_ = false;
  flushed_.cancel();
  co_return ec;
}

asio::awaitable<error_code> WsConnection::fill_tls() {
  // An incoming buffer that is already full can never be filled by a read, so this is fatal rather
  // than a loop that spins.
  const auto room = tls->incoming_room();
  if (room.empty())
    core::fatal("the TLS layer's incoming buffer is full");
  auto [ec, n] = co_await tcp.async_read_some(asio::buffer(room), use_tuple);
  // The TLS layer receives both the error and the count, and it decides the resulting error code.
  co_return tls->take_incoming(ec, n);
}

// Writes the sealed ring synchronously on the non-blocking socket. Any error, would_block
// included, returns false and leaves the rest in the ring for a later flush.
bool WsConnection::send_sealed_now() {
  for (;;) {
    const auto run = tls->outgoing();
    if (run.empty())
      return true;
    error_code ec;
    const std::size_t written = tcp.write_some(asio::buffer(run), ec);
    tls->consume_outgoing(written);
    if (ec)
      return false;
  }
}

// On plain TCP the data goes out in pieces of at most SEND_PIECE. A would-block stop is not a
// failure: with 100 KiB to send and the socket full after the first piece, the result is {65536,
// false} and write sends the rest.
std::pair<std::size_t, bool> WsConnection::write_now(std::span<const std::uint8_t> data) {
  if (stream)
    return {0, false};
  std::size_t done = 0;
  if (!tls) {
    error_code ec;
    while (done < data.size() && !ec) {
      const std::size_t piece = std::min(data.size() - done, SEND_PIECE);
      done += tcp.write_some(asio::buffer(data.data() + done, piece), ec);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      return {0, false};
    return {done, done == data.size()};
  }
  // Sealing during a flush could put records in the ring behind bytes the flush is writing, so
  // nothing is taken then.
  if (flushing_)
    return {0, false};
  while (done < data.size()) {
    auto [ec, n] = tls->seal(data.subspan(done));
    done += n;
    // A full ring (n of 0) is drained at once. If the socket cannot take it, the bytes taken so
    // far are reported and the rest is left for write.
    if (ec || (n == 0 && !send_sealed_now()))
      return {done, false};
  }
  return {done, send_sealed_now()};
}

// The steps run in order: parse the URL, resolve, connect, TLS, the upgrade request, then the
// response header. Cancellation is checked before each step that has not started, and reported as
// an "operation aborted" Io error.
asio::awaitable<std::expected<OpenedConnection, WsError>> open_connection(
    std::string_view url_view, const TlsRoots& roots, const asio::any_io_executor& strand) {
  using Family = WsError::Family;
  const std::string url(url_view);
  auto parsed = parse_ws_url(url);
  if (!parsed)
    co_return std::unexpected(parsed.error());
  const WsUrl target = *parsed;
  // The roots are kept for the TLS set-up after the first suspension; ws:// needs none.
  const std::string pem(target.secure ? roots.pem() : std::string_view());

  auto executor = co_await asio::this_coro::executor;
  // An abandoned open ends at its next step with an error value, not an exception; steps not
  // yet started are checked for a cancellation that came between two of them.
  co_await core::cancellation_as_value();
  auto state = co_await asio::this_coro::cancellation_state;
  const WsError aborted(Family::Io, "operation aborted");
  auto conn = std::make_unique<WsConnection>(strand);

  std::vector<Tcp::endpoint> endpoints;
  error_code ec;
  // A literal IP address skips the DNS lookup.
  auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, target.port);
  } else {
    Tcp::resolver resolver(executor);
    auto [resolve_error, results] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), use_tuple);
    if (resolve_error) {
      co_return std::unexpected(WsError(
          Family::Io,
          fmt::format("failed to lookup address information: {}", resolve_error.message())));
    }
    for (const auto& entry : results)
      endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    co_return std::unexpected(WsError(Family::Io, "could not resolve to any address"));
  }
  error_code last_error;
  bool connected = false;
  // Endpoints are tried in resolver order. The socket is closed before each attempt so a failed
  // connect leaves no state behind, and only the last error is reported.
  for (const auto& endpoint : endpoints) {
    if (core::cancelled(state))
      co_return std::unexpected(aborted);
    error_code ignored;
    conn->tcp.close(ignored);
    auto [connect_error] = co_await conn->tcp.async_connect(endpoint, use_tuple);
    if (!connect_error) {
      connected = true;
      break;
    }
    last_error = connect_error;
  }
  if (!connected) {
    co_return std::unexpected(
        WsError(Family::Io, core::IoError::from_error_code(last_error).to_string()));
  }
  // Errors from these two options are not checked; ec is only reused here.
  conn->tcp.set_option(Tcp::no_delay(true), ec);
  // A flush tries the socket at once (`write_now`); everything else stays asynchronous.
  conn->tcp.non_blocking(true, ec);

  if (target.secure) {
    if (!is_valid_server_name(target.host)) {
      co_return std::unexpected(WsError(Family::Tls, "Invalid DNS name"));
    }
    // The context lives in the connection, next to the TLS layer built from its handle.
    auto& context = conn->tls_context.emplace(ssl::context::tls_client);
    if (!load_roots(context, pem)) {
      co_return std::unexpected(WsError(Family::Tls, "no usable root certificate"));
    }
    context.set_verify_mode(ssl::verify_peer);
    auto& tls = conn->tls.emplace(context.native_handle());
    SSL* ssl_handle = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    bool is_ip = parse_ipv4(target.host) || parse_ipv6(target.host);
    // An IP host is checked against the certificate's address. A name is sent as the server name
    // and must match the certificate, with no partial wildcards.
    if (is_ip) {
      // No server name for an address (RFC 6066 section 3); the address is verified instead.
      X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_handle, target.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
    }
    if (core::cancelled(state))
      co_return std::unexpected(aborted);
    const error_code handshake_error = co_await conn->handshake_tls();
    if (handshake_error) {
      co_return std::unexpected(WsError(Family::Io, tls_failure_text(handshake_error, ssl_handle)));
    }
  }

  // The key is kept so the reply's accept value can be checked against it.
  const std::string key = new_websocket_key();
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n\r\n",
      target.target, target.host_header, key);
  if (core::cancelled(state))
    co_return std::unexpected(aborted);
  auto [write_error, written] = co_await conn->write(asio::buffer(request));
  if (write_error) {
    co_return std::unexpected(
        WsError(Family::Io, core::IoError::from_error_code(write_error).to_string()));
  }

  // The response is read in pieces of some 16 KiB; what follows its header is the framing's.
  std::vector<std::uint8_t> got;
  std::size_t parsed_to = 0;
  http::response_parser<http::empty_body> parser;
  // The parser is fed only bytes it has not consumed; parsed_to marks where the header ended once
  // it is done. need_more just means more bytes must be read.
  for (;;) {
    if (got.size() > parsed_to) {
      error_code parse_error;
      const std::size_t used =
          parser.put(asio::buffer(got.data() + parsed_to, got.size() - parsed_to), parse_error);
      parsed_to += used;
      if (parse_error && parse_error != http::error::need_more) {
        co_return std::unexpected(WsError(Family::HttpFormat, parse_error.message()));
      }
      if (parser.is_header_done())
        break;
    }
    if (core::cancelled(state))
      co_return std::unexpected(aborted);
    const std::size_t held = got.size();
    got.resize(held + 16 * 1024);
    auto [read_error, n] = co_await conn->read_some(asio::buffer(got.data() + held, 16 * 1024));
    got.resize(held + n);
    // A read of zero bytes without an error, the end of an in-memory stream, counts as the end of
    // the connection.
    if (!read_error && n == 0)
      read_error = asio::error::eof;
    if (is_end_of_connection(read_error)) {
      co_return std::unexpected(WsError(Family::Protocol, "Handshake not finished"));
    }
    if (read_error) {
      co_return std::unexpected(
          WsError(Family::Io, core::IoError::from_error_code(read_error).to_string()));
    }
  }
  UpgradeResponse response;
  response.status = parser.get().result_int();
  response.version = parser.get().version();
  for (const auto& field : parser.get()) {
    // Names are lower-cased to match the lookups in check_upgrade_response; every field is kept,
    // repeats included.
    response.headers.emplace(core::ascii_lower(field.name_string()), std::string(field.value()));
  }
  if (auto checked = check_upgrade_response(response, key); !checked) {
    co_return std::unexpected(checked.error());
  }
  // Bytes past the header already belong to the frame stream and go back with the connection.
  got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(parsed_to));
  co_return OpenedConnection{std::move(conn), std::move(got)};
}

}  // namespace ostreld::tunnel
