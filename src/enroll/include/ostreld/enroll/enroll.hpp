#pragma once
// Token enrollment with the control plane: the request the daemon sends, the replies it reads,
// and `EnrollFlow`, which sends one token and keeps what came of it.
//
//     enroll::EnrollFlow flow(executor, config.control_plane_url, identity.public_key());
//     auto linked = co_await flow.enroll_with_token(token, enroll::HostFacts::of_this_host(mode));
//     if (!linked) ... linked.error().to_string()     // "enrollment rejected: ..."
//
// The token is secret: it is kept in memory only (a private copy, wiped before it is released
// or replaced) and never appears in a log line, an error text or a file.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ostreld/core/identity.hpp"
#include "ostreld/core/ids.hpp"
#include "ostreld/http/client.hpp"
#include "ostreld/json/reader.hpp"

namespace ostreld::enroll {

/// The path of the token endpoint under the control-plane base URL.
inline constexpr std::string_view TOKEN_PATH = "/api/byoi/enroll/token";
/// The largest reply body read, success or error (inclusive).
inline constexpr std::size_t BODY_CAP = 262144;

/// The host's processor architecture as the control plane names it.
enum class Arch : std::uint8_t { X86_64, Aarch64, Other };

/// "x86_64", "aarch64" or "other".
std::string_view arch_name(Arch arch);

/// What the control plane learns about the host.
struct HostFacts {
  Arch arch = Arch::X86_64;
  std::string kernel;
  bool has_kvm = false;
  bool has_userns = false;
  core::Mode mode = core::Mode::Userspace;
  std::string daemon_version;

  /// The fixed facts this build reports: x86_64, "darwin-dev", no KVM, no user namespaces, the
  /// configured `mode`, the running version.
  static HostFacts of_this_host(core::Mode mode);

  friend bool operator==(const HostFacts&, const HostFacts&) = default;
};

/// The body of a token enrollment.
struct EnrollRequest {
  std::string token;
  std::string pubkey_b64;
  std::string fingerprint;
  HostFacts facts;

  /// Compact JSON, keys in declaration order: {"token":…,"pubkey_b64":…,"fingerprint":…,
  /// "facts":{"arch":…,"kernel":…,"has_kvm":…,"has_userns":…,"mode":…,"daemon_version":…}}.
  std::string to_json() const;
};

/// A successful reply: the daemon is linked to an organisation.
struct Linked {
  core::DaemonId daemon_id;
  core::OrgId org_id;
  /// Held in memory only; neither written nor shown.
  std::string cert_pem;

  friend bool operator==(const Linked&, const Linked&) = default;
};

/// A successful reply that is not an answer yet (a device-link reply).
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};

/// The control plane's success reply, tagged by "status" ("pending" or "linked") beside the
/// variant's own keys.
struct EnrollStatusResponse {
  std::variant<Pending, Linked> kind;

  /// Reads one JSON document (only white space may follow). Keys a variant does not define
  /// are ignored; errors are the reader's: "missing field `cert_pem`", "duplicate field `x`",
  /// "unknown variant `x`, expected `pending` or `linked`", "invalid identifier: empty org id",
  /// each with " at line L column C".
  static json::Result<EnrollStatusResponse> from_json(std::string_view body);

  friend bool operator==(const EnrollStatusResponse&, const EnrollStatusResponse&) = default;
};

/// The control plane's error reply.
struct ErrorBody {
  std::string code;
  /// Empty when the reply has none.
  std::string message;

  /// Reads one JSON document: `code` required, `message` optional, other keys ignored, a
  /// repeated key refused.
  static json::Result<ErrorBody> from_json(std::string_view body);

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

/// Why an enrollment failed. The carried texts come from the HTTP client and the control plane;
/// the display shows them through `core::safe_text`: on one line, except that a rejection keeps
/// the line breaks of a page the control plane sent (whose other pieces, the error record's code
/// and message, are made safe on one line where the rejection is built).
class EnrollError {
 public:
  enum class Kind : std::uint8_t { Http, Rejected, TokenBurned, DeviceLinkTimedOut, Malformed };

