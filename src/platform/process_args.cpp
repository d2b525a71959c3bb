/*
 * Keeps a copy of main's arguments in a mutex-guarded global so any thread can read them later.
 */
#include "ostreld/platform/process_args.hpp"

#include <mutex>

namespace ostreld::platform {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_arguments;

}  // namespace

void record_process_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Stops at argc or at the first null entry, whichever comes first; a null argv records an empty
  // list.
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
    args.emplace_back(argv[i]);
  std::lock_guard lock(g_mutex);
  g_arguments = std::move(args);
}

std::vector<std::string> process_arguments() {
  std::lock_guard lock(g_mutex);
  // Returns a copy, so no caller holds a reference into the guarded vector.
  return g_arguments;
}

}  // namespace ostreld::platform
