#include "ostreld/update/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "ostreld/core/error.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/platform/platform.hpp"

namespace ostreld::update {
namespace {

namespace fs = std::filesystem;
using core::IoError;

constexpr std::string_view TARGET = "ostreld::update";
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t SUFFIX_LEN = 6;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::error_code injected(const SwapOptions& options, SwapStep step) {
  return options.fault ? options.fault(step) : std::error_code{};
}

UpdateError apply_error(std::string text) {
  return UpdateError::apply(std::move(text));
}

/// The temporary file: closed and removed on destruction unless renamed away.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  std::error_code close() {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR)
      return last_error();
    return {};
  }
  /// The file now lives under another name: nothing to remove.
  void renamed() { path_.clear(); }

 private:
  int fd_;
  fs::path path_;
};

std::expected<TempFile, IoError> create_temp(const fs::path& dir, const SwapOptions& options) {
  for (std::uint32_t attempt = 0; attempt < SWAP_NAME_TRIES; ++attempt) {
    if (auto ec = injected(options, SwapStep::CreateTemp))
      return std::unexpected(IoError(ec));
    // Every name is drawn from the CSPRNG afresh, so there is no generator state to reseed
    // after repeated collisions.
    std::string suffix = options.names ? options.names() : random_swap_suffix();
    if (suffix.empty())
      return std::unexpected(IoError(last_error()));
    fs::path temp = dir / (std::string(SWAP_TEMP_PREFIX) + suffix);
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
      return TempFile(fd, std::move(temp));
    if (errno != EEXIST)
      return std::unexpected(IoError(last_error()));
  }
  return std::unexpected(
      IoError::custom(std::errc::file_exists, "too many temporary files exist"));
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                       const SwapOptions& options) {
  constexpr std::size_t max_step = INT_MAX;
  while (!bytes.empty()) {
    if (auto ec = injected(options, SwapStep::Write))
      return std::unexpected(IoError(ec));
    std::size_t step = bytes.size() < max_step ? bytes.size() : max_step;
    ssize_t n = ::write(fd, bytes.data(), step);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(IoError(last_error()));
    }
    if (n == 0)
      return std::unexpected(IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code sync_directory(const fs::path& dir, const SwapOptions& options) {
  if (auto ec = injected(options, SwapStep::SyncDir))
    return ec;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return last_error();
  std::error_code ec = platform::full_fsync(fd);
  ::close(fd);
  // Some file systems cannot flush a directory.
  if (ec == std::errc::invalid_argument || ec == std::errc::operation_not_supported)
    return {};
  return ec;
}

}  // namespace

std::string random_swap_suffix() {
  std::string out;
  std::uint8_t raw[32];
  while (out.size() < SUFFIX_LEN) {
    if (platform::fill_random(std::as_writable_bytes(std::span(raw))))
      return {};
    for (std::uint8_t b : raw) {
      // 248 is the largest multiple of 62 below 256: dropping the bytes above it keeps every
      // character equally likely.
      if (b >= 248)
        continue;
      out.push_back(ALPHABET[b % ALPHABET.size()]);
      if (out.size() == SUFFIX_LEN)
        break;
    }
  }
  return out;
}

std::expected<void, UpdateError> swap_binary(const fs::path& exe,
                                             std::span<const std::uint8_t> bytes,
                                             const SwapOptions& options) {
  if (exe.empty() || exe.relative_path().empty()) {
    return std::unexpected(apply_error(
        fmt::format("current exe {} has no parent directory", core::display_path(exe))));
  }
  fs::path dir = exe.parent_path();
  if (dir.empty())
    dir = ".";

  auto temp = create_temp(dir, options);
  if (!temp) {
    return std::unexpected(apply_error(fmt::format(
        "create temp file in {}: {}", core::display_path(dir), temp.error().to_string())));
  }
  if (auto written = write_all(temp->fd(), bytes, options); !written)
    return std::unexpected(apply_error("write new binary: " + written.error().to_string()));

  // On the descriptor, not by name: the name could have been replaced meanwhile by anyone who
  // may write to the directory.
  std::error_code mode_error = injected(options, SwapStep::SetMode);
  if (!mode_error) {
    while (::fchmod(temp->fd(), 0755) != 0) {
      if (errno != EINTR) {
        mode_error = last_error();
        break;
      }
    }
  }
  if (mode_error) {
    return std::unexpected(apply_error(fmt::format(
        "chmod 0755 {}: {}", core::display_path(temp->path()), IoError(mode_error).to_string())));
  }

  // Without this flush a crash soon after the rename can leave an empty or partial file under
  // the executable's name, and the service would never start again.
  std::error_code sync_error = injected(options, SwapStep::SyncFile);
  if (!sync_error)
    sync_error = platform::full_fsync(temp->fd());
  if (sync_error)
    return std::unexpected(apply_error("flush new binary: " + IoError(sync_error).to_string()));

  std::error_code close_error = injected(options, SwapStep::Close);
  if (!close_error)
    close_error = temp->close();
  if (close_error)
    return std::unexpected(apply_error("close new binary: " + IoError(close_error).to_string()));

  std::error_code rename_error = injected(options, SwapStep::Rename);
  if (!rename_error && ::rename(temp->path().c_str(), exe.c_str()) != 0)
    rename_error = last_error();
  if (rename_error) {
    return std::unexpected(apply_error(fmt::format("rename new binary over {}: {}",
                                                   core::display_path(exe),
                                                   IoError(rename_error).to_string())));
  }
  temp->renamed();

  // The rename has happened and the new file is on stable storage: after a crash the directory
  // names either the old or the new whole file. Failing the update now would report a failure
  // for an executable that has in fact been replaced.
  if (auto ec = sync_directory(dir, options)) {
    OSTRELD_WARN(TARGET, "could not flush the executable's directory after the swap",
                 core::LogField{"dir", core::display_path(dir)},
                 core::LogField{"error", IoError(ec).to_string()});
  }
  return {};
}

}  // namespace ostreld::update
