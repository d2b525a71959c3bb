/*
 * Implements the development handshake. Handshake is a JSON message of four kinds: challenge,
 * proof, accepted and rejected. One side answers a Challenge with a Proof, signed over
 * DEV_CHALLENGE_PREFIX followed by the nonce. The other side checks that proof with
 * verify_dev_proof, which first tests the key as a curve point using OpenSSL big numbers. The
 * exchange ends with Accepted or Rejected, which check_dev_outcome turns into success or a
 * TunnelError. Parsing accepts an object with a "t" tag anywhere among its keys or an array whose
 * first element is the tag. The priming helpers write and read one PRIMING_BYTE on a yamux stream.
 */
#include "ostreld/tunnel/dev_handshake.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ostreld/core/identity.hpp"
#include "ostreld/json/debug.hpp"
#include "ostreld/json/reader.hpp"
#include "ostreld/json/writer.hpp"
#include "ostreld/yamux/connection.hpp"

namespace ostreld::tunnel {
namespace {

// Binds an OpenSSL free function as a unique_ptr deleter, so every BIGNUM and BN_CTX is freed on
// each early return below.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;

// Whether 32 bytes are the encoding of a point of edwards25519 (RFC 8032, 5.1.3): y is the
// little-endian value with the sign bit cleared, reduced modulo p, and x^2 = (y^2 - 1) /
// (d y^2 + 1) must have a root. Like the reference decoders, a y of p or more is reduced and a
// zero x with the sign bit set is taken as it is. OpenSSL's raw-key import does no such check.
bool is_edwards_point(std::span<const std::uint8_t, 32> encoded) {
  // The bytes are copied so the caller's key is not changed when the sign bit, the top bit of byte
  // 31, is cleared. That bit chooses the sign of x and is not part of y.
  std::array<std::uint8_t, 32> le{};
  std::copy(encoded.begin(), encoded.end(), le.begin());
  le[31] &= 0x7f;
  BnCtxPtr ctx(BN_CTX_new());
  // BN_lebin2bn reads y as little-endian. The other numbers start empty and are set below.
  BnPtr p(BN_new()), y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr)), d(BN_new()),
      t(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), e(BN_new());
  // Any failed allocation makes the key count as invalid.
  if (!ctx || !p || !y || !d || !t || !y2 || !u || !v || !w || !e)
    return false;
  // p = 2^255 - 19 is built by setting bit 255 and subtracting 19. Then u = y^2 - 1 and v = d y^2
  // + 1 are computed modulo p. The && chain stops at the first call that fails.
  bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
            // d = -121665 / 121666 mod p
            BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) &&
            BN_set_word(d.get(), 121665) &&
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) &&
            BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&
            BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) && BN_one(t.get()) &&
            BN_mod_sub(u.get(), y2.get(), t.get(), p.get(), ctx.get()) &&
            BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
            BN_mod_add(v.get(), v.get(), t.get(), p.get(), ctx.get());
  // Any failed OpenSSL call rejects the key rather than accepting it.
  if (!ok)
    return false;
  // d is not a square, so d y^2 + 1 is never zero and always invertible.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get()))
    return false;
  // w is zero exactly when y^2 = 1, that is y = 1 or y = p - 1. Then x = 0 is the root and the
  // point is valid.
  if (BN_is_zero(w.get()))
    return true;
  // Euler's criterion: w is a square iff w^((p-1)/2) == 1.
  if (!BN_copy(e.get(), p.get()) || !BN_sub_word(e.get(), 1) || !BN_rshift1(e.get(), e.get()) ||
      !BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get()))
    return false;
  // For a nonzero w the power is 1 if w is a square and p - 1 otherwise.
  return BN_is_one(t.get());
}

// The message is the prefix bytes followed directly by the nonce, with no length field. Signer and
// verifier both build it here, so they sign and check the same bytes.
std::vector<std::uint8_t> challenge_message(std::span<const std::uint8_t> nonce) {
  std::vector<std::uint8_t> message(DEV_CHALLENGE_PREFIX.begin(), DEV_CHALLENGE_PREFIX.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  return message;
}

// Writes each byte in decimal. For example, {1,255} gives [1,255] with "," and [1, 255] with ", ".
// An empty span gives [].
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes,
                       std::string_view separator) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0)
      out += separator;
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// ---- Reading ---------------------------------------------------------------------------------

constexpr std::string_view KIND_NAMES[] = {"challenge", "proof", "accepted", "rejected"};
// Indexed like KIND_NAMES. Index 0 to 3 is the kind number used by kind_fields and build, and
// these type names appear in array-length errors.
constexpr std::string_view KIND_TYPES[] = {"Challenge", "Proof", "Accepted", "Rejected"};

