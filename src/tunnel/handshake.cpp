/*
 * Implements the relay session handshake: hello and response are written as JSON, and challenge
 * and outcome are parsed from JSON bodies. The Record specializations give the generic JSON reader
 * the field names of the challenge and of each outcome payload. HandshakeOutcome is adjacently
 * tagged: "outcome" names the variant and "detail" holds its fields, either as object keys in any
 * order or as a two-element array. interpret_first_reply expects a challenge or a rejection, and
 * interpret_second_reply expects an acceptance for the claimed daemon id or a rejection.
 */
#include "ostreld/tunnel/handshake.hpp"

#include <optional>

#include <fmt/format.h>

#include "ostreld/json/record.hpp"

namespace ostreld::json {

// Each field pairs a JSON key with a member pointer, and expecting is the text used in type
// errors.
template <>
struct Record<tunnel::HandshakeChallenge> {
  static constexpr std::string_view expecting = "struct HandshakeChallenge";
  static constexpr auto fields =
      std::make_tuple(field("nonce", &tunnel::HandshakeChallenge::nonce));
};

template <>
struct Record<tunnel::Assigned> {
  static constexpr std::string_view expecting = "struct Assigned";
  static constexpr auto fields = std::make_tuple(field("daemon_id", &tunnel::Assigned::daemon_id),
                                                 field("org_id", &tunnel::Assigned::org_id));
};

template <>
struct Record<tunnel::HandshakeOutcome::Accepted> {
  static constexpr std::string_view expecting = "struct variant HandshakeOutcome::Accepted";
  static constexpr auto fields =
      std::make_tuple(field("assigned", &tunnel::HandshakeOutcome::Accepted::assigned));
};

template <>
struct Record<tunnel::HandshakeOutcome::Rejected> {
  static constexpr std::string_view expecting = "struct variant HandshakeOutcome::Rejected";
  static constexpr auto fields =
      std::make_tuple(field("reason", &tunnel::HandshakeOutcome::Rejected::reason));
};

}  // namespace ostreld::json

