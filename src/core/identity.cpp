/*
 * Manages an Ed25519 identity: it builds the key from random or given seed bytes, reads and writes
 * it as a PEM-armoured PKCS#8 private key file, signs messages, and verifies signatures against
 * public keys. Loading checks permissions, reads the file, checks UTF-8, removes the PEM armour,
 * decodes the DER, rebuilds the key from its seed, and compares any stored public key. Saving
 * refuses an existing file whose mode is too open, encodes the fixed 83-byte DER form, and writes
 * it atomically with mode 0600. The seed, DER bytes and Base64 text are wiped after use.
 */
#include "ostreld/core/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "ostreld/core/assert.hpp"
#include "ostreld/core/encoding.hpp"
#include "ostreld/core/secret.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld::core {

// ---------------------------------------------------------------------------------------------
// Errors

IdentityError IdentityError::io(IoError error) {
  IdentityError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

IdentityError IdentityError::encoding(std::string message) {
  IdentityError e(Kind::Encoding);
  e.message_ = std::move(message);
  return e;
}

IdentityError IdentityError::permissions_too_open(std::uint32_t bits) {
  IdentityError e(Kind::PermissionsTooOpen);
  // Only the permission bits are kept, so file-type bits from a raw st_mode never reach the
  // message.
  e.bits_ = bits & 0777;
  return e;
}

std::string IdentityError::to_string() const {
  switch (kind_) {
    case Kind::KeyGeneration:
      return "key generation failed";
    case Kind::Io:
      return "io error: " + io_->to_string();
    case Kind::Encoding:
      return "key encode/decode error: " + message_;
    case Kind::PermissionsTooOpen:
      // {:o} prints octal without a leading 0, so a mode of 0644 shows as "644".
      return fmt::format("key file permissions too open (want 0600): {:o}", bits_);
    case Kind::SignatureVerification:
      return "signature verification failed";
  }
  return message_;
}

// The three wrappers differ only in the operation named as the prefix of the message.
DaemonError err_generate_identity(const IdentityError& e) {
  return DaemonError::other("generate identity: " + e.to_string());
}

DaemonError err_load_identity(const IdentityError& e) {
  return DaemonError::other("load identity: " + e.to_string());
}

DaemonError err_save_identity(const IdentityError& e) {
  return DaemonError::other("save identity: " + e.to_string());
}

namespace {

// The fixed DER of an Ed25519 OneAsymmetricKey, version 2 (RFC 5958, RFC 8410 section 10.3):
//   30 51                 SEQUENCE, 81 bytes
//     02 01 01            version 1 (v2: the public key is present)
//     30 05 06 03 2B6570  AlgorithmIdentifier: id-Ed25519, no parameters
//     04 22 04 20 <seed>  privateKey: OCTET STRING of the CurvePrivateKey OCTET STRING
//     81 21 00 <public>   [1] publicKey: BIT STRING, no unused bits
constexpr std::uint8_t DER_HEAD[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                     0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t DER_PUBLIC_HEAD[] = {0x81, 0x21, 0x00};
// 16 + 32 + 3 + 32 = 83 bytes, the exact size that to_pem emits.
constexpr std::size_t DER_SIZE = sizeof(DER_HEAD) + 32 + sizeof(DER_PUBLIC_HEAD) + 32;
static_assert(DER_SIZE == 83);

constexpr std::uint8_t ED25519_OID[] = {0x2B, 0x65, 0x70};

/// A minimal DER reader for the one structure the key file holds.
class Der {
 public:
  // Reads forward from position 0 over borrowed bytes; the returned spans point into data_.
  explicit Der(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  // Returns nullopt at the end, so comparing the result with a tag is false there.
  std::optional<std::uint8_t> peek_tag() const {
    if (empty())
      return std::nullopt;
    return data_[pos_];
  }

  /// Reads one element of tag `tag` and returns its contents.
  std::expected<std::span<const std::uint8_t>, std::string> read(std::uint8_t tag) {
    // At least a tag byte and one length byte must remain.
    if (data_.size() - pos_ < 2)
      return std::unexpected("unexpected end of message");
    if (data_[pos_] != tag)
      return std::unexpected(
          fmt::format("unexpected tag: expected 0x{:02X}, got 0x{:02X}", tag, data_[pos_]));
    std::size_t p = pos_ + 1;
    std::size_t len = data_[p++];
    // In long form, the low 7 bits give how many length bytes follow. Example: 0x81 0x90 means one
    // length byte, giving a length of 144.
    if (len & 0x80) {
      std::size_t count = len & 0x7F;
      // A key file never needs more than two length bytes.
      if (count == 0 || count > 2)
        return std::unexpected("invalid length encoding");
      if (data_.size() - p < count)
        return std::unexpected("unexpected end of message");
      len = 0;
      for (std::size_t i = 0; i < count; ++i)
        len = len << 8 | data_[p++];
      // DER requires the shortest form: a length under 128 must use the short form, and a two-byte
      // length must exceed 255.
      if (len < 0x80 || (count == 2 && len < 0x100))
        return std::unexpected("non-canonical length encoding");
    }
    // Bounds are checked by subtracting from the remaining size rather than adding to p, so a
    // large len cannot overflow the check.
    if (data_.size() - p < len)
      return std::unexpected("unexpected end of message");
    // Advances past the element even when the caller ignores its contents, which is how attributes
    // get skipped.
    pos_ = p + len;
    return data_.subspan(p, len);
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::string asn1_error(const std::string& detail) {
  return "PKCS#8 ASN.1 error: " + detail;
}

constexpr std::string_view MALFORMED = "PKCS#8 cryptographic key data malformed";

// Renders an OID for error text. The first byte splits into byte/40 and byte%40, and later arcs
// are base-128 with the high bit meaning more bytes follow. Example: 0x2A 0x86 0x48 gives 1.2.840.
std::string dotted_oid(std::span<const std::uint8_t> oid) {
  if (oid.empty())
    return "?";
  std::string out = fmt::format("{}.{}", oid[0] / 40, oid[0] % 40);
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < oid.size(); ++i) {
    v = v << 7 | (oid[i] & 0x7F);
    if (!(oid[i] & 0x80)) {
      out += fmt::format(".{}", v);
      v = 0;
    }
  }
  return out;
}

// Both spans point into the DER buffer, so they are valid only until the caller wipes it.
struct DecodedKey {
  std::span<const std::uint8_t> seed;
  std::optional<std::span<const std::uint8_t>> public_key;
};

/// Decodes a PKCS#8 OneAsymmetricKey holding an Ed25519 key, version 1 (no public key) or 2.
std::expected<DecodedKey, std::string> decode_pkcs8(std::span<const std::uint8_t> der) {
  // The input must be exactly one SEQUENCE with nothing after it.
  Der outer(der);
  auto body = outer.read(0x30);
  if (!body)
    return std::unexpected(asn1_error(body.error()));
  if (!outer.empty())
    return std::unexpected(asn1_error("trailing data after the key"));

  Der seq(*body);
  auto version = seq.read(0x02);
  if (!version)
    return std::unexpected(asn1_error(version.error()));
  // The version must be a single byte, 0 or 1; 1 marks version 2, which alone may carry a public
  // key.
  if (version->size() != 1 || (*version)[0] > 1)
    return std::unexpected(asn1_error("unsupported version"));
  bool v2 = (*version)[0] == 1;

  auto algorithm = seq.read(0x30);
  if (!algorithm)
    return std::unexpected(asn1_error(algorithm.error()));
  Der alg(*algorithm);
  auto oid = alg.read(0x06);
  if (!oid)
    return std::unexpected(asn1_error(oid.error()));
  if (!std::equal(oid->begin(), oid->end(), std::begin(ED25519_OID), std::end(ED25519_OID)))
    return std::unexpected("unknown/unsupported algorithm OID: " + dotted_oid(*oid));
  // RFC 8410: the parameters of id-Ed25519 must be absent.
  if (!alg.empty())
    return std::unexpected("PKCS#8 algorithm parameters malformed");

  // The privateKey OCTET STRING wraps a second OCTET STRING that must hold exactly the 32 seed
  // bytes.
  auto private_key = seq.read(0x04);
  if (!private_key)
    return std::unexpected(asn1_error(private_key.error()));
  Der inner(*private_key);
  auto seed = inner.read(0x04);
  if (!seed || !inner.empty() || seed->size() != 32)
    return std::unexpected(std::string(MALFORMED));

  DecodedKey out{*seed, std::nullopt};
  // Optional attributes are skipped without being read.
  if (seq.peek_tag() == 0xA0) {
    // Attributes carry nothing an Ed25519 key needs.
    if (auto attributes = seq.read(0xA0); !attributes)
      return std::unexpected(asn1_error(attributes.error()));
  }
  if (seq.peek_tag() == 0x81) {
    if (!v2)
      return std::unexpected(asn1_error("public key in a version 1 key"));
    auto bits = seq.read(0x81);
    if (!bits)
      return std::unexpected(asn1_error(bits.error()));
    // 33 bytes: a leading unused-bits count that must be 0, followed by the 32 key bytes.
    if (bits->size() != 33 || (*bits)[0] != 0)
      return std::unexpected(std::string(MALFORMED));
    out.public_key = bits->subspan(1);
  }
  // The order is fixed, so anything else, including attributes placed after the public key, is
  // rejected here.
  if (!seq.empty())
    return std::unexpected(asn1_error("unexpected data after the key"));
  return out;
}

constexpr std::string_view BEGIN = "-----BEGIN ";
constexpr std::string_view END = "-----END ";
constexpr std::string_view DASHES = "-----";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/// Takes one line off the front of `text`, without its line ending (LF or CRLF).
std::string_view take_line(std::string_view& text) {
  // With no newline the rest of the text is the line, and text becomes empty.
  std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  return line;
}

/// Parses an encapsulation boundary line, giving its label.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view kind) {
  // The size check keeps the prefix and the trailing dashes from overlapping, so the label length
  // cannot underflow. Example: "-----BEGIN X-----" gives "X".
  if (!line.starts_with(kind) || !line.ends_with(DASHES) ||
      line.size() < kind.size() + DASHES.size())
    return std::nullopt;
  return line.substr(kind.size(), line.size() - kind.size() - DASHES.size());
}

/// Decodes the PEM armour into `der` (wiped by the caller), checking the private-key label.
std::expected<void, std::string> decode_pem(std::string_view pem, std::vector<std::uint8_t>& der) {
  // Blank characters are allowed before the BEGIN line, but lines after it are not trimmed beyond
  // a trailing CR.
  while (!pem.empty() && is_blank(pem.front()))
    pem.remove_prefix(1);
  auto label = boundary_label(take_line(pem), BEGIN);
  if (!label)
    return std::unexpected("PEM error: missing pre-encapsulation boundary");

  SecretBuffer body(pem.size());
  bool ended = false;
  while (!pem.empty()) {
    std::string_view line = take_line(pem);
    // Body lines are appended as they are, so any blank inside a line reaches base64_decode, which
    // rejects it.
    if (line.starts_with(END)) {
      auto end_label = boundary_label(line, END);
      // The END label must equal the BEGIN label exactly.
      if (!end_label || *end_label != *label)
        return std::unexpected("PEM error: post-encapsulation boundary does not match");
      ended = true;
      break;
    }
    body.str().append(line);
  }
  if (!ended)
    return std::unexpected("PEM error: missing post-encapsulation boundary");
  // Only blank characters may follow the END line.
  for (char c : pem) {
    if (!is_blank(c))
      return std::unexpected("PEM error: unexpected data after the post-encapsulation boundary");
  }
  // The label is compared after the structure is checked, so a malformed boundary is reported
  // before a wrong label.
  if (*label != PRIVATE_KEY_LABEL)
    return std::unexpected(
        fmt::format("unexpected PEM type label: expecting \"{}\"", PRIVATE_KEY_LABEL));

  auto decoded = base64_decode(body.str());
  if (!decoded)
    return std::unexpected("PEM Base64 error: " + decoded.error());
  der = std::move(*decoded);
  return {};
}

// Cleanses the whole capacity, not just the size, so bytes left beyond the current size are erased
// too.
void wipe(std::vector<std::uint8_t>& v) {
  if (v.capacity() > 0)
    OPENSSL_cleanse(v.data(), v.capacity());
  v.clear();
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::expected<void, IdentityError> check_mode(mode_t mode) {
  // 0177 covers owner execute and all group and other bits, so 0600 and 0400 pass while 0700 and
  // 0640 fail.
  if (mode & 0177)
    return std::unexpected(IdentityError::permissions_too_open(mode & 0777));
  return {};
}

/// Reads the whole file into `out`, whose capacity is fixed beforehand from the file's size; a
/// file that grows meanwhile is read into a larger buffer and the old one is wiped.
std::expected<void, IoError> read_secret(int fd, std::size_t size_hint, std::string& out) {
  // The extra byte leaves room for the read that returns 0. Example: with a size of 100, the
  // capacity is at least 101; the first read takes 100 bytes and the next returns 0 without any
  // regrowth.
  out.reserve(size_hint + 1);
  for (;;) {
    if (out.size() == out.capacity()) {
      std::string bigger;
      // Doubling plus 64 grows the buffer even from a capacity of 0; the old buffer is wiped
      // before it is released by the swap.
      bigger.reserve(out.capacity() * 2 + 64);
      bigger.append(out);
      SecretBuffer::wipe(out);
      out.swap(bigger);
    }
    std::size_t room = out.capacity() - out.size();
    std::size_t old = out.size();
    // Resizing first lets read write into bytes that belong to the string; the size is cut back to
    // what actually arrived.
    out.resize(out.capacity());
    ssize_t n = ::read(fd, out.data() + old, room);
    if (n < 0) {
      out.resize(old);
      // The size is already restored, so a retry after EINTR continues from the same offset.
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError(last_error()));
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0)
      return {};
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Identity

struct Identity::Key {
  // The seed is the 32-byte private seed, and pkey is the OpenSSL key that complete builds from
  // it. Copying is deleted so that exactly one Key frees pkey.
  std::array<std::uint8_t, 32> seed{};
  EVP_PKEY* pkey = nullptr;

  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    OPENSSL_cleanse(seed.data(), seed.size());
    // OpenSSL wipes its own copy of the private key when it frees it.
    EVP_PKEY_free(pkey);
  }
};

Identity::Identity(std::unique_ptr<Key> key, const PublicKey& public_key)
    : key_(std::move(key)), public_key_(public_key) {}
Identity::Identity(Identity&&) noexcept = default;
Identity& Identity::operator=(Identity&&) noexcept = default;
Identity::~Identity() = default;

// Builds the OpenSSL key from the seed and reads back its 32-byte public key. On any failure it
// returns nullopt, and the still-owned Key is destroyed, which cleanses the seed.
std::optional<Identity> Identity::complete(std::unique_ptr<Key> key) {
  key->pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key->seed.data(), key->seed.size());
  PublicKey pub{};
  std::size_t len = pub.size();
  if (key->pkey == nullptr || EVP_PKEY_get_raw_public_key(key->pkey, pub.data(), &len) != 1 ||
      len != pub.size())
    return std::nullopt;
  return Identity(std::move(key), pub);
}

std::expected<Identity, IdentityError> Identity::generate() {
  auto key = std::make_unique<Key>();
  // Any truthy result from fill_random is treated as a failure to generate a key.
  if (platform::fill_random(std::as_writable_bytes(std::span(key->seed))))
    return std::unexpected(IdentityError::key_generation());
  if (auto identity = complete(std::move(key)))
    return std::move(*identity);
  return std::unexpected(IdentityError::key_generation());
}

std::expected<Identity, IdentityError> Identity::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto key = std::make_unique<Key>();
  std::copy(seed.begin(), seed.end(), key->seed.begin());
  if (auto identity = complete(std::move(key)))
    return std::move(*identity);
  // A seed OpenSSL rejects is reported as malformed key data.
  return std::unexpected(IdentityError::encoding(std::string(MALFORMED)));
}

std::expected<Identity, IdentityError> Identity::from_pem(std::string_view pem) {
  std::vector<std::uint8_t> der;
  // der is wiped on every path out of this function.
  auto unarmoured = decode_pem(pem, der);
  if (!unarmoured) {
    wipe(der);
    return std::unexpected(IdentityError::encoding(unarmoured.error()));
  }
  auto decoded = decode_pkcs8(der);
  if (!decoded) {
    wipe(der);
    return std::unexpected(IdentityError::encoding(decoded.error()));
  }
  // decode_pkcs8 has already checked that the seed is exactly 32 bytes, so first<32> is in range.
  auto identity = from_seed(decoded->seed.first<32>());
  // A stored public key must be the seed's own; a mismatch means a damaged or forged file.
  bool mismatch = identity && decoded->public_key &&
                  !std::equal(decoded->public_key->begin(), decoded->public_key->end(),
                              identity->public_key().begin());
  // The mismatch is computed before this wipe because decoded->public_key points into der.
  wipe(der);
  if (!identity)
    return identity;
  if (mismatch)
    return std::unexpected(IdentityError::encoding(std::string(MALFORMED)));
  return identity;
}

std::string Identity::to_pem() const {
  // Always writes the version 2 form with the public key: 83 DER bytes become 112 Base64
  // characters, split into lines of 64 and 48.
  std::array<std::uint8_t, DER_SIZE> der{};
  auto out = std::copy(std::begin(DER_HEAD), std::end(DER_HEAD), der.begin());
  out = std::copy(key_->seed.begin(), key_->seed.end(), out);
  out = std::copy(std::begin(DER_PUBLIC_HEAD), std::end(DER_PUBLIC_HEAD), out);
  std::copy(public_key_.begin(), public_key_.end(), out);

  std::string b64 = base64_encode(der);
  OPENSSL_cleanse(der.data(), der.size());

  std::string pem;
  // Room for both boundary lines, one newline per started 64-character line, and slack.
  pem.reserve(b64.size() + 2 * (BEGIN.size() + PRIVATE_KEY_LABEL.size() + DASHES.size() + 1) +
              b64.size() / 64 + 2);
  pem.append(BEGIN).append(PRIVATE_KEY_LABEL).append(DASHES).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    pem.append(std::string_view(b64).substr(i, 64));
    pem.push_back('\n');
  }
  pem.append(END).append(PRIVATE_KEY_LABEL).append(DASHES).push_back('\n');
  SecretBuffer::wipe(b64);
  return pem;
}

std::string Identity::public_key_b64() const {
  return base64_encode(public_key_);
}

// Lowercase hex of the SHA-256 of the raw public key, 64 characters long.
std::string Identity::fingerprint() const {
  return key_fingerprint(public_key_);
}

Signature Identity::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 is used one-shot with no digest, so both the init step and the sign step pass null for
  // the digest.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1 &&
            len == sig.size();
  EVP_MD_CTX_free(ctx);
  // A signing failure is an assertion failure, not a returned error.
  OSTRELD_ASSERT(ok, "Ed25519 signing failed on a valid key");
  return sig;
}

std::expected<Identity, IdentityError> Identity::load(const std::filesystem::path& path) {
  // Checking the path first gives a permission or missing-file error before any descriptor is
  // opened.
  if (auto checked = check_key_permissions(path); !checked)
    return std::unexpected(checked.error());
  // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(IdentityError::io(IoError(last_error())));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is captured before close, which may change errno.
    auto e = IdentityError::io(IoError(last_error()));
    ::close(fd);
    return std::unexpected(e);
  }
  // The file opened may not be the one checked (a rename in between): check what we hold.
  if (auto checked = check_mode(st.st_mode); !checked) {
    ::close(fd);
    return std::unexpected(checked.error());
  }
  SecretBuffer text(0);
  // The file size from fstat sets the starting capacity of the buffer.
  auto read = read_secret(fd, static_cast<std::size_t>(st.st_size), text.str());
  ::close(fd);
  if (!read)
    return std::unexpected(IdentityError::io(read.error()));
  // Text that is not valid UTF-8 is reported as an I/O error carrying errc::illegal_byte_sequence.
  if (!is_valid_utf8(text.str()))
    return std::unexpected(IdentityError::io(
        IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8")));
  return from_pem(text.str());
}

std::expected<void, IdentityError> Identity::save(const std::filesystem::path& path,
                                                  const AtomicFaultHook& fault) const {
  // Missing parent directories are created first; an empty parent means the current directory.
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(IdentityError::io(IoError(ec)));
  }
  struct stat st {};
  // An existing file that is too open is refused rather than overwritten; a missing file skips
  // this check.
  if (::stat(path.c_str(), &st) == 0) {
    if (auto checked = check_mode(st.st_mode); !checked)
      return std::unexpected(checked.error());
  }
  std::string pem = to_pem();
  auto written = write_key_file(path, pem, fault);
  SecretBuffer::wipe(pem);
  return written;
}

std::string key_fingerprint(std::span<const std::uint8_t, 32> public_key) {
  return hex_lower(sha256(public_key));
}

bool verify_signature(std::span<const std::uint8_t, 32> public_key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature) {
  // OpenSSL's Ed25519 verification is the strict form: it refuses an S at or above the group
  // order and compares the encoding of [S]B - [k]A with R's bytes (cofactorless).
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  // Public key bytes that OpenSSL cannot load count as a failed verification, not an error.
  if (pkey == nullptr)
    return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::expected<void, IdentityError> check_key_permissions(const std::filesystem::path& path) {
  struct stat st {};
  // A missing or unreadable path is reported as an I/O error rather than a permission error.
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(IdentityError::io(IoError(last_error())));
  return check_mode(st.st_mode);
}

std::expected<void, IdentityError> write_key_file(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  const AtomicFaultHook& fault) {
  // Written through the atomic file writer with a fixed mode of 0600; the fault hook is passed
  // through unchanged.
  auto written = write_file_atomically(path, bytes, FilePermissions::fixed(0600), fault);
  if (!written)
    return std::unexpected(IdentityError::io(written.error()));
  return {};
}

}  // namespace ostreld::core