// The kind's keys, in declaration order.
std::span<const std::string_view> kind_fields(std::size_t kind) {
  // No kind has more than two fields, which is why from_value keeps only two slots.
  static constexpr std::string_view CHALLENGE[] = {"nonce"};
  static constexpr std::string_view PROOF[] = {"pubkey", "signature"};
  static constexpr std::string_view ACCEPTED[] = {"daemon"};
  static constexpr std::string_view REJECTED[] = {"reason"};
  // The default covers kind 3, since read_kind never returns more than 3.
  switch (kind) {
    case 0:
      return CHALLENGE;
    case 1:
      return PROOF;
    case 2:
      return ACCEPTED;
    default:
      return REJECTED;
  }
}

// The tag may be the kind's name or its index. For example, "proof" and 1 both give 1. The number
// 4 is an invalid value, and a non-U64 number or any other JSON type is an invalid type.
json::Result<std::size_t> read_kind(const json::Value& v) {
  if (v.kind == json::Value::Kind::String) {
    for (std::size_t i = 0; i < std::size(KIND_NAMES); ++i)
      if (v.string == KIND_NAMES[i])
        return i;
    return std::unexpected(json::unknown_variant(v.string, KIND_NAMES));
  }
  if (v.kind == json::Value::Kind::Number && v.number.kind == json::Number::Kind::U64) {
    if (v.number.u < std::size(KIND_NAMES))
      return static_cast<std::size_t>(v.number.u);
    return std::unexpected(json::invalid_value(v.number.unexpected(), "variant index 0 <= i < 4"));
  }
  return std::unexpected(json::invalid_type(v.unexpected(), "variant identifier"));
}

// A U64 above 255, such as 256, and any I64 are invalid values. Other number kinds are invalid
// types.
json::Result<std::uint8_t> read_u8(const json::Value& v) {
  if (v.kind != json::Value::Kind::Number)
    return std::unexpected(json::invalid_type(v.unexpected(), "u8"));
  switch (v.number.kind) {
    case json::Number::Kind::U64:
      if (v.number.u <= 255)
        return static_cast<std::uint8_t>(v.number.u);
      // The fall-through on purpose shares the invalid-value error with I64.
      [[fallthrough]];
    case json::Number::Kind::I64:
      return std::unexpected(json::invalid_value(v.number.unexpected(), "u8"));
    default:
      return std::unexpected(json::invalid_type(v.number.unexpected(), "u8"));
  }
}

