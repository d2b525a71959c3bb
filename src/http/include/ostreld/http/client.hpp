#pragma once
// An asynchronous HTTP/1.1 client over libcurl's multi interface, driven by the daemon's Asio
// runtime: curl's sockets are waited on with Asio descriptors and its timer is an Asio steady
// timer, all on one strand per client, so an exchange never holds a thread while it waits.
//
//     http::Client client(executor);                        // built-in roots, proxies from env
//     http::Request request;                                // a named value: GCC 12 builds
//     request.method = http::Method::Post;                  // aggregate temporaries inside a
//     request.url = url;                                    // co_await in the wrong frame
//     request.headers = {{"Content-Type", "application/json"}};
//     request.body = json;
//     auto ex = co_await client.send(std::move(request));
//     if (!ex) ...                                          // HttpError: ex.error().to_string()
//     if (ex->head().status != 200) ...                     // refuse without reading the body
//     auto body = co_await ex->read_body(262144);           // expected<Body, HttpError>
//     if (body && body->over_cap) ...                       // more than 262144 bytes were sent
//
// Or in one step: `co_await client.post(url, body, headers, cap)` gives the head and the body.
//
// Defaults: no request time-out; an exchange that receives less than one byte a second for
// 120 s fails (a stalled or trickling server, not a slow one: curl's low-speed limit), and so
// does one whose connect phase (name lookup, TCP, a proxy's CONNECT, the TLS handshake) takes
// longer than that, both with "Operation too slow. Less than 1 bytes/sec transferred the last
// 120 seconds". So does one whose reply heads, with the trailer of a chunked body, pass 262144
// bytes or carry a single header line curl cannot hold (over 100 KiB; for a trailer line, a few
// KiB): "reply head larger than 262144 bytes". TLS peers are verified against the built-in
// roots only (never the host's store) unless `ClientOptions::roots_pem` names others. Redirects
// (301, 302, 303, 307, 308) are followed up to 10 times; 301, 302 and 303 turn a POST into a
// GET without body, as common clients do. A request body may be a secret: the client wipes it
// before letting go of it, there and when the exchange ends. Every URL, the first and each redirect
// target, must be https:// or http:// to a loopback host (127.0.0.0/8, ::1, localhost); any other
// plain http:// URL is refused before a connection is made. Proxies come from ALL_PROXY,
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case first, then lower case), read when the client is
// built.
//
// Cancellation: cancelling the coroutine that awaits `send`, `get`, `post` or `read_body`
// (terminal or partial cancellation, e.g. an aborted task or a lost race) ends the exchange at
// once: its curl handle is removed and freed and the operation completes with an `HttpError`
// of kind `Cancelled`, which callers do not report. Destroying an `Exchange` without reading
// its body ends that exchange the same way.
//
// Thread safety: a `Client` may be used from any thread and by several coroutines at once; an
// `Exchange` belongs to one coroutine at a time. Exchanges keep the client's machinery alive,
// so a `Client` may be destroyed while they run. The io_context must outlive both.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostreld::http {

/// The request methods the daemon uses.
enum class Method : std::uint8_t { Get, Post };

/// One request header line, sent as "name: value".
struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

/// What to send.
struct Request {
  Method method = Method::Get;
  /// Absolute http:// or https:// URL.
  std::string url;
  /// Extra headers, sent in this order after curl's own (Host, Accept).
  std::vector<Header> headers;
  /// The request body of a POST (sent with its Content-Length); ignored for GET.
  std::string body;
};

/// The head of the final reply (after redirects).
struct Head {
  /// The status code, e.g. 200.
  std::uint16_t status = 0;
  /// The exact body length when the reply announced one (Content-Length), else nullopt.
  std::optional<std::uint64_t> content_length;
  /// The URL that gave this reply (the request's URL unless redirected).
  std::string url;
};

/// A reply body, read whole or up to the caller's cap.
struct Body {
  /// The body bytes: all of them, or the first `cap` when `over_cap`.
  std::string bytes;
  /// The server sent more than the cap allowed; reading stopped there and the rest was
  /// dropped (the connection is closed, not drained).
  bool over_cap = false;
  /// The body's length as far as it is known: `bytes.size()` for a whole body; when
  /// `over_cap`, the number of bytes received before reading stopped (more than the cap).
  std::uint64_t length = 0;
};

/// A reply read whole (or up to the cap) in one step.
struct Response {
  Head head;
  Body body;
};

/// No cap: the body is read whole, however long.
inline constexpr std::size_t NO_CAP = std::numeric_limits<std::size_t>::max();

