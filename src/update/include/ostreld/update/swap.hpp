#pragma once
// Replacing the running executable with verified bytes, crash-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "ostreld/update/error.hpp"

namespace ostreld::update {

/// The prefix of the temporary file a swap writes next to the executable.
inline constexpr std::string_view SWAP_TEMP_PREFIX = ".ostreld-update-";

/// How many names a swap tries before it gives up ("too many temporary files exist").
inline constexpr std::uint32_t SWAP_NAME_TRIES = 65536;

/// The steps of a swap, in order; a fault hook sees each system call before it is made.
enum class SwapStep : std::uint8_t {
  CreateTemp,  ///< exclusive creation of one temporary name (there may be several tries)
  Write,       ///< one write call (there may be several)
  SetMode,     ///< permission bits 0755 on the temporary file
  SyncFile,    ///< flush of the new file to stable storage
  Close,       ///< close of the temporary file
  Rename,      ///< rename over the executable
  SyncDir,     ///< flush of the directory entry
};

/// For tests: called before each step; a non-zero error makes that step fail with it, exactly
/// as if the system call had failed.
using SwapFaultHook = std::function<std::error_code(SwapStep)>;

/// Gives the 6 characters after the prefix of one candidate name.
using SwapNameSource = std::function<std::string()>;

/// 6 characters drawn uniformly from A-Z, a-z and 0-9 with the system's CSPRNG; empty when the
/// system cannot give random bytes.
std::string random_swap_suffix();

/// What a swap can be steered with; the defaults are the real thing.
struct SwapOptions {
  SwapFaultHook fault;
  SwapNameSource names;
};

/// Replaces the file at `exe` with `bytes`. First the temporaries of earlier swaps that nobody
/// writes any more (".ostreld-update-" and 6 characters of A-Z, a-z, 0-9, not locked) are
/// removed from `exe`'s directory; the file `exe` names and the running executable stay
/// whatever they are named (they are told by device and inode). Then a new file
/// ".ostreld-update-XXXXXX" is created exclusively with mode 0600 there and locked (`flock`) until
/// the swap ends (a taken name is replaced by a fresh one, up to `SWAP_NAME_TRIES` names), every
/// byte written, its bits set to 0755, flushed to stable storage, closed and renamed over `exe`;
/// the directory is then flushed (a failure of that last flush is logged only: the rename is done
/// and both files were whole).
///
/// After success `exe` names the new file (a running process keeps its old image). After any
/// failure `exe` is untouched and no temporary file remains. Errors are `UpdateError::Apply`
/// ("current exe {} has no parent directory", "create temp file in {}: {}", "write new binary:
/// {}", "chmod 0755 {}: {}", "flush new binary: {}", "close new binary: {}", "rename new binary
/// over {}: {}").
std::expected<void, UpdateError> swap_binary(const std::filesystem::path& exe,
                                             std::span<const std::uint8_t> bytes,
                                             const SwapOptions& options = {});

}  // namespace ostreld::update