// Stops at the first element that is not a valid u8 and returns that element's error.
json::Result<std::vector<std::uint8_t>> read_bytes(const json::Value& v) {
  if (v.kind != json::Value::Kind::Array)
    return std::unexpected(json::invalid_type(v.unexpected(), "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto b = read_u8(item);
    if (!b)
      return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

// A daemon id is accepted as its text form or as a byte array. from_bytes judges the byte count.
json::Result<core::DaemonId> read_daemon(const json::Value& v) {
  if (v.kind == json::Value::Kind::String) {
    auto id = core::DaemonId::parse(v.string);
    if (!id)
      return std::unexpected(json::Error(id.error().reader_message()));
    return *id;
  }
  if (v.kind == json::Value::Kind::Array) {
    auto bytes = read_bytes(v);
    if (!bytes)
      return std::unexpected(bytes.error());
    auto id = core::DaemonId::from_bytes(*bytes);
    if (!id)
      return std::unexpected(json::Error(id.error().reader_message()));
    return *id;
  }
  return std::unexpected(json::invalid_type(v.unexpected(), core::UUID_EXPECTING));
}

json::Result<std::string> read_text(const json::Value& v) {
  if (v.kind != json::Value::Kind::String)
    return std::unexpected(json::invalid_type(v.unexpected(), "a string"));
  return v.string;
}

// Builds the kind from its field values, given in declaration order.
json::Result<Handshake> build(std::size_t kind, std::span<const json::Value* const> fields) {
  switch (kind) {
    case 0: {
      auto nonce = read_bytes(*fields[0]);
      if (!nonce)
        return std::unexpected(nonce.error());
      return Handshake{Handshake::Challenge{std::move(*nonce)}};
    }
    case 1: {
      auto pubkey = read_bytes(*fields[0]);
      if (!pubkey)
        return std::unexpected(pubkey.error());
      auto signature = read_bytes(*fields[1]);
      if (!signature)
        return std::unexpected(signature.error());
      return Handshake{Handshake::Proof{std::move(*pubkey), std::move(*signature)}};
    }
    case 2: {
      auto daemon = read_daemon(*fields[0]);
      if (!daemon)
        return std::unexpected(daemon.error());
      return Handshake{Handshake::Accepted{*daemon}};
    }
    default: {
      auto reason = read_text(*fields[0]);
      if (!reason)
        return std::unexpected(reason.error());
      return Handshake{Handshake::Rejected{std::move(*reason)}};
    }
  }
}

// The tag may stand anywhere among the keys, so the value is read whole first and then
// interpreted; errors found here get the reader's position afterwards.
json::Result<Handshake> from_value(const json::Value& v) {
  // Two slots are enough for the largest kind, Proof.
  std::array<const json::Value*, 2> fields{};
  if (v.kind == json::Value::Kind::Object) {
    const json::Value* tag = nullptr;
    // The first pass finds only the tag, because the field names depend on the kind. A repeated
    // "t" is rejected.
    for (const auto& [key, value] : v.entries) {
      if (key == "t") {
        if (tag != nullptr)
          return std::unexpected(json::duplicate_field("t"));
        tag = &value;
      }
    }
    if (tag == nullptr)
      return std::unexpected(json::missing_field("t"));
    auto kind = read_kind(*tag);
    if (!kind)
      return std::unexpected(kind.error());
    auto names = kind_fields(*kind);
    // Keys outside the kind's list are ignored, and a repeated known key is rejected. For example,
    // {"nonce":[1],"t":"challenge","x":0} gives a Challenge and skips x.
    for (const auto& [key, value] : v.entries) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (key != names[i])
          continue;
        if (fields[i] != nullptr)
          return std::unexpected(json::duplicate_field(names[i]));
        fields[i] = &value;
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i)
      if (fields[i] == nullptr)
        return std::unexpected(json::missing_field(names[i]));
    return build(*kind, std::span(fields.data(), names.size()));
  }
  // The array form is [tag, fields in declaration order], for example ["proof",[...],[...]].
  if (v.kind == json::Value::Kind::Array) {
    if (v.items.empty())
      return std::unexpected(json::missing_field("t"));
    auto kind = read_kind(v.items[0]);
    if (!kind)
      return std::unexpected(kind.error());
    auto names = kind_fields(*kind);
    // given counts the elements after the tag. Too few and too many elements produce different
    // length messages.
    std::size_t given = v.items.size() - 1;
    std::string variant = "struct variant Handshake::" + std::string(KIND_TYPES[*kind]);
    if (given < names.size())
      return std::unexpected(
          json::invalid_length(given, json::with_elements(variant, names.size())));
    if (given > names.size())
      return std::unexpected(json::invalid_length(given, json::expected_in_seq(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i)
      fields[i] = &v.items[i + 1];
    return build(*kind, std::span(fields.data(), names.size()));
  }
  return std::unexpected(json::invalid_type(v.unexpected(), "internally tagged enum Handshake"));
}

}  // namespace

// from_value's errors carry no position, so reader.fix attaches the reader's current one. end() is
// checked last, so text after the value is an error.
std::expected<Handshake, std::string> Handshake::from_json(std::string_view text) {
  json::Reader reader(text);
  auto value = reader.read_value();
  if (!value)
    return std::unexpected(value.error().to_string());
  auto message = from_value(*value);
  if (!message)
    return std::unexpected(reader.fix(message.error()).to_string());
  if (auto end = reader.end(); !end)
    return std::unexpected(end.error().to_string());
  return std::move(*message);
}

// Always writes the object form with the tag first. The daemon is written as its text form, and
// the reason is escaped by append_string. The closing brace is added once, after the visit.
std::string Handshake::to_json() const {
  std::string out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Challenge>) {
          out += R"({"t":"challenge","nonce":)";
          append_byte_array(out, m.nonce, ",");
        } else if constexpr (std::is_same_v<T, Proof>) {
          out += R"({"t":"proof","pubkey":)";
          append_byte_array(out, m.pubkey, ",");
          out += R"(,"signature":)";
          append_byte_array(out, m.signature, ",");
        } else if constexpr (std::is_same_v<T, Accepted>) {
          out += R"({"t":"accepted","daemon":")";
          out += m.daemon.to_string();
          out += '"';
        } else {
          out += R"({"t":"rejected","reason":)";
          json::append_string(out, m.reason);
        }
      },
      message);
  out += '}';
  return out;
}

// Gives a form such as Challenge { nonce: [1, 2] }, closed by the shared " }".
std::string Handshake::debug() const {
  std::string out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Challenge>) {
          out += "Challenge { nonce: ";
          append_byte_array(out, m.nonce, ", ");
        } else if constexpr (std::is_same_v<T, Proof>) {
          out += "Proof { pubkey: ";
          append_byte_array(out, m.pubkey, ", ");
          out += ", signature: ";
          append_byte_array(out, m.signature, ", ");
        } else if constexpr (std::is_same_v<T, Accepted>) {
          out += "Accepted { daemon: ";
          out += m.daemon.debug();
        } else {
          out += "Rejected { reason: ";
          json::append_debug_quoted(out, m.reason);
        }
      },
      message);
  out += " }";
  return out;
}

