/*
 * Turns a self-update failure into one display line: a fixed text chosen by its kind, placed
 * around the carried text after `core::safe_text`.
 */
#include "ostreld/update/error.hpp"

#include "ostreld/core/text.hpp"

namespace ostreld::update {

std::string UpdateError::to_string() const {
  // The carried text is made safe once, before the switch, so every kind shows the same cleaned
  // form.
  const std::string shown = core::safe_text(text_);
  switch (kind_) {
    case Kind::FetchManifest:
      return "fetch manifest: " + shown;
    case Kind::Manifest:
      return "manifest: " + shown;
    case Kind::NoArtifact:
      return "no artifact for target triple " + shown + " in manifest";
    case Kind::DownloadBinary:
      return "download binary: " + shown;
    case Kind::Integrity:
      return "integrity check failed: " + shown;
    case Kind::Apply:
      return "apply update: " + shown;
    case Kind::Unsupported:
      return "self-replace is not supported on this platform: " + shown;
    case Kind::Restart:
      return "restart service after update: " + shown;
  }
  // Every named kind returns above, so this is reached only when `kind_` holds a value outside
  // them; then only the safe text is shown.
  return shown;
}

}  // namespace ostreld::update
