#include "ostreld/platform/allocator.hpp"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ostreld::platform {

bool environment_sets_arena_max(const char* malloc_arena_max, const char* glibc_tunables) noexcept {
  if (malloc_arena_max != nullptr && *malloc_arena_max != '\0')
    return true;
  if (glibc_tunables == nullptr)
    return false;
  // GLIBC_TUNABLES is a colon-separated list of name=value pairs.
  constexpr std::string_view key = "glibc.malloc.arena_max=";
  std::string_view rest = glibc_tunables;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (entry.starts_with(key))
      return true;
    if (colon == std::string_view::npos)
      break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

void limit_malloc_arenas() noexcept {
#if defined(__GLIBC__)
  if (environment_sets_arena_max(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES")))
    return;
  // glibc gives each thread that allocates an arena of its own, up to eight per processor, and
  // an arena keeps what it once held for later bursts on that thread. The runtime runs one
  // worker per processor, so resident memory after traffic would grow with the processor count;
  // two arenas bound that and still keep the workers' allocations apart enough not to slow the
  // data path.
  // A sanitizer's allocator ignores the call.
  mallopt(M_ARENA_MAX, MALLOC_ARENA_LIMIT);
#endif
}

}  // namespace ostreld::platform
