#pragma once
// The root certificates TLS connections may chain to: the set built into the binary, or one of
// the caller's own. The host's certificate store is never consulted.

#include <string>
#include <string_view>

namespace ostreld::core {

/// A set of root certificates as PEM text. Only these are trusted by a connection given them.
class TlsRoots {
 public:
  /// The set compiled into the binary: the public web-PKI roots of the Mozilla program, as
  /// shipped by the build machine's ca-certificates package, and nothing added locally.
  /// Production passes this one.
  static const TlsRoots& builtin();
  /// A set of one's own, e.g. a test CA.
  static TlsRoots from_pem(std::string pem) { return TlsRoots(std::move(pem)); }

  /// The certificates, PEM blocks one after another. For the built-in set a view of the bytes
  /// compiled into the binary; valid as long as this object.
  std::string_view pem() const { return owned_.empty() ? view_ : std::string_view(owned_); }

 private:
  explicit TlsRoots(std::string pem) : owned_(std::move(pem)) {}
  // The built-in set is a view of the bytes compiled into the binary: no copy on the heap.
  explicit TlsRoots(std::string_view embedded) : view_(embedded) {}
  std::string owned_;
  std::string_view view_;
};

}  // namespace ostreld::core
