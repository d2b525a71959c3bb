/*
 * Enrolls this device with a control plane. It builds the request holding the one-time token,
 * posts it, and turns the HTTP reply into a linked identity or an EnrollError.
 * `EnrollFlow::enroll_with_token` calls `submit_token`, which sends through the HTTP client, caps
 * how much body it reads, and hands the status and body to `judge_reply`. The flow keeps state
 * across calls: once linked it returns the cached result, and once failed it repeats the failure
 * without sending again. Each copy of the token is wiped once it is no longer needed.
 */
#include "ostreld/enroll/enroll.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "ostreld/core/encoding.hpp"
#include "ostreld/core/secret.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/core/version.hpp"
#include "ostreld/json/record.hpp"
#include "ostreld/json/writer.hpp"

namespace ostreld::enroll {
namespace {

struct LinkedFields {
  core::DaemonId daemon_id;
  core::OrgId org_id;
  std::string cert_pem;
};

// A reply's `kind` is its index in this list, so 1 means linked.
constexpr std::string_view STATUSES[] = {"pending", "linked"};
// Every key a reply's variant reads: what the buffered record keeps.
constexpr std::string_view KEYS[] = {"daemon_id", "org_id", "cert_pem"};
// The record is depth 0 and its values depth 1; nothing deeper is ever looked at.
constexpr json::BufferLimits LIMITS{2, 4, KEYS};

void wipe(std::string& s) {
  core::SecretBuffer::wipe(s);
}

/// Wipes a secret however the scope ends, a coroutine frame destroyed while suspended included.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(s_); }

 private:
  std::string& s_;
};

}  // namespace
}  // namespace ostreld::enroll

namespace ostreld::json {

template <>
struct Record<enroll::LinkedFields> {
  static constexpr std::string_view expecting = "struct Linked";
  static constexpr auto fields =
      std::make_tuple(field("daemon_id", &enroll::LinkedFields::daemon_id),
                      field("org_id", &enroll::LinkedFields::org_id),
                      field("cert_pem", &enroll::LinkedFields::cert_pem));
};

template <>
struct Record<enroll::ErrorBody> {
  static constexpr std::string_view expecting = "struct ErrorBody";
  // `message` may be absent from the reply; `judge_reply` treats an empty message as no message.
  static constexpr auto fields =
      std::make_tuple(field("code", &enroll::ErrorBody::code),
                      field_or_default("message", &enroll::ErrorBody::message));
};

}  // namespace ostreld::json