/// Why an exchange failed. The display text is one line: curl's error buffer when it has one,
/// else curl's description of its result code, or the client's own refusal.
class HttpError {
 public:
  enum class Kind : std::uint8_t {
    /// Refused by the client before any connection (plain http:// to a non-loopback host).
    Refused,
    /// The transfer failed: bad URL, name lookup, connect, TLS, protocol, stall, too many
    /// redirects.
    Transfer,
    /// The awaiting coroutine was cancelled; the exchange was ended on purpose.
    Cancelled,
  };

  HttpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  /// The display text, e.g. "refusing plain http:// to non-loopback host example.com; use
  /// https://" or "Could not resolve host: nowhere.invalid".
  const std::string& to_string() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

/// The proxy settings an exchange uses, per URL scheme. Empty text means "no proxy".
struct ProxySettings {
  /// For http:// URLs: HTTP_PROXY, else http_proxy, else the `all` value.
  std::string http;
  /// For https:// URLs: HTTPS_PROXY, else https_proxy, else the `all` value.
  std::string https;
  /// NO_PROXY, else no_proxy: curl's list of hosts reached directly ("*" for all).
  std::string no_proxy;

  /// Reads ALL_PROXY/all_proxy, HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy and
  /// NO_PROXY/no_proxy through `getenv` (upper case wins; a variable set but empty counts as
  /// unset).
  static ProxySettings from_environment(
      const std::function<const char*(const char*)>& getenv = nullptr);

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

/// How a client is built. The defaults are the production settings.
struct ClientOptions {
  /// PEM certificates trusted instead of the built-in roots (tests trust a CA of their own).
  /// nullopt: the built-in roots, handed to curl without a copy.
  std::optional<std::string> roots_pem;
  /// Proxies; nullopt: `ProxySettings::from_environment()` when the client is built.
  std::optional<ProxySettings> proxies;
  /// An exchange that receives less than one byte a second over this long fails, and so does
  /// one not connected (TLS handshake included) after this long.
  std::chrono::seconds stall_limit{120};
};

class Exchange;

namespace detail {
class ClientCore;
struct Transfer;
}  // namespace detail

/// The HTTP client. Cheap to keep; one per command run or task.
class Client {
 public:
  /// A client whose work runs on a strand of `executor`.
  explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// Sends `request` and completes when the final reply's head has arrived (after redirects);
  /// the body is not read yet. Errors: `Refused` for a plain http:// URL to a non-loopback host
  /// (nothing sent), `Transfer` for every failure up to the head, `Cancelled` on cancellation.
  boost::asio::awaitable<std::expected<Exchange, HttpError>> send(Request request);

  /// `send` then `read_body(cap)`.
  boost::asio::awaitable<std::expected<Response, HttpError>> fetch(Request request,
                                                                   std::size_t cap = NO_CAP);
  /// A GET of `url` with `headers`, body read up to `cap`.
  boost::asio::awaitable<std::expected<Response, HttpError>> get(std::string url,
                                                                 std::vector<Header> headers = {},
                                                                 std::size_t cap = NO_CAP);
  /// A POST of `body` to `url` with `headers`, reply body read up to `cap`.
  boost::asio::awaitable<std::expected<Response, HttpError>> post(std::string url, std::string body,
                                                                  std::vector<Header> headers = {},
                                                                  std::size_t cap = NO_CAP);

  /// How many curl handles the client holds right now: one per exchange still in flight or
  /// holding an unread body. Zero once every exchange has ended, been cancelled or dropped
  /// (the release runs on the client's strand, shortly after the awaiting call returns).
  std::size_t open_handles() const;

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

/// One exchange whose reply head has arrived. Move-only; destroying it ends the exchange
/// (a body not read is dropped with its connection).
class Exchange {
 public:
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  /// The reply's head.
  const Head& head() const { return head_; }

  /// Reads the body: whole when it holds at most `cap` bytes, else the first `cap` bytes with
  /// `over_cap` set (reading stops as soon as the cap is passed, so memory stays within about
  /// `cap` plus one network read). Call at most once. Errors: `Transfer` when the body cannot
  /// be received (connection lost, stall), `Cancelled` on cancellation.
  boost::asio::awaitable<std::expected<Body, HttpError>> read_body(std::size_t cap = NO_CAP);

 private:
  friend class Client;
  Exchange(std::shared_ptr<detail::Transfer> transfer, Head head);

  std::shared_ptr<detail::Transfer> transfer_;
  Head head_;
};

/// Whether `url` may be fetched: https://, or http:// to a loopback host. The refusal is the
/// `Refused` error that `send` gives. URLs curl cannot parse pass here and fail in the
/// transfer with curl's text.
std::expected<void, HttpError> check_plain_http(std::string_view url);

}  // namespace ostreld::http
