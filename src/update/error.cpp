#include "ostreld/update/error.hpp"

namespace ostreld::update {

std::string UpdateError::to_string() const {
  switch (kind_) {
    case Kind::FetchManifest:
      return "fetch manifest: " + text_;
    case Kind::Manifest:
      return "manifest: " + text_;
    case Kind::NoArtifact:
      return "no artifact for target triple " + text_ + " in manifest";
    case Kind::DownloadBinary:
      return "download binary: " + text_;
    case Kind::Integrity:
      return "integrity check failed: " + text_;
    case Kind::Apply:
      return "apply update: " + text_;
    case Kind::Unsupported:
      return "self-replace is not supported on this platform: " + text_;
    case Kind::Restart:
      return "restart service after update: " + text_;
  }
  return text_;
}

}  // namespace ostreld::update