namespace ostreld::enroll {

// Arch::Other, and any value outside the enum, reaches the trailing return.
std::string_view arch_name(Arch arch) {
  switch (arch) {
    case Arch::X86_64:
      return "x86_64";
    case Arch::Aarch64:
      return "aarch64";
    case Arch::Other:
      break;
  }
  return "other";
}

// Reports fixed facts: x86_64, a fixed kernel text, no KVM and no user namespaces. Only the mode
// comes from the caller, and the version is this build's.
HostFacts HostFacts::of_this_host(core::Mode mode) {
  return HostFacts{.arch = Arch::X86_64,
                   .kernel = "darwin-dev",
                   .has_kvm = false,
                   .has_userns = false,
                   .mode = mode,
                   .daemon_version = std::string(core::VERSION)};
}

std::string EnrollRequest::to_json() const {
  // The token goes into the body once, which is built at its exact size: a string that grew
  // would free its first buffer with the token in it. Everything after the token holds no
  // secret; the quoted token is made in a buffer that is wiped, sized for the worst escaping.
  std::string rest;
  rest += ",\"pubkey_b64\":";
  json::append_string(rest, pubkey_b64);
  rest += ",\"fingerprint\":";
  json::append_string(rest, fingerprint);
  rest += ",\"facts\":{\"arch\":";
  json::append_string(rest, arch_name(facts.arch));
  rest += ",\"kernel\":";
  json::append_string(rest, facts.kernel);
  rest += ",\"has_kvm\":";
  json::append_bool(rest, facts.has_kvm);
  rest += ",\"has_userns\":";
  json::append_bool(rest, facts.has_userns);
  rest += ",\"mode\":";
  json::append_string(rest, facts.mode.name());
  rest += ",\"daemon_version\":";
  json::append_string(rest, facts.daemon_version);
  rest += "}}";
  constexpr std::string_view HEAD = "{\"token\":";
  // Each byte escapes to at most six ("\u00XX"), plus the two quotes.
  core::SecretBuffer quoted(2 + 6 * token.size());
  // E.g. a 32-byte token gets a 194-byte buffer, enough even if every byte needs a six-character
  // escape.
  json::append_string(quoted.str(), token);
  std::string out;
  out.reserve(HEAD.size() + quoted.str().size() + rest.size());
  out += HEAD;
  out += quoted.str();
  out += rest;
  return out;
}

// Reads fields from the tagged content only for a linked reply; a pending reply leaves `out.kind`
// as constructed. Errors from the content pass through `r.fix`, and `r.end()` must succeed after
// the record.
json::Result<EnrollStatusResponse> EnrollStatusResponse::from_json(std::string_view body) {
  json::Reader r(body);
  json::StreamIn in(r);
  auto tagged = json::read_internally_tagged(
      in, "status", STATUSES, "internally tagged enum EnrollStatusResponse", &LIMITS);
  if (!tagged)
    return std::unexpected(std::move(tagged.error()));
  EnrollStatusResponse out;
  if (tagged->kind == 1) {
    json::ValueIn content(tagged->content);
    auto fields = json::read_record<LinkedFields>(content);
    if (!fields)
      return std::unexpected(r.fix(std::move(fields.error())));
    out.kind = Linked{.daemon_id = fields->daemon_id,
                      .org_id = std::move(fields->org_id),
                      .cert_pem = std::move(fields->cert_pem)};
  }
  if (auto e = r.end(); !e)
    return std::unexpected(std::move(e.error()));
  return out;
}

json::Result<ErrorBody> ErrorBody::from_json(std::string_view body) {
  return json::from_slice<ErrorBody>(body);
}

// Text from the peer goes through `safe_text`, and only a rejection keeps its line breaks.
std::string EnrollError::to_string() const {
  switch (kind_) {
    case Kind::Http:
      return "http error: " + core::safe_text(text_);
    case Kind::Rejected:
      return "enrollment rejected: " + core::safe_text(text_, core::LineBreaks::Keep);
    case Kind::TokenBurned:
      return "token expired or already used";
    case Kind::DeviceLinkTimedOut:
      return "device link timed out";
    case Kind::Malformed:
      break;
  }
  return "malformed response: " + core::safe_text(text_);
}

ResponseBodyError ResponseBodyError::too_large(std::uint64_t length, std::uint64_t limit) {
  ResponseBodyError e;
  e.too_large_ = true;
  e.length_ = length;
  e.limit_ = limit;
  return e;
}

ResponseBodyError ResponseBodyError::malformed(std::string text) {
  ResponseBodyError e;
  e.text_ = std::move(text);
  return e;
}

std::string ResponseBodyError::to_string() const {
  if (too_large_)
    return "response body too large: " + std::to_string(length_) + " bytes (limit " +
           std::to_string(limit_) + ")";
  return "malformed response: " + text_;
}

// E.g. "host/api//" becomes "host/api", so the configured URL's slashes do not stack with a path
// appended after it.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  return std::string(url);
}

// Compares the lengths first. CRYPTO_memcmp then compares the bytes in a time that does not depend
// on where they differ.
bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A 2xx reply must carry an EnrollStatusResponse within BODY_CAP. If it does not, the result is a
// malformed error naming the path, and the flow is not failed. Any other status fails the flow. An
// error record with code "token_burned" gives TokenBurned, and any other record gives "code:
// message", or just the code. A body that is not a record, or is too large, gives "http <status>:
// <trimmed page text>". E.g. status 400 with {"code":"bad","message":"x"} gives "bad: x".
ReplyVerdict judge_reply(std::string_view path, std::uint16_t status, const http::Body& body) {
  // Every return below sets `result`, so this initial value is never returned.
  ReplyVerdict v{.result = std::unexpected(EnrollError::malformed("")), .fails_flow = false};
  if (status >= 200 && status <= 299) {
    std::optional<ResponseBodyError> body_error;
    if (body.over_cap || body.bytes.size() > BODY_CAP) {
      body_error = ResponseBodyError::too_large(body.length, BODY_CAP);
    } else {
      auto parsed = EnrollStatusResponse::from_json(body.bytes);
      if (parsed) {
        v.result = std::move(*parsed);
        return v;
      }
      body_error = ResponseBodyError::malformed(parsed.error().to_string());
    }
    v.result = std::unexpected(
        EnrollError::malformed("decode " + std::string(path) + ": " + body_error->to_string()));
    return v;
  }
  v.fails_flow = true;
  // An error body over the cap is not parsed. It falls through to the page-text rejection, which
  // shows only the bytes that were read.
  if (!body.over_cap && body.bytes.size() <= BODY_CAP) {
    if (auto err = ErrorBody::from_json(body.bytes)) {
      if (err->code == "token_burned")
        v.result = std::unexpected(EnrollError::token_burned());
      else if (!err->message.empty())
        v.result = std::unexpected(EnrollError::rejected(core::safe_text(err->code) + ": " +
                                                         core::safe_text(err->message)));
      else
        v.result = std::unexpected(EnrollError::rejected(core::safe_text(err->code)));
      return v;
    }
  }
  // Not an error record: the page itself, as far as it was read.
  std::string text = core::utf8_lossy(body.bytes);
  v.result = std::unexpected(EnrollError::rejected("http " + std::to_string(status) + ": " +
                                                   std::string(core::trim_white_space(text))));
  return v;
}

