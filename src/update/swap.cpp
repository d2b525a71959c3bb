#include "ostreld/update/swap.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ostreld/core/atomic_file.hpp"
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

std::error_code injected(const SwapOptions& options, SwapStep step) {
  return options.fault ? options.fault(step) : std::error_code{};
}

/// The swap's own name of a step of the atomic write it is made of.
SwapStep swap_step(core::AtomicStep step) {
  switch (step) {
    case core::AtomicStep::CreateTemp:
      return SwapStep::CreateTemp;
    case core::AtomicStep::SetMode:
      return SwapStep::SetMode;
    case core::AtomicStep::Write:
      return SwapStep::Write;
    case core::AtomicStep::SyncFile:
      return SwapStep::SyncFile;
    case core::AtomicStep::Close:
      return SwapStep::Close;
    case core::AtomicStep::Rename:
      return SwapStep::Rename;
    case core::AtomicStep::SyncDir:
      return SwapStep::SyncDir;
  }
  return SwapStep::CreateTemp;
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
      [&](core::AtomicStep step) { return injected(options, swap_step(step)); }, names);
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
  // locked and keeps it. The file about to be replaced and the running executable may carry
  // such a name too (a copy or link of a temporary, say), and are never leftovers.
  std::vector<core::FileId> in_use;
  for (const fs::path& file : {exe, platform::running_executable_link()}) {
    if (auto id = core::file_id(file))
      in_use.push_back(*id);
  }
  core::remove_abandoned_temp_files(dir, SWAP_TEMP_PREFIX, is_swap_suffix, in_use);
  auto temp = create_temp(dir, options);
  if (!temp) {
    return std::unexpected(apply_error(fmt::format(
        "create temp file in {}: {}", core::display_path(dir), temp.error().to_string())));
  }
  core::CommitSteps steps;
  // Private while it is written: nobody can run or copy a half-written executable.
  steps.mode_after_write = 0755;
  auto committed = core::commit_temp_file(
      *temp, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, exe, steps,
      [&](core::AtomicStep step) { return injected(options, swap_step(step)); });
  if (committed)
    return {};
  const std::string error = committed.error().error.to_string();
  switch (committed.error().step) {
    case core::AtomicStep::CreateTemp:  // done above, not a step of the commit
    case core::AtomicStep::Write:
      break;
    case core::AtomicStep::SetMode:
      return std::unexpected(
          apply_error(fmt::format("chmod 0755 {}: {}", core::display_path(temp->path()), error)));
    case core::AtomicStep::SyncFile:
      return std::unexpected(apply_error("flush new binary: " + error));
    case core::AtomicStep::Close:
      return std::unexpected(apply_error("close new binary: " + error));
    case core::AtomicStep::Rename:
      return std::unexpected(apply_error(
          fmt::format("rename new binary over {}: {}", core::display_path(exe), error)));
    case core::AtomicStep::SyncDir:
      // The rename has happened and the new file is on stable storage: after a crash the
      // directory names either the old or the new whole file. Failing the update now would
      // report a failure for an executable that has in fact been replaced.
      OSTRELD_WARN(TARGET, "could not flush the executable's directory after the swap",
                   core::LogField{"dir", core::display_path(dir)}, core::LogField{"error", error});
      return {};
  }
  return std::unexpected(apply_error("write new binary: " + error));
}

}  // namespace ostreld::update
