#pragma once
// The error of the whole self-update: manifest, download, integrity, swap and restart.

#include <cstdint>
#include <string>

namespace ostreld::update {

/// One self-update failure: its kind and the text its display carries. The texts hold what the
/// manifest and download hosts sent (a reader's message, the manifest's `sha256`, the HTTP
/// client's error); the display shows the carried text through `core::safe_text`, on one line.
class UpdateError {
 public:
  enum class Kind : std::uint8_t {
    FetchManifest,   ///< "fetch manifest: {}": transport failures, non-2xx status
    Manifest,        ///< "manifest: {}": size caps, parse and checks
    NoArtifact,      ///< "no artifact for target triple {} in manifest"
    DownloadBinary,  ///< "download binary: {}"
    Integrity,       ///< "integrity check failed: {}"
    Apply,           ///< "apply update: {}": executable path, swap
    Unsupported,     ///< "self-replace is not supported on this platform: {}" (never raised here)
    Restart,         ///< "restart service after update: {}"
  };

  UpdateError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static UpdateError fetch_manifest(std::string t) { return {Kind::FetchManifest, std::move(t)}; }
  static UpdateError manifest(std::string t) { return {Kind::Manifest, std::move(t)}; }
  static UpdateError no_artifact(std::string triple) {
    return {Kind::NoArtifact, std::move(triple)};
  }
  static UpdateError download_binary(std::string t) { return {Kind::DownloadBinary, std::move(t)}; }
  static UpdateError integrity(std::string t) { return {Kind::Integrity, std::move(t)}; }
  static UpdateError apply(std::string t) { return {Kind::Apply, std::move(t)}; }
  static UpdateError restart(std::string t) { return {Kind::Restart, std::move(t)}; }

  Kind kind() const { return kind_; }
  /// The carried text (the triple for `NoArtifact`).
  const std::string& text() const { return text_; }
  /// The display form: the fixed text around the carried one, made safe.
  std::string to_string() const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace ostreld::update
