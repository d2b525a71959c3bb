// The libcurl multi engine on Asio. Everything that touches curl runs on the client's strand:
// curl's socket callback arms Asio waits on descriptors wrapping curl's sockets, its timer
// callback sets one steady timer, and each wake-up calls curl_multi_socket_action. Coroutines
// never touch curl: they post requests to the strand and wait on the transfer's wait list for
// the head or the body that the strand publishes under the list's mutex.

#include "ostreld/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "builtin_roots.hpp"
#include "ostreld/core/async.hpp"
#include "ostreld/core/secret.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/core/version.hpp"

namespace ostreld::http {

namespace asio = boost::asio;

namespace {

constexpr int MAX_REDIRECTS = 10;
// The heads of all the replies of one exchange (redirects and interim replies included): a
// server that sends header lines without end is cut off here.
constexpr std::size_t HEAD_CAP = 262144;

// curl's own blocks are wiped before they go back to the heap: its request buffer holds the
// request body (a secret such as the enrollment token), one buffer per redirect hop, and other
// blocks hold reply bytes. A block that grows moves through a fresh one, so that the old one is
// wiped as well.
void wiping_free(void* block) {
  if (block == nullptr)
    return;
  OPENSSL_cleanse(block, ::malloc_usable_size(block));
  std::free(block);
}

void* wiping_malloc(std::size_t size) {
  return std::malloc(size);
}

void* wiping_calloc(std::size_t count, std::size_t size) {
  return std::calloc(count, size);
}

void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr)
    return wiping_malloc(size);
  const std::size_t held = ::malloc_usable_size(block);
  if (size <= held && size != 0)
    return block;  // fits where it is: nothing is copied or freed
  void* moved = wiping_malloc(size == 0 ? 1 : size);
  if (moved == nullptr)
    return nullptr;  // as realloc: the old block stays the caller's
  std::memcpy(moved, block, std::min(held, size));
  wiping_free(block);
  return moved;
}

char* wiping_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(wiping_malloc(size));
  if (copy != nullptr)
    std::memcpy(copy, text, size);
  return copy;
}

std::once_flag curl_init_once;

void init_curl() {
  std::call_once(curl_init_once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &wiping_malloc, &wiping_free, &wiping_realloc,
                         &wiping_strdup, &wiping_calloc);
  });
}

// curl hands each header line over with its line end; white space before the end goes with it.
std::string_view without_line_end(std::string_view line) {
  return line.substr(0, line.find_last_not_of(" \t\r\n") + 1);
}

bool is_loopback_host(std::string_view host) {
  if (core::ascii_iequals(host, "localhost"))
    return true;
  std::string h(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1)
    return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) == 1) {
    static constexpr unsigned char LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, LOOPBACK, 16) == 0;
  }
  return false;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// Whether `code`, met while a head is received, is curl refusing a single header line longer
/// than its own limit (100 KiB); curl reports that as running out of memory, or from 8.6 on as
/// something too large.
bool is_header_line_overflow(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE)
    return true;
#endif
  return code == CURLE_OUT_OF_MEMORY;
}

/// Whether `code` with curl's text `text`, met while a chunked body is received, is curl
/// refusing a trailer line longer than its own limit (a few KiB): it reports that as running out
/// of memory in the chunked encoding, before 8.0 as a receive error with that text.
bool is_trailer_line_overflow(CURLcode code, std::string_view text) {
  return is_header_line_overflow(code) ||
         (code == CURLE_RECV_ERROR && text.starts_with("Out of memory"));
}

HttpError cancelled_error() {
  return HttpError(HttpError::Kind::Cancelled, "operation cancelled");
}

}  // namespace

std::expected<void, HttpError> check_plain_http(std::string_view url) {
  init_curl();
  CURLU* u = curl_url();
  if (u == nullptr)
    return {};
  std::string text(url);
  std::expected<void, HttpError> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        core::ascii_iequals(scheme, "http")) {
      std::string_view h(host);
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
      if (!is_loopback_host(h))
        out = std::unexpected(HttpError(
            HttpError::Kind::Refused,
            "refusing plain http:// to non-loopback host " + std::string(h) + "; use https://"));
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

ProxySettings ProxySettings::from_environment(
    const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* v = getenv ? getenv(name) : std::getenv(name);
      if (v != nullptr && *v != '\0')
        return v;
    }
    return {};
  };
  std::string all = get("ALL_PROXY", "all_proxy");
  ProxySettings p;
  p.http = get("HTTP_PROXY", "http_proxy");
  if (p.http.empty())
    p.http = all;
  p.https = get("HTTPS_PROXY", "https_proxy");
  if (p.https.empty())
    p.https = all;
  p.no_proxy = get("NO_PROXY", "no_proxy");
  return p;
}