// Checks the peer's first message. Rejected becomes a rejection error with its reason, and
// anything else that is not a Challenge becomes an auth error. A nonce shorter than
// MIN_DEV_NONCE_LEN is refused before anything is signed.
std::expected<Handshake, TunnelError> answer_dev_challenge(const Handshake& first,
                                                           const core::Identity& identity) {
  if (auto* rejected = std::get_if<Handshake::Rejected>(&first.message))
    return std::unexpected(TunnelError::rejected(rejected->reason));
  auto* challenge = std::get_if<Handshake::Challenge>(&first.message);
  if (challenge == nullptr)
    return std::unexpected(TunnelError::auth("expected challenge, got " + first.debug()));
  if (challenge->nonce.size() < MIN_DEV_NONCE_LEN)
    return std::unexpected(
        TunnelError::auth("challenge nonce too short: " + std::to_string(challenge->nonce.size()) +
                          " < " + std::to_string(MIN_DEV_NONCE_LEN)));
  DevProof proof = sign_dev_challenge(identity, challenge->nonce);
  // Copies the fixed-size key and signature into the vectors that Proof holds.
  return Handshake{Handshake::Proof{{proof.pubkey.begin(), proof.pubkey.end()},
                                    {proof.signature.begin(), proof.signature.end()}}};
}

std::expected<void, TunnelError> check_dev_outcome(const Handshake& outcome) {
  if (std::holds_alternative<Handshake::Accepted>(outcome.message))
    return {};
  if (auto* rejected = std::get_if<Handshake::Rejected>(&outcome.message))
    return std::unexpected(TunnelError::rejected(rejected->reason));
  // A Challenge or Proof arriving here is an auth error.
  return std::unexpected(TunnelError::auth("expected accepted/rejected, got " + outcome.debug()));
}

DevProof sign_dev_challenge(const core::Identity& identity, std::span<const std::uint8_t> nonce) {
  auto message = challenge_message(nonce);
  DevProof proof{};
  proof.pubkey = identity.public_key();
  proof.signature = identity.sign(message);
  return proof;
}

// The checks run in order: the key is 32 bytes, the key is a curve point, the key equals expected
// when one is given, the signature is 64 bytes, and the signature is valid over
// challenge_message(nonce). The checked key is returned as an array.
std::expected<std::array<std::uint8_t, 32>, TunnelError> verify_dev_proof(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> pubkey,
    std::span<const std::uint8_t> signature,
    const std::optional<std::array<std::uint8_t, 32>>& expected) {
  if (pubkey.size() != 32)
    return std::unexpected(TunnelError::auth("pubkey must be 32 bytes"));
  std::span<const std::uint8_t, 32> key(pubkey.data(), 32);
  if (!is_edwards_point(key))
    return std::unexpected(
        TunnelError::auth("bad pubkey: signature error: Cannot decompress Edwards point"));
  // CRYPTO_memcmp compares in constant time. With no expected key, any key that passed the point
  // check is accepted.
  if (expected && CRYPTO_memcmp(expected->data(), key.data(), 32) != 0)
    return std::unexpected(TunnelError::auth("unexpected pubkey"));
  if (signature.size() != 64)
    return std::unexpected(TunnelError::auth("signature must be 64 bytes"));
  if (!core::verify_signature(key, challenge_message(nonce),
                              std::span<const std::uint8_t, 64>(signature.data(), 64)))
    return std::unexpected(TunnelError::auth("signature verify failed"));
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

// Writes the single priming byte and then flushes the stream. A write that reports zero bytes is
// turned into a write_zero error.
boost::asio::awaitable<std::expected<void, TunnelError>> write_priming_byte(yamux::Stream& stream) {
  const std::uint8_t byte = PRIMING_BYTE;
  auto [ec, n] = co_await boost::asio::async_write(
      stream, boost::asio::buffer(&byte, 1), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec)
    co_return std::unexpected(TunnelError(io_error_from(ec)));
  if (n != 1)
    co_return std::unexpected(TunnelError(core::IoError::write_zero()));
  auto [flushed] = co_await stream.async_flush(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (flushed)
    co_return std::unexpected(TunnelError(io_error_from(flushed)));
  co_return std::expected<void, TunnelError>{};
}

// async_read with a one-byte buffer completes only after a byte arrives or an error occurs. Any
// value other than PRIMING_BYTE is a mux error.
boost::asio::awaitable<std::expected<void, TunnelError>> read_priming_byte(yamux::Stream& stream) {
  std::uint8_t byte = 0;
  auto [ec, n] = co_await boost::asio::async_read(
      stream, boost::asio::buffer(&byte, 1), boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec)
    co_return std::unexpected(TunnelError(io_error_from(ec)));
  if (byte != PRIMING_BYTE)
    co_return std::unexpected(TunnelError::mux("unexpected stream priming byte"));
  co_return std::expected<void, TunnelError>{};
}

}  // namespace ostreld::tunnel
