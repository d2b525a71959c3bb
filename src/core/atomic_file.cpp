#include "ostreld/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>

#include "ostreld/core/write_all.hpp"
#include "ostreld/platform/lock.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld::core {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::error_code injected(const AtomicFaultHook& fault, AtomicStep step) {
  return fault ? fault(step) : std::error_code{};
}

/// Follows symbolic links at `path` to the file they finally name (which need not exist).
std::expected<std::filesystem::path, IoError> resolve_links(std::filesystem::path path) {
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return path;
      return std::unexpected(IoError(last_error()));
    }
    if (!S_ISLNK(st.st_mode))
      return path;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec)
      return std::unexpected(IoError(ec));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return std::unexpected(IoError(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

std::string random_suffix() {
  std::uint8_t raw[6];
  if (platform::fill_random(std::as_writable_bytes(std::span(raw))))
    return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Whether `path` still names the file open as `fd`.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 &&
         same_file(by_name, by_fd);
}

/// What became of locking a file just created.
enum class Claim : std::uint8_t { Held, Lost, Failed };

/// Locks the new file `fd` at `path` and makes the descriptor that keeps the lock (`lock_fd`).
/// `Lost`: a clean-up got to the file first and has removed it, or is about to. `Failed` sets
/// `error`.
Claim claim_new_file(const std::filesystem::path& path, int fd, int& lock_fd,
                     std::error_code& error) {
  std::error_code locked = platform::try_lock_exclusive(fd);
  if (locked == std::errc::operation_would_block)
    return Claim::Lost;
  // A file system without `flock` refuses every clean-up's lock too, so the file is safe
  // unlocked.
  if (locked)
    return Claim::Held;
  if (!names_open_file(path, fd))
    return Claim::Lost;
  lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lock_fd < 0) {
    error = last_error();
    return Claim::Failed;
  }
  return Claim::Held;
}

std::expected<TempFile, IoError> create_temp(const std::filesystem::path& target, mode_t bits,
                                             const AtomicFaultHook& fault) {
  return create_temp_file(target.parent_path(), "." + target.filename().native() + ".tmp-", bits,
                          fault);
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::size_t remove_abandoned_temp_files(const std::filesystem::path& dir, std::string_view prefix,
                                        const std::function<bool(std::string_view)>& is_suffix,
                                        std::span<const FileId> keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec);
  std::size_t removed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().native();
    if (!name.starts_with(prefix) || !is_suffix(std::string_view(name).substr(prefix.size())))
      continue;
    // Non-blocking, so that a FIFO planted under such a name cannot hold the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      continue;
    struct stat st {};
    // Identified by the open file, so a name swapped in after the check cannot slip past it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        std::ranges::find(keep, FileId{st.st_dev, st.st_ino}) == keep.end() &&
        !platform::try_lock_exclusive(fd) && names_open_file(path, fd) &&
        ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

std::error_code sync_directory(const std::filesystem::path& dir, const AtomicFaultHook& fault) {
  if (auto ec = injected(fault, AtomicStep::SyncDir))
    return ec;
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  std::error_code ec = platform::full_fsync(fd);
  ::close(fd);
  // Some file systems cannot flush a directory; the rename itself has been done.
  if (ec == std::errc::invalid_argument || ec == std::errc::operation_not_supported)
    return {};
  return ec;
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0)
    ::close(fd_);
  // Removed while still locked, so no clean-up can take the name meanwhile.
  if (!path_.empty())
    ::unlink(path_.c_str());
  if (lock_fd_ >= 0)
    ::close(lock_fd_);
}

std::error_code TempFile::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
    return last_error();
  return {};
}