// The key is encoded and fingerprinted once here and reused for every request.
EnrollFlow::EnrollFlow(boost::asio::any_io_executor executor, std::string_view control_plane_url,
                       const core::PublicKey& public_key, http::ClientOptions client_options)
    : base_url_(trim_trailing_slashes(control_plane_url)),
      client_(std::move(executor), std::move(client_options)),
      pubkey_b64_(core::base64_encode(public_key)),
      fingerprint_(core::key_fingerprint(public_key)) {}

EnrollFlow::~EnrollFlow() {
  wipe_token();
}

void EnrollFlow::wipe_token() {
  if (token_) {
    wipe(*token_);
    token_.reset();
  }
}

boost::asio::awaitable<std::expected<Linked, EnrollError>> EnrollFlow::enroll_with_token(
    std::string_view token, const HostFacts& facts) {
  if (state_ == State::Linked)
    co_return *linked_;
  if (state_ == State::Failed) {
    // Offering the same token again gets its own message; `tokens_equal` keeps that comparison
    // constant-time.
    if (token_ && tokens_equal(*token_, token))
      co_return std::unexpected(
          EnrollError::rejected("enrollment token already consumed by this flow"));
    co_return std::unexpected(EnrollError::rejected(failure_));
  }
  // Drops any earlier token before storing this one. Reserving the exact size means the stored
  // copy never reallocates, so the later wipe reaches every byte it held.
  wipe_token();
  token_.emplace();
  token_->reserve(token.size());
  token_->append(token);
  EnrollRequest request{.token = std::string(token),
                        .pubkey_b64 = pubkey_b64_,
                        .fingerprint = fingerprint_,
                        .facts = facts};
  // Declared after `request`, so it is destroyed first and wipes the token before the string frees
  // its buffer.
  const WipeOnExit wipe_request(request.token);
  auto reply = co_await submit_token(TOKEN_PATH, request);
  // An error that did not fail the flow, either a transport error or a malformed 2xx reply, leaves
  // the state as it was, so the flow may be tried again.
  if (!reply)
    co_return std::unexpected(std::move(reply.error()));
  if (auto* linked = std::get_if<Linked>(&reply->kind)) {
    state_ = State::Linked;
    linked_ = *linked;
    co_return std::move(*linked);
  }
  // A pending reply from the token endpoint fails the flow, so later calls repeat `failure_`.
  state_ = State::Failed;
  failure_ = "token endpoint returned pending";
  co_return std::unexpected(EnrollError::malformed("token enroll returned pending"));
}

boost::asio::awaitable<std::expected<EnrollStatusResponse, EnrollError>> EnrollFlow::submit_token(
    std::string_view path, const EnrollRequest& request) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = base_url_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = request.to_json();
  // Copied before the first suspension, so the path text that `judge_reply` uses belongs to this
  // frame.
  const std::string where(path);
  auto exchange = co_await client_.send(std::move(req));
  if (!exchange)
    co_return std::unexpected(EnrollError::http(exchange.error().to_string()));
  const http::Head head = exchange->head();
  http::Body body;
  const bool success = head.status >= 200 && head.status <= 299;
  // Only a success reply is refused unread. An error page is still read, up to BODY_CAP, to supply
  // its text.
  if (success && head.content_length && *head.content_length > BODY_CAP) {
    // Refused on the announced length: the body is never read.
    body.over_cap = true;
    body.length = *head.content_length;
  } else {
    auto read = co_await exchange->read_body(BODY_CAP);
    if (!read)
      co_return std::unexpected(EnrollError::http(read.error().to_string()));
    body = std::move(*read);
  }
  ReplyVerdict verdict = judge_reply(where, head.status, body);
  // Only a non-2xx reply sets `fails_flow`, and its result is always an error, so `error()` is
  // valid here.
  if (verdict.fails_flow) {
    state_ = State::Failed;
    failure_ = verdict.result.error().to_string();
  }
  co_return std::move(verdict.result);
}

}  // namespace ostreld::enroll