  /// "http error: {text}": the exchange itself failed.
  static EnrollError http(std::string text) { return {Kind::Http, std::move(text)}; }
  /// "enrollment rejected: {text}".
  static EnrollError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
  /// "token expired or already used".
  static EnrollError token_burned() { return {Kind::TokenBurned, {}}; }
  /// "device link timed out" (the device-link flow only).
  static EnrollError device_link_timed_out() { return {Kind::DeviceLinkTimedOut, {}}; }
  /// "malformed response: {text}".
  static EnrollError malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }

  Kind kind() const { return kind_; }
  /// The carried text (empty for the variants without one).
  const std::string& text() const { return text_; }
  std::string to_string() const;

  friend bool operator==(const EnrollError&, const EnrollError&) = default;

 private:
  EnrollError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

/// Why a reply body could not be used.
class ResponseBodyError {
 public:
  /// "response body too large: {length} bytes (limit {limit})".
  static ResponseBodyError too_large(std::uint64_t length, std::uint64_t limit);
  /// "malformed response: {text}".
  static ResponseBodyError malformed(std::string text);

  std::string to_string() const;

 private:
  ResponseBodyError() = default;
  bool too_large_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t limit_ = 0;
  std::string text_;
};

/// One enrollment attempt with the control plane. States: `Initial`; `Linked` after a linked
/// reply; `Failed` after an error reply (non-2xx) or a pending one. `Linked` and `Failed` are
/// final: later calls answer from the state without a request. A transport failure or a
/// malformed 2xx reply leaves the state `Initial`. Not thread-safe: one coroutine uses it.
class EnrollFlow {
 public:
  enum class State : std::uint8_t { Initial, Linked, Failed };

  /// A flow against `control_plane_url` (every trailing "/" removed) for the daemon's
  /// `public_key`, with an HTTP client of its own on `executor` (default settings unless
  /// `client_options` says otherwise).
  EnrollFlow(boost::asio::any_io_executor executor, std::string_view control_plane_url,
             const core::PublicKey& public_key, http::ClientOptions client_options = {});
  /// Wipes the recorded token.
  ~EnrollFlow();
  EnrollFlow(const EnrollFlow&) = delete;
  EnrollFlow& operator=(const EnrollFlow&) = delete;

  /// Enrolls with `token`: a copy of the stored reply when already linked; `Rejected` without a
  /// request when failed ("enrollment token already consumed by this flow" for the token
  /// recorded, else the stored failure); otherwise records the token and sends it. A pending
  /// reply fails the flow and returns `Malformed` "token enroll returned pending".
  /// Cancellation (the awaiting coroutine cancelled) ends the exchange and leaves the state as
  /// it was; the result is then `Http` with the client's "operation cancelled".
  boost::asio::awaitable<std::expected<Linked, EnrollError>> enroll_with_token(
      std::string_view token, const HostFacts& facts);

  /// POSTs `request` as JSON to the base URL followed by `path` and reads the reply (bodies up
  /// to 262144 bytes). A non-2xx reply fails the flow; everything else leaves the state alone.
  boost::asio::awaitable<std::expected<EnrollStatusResponse, EnrollError>> submit_token(
      std::string_view path, const EnrollRequest& request);

  State state() const { return state_; }
  /// The failure text of `Failed` (empty otherwise).
  const std::string& failure() const { return failure_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& pubkey_b64() const { return pubkey_b64_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  void wipe_token();

  std::string base_url_;
  http::Client client_;
  std::string pubkey_b64_;
  std::string fingerprint_;
  std::optional<std::string> token_;
  State state_ = State::Initial;
  std::optional<Linked> linked_;
  std::string failure_;
};

/// Every trailing "/" of `url` removed (a URL of slashes only becomes empty).
std::string trim_trailing_slashes(std::string_view url);

/// Whether two tokens are equal; every byte is examined when the lengths are equal.
bool tokens_equal(std::string_view a, std::string_view b);

/// How a reply to `path` is judged, apart from the exchange: `status` and the body as read
/// (`over_cap` when it went past 262144 bytes, `length` its length as far as it is known).
/// Returns the 2xx reply or the error the flow returns; `fails_flow` tells whether the error
/// moves the flow to `Failed`. Pure, so the fuzz targets and tests reach it directly.
struct ReplyVerdict {
  std::expected<EnrollStatusResponse, EnrollError> result;
  bool fails_flow = false;
};
ReplyVerdict judge_reply(std::string_view path, std::uint16_t status, const http::Body& body);

}  // namespace ostreld::enroll
