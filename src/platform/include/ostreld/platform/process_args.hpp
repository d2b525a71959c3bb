#pragma once
// The process's own arguments as the operating system passed them.

#include <string>
#include <vector>

namespace ostreld::platform {

/// Records the argument vector `main` received; call once, first thing in `main`. Later calls
/// replace the record.
void record_process_arguments(int argc, const char* const* argv);

/// The recorded arguments as raw byte strings, the invoked path first; empty when none were
/// recorded.
std::vector<std::string> process_arguments();

}  // namespace ostreld::platform
