#pragma once
// A fresh directory, removed with everything in it on destruction: for tests (see TempDir) and
// for the programs that run what the tests run.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ostreld::testing {

/// Makes `$TMPDIR/<tag>-XXXXXX` (mkdtemp, mode 0700) on construction and removes it and all it
/// holds on destruction. When the directory cannot be made, `ok()` is false and `failure()`
/// says why.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).native();
    if (::mkdtemp(pattern.data()) != nullptr)
      path_ = pattern;
    else
      failure_ = "mkdtemp " + pattern + " failed";
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (path_.empty())
      return;
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable so the removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }

  bool ok() const { return !path_.empty(); }
  /// Why the directory could not be made; empty when it was.
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  std::string failure_;
};

}  // namespace ostreld::testing
