#pragma once
// The daemon's Ed25519 identity and its key file (PKCS#8 version 2 in PEM, mode 0600).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostreld/core/atomic_file.hpp"
#include "ostreld/core/error.hpp"

namespace ostreld::core {

/// The identity layer's error.
class IdentityError {
 public:
  enum class Kind : std::uint8_t {
    KeyGeneration,
    Io,
    Encoding,
    PermissionsTooOpen,
    SignatureVerification,
  };

  static IdentityError key_generation() { return IdentityError(Kind::KeyGeneration); }
  static IdentityError io(IoError error);
  static IdentityError encoding(std::string message);
  /// `bits` is the file's mode; only its permission bits (mode AND 0o777) are kept.
  static IdentityError permissions_too_open(std::uint32_t bits);
  static IdentityError signature_verification() {
    return IdentityError(Kind::SignatureVerification);
  }

  Kind kind() const { return kind_; }
  /// The permission bits of `PermissionsTooOpen`.
  std::uint32_t bits() const { return bits_; }
  const std::optional<IoError>& io_error() const { return io_; }
  /// The display form: "key generation failed", "io error: {}", "key encode/decode error: {}",
  /// "key file permissions too open (want 0600): {octal}", "signature verification failed".
  std::string to_string() const;

 private:
  explicit IdentityError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint32_t bits_ = 0;
  std::string message_;
  std::optional<IoError> io_;
};

/// "generate identity: {}".
DaemonError err_generate_identity(const IdentityError& e);
/// "load identity: {}".
DaemonError err_load_identity(const IdentityError& e);
/// "save identity: {}".
DaemonError err_save_identity(const IdentityError& e);

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

/// The PEM label of a PKCS#8 private key.
inline constexpr std::string_view PRIVATE_KEY_LABEL = "PRIVATE KEY";

/// An Ed25519 key pair. Move-only; the private seed is wiped when the value is released.
/// Signing is deterministic (pure Ed25519) and safe from several threads at once.
class Identity {
 public:
  /// A new key from 32 bytes of the system's entropy source; `KeyGeneration` if that fails.
  static std::expected<Identity, IdentityError> generate();
  /// The key of a given 32-byte seed.
  static std::expected<Identity, IdentityError> from_seed(std::span<const std::uint8_t, 32> seed);
  /// Reads a key file: the permission rule first (nothing is read from a file that fails it),
  /// then the UTF-8 text, the PEM armour and the PKCS#8 document.
  static std::expected<Identity, IdentityError> load(const std::filesystem::path& path);
  /// Reads the PEM text of a key file.
  static std::expected<Identity, IdentityError> from_pem(std::string_view pem);

  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();

  /// Writes the key file: creates missing parent directories, refuses to replace an existing
  /// file that fails the permission rule, then replaces the file atomically with mode 0600.
  /// `fault` is for tests (see `write_file_atomically`).
  std::expected<void, IdentityError> save(const std::filesystem::path& path,
                                          const AtomicFaultHook& fault = {}) const;

  /// The PEM text of the key file: begin line, two base64 lines (64 characters, then 48), end
  /// line, each ended by a line feed. The caller should wipe it (it holds the private key).
  std::string to_pem() const;

  /// The 32 raw bytes of the public key.
  const PublicKey& public_key() const { return public_key_; }
  /// The public key in standard padded base64 (44 characters).
  std::string public_key_b64() const;
  /// 64 lower-case hex digits of SHA-256 over the public key.
  std::string fingerprint() const;
  /// The Ed25519 signature of `message`.
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  struct Key;
  Identity(std::unique_ptr<Key> key, const PublicKey& public_key);
  /// Makes the OpenSSL key of `key->seed` and derives the public key; nullopt on failure.
  static std::optional<Identity> complete(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
  PublicKey public_key_{};
};

/// 64 lower-case hex digits of SHA-256 over `public_key`.
std::string key_fingerprint(std::span<const std::uint8_t, 32> public_key);

/// Strict Ed25519 verification (RFC 8032): the signature's S must be canonical (below the group
/// order) and the cofactorless equation is checked against R's 32-byte encoding; no test for
/// small-order keys. False for a public key that is not a valid point encoding.
bool verify_signature(std::span<const std::uint8_t, 32> public_key,
                      std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, 64> signature);

/// The key file's permission rule: the file's metadata is read following symbolic links (a
/// failure is `Io`); any of the bits 0o177 set is `PermissionsTooOpen`.
std::expected<void, IdentityError> check_key_permissions(const std::filesystem::path& path);

/// Replaces the key file's content with `bytes`, atomically, always mode 0600. A symbolic link
/// at `path` is written through. Failures are `Io`; the old file then stays whole.
std::expected<void, IdentityError> write_key_file(const std::filesystem::path& path,
                                                  std::string_view bytes,
                                                  const AtomicFaultHook& fault = {});

}  // namespace ostreld::core
