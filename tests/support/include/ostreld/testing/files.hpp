#pragma once
// Whole-file reads and writes for tests: fixtures, stubs and the files a program under test left.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostreld::testing {

/// The file's bytes; empty when it cannot be opened. A file that vanishes or fails while it is
/// read (a /proc entry of a process that ends) gives what could be read.
std::string read_file(const std::filesystem::path& path);

/// Makes `path` hold exactly `text`, creating it (0666 less the umask) or truncating it; with
/// `mode`, the file then has exactly those permission bits, whatever it had before. False when
/// the file cannot be opened, written or given the mode.
bool write_file(const std::filesystem::path& path, std::string_view text,
                std::optional<mode_t> mode = std::nullopt);

/// The permission bits (07777) of `path`, its link followed; nullopt when it cannot be stat'ed.
std::optional<mode_t> mode_of(const std::filesystem::path& path);

}  // namespace ostreld::testing