namespace ostreld::tunnel {
namespace {

// Index 0 is accepted and index 1 is rejected; read_content relies on this order.
constexpr std::string_view OUTCOME_NAMES[] = {"accepted", "rejected"};
constexpr std::string_view OUTCOME_EXPECTING = "adjacently tagged enum HandshakeOutcome";

// In is either the streaming input or a held Value, so detail is read the same way in place or
// after buffering. Any tag other than 0 reads Rejected.
template <class In>
json::Result<HandshakeOutcome> read_content(In& in, std::size_t tag) {
  if (tag == 0) {
    auto accepted = json::read_record<HandshakeOutcome::Accepted>(in);
    if (!accepted)
      return std::unexpected(std::move(accepted.error()));
    return HandshakeOutcome{std::move(*accepted)};
  }
  auto rejected = json::read_record<HandshakeOutcome::Rejected>(in);
  if (!rejected)
    return std::unexpected(std::move(rejected.error()));
  return HandshakeOutcome{std::move(*rejected)};
}

// The object form. A "detail" that comes before "outcome" is held as a value and read once the
// variant is known.
json::Result<HandshakeOutcome> visit_outcome_map(json::StreamIn& in) {
  json::Reader& r = in.reader();
  bool first = true;
  std::optional<std::size_t> tag;
  std::optional<json::Value> held;
  std::optional<HandshakeOutcome> out;
  for (;;) {
    // A null key means the object has closed.
    auto key = r.next_key(first);
    if (!key)
      return std::unexpected(std::move(key.error()));
    if (!*key)
      break;
    const bool is_outcome = **key == "outcome";
    const bool is_detail = **key == "detail";
    // Duplicates are checked before the colon. detail counts as a duplicate once it has been read
    // or held.
    if (is_outcome && tag)
      return std::unexpected(json::duplicate_field("outcome"));
    if (is_detail && (out || held))
      return std::unexpected(json::duplicate_field("detail"));
    if (auto c = r.parse_colon(); !c)
      return std::unexpected(std::move(c.error()));
    if (is_outcome) {
      auto t = json::read_variant_identifier(in, OUTCOME_NAMES);
      if (!t)
        return std::unexpected(std::move(t.error()));
      tag = *t;
      // When detail came before outcome, it is read now from the held value. fix attaches the
      // reader's current position because the held value has none.
      if (held) {
        json::ValueIn value(*held);
        auto content = read_content(value, *tag);
        if (!content)
          return std::unexpected(r.fix(std::move(content.error())));
        out = std::move(*content);
        held.reset();
      }
    } else if (is_detail) {
      if (tag) {
        auto content = read_content(in, *tag);
        if (!content)
          return std::unexpected(std::move(content.error()));
        out = std::move(*content);
      } else {
        auto value = r.read_value();
        if (!value)
          return std::unexpected(std::move(value.error()));
        held = std::move(*value);
      }
    } else {
      // Unknown keys are skipped whole.
      if (auto s = r.ignore_value(); !s)
        return std::unexpected(std::move(s.error()));
    }
  }
  if (!tag)
    return std::unexpected(json::missing_field("outcome"));
  if (!out)
    return std::unexpected(json::missing_field("detail"));
  return std::move(*out);
}

// The array form: [outcome, detail].
json::Result<HandshakeOutcome> visit_outcome_seq(json::StreamIn& in) {
  json::Reader& r = in.reader();
  bool first = true;
  auto more = r.next_element(first);
  if (!more)
    return std::unexpected(std::move(more.error()));
  // An empty array reports length 0, and an array with only the tag reports length 1. Elements
  // after detail are left for end_seq in read_outcome.
  if (!*more)
    return std::unexpected(json::invalid_length(0, OUTCOME_EXPECTING));
  auto tag = json::read_variant_identifier(in, OUTCOME_NAMES);
  if (!tag)
    return std::unexpected(std::move(tag.error()));
  more = r.next_element(first);
  if (!more)
    return std::unexpected(std::move(more.error()));
  if (!*more)
    return std::unexpected(json::invalid_length(1, OUTCOME_EXPECTING));
  return read_content(in, *tag);
}

json::Result<HandshakeOutcome> read_outcome(json::StreamIn& in) {
  json::Reader& r = in.reader();
  // Only an array or an object can hold the outcome. enter is paired with leave, and eat consumes
  // the opening bracket.
  auto p = r.peek_ws();
  if (!p)
    return std::unexpected(r.peek_error(std::string(json::EOF_WHILE_PARSING_VALUE)));
  if (*p != '[' && *p != '{')
    return std::unexpected(r.peek_invalid_type(OUTCOME_EXPECTING));
  if (auto e = r.enter(); !e)
    return std::unexpected(std::move(e.error()));
  r.eat();
  const bool seq = *p == '[';
  auto out = seq ? visit_outcome_seq(in) : visit_outcome_map(in);
  // leave runs before any error is returned, so the pairing holds even on failure. An error from
  // the visit is reported before an error from closing the bracket.
  r.leave();
  auto end = seq ? r.end_seq() : r.end_map();
  if (!out)
    return std::unexpected(r.fix(std::move(out.error())));
  if (!end)
    return std::unexpected(std::move(end.error()));
  return out;
}

template <std::size_t N>
void append_bytes(std::string& out, const std::array<std::uint8_t, N>& bytes) {
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0)
      out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

}  // namespace

std::string HandshakeHello::to_json() const {
  // The daemon id is written as its text form and the key as a decimal byte array.
  std::string out = fmt::format("{{\"daemon_id\":\"{}\",\"pubkey_bytes\":", daemon_id.to_string());
  append_bytes(out, pubkey_bytes);
  out += '}';
  return out;
}

std::string HandshakeResponse::to_json() const {
  std::string out = "{\"signature_bytes\":";
  append_bytes(out, signature_bytes);
  out += '}';
  return out;
}

json::Result<HandshakeChallenge> HandshakeChallenge::from_json(std::span<const std::uint8_t> body) {
  return json::from_slice<HandshakeChallenge>(body);
}

json::Result<HandshakeOutcome> HandshakeOutcome::from_json(std::span<const std::uint8_t> body) {
  json::Reader r(body);
  json::StreamIn in(r);
  auto out = read_outcome(in);
  if (!out)
    return std::unexpected(r.fix(std::move(out.error())));
  if (auto e = r.end(); !e)
    return std::unexpected(std::move(e.error()));
  return out;
}

// The layout is the prefix, then the claimed id's UUID bytes, then the 32-byte nonce, filling
// exactly 76 bytes. The static_assert only checks that the prefix ends in a zero byte.
std::array<std::uint8_t, 76> session_challenge_message(const core::DaemonId& claimed,
                                                       std::span<const std::uint8_t, 32> nonce) {
  static_assert(SESSION_SIGNATURE_PREFIX.back() == 0);
  std::array<std::uint8_t, 76> message{};
  auto it =
      std::copy(SESSION_SIGNATURE_PREFIX.begin(), SESSION_SIGNATURE_PREFIX.end(), message.begin());
  const auto& id = claimed.uuid().bytes();
  it = std::copy(id.begin(), id.end(), it);
  std::copy(nonce.begin(), nonce.end(), it);
  return message;
}

std::expected<Assigned, TunnelError> check_assigned_daemon(const core::DaemonId& claimed,
                                                           Assigned assigned) {
  // The relay must confirm the id the daemon claimed; any other id is an auth error.
  if (assigned.daemon_id != claimed) {
    return std::unexpected(
        TunnelError::auth(fmt::format("relay assigned a different daemon id: claimed {}, got {}",
                                      claimed.to_string(), assigned.daemon_id.to_string())));
  }
  return assigned;
}

std::expected<HandshakeChallenge, TunnelError> interpret_first_reply(
    std::span<const std::uint8_t> body) {
  // The body is parsed as a challenge first, and only then as an outcome. If both parses fail, one
  // generic protocol error is returned and the parse details are dropped.
  if (auto challenge = HandshakeChallenge::from_json(body))
    return *challenge;
  auto outcome = HandshakeOutcome::from_json(body);
  if (!outcome) {
    return std::unexpected(TunnelError::proto("expected challenge or rejection after hello"));
  }
  if (auto* rejected = std::get_if<HandshakeOutcome::Rejected>(&outcome->value)) {
    return std::unexpected(TunnelError::rejected(std::move(rejected->reason)));
  }
  // An acceptance is only ever taken after the signed response.
  return std::unexpected(TunnelError::proto("relay accepted before challenge/response"));
}

std::expected<Assigned, TunnelError> interpret_second_reply(const core::DaemonId& claimed,
                                                            std::span<const std::uint8_t> body) {
  // Here the outcome's parse error text is kept. An acceptance is returned only after
  // check_assigned_daemon compares its id with the claimed one.
  auto outcome = HandshakeOutcome::from_json(body);
  if (!outcome)
    return std::unexpected(TunnelError::proto(outcome.error().to_string()));
  if (auto* rejected = std::get_if<HandshakeOutcome::Rejected>(&outcome->value)) {
    return std::unexpected(TunnelError::rejected(std::move(rejected->reason)));
  }
  return check_assigned_daemon(
      claimed, std::move(std::get<HandshakeOutcome::Accepted>(outcome->value).assigned));
}

}  // namespace ostreld::tunnel