namespace detail {

/// One of curl's sockets, waited on through an Asio descriptor. Owned by the core's table from
/// curl's open callback to its close callback; pending waits keep it alive past that.
struct Socket {
  Socket(const asio::strand<asio::any_io_executor>& strand, int fd, bool owned)
      : fd(fd), owned(owned), desc(strand, fd) {}
  ~Socket() {
    if (!owned)
      desc.release();
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  /// Stops waiting on the descriptor without closing it (curl closes what it opened itself).
  void forget() {
    closed = true;
    boost::system::error_code ignored;
    desc.cancel(ignored);
    desc.release();
  }

  int fd;
  /// Opened through our open callback (a connection); else curl's own (the resolver's pipe).
  bool owned;
  asio::posix::stream_descriptor desc;
  int want = 0;  // CURL_POLL_* that curl asked for
  bool read_pending = false;
  bool write_pending = false;
  bool closed = false;
};

struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(std::shared_ptr<ClientCore> c, Request r) : core(std::move(c)), request(std::move(r)) {}
  ~Transfer();

  std::shared_ptr<ClientCore> core;

  // Shared with the awaiting coroutine, under `waiters.mutex()`.
  core::WaitList waiters;
  std::optional<std::expected<Head, HttpError>> head_result;
  std::optional<std::expected<Body, HttpError>> body_result;

