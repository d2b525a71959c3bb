#pragma once
// Private to the command handlers.

#include <sys/stat.h>

#include <filesystem>

namespace ostreld {

/// Whether the metadata of `path` can be read, following symbolic links: the test by which the
/// commands decide that a file "exists" (a dangling link does not).
inline bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ostreld