std::expected<TempFile, IoError> create_temp_file(const std::filesystem::path& dir,
                                                  std::string_view prefix, mode_t bits,
                                                  const AtomicFaultHook& fault,
                                                  const TempFileNames& names) {
  for (std::uint32_t attempt = 0; attempt < names.tries; ++attempt) {
    if (auto ec = injected(fault, AtomicStep::CreateTemp))
      return std::unexpected(IoError(ec));
    // Every name is drawn afresh, so there is no generator state to reseed after repeated
    // collisions.
    std::string suffix = names.suffix ? names.suffix() : random_suffix();
    if (suffix.empty())
      return std::unexpected(IoError(last_error()));
    std::filesystem::path temp = dir / (std::string(prefix) + suffix);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    if (fd < 0) {
      if (errno != EEXIST)
        return std::unexpected(IoError(last_error()));
      continue;
    }
    if (!names.locked)
      return TempFile(fd, std::move(temp));
    int lock_fd = -1;
    std::error_code error;
    switch (claim_new_file(temp, fd, lock_fd, error)) {
      case Claim::Held:
        return TempFile(fd, std::move(temp), lock_fd);
      case Claim::Lost:
        // The name is the clean-up's to remove now, whatever it names by then.
        ::close(fd);
        continue;
      case Claim::Failed:
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(IoError(error));
    }
  }
  if (!names.exhausted.empty())
    return std::unexpected(IoError::custom(std::errc::file_exists, std::string(names.exhausted)));
  return std::unexpected(IoError(std::make_error_code(std::errc::file_exists)));
}

std::expected<void, StepFailure> commit_temp_file(TempFile& temp, std::string_view bytes,
                                                  const std::filesystem::path& target,
                                                  const CommitSteps& steps,
                                                  const AtomicFaultHook& fault) {
  auto step = [&](AtomicStep name, auto&& call) -> std::expected<void, StepFailure> {
    std::error_code ec = injected(fault, name);
    if (!ec)
      ec = call();
    if (ec)
      return std::unexpected(StepFailure{name, IoError(ec)});
    return {};
  };
  auto set_mode = [&](mode_t bits) {
    return step(AtomicStep::SetMode, [&] {
      while (::fchmod(temp.fd(), bits) != 0) {
        if (errno != EINTR)
          return last_error();
      }
      return std::error_code{};
    });
  };

  if (steps.mode_before_write) {
    if (auto done = set_mode(*steps.mode_before_write); !done)
      return done;
  }
  if (auto written =
          write_all(temp.fd(), bytes, [&] { return injected(fault, AtomicStep::Write); });
      !written)
    return std::unexpected(StepFailure{AtomicStep::Write, std::move(written.error())});
  if (steps.mode_after_write) {
    if (auto done = set_mode(*steps.mode_after_write); !done)
      return done;
  }
  if (auto done = step(AtomicStep::SyncFile, [&] { return platform::full_fsync(temp.fd()); });
      !done)
    return done;
  if (auto done = step(AtomicStep::Close, [&] { return temp.close(); }); !done)
    return done;
  if (auto done = step(AtomicStep::Rename,
                       [&] {
                         return ::rename(temp.path().c_str(), target.c_str()) == 0
                                    ? std::error_code{}
                                    : last_error();
                       });
      !done)
    return done;
  temp.keep();
  if (auto ec = sync_directory(target.parent_path(), fault))
    return std::unexpected(StepFailure{AtomicStep::SyncDir, IoError(ec)});
  return {};
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                   std::string_view bytes,
                                                   FilePermissions permissions,
                                                   const AtomicFaultHook& fault) {
  auto target = resolve_links(path);
  if (!target)
    return std::unexpected(target.error());

  std::optional<struct stat> existing;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0)
    existing = st;
  else if (errno != ENOENT)
    return std::unexpected(IoError(last_error()));
  if (existing && S_ISDIR(existing->st_mode))
    return std::unexpected(IoError(std::make_error_code(std::errc::is_a_directory)));

  // The temporary starts no wider than owner read/write whenever its final bits are set
  // explicitly, so there is no moment at which others could open it.
  mode_t create_bits = permissions.bits;
  if (permissions.is_fixed)
    create_bits = permissions.bits & 0600;
  else if (existing)
    create_bits = 0600;
  auto temp = create_temp(*target, create_bits, fault);
  if (!temp)
    return std::unexpected(temp.error());

  // Exact bits before any byte lands: fixed bits regardless of the umask, or the old file's.
  CommitSteps steps;
  if (permissions.is_fixed)
    steps.mode_before_write = permissions.bits & 07777;
  else if (existing)
    steps.mode_before_write = existing->st_mode & 07777;
  if (existing && (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())) {
    // Only a privileged writer can keep another owner; otherwise the file becomes ours.
    (void)::fchown(temp->fd(), existing->st_uid, existing->st_gid);
  }
  if (auto done = commit_temp_file(*temp, bytes, *target, steps, fault); !done)
    return std::unexpected(std::move(done.error().error));
  return {};
}

}  // namespace ostreld::core