  // Strand-owned.
  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  int redirects = 0;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  // The hop being received.
  std::optional<std::uint64_t> hop_length;
  bool hop_chunked = false;
  bool hop_location = false;
  bool follow_pending = false;
  bool head_published = false;
  bool reading = false;
  bool paused = false;
  std::size_t cap = NO_CAP;
  Body body;
  std::optional<CURLcode> finished;  // the transfer ended while the body was not being read
  bool ended = false;                // the handle is gone; nothing more will be published
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(const asio::any_io_executor& ex, ClientOptions options)
      : strand_(asio::make_strand(ex)), timer_(strand_) {
    init_curl();
    if (options.roots_pem) {
      own_roots_ = std::move(*options.roots_pem);
      roots_ = own_roots_;
    } else {
      roots_ = builtin_roots_pem();
    }
    proxies_ = options.proxies ? std::move(*options.proxies) : ProxySettings::from_environment();
    stall_ = options.stall_limit;
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~ClientCore() {
    // Every transfer holds the core, so none is left in the multi handle; its cache of idle
    // connections closes them through `close_socket`.
    curl_multi_cleanup(multi_);
    for (auto& [fd, s] : sockets_) {
      if (s->owned) {
        s->closed = true;
        boost::system::error_code ignored;
        s->desc.close(ignored);
      } else {
        s->forget();
      }
    }
  }

  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  std::size_t open_handles() const { return open_handles_.load(); }

  void start(const std::shared_ptr<Transfer>& t) {
    if (t->ended)
      return;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
      fail(t, HttpError(HttpError::Kind::Transfer, "Out of memory"));
      return;
    }
    ++open_handles_;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are followed here, hop by hop, so every target passes the plain-http check.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Only our roots: the compiled-in default bundle and directory are the host's store.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_blob blob{const_cast<char*>(roots_.data()), roots_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    // Not a request time-out: an exchange ends when it receives less than one byte a second
    // over this long, so a stalled or trickling peer cannot hold it. The low-speed limit only
    // watches the transfer; the connect phase before it (name lookup, TCP, a proxy's CONNECT,
    // the TLS handshake) gets the same span as a whole. Either way the exchange fails with
    // `stall_text`.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_.count()));
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(stall_).count()));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientCore::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientCore::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientCore::open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    for (const auto& h : t->request.headers)
      t->header_list = curl_slist_append(t->header_list, (h.name + ": " + h.value).c_str());
    // No "Expect: 100-continue" round trip before a body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (t->request.method == Method::Post) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->request.body.size()));
    }
    begin_hop(t);
  }

  /// Ends the transfer now (cancellation, an exchange dropped). Idempotent.
  void abort(const std::shared_ptr<Transfer>& t) {
    if (t->ended)
      return;
    release(t);
    publish_pending(t, cancelled_error());
  }

  /// A transfer destroyed with its handle still open (the runtime shut down under it).
  void forget(Transfer* t) {
    --open_handles_;
    if (active_.erase(t) != 0)
      curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }

  /// The caller wants the body now.
  void read(const std::shared_ptr<Transfer>& t, std::size_t cap) {
    if (t->ended && !t->finished) {
      publish_pending(t, cancelled_error());
      return;
    }
    t->reading = true;
    t->cap = cap;
    reserve_body(*t);
    if (t->finished) {
      complete(t, *t->finished);
      return;
    }
    if (t->paused) {
      t->paused = false;
      // May deliver the held data (and end the transfer) before it returns.
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      drain();
    }
  }

 private:
  /// Room for the whole body before its first byte, so that receiving it never moves it into
  /// a larger buffer (which would hold it twice for a moment): the announced length within the
  /// cap, else the cap itself; nothing for an uncapped body of unknown length. Only address
  /// space is taken up front; the pages come as the bytes do.
  static void reserve_body(Transfer& t) {
    std::size_t room = t.cap;
    if (!t.hop_chunked && t.hop_length)
      room = static_cast<std::size_t>(std::min<std::uint64_t>(*t.hop_length, t.cap));
    if (room == NO_CAP)
      return;
    try {
      t.body.bytes.reserve(room);
    } catch (const std::exception&) {
      // Refused by the allocator: the body grows as it comes instead.
    }
  }

  static const std::string& user_agent() {
    static const std::string ua = "ostreld/" + std::string(core::VERSION);
    return ua;
  }

  // ----- hops ----------------------------------------------------------------------------------

  void begin_hop(const std::shared_ptr<Transfer>& t) {
    t->hop_length.reset();
    t->hop_chunked = false;
    t->hop_location = false;
    t->follow_pending = false;
    t->errbuf[0] = '\0';
    curl_easy_setopt(t->easy, CURLOPT_URL, t->request.url.c_str());
    bool https =
        t->request.url.size() >= 8 && core::ascii_iequals(t->request.url.substr(0, 8), "https://");
    // Empty texts switch curl's own reading of the environment off: the settings here are the
    // only ones.
    const std::string& proxy = https ? proxies_.https : proxies_.http;
    curl_easy_setopt(t->easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(t->easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
    active_.insert(t.get());
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      active_.erase(t.get());
      fail(t, HttpError(HttpError::Kind::Transfer, curl_multi_strerror(rc)));
    }
  }

  void follow(const std::shared_ptr<Transfer>& t) {
    t->follow_pending = false;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    char* target = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &target);
    std::string next = target != nullptr ? target : "";
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t.get());
    if (next.empty()) {
      fail(t, HttpError(HttpError::Kind::Transfer, "redirect without a usable Location"));
      return;
    }
    if (t->redirects >= MAX_REDIRECTS) {
      fail(t, HttpError(HttpError::Kind::Transfer,
                        "Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed"));
      return;
    }
    if (auto ok = check_plain_http(next); !ok) {
      fail(t, ok.error());
      return;
    }
    ++t->redirects;
    if (t->request.method == Method::Post && status != 307 && status != 308) {
      t->request.method = Method::Get;
      // The body may be a secret (the enrollment token); it is not sent again.
      core::SecretBuffer::wipe(t->request.body);
      curl_easy_setopt(t->easy, CURLOPT_HTTPGET, 1L);
    }
    t->request.url = std::move(next);
    begin_hop(t);
  }

  // ----- results -------------------------------------------------------------------------------

  void release(const std::shared_ptr<Transfer>& t) {
    if (t->easy != nullptr) {
      // Counted down first: once the peer sees the connection close, the count is already 0.
      --open_handles_;
      if (active_.erase(t.get()) != 0)
        curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    t->ended = true;
  }

  /// Curl's words for a transfer under the low-speed limit, whatever phase stalled.
  std::string stall_text() const {
    return "Operation too slow. Less than 1 bytes/sec transferred the last " +
           std::to_string(stall_.count()) + " seconds";
  }

  std::string error_text(const Transfer& t, CURLcode code) const {
    // The client sets no time-out but the stall limit: every time-out is a stall.
    if (code == CURLE_OPERATION_TIMEDOUT)
      return stall_text();
    if (t.errbuf[0] != '\0') {
      std::string_view s(t.errbuf);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
      return std::string(s);
    }
    return curl_easy_strerror(code);
  }

  void fail(const std::shared_ptr<Transfer>& t, HttpError error) {
    release(t);
    publish_pending(t, std::move(error));
  }

  /// Hands `error` to whichever result the coroutine waits for (or will wait for).
  void publish_pending(const std::shared_ptr<Transfer>& t, HttpError error) {
    std::lock_guard lock(t->waiters.mutex());
    if (!t->head_published) {
      t->head_published = true;
      if (!t->head_result)
        t->head_result = std::unexpected(error);
    } else if (!t->body_result) {
      t->body_result = std::unexpected(error);
    }
    t->waiters.notify_all();
  }

  void publish_head(const std::shared_ptr<Transfer>& t) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    Head head;
    head.status = static_cast<std::uint16_t>(status);
    head.content_length = t->hop_chunked ? std::nullopt : t->hop_length;
    head.url = t->request.url;
    std::lock_guard lock(t->waiters.mutex());
    t->head_published = true;
    t->head_result = std::move(head);
    t->waiters.notify_all();
  }

  /// The transfer ended with `code` while the body was being read (or is now read).
  void complete(const std::shared_ptr<Transfer>& t, CURLcode code) {
    std::expected<Body, HttpError> result;
    if (code == CURLE_OK || t->body.over_cap)
      result = std::move(t->body);
    else
      result = std::unexpected(HttpError(HttpError::Kind::Transfer, error_text(*t, code)));
    release(t);
    std::lock_guard lock(t->waiters.mutex());
    t->body_result = std::move(result);
    t->waiters.notify_all();
  }

  void on_done(Transfer* raw, CURLcode code) {
    auto it = active_.find(raw);
    if (it == active_.end())
      return;
    std::shared_ptr<Transfer> t = raw->shared_from_this();
    if (t->follow_pending) {
      follow(t);
      return;
    }
    // A trailer is header lines after the body: over curl's limit, it is a head too large.
    if (t->head_too_large || (!t->head_published && is_header_line_overflow(code)) ||
        (t->head_published && t->hop_chunked && is_trailer_line_overflow(code, t->errbuf))) {
      fail(t, HttpError(HttpError::Kind::Transfer,
                        "reply head larger than " + std::to_string(HEAD_CAP) + " bytes"));
      return;
    }
    if (!t->head_published) {
      if (code == CURLE_OK) {
        publish_head(t);
      } else {
        fail(t, HttpError(HttpError::Kind::Transfer, error_text(*t, code)));
        return;
      }
    }
    if (t->reading) {
      complete(t, code);
      return;
    }
    // Head delivered, body not asked for yet: keep the outcome for `read`.
    t->finished = code;
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(it);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    --open_handles_;
  }

  /// After every call into curl: handle ended transfers and redirects seen in the callbacks.
  void drain() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE)
        continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
      on_done(raw, m->data.result);
    }
    auto pending = std::move(follow_queue_);
    follow_queue_.clear();
    for (auto& t : pending)
      if (t->follow_pending && !t->ended && active_.contains(t.get()))
        follow(t);
  }

  void socket_action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    drain();
  }

  // ----- curl callbacks ------------------------------------------------------------------------

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t->head_bytes += len;
    if (t->head_bytes > HEAD_CAP) {
      t->head_too_large = true;
      return 0;  // stops the transfer
    }
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->hop_length.reset();
      t->hop_chunked = false;
      t->hop_location = false;
      return len;
    }
    std::string_view body = core::trim_ows(without_line_end(line));
    if (body.empty()) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status / 100 == 1)
        return len;
      ClientCore& c = *t->core;
      if (is_redirect_status(status) && t->hop_location) {
        t->follow_pending = true;
        c.follow_queue_.push_back(t->shared_from_this());
        return len;
      }
      c.publish_head(t->shared_from_this());
      return len;
    }
    auto colon = body.find(':');
    if (colon == std::string_view::npos)
      return len;
    std::string_view name = body.substr(0, colon);
    std::string_view value = core::trim_ows(body.substr(colon + 1));
    if (core::ascii_iequals(name, "location") && !value.empty()) {
      t->hop_location = true;
    } else if (core::ascii_iequals(name, "transfer-encoding")) {
      t->hop_chunked = true;
    } else if (core::ascii_iequals(name, "content-length")) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc() && p == value.data() + value.size())
        t->hop_length = v;
    }
    return len;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->follow_pending || !t->head_published)
      return len;  // a redirect's own body: dropped
    if (!t->reading) {
      // Head first: curl keeps this data until the caller asks for the body.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    Body& b = t->body;
    b.length += len;
    std::size_t room = t->cap - std::min(t->cap, b.bytes.size());
    if (len > room) {
      b.bytes.append(data, room);
      b.over_cap = true;
      return 0;  // stops the transfer; `complete` reports the capped body
    }
    b.bytes.append(data, len);
    return len;
  }

  static curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
    auto* c = static_cast<ClientCore*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN)
      return CURL_SOCKET_BAD;
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0)
      return CURL_SOCKET_BAD;
    // A stale entry under this number is a descriptor of curl's own that it closed without
    // telling us first: forget it, it is not ours to close.
    if (auto it = c->sockets_.find(fd); it != c->sockets_.end()) {
      it->second->forget();
      c->sockets_.erase(it);
    }
    try {
      c->sockets_[fd] = std::make_shared<Socket>(c->strand_, fd, true);
    } catch (const boost::system::system_error&) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int close_socket(void* user, curl_socket_t fd) {
    auto* c = static_cast<ClientCore*>(user);
    auto it = c->sockets_.find(fd);
    if (it == c->sockets_.end())
      return ::close(fd);
    it->second->closed = true;
    boost::system::error_code ignored;
    it->second->desc.close(ignored);  // closes fd; pending waits end as aborted
    c->sockets_.erase(it);
    return 0;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* c = static_cast<ClientCore*>(user);
    auto it = c->sockets_.find(fd);
    if (it == c->sockets_.end()) {
      if (what == CURL_POLL_REMOVE)
        return 0;
      // Not a connection: the threaded resolver's notification pipe.
      try {
        it = c->sockets_.emplace(fd, std::make_shared<Socket>(c->strand_, fd, false)).first;
      } catch (const boost::system::system_error&) {
        return -1;
      }
    }
    if (what == CURL_POLL_REMOVE && !it->second->owned) {
      it->second->forget();
      c->sockets_.erase(it);
      return 0;
    }
    it->second->want = what == CURL_POLL_REMOVE ? 0 : what;
    // Arming goes through the strand's queue: curl must not be re-entered from its callback.
    asio::post(c->strand_, [w = c->weak_from_this(), s = it->second] {
      if (auto core = w.lock())
        core->arm(s);
    });
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* c = static_cast<ClientCore*>(user);
    if (timeout_ms < 0) {
      c->timer_.cancel();
      return 0;
    }
    c->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    c->timer_.async_wait([w = c->weak_from_this()](boost::system::error_code ec) {
      if (ec)
        return;
      if (auto core = w.lock())
        core->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Asio's reactor reports readiness edges; curl may leave bytes unread after a wake-up, so
  // each direction is first polled for its level and acted on at once when it is ready.
  void arm(const std::shared_ptr<Socket>& s) {
    if (s->closed)
      return;
    if ((s->want & CURL_POLL_IN) != 0 && !s->read_pending)
      arm_one(s, CURL_POLL_IN);
    if ((s->want & CURL_POLL_OUT) != 0 && !s->write_pending)
      arm_one(s, CURL_POLL_OUT);
  }

  void arm_one(const std::shared_ptr<Socket>& s, int dir) {
    bool in = dir == CURL_POLL_IN;
    (in ? s->read_pending : s->write_pending) = true;
    pollfd p{s->fd, static_cast<short>(in ? POLLIN : POLLOUT), 0};
    auto fire = [w = weak_from_this(), s, in](boost::system::error_code ec) {
      (in ? s->read_pending : s->write_pending) = false;
      if (ec || s->closed)
        return;
      auto core = w.lock();
      if (!core)
        return;
      core->socket_action(s->fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      core->arm(s);
    };
    if (::poll(&p, 1, 0) > 0) {
      asio::post(strand_, [fire] { fire({}); });
      return;
    }
    s->desc.async_wait(
        in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        fire);
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::string own_roots_;
  std::string_view roots_;
  ProxySettings proxies_;
  std::chrono::seconds stall_{120};
  std::map<int, std::shared_ptr<Socket>> sockets_;
  // Transfers in the multi handle. Not owners: whoever awaits a transfer (or the strand step
  // ending it) holds it, so the core and its transfers never keep each other alive.
  std::set<Transfer*> active_;
  std::vector<std::shared_ptr<Transfer>> follow_queue_;
  std::atomic<std::size_t> open_handles_{0};

  friend struct Transfer;
};

Transfer::~Transfer() {
  // Only when the runtime was torn down with this transfer still running (its abort never ran):
  // nothing else runs then, so the handle is freed here.
  if (easy != nullptr)
    core->forget(this);
  curl_slist_free_all(header_list);
  // A request body may carry a secret (the enrollment token): wiped before it is released,
  // whether or not a redirect already emptied it.
  core::SecretBuffer::wipe(request.body);
}

namespace {

/// Waits until the strand publishes `slot`; cancellation gives `Cancelled`.
template <class T>
asio::awaitable<T> wait_result(Transfer& t, std::optional<T> Transfer::*slot) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::unique_lock lock(t.waiters.mutex());
    if (t.*slot) {
      T v = std::move(*(t.*slot));
      (t.*slot).reset();
      co_return v;
    }
    boost::system::error_code ec;
    try {
      std::tie(ec) = co_await t.waiters.async_wait(lock, ex, asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      ec = asio::error::operation_aborted;  // cancelled before the wait began
    }
    if (ec)
      co_return T(std::unexpected(cancelled_error()));
  }
}

void post_abort(const std::shared_ptr<Transfer>& t) {
  auto core = t->core;
  asio::post(core->strand(), [t] { t->core->abort(t); });
}

}  // namespace

}  // namespace detail

// ----- Client ------------------------------------------------------------------------------------

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : core_(std::make_shared<detail::ClientCore>(executor, std::move(options))) {}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::size_t Client::open_handles() const {
  return core_->open_handles();
}

asio::awaitable<std::expected<Exchange, HttpError>> Client::send(Request request) {
  if (auto ok = check_plain_http(request.url); !ok)
    co_return std::unexpected(ok.error());
  auto t = std::make_shared<detail::Transfer>(core_, std::move(request));
  asio::post(core_->strand(), [t] { t->core->start(t); });
  auto head = co_await detail::wait_result(*t, &detail::Transfer::head_result);
  if (!head) {
    if (head.error().kind() == HttpError::Kind::Cancelled)
      detail::post_abort(t);
    co_return std::unexpected(head.error());
  }
  co_return Exchange(std::move(t), std::move(*head));
}

asio::awaitable<std::expected<Response, HttpError>> Client::fetch(Request request,
                                                                  std::size_t cap) {
  auto ex = co_await send(std::move(request));
  if (!ex)
    co_return std::unexpected(ex.error());
  auto body = co_await ex->read_body(cap);
  if (!body)
    co_return std::unexpected(body.error());
  co_return Response{ex->head(), std::move(*body)};
}

asio::awaitable<std::expected<Response, HttpError>> Client::get(std::string url,
                                                                std::vector<Header> headers,
                                                                std::size_t cap) {
  // A named request, not a temporary inside the co_await: GCC 12 builds such temporaries in
  // the wrong frame.
  Request request;
  request.method = Method::Get;
  request.url = std::move(url);
  request.headers = std::move(headers);
  co_return co_await fetch(std::move(request), cap);
}

asio::awaitable<std::expected<Response, HttpError>> Client::post(std::string url, std::string body,
                                                                 std::vector<Header> headers,
                                                                 std::size_t cap) {
  Request request;
  request.method = Method::Post;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  co_return co_await fetch(std::move(request), cap);
}

// ----- Exchange ----------------------------------------------------------------------------------

Exchange::Exchange(std::shared_ptr<detail::Transfer> transfer, Head head)
    : transfer_(std::move(transfer)), head_(std::move(head)) {}

Exchange::Exchange(Exchange&&) noexcept = default;

Exchange& Exchange::operator=(Exchange&& other) noexcept {
  if (this != &other) {
    if (transfer_)
      detail::post_abort(transfer_);
    transfer_ = std::move(other.transfer_);
    head_ = std::move(other.head_);
  }
  return *this;
}

Exchange::~Exchange() {
  if (transfer_)
    detail::post_abort(transfer_);
}

asio::awaitable<std::expected<Body, HttpError>> Exchange::read_body(std::size_t cap) {
  if (!transfer_)
    co_return std::unexpected(HttpError(HttpError::Kind::Transfer, "body already read"));
  auto t = transfer_;
  asio::post(t->core->strand(), [t, cap] { t->core->read(t, cap); });
  auto body = co_await detail::wait_result(*t, &detail::Transfer::body_result);
  if (!body && body.error().kind() == HttpError::Kind::Cancelled)
    detail::post_abort(t);
  co_return body;
}

}  // namespace ostreld::http
