#include "ostreld/update/swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "ostreld/core/atomic_file.hpp"
#include "ostreld/core/error.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/core/text.hpp"
#include "ostreld/core/write_all.hpp"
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

bool is_swap_suffix(std::string_view suffix) {
  return suffix.size() == SUFFIX_LEN &&
         suffix.find_first_not_of(ALPHABET) == std::string_view::npos;
}

std::expected<core::TempFile, IoError> create_temp(const fs::path& dir,
                                                   const SwapOptions& options) {
  core::TempFileNames names;
  names.suffix = options.names ? options.names : SwapNameSource(random_swap_suffix);
  names.tries = SWAP_NAME_TRIES;
  names.exhausted = "too many temporary files exist";
  names.locked = true;
  return core::create_temp_file(
      dir, SWAP_TEMP_PREFIX, 0600,
      [&](core::AtomicStep) { return injected(options, SwapStep::CreateTemp); }, names);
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

  // What an update that crashed left behind; a swap running beside this one holds its file
  // locked and keeps it.
  core::remove_abandoned_temp_files(dir, SWAP_TEMP_PREFIX, is_swap_suffix);
  auto temp = create_temp(dir, options);
  if (!temp) {
    return std::unexpected(apply_error(fmt::format(
        "create temp file in {}: {}", core::display_path(dir), temp.error().to_string())));
  }
  if (auto written =
          core::write_all(temp->fd(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                          [&] { return injected(options, SwapStep::Write); });
      !written)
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
    return std::unexpected(
        apply_error(fmt::format("rename new binary over {}: {}", core::display_path(exe),
                                IoError(rename_error).to_string())));
  }
  temp->keep();

  // The rename has happened and the new file is on stable storage: after a crash the directory
  // names either the old or the new whole file. Failing the update now would report a failure
  // for an executable that has in fact been replaced.
  if (auto ec = core::sync_directory(
          dir, [&](core::AtomicStep) { return injected(options, SwapStep::SyncDir); })) {
    OSTRELD_WARN(TARGET, "could not flush the executable's directory after the swap",
                 core::LogField{"dir", core::display_path(dir)},
                 core::LogField{"error", IoError(ec).to_string()});
  }
  return {};
}

}  // namespace ostreld::update
