#pragma once
// Crash-safe replacement of a file's whole content.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ostreld/core/error.hpp"

namespace ostreld::core {

/// The permission bits the written file gets.
struct FilePermissions {
  /// Keep an existing file's permission bits; a new file gets `new_file_bits` less the umask.
  static FilePermissions keep_existing(mode_t new_file_bits = 0666) {
    return FilePermissions{false, new_file_bits};
  }
  /// Always exactly `bits`, set on the temporary file before any byte is written (so a secret
  /// is never readable by others, whatever the umask and the old file's bits).
  static FilePermissions fixed(mode_t bits) { return FilePermissions{true, bits}; }

  bool is_fixed;
  mode_t bits;
};

/// The steps of an atomic write, in order; a fault hook sees each system call before it is made.
enum class AtomicStep : std::uint8_t {
  CreateTemp,  ///< exclusive creation of the temporary file
  SetMode,     ///< fchmod of the temporary file
  Write,       ///< one write call (there may be several)
  SyncFile,    ///< flush of the temporary file to stable storage
  Close,       ///< close of the temporary file
  Rename,      ///< rename over the target
  SyncDir,     ///< flush of the directory entry
};

/// For tests: called before each step; a non-zero error makes that step fail with it, exactly as
/// if the system call had failed.
using AtomicFaultHook = std::function<std::error_code(AtomicStep)>;

/// How `create_temp_file` draws the names it tries; the defaults suit a short-lived file.
struct TempFileNames {
  /// Gives the part after the prefix of one candidate name; empty when the system could not
  /// give random bytes (the creation then fails with `errno`). Without it: 12 random lower-case
  /// hex digits.
  std::function<std::string()> suffix;
  /// How many names are tried before giving up.
  std::uint32_t tries = 16;
  /// The text of the error once every name tried was taken (kind `AlreadyExists`); without it
  /// the plain OS error "File exists".
  std::string_view exhausted;
  /// Hold an exclusive `flock` on the file from its creation until the `TempFile` goes (its
  /// `close()` keeps the lock), so that `remove_abandoned_temp_files` leaves it alone while it
  /// is written. A name that such a clean-up removed before the lock was taken counts as taken.
  bool locked = false;
};

/// A temporary file created for writing; closed and removed when destroyed unless kept.
/// Move-only.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// The open descriptor (write-only, close-on-exec); -1 after `close()`.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  /// Closes the descriptor now, reporting the close's own error. The file stays until the
  /// object goes, unless kept; so does a lock taken at creation.
  std::error_code close();
  /// The file is no longer removed on destruction (it was renamed into place, say).
  void keep() { path_.clear(); }

 private:
  friend std::expected<TempFile, IoError> create_temp_file(const std::filesystem::path&,
                                                           std::string_view, mode_t,
                                                           const AtomicFaultHook&,
                                                           const TempFileNames&);
  TempFile(int fd, std::filesystem::path path, int lock_fd = -1)
      : fd_(fd), lock_fd_(lock_fd), path_(std::move(path)) {}
  int fd_;
  /// A second descriptor of the same open file, holding its `flock` past `close()`; -1 when
  /// the file is not locked.
  int lock_fd_;
  std::filesystem::path path_;
};

/// Creates the file `dir / (prefix + suffix)` exclusively (never through a link), write-only and
/// close-on-exec, with permission bits `bits` less the umask. A name already taken is tried
/// again with a fresh suffix, up to `names.tries` names (with `names.locked`, the file is locked
/// before it is handed out). `fault` sees `AtomicStep::CreateTemp` before each attempt. The
/// file lives in `dir` so that it can later be renamed over a file
/// there atomically.
std::expected<TempFile, IoError> create_temp_file(const std::filesystem::path& dir,
                                                  std::string_view prefix, mode_t bits,
                                                  const AtomicFaultHook& fault = {},
                                                  const TempFileNames& names = {});

/// A file as the file system knows it, whatever its names: its device and inode.
struct FileId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileId&, const FileId&) = default;
};

/// The identity of the file `path` names, links followed; nullopt when it cannot be stat'ed.
std::optional<FileId> file_id(const std::filesystem::path& path);

/// Removes the files in `dir` named `prefix` followed by a suffix that `is_suffix` accepts,
/// unless a writer still holds them (`TempFileNames::locked`) or they are one of the files
/// `keep` names (under whatever name): each is opened without following a link and removed only
/// when it is a regular file not in `keep`, an exclusive `flock` on it is granted at once, and
/// its name still names the file locked. Files that cannot be opened or locked stay; nothing is
/// reported. Returns how many were removed.
std::size_t remove_abandoned_temp_files(const std::filesystem::path& dir, std::string_view prefix,
                                        const std::function<bool(std::string_view)>& is_suffix,
                                        std::span<const FileId> keep = {});

/// Where `commit_temp_file` sets the temporary's permission bits, if at all.
struct CommitSteps {
  /// Set before the first byte is written (so a secret is never readable by others).
  std::optional<mode_t> mode_before_write;
  /// Set after the last byte is written (so an executable is never run half written).
  std::optional<mode_t> mode_after_write;
};

/// The step of `commit_temp_file` that failed, and its error.
struct StepFailure {
  AtomicStep step;
  IoError error;
};

/// The tail of a crash-safe replacement, as named steps in this order: `SetMode` (with
/// `mode_before_write`), `Write` (one step per write call), `SetMode` (with
/// `mode_after_write`), `SyncFile`, `Close`, `Rename` of the temporary over `target`, and
/// `SyncDir` of `target`'s directory. `fault` sees each step before its system call. On a
/// failure before the rename, `target` is untouched and `temp` still names the temporary (so
/// it goes with `temp`); from the rename on `temp` is kept, so after a failed `SyncDir`
/// `target` holds the new bytes. `bytes` is not copied.
std::expected<void, StepFailure> commit_temp_file(TempFile& temp, std::string_view bytes,
                                                  const std::filesystem::path& target,
                                                  const CommitSteps& steps,
                                                  const AtomicFaultHook& fault = {});

/// Flushes the directory `dir` (its entries: a rename or a new file in it) to stable storage.
/// `fault` sees `AtomicStep::SyncDir` first. A file system that cannot flush a directory counts
/// as done.
std::error_code sync_directory(const std::filesystem::path& dir, const AtomicFaultHook& fault = {});

/// Replaces the content of `path` with `bytes` so that, at every instant and after a crash, the
/// file holds either its whole old content or the whole new one: the bytes go to a temporary
/// file created exclusively (random suffix) in the target's directory, are flushed to stable
/// storage, the temporary is renamed over the target and the directory is flushed.
///
/// A symbolic link at `path` is written through: its final target is replaced and the link
/// stays a link. The owner of an existing file is kept where the process may keep it. The
/// target's directory must exist. On any failure before the rename the temporary file is
/// removed and the target is untouched. `bytes` is not copied.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   FilePermissions permissions,
                                                   const AtomicFaultHook& fault = {});

}  // namespace ostreld::core
