#pragma once
// Settings of the C library's memory allocator for the whole process.

#include <cstddef>

namespace ostreld::platform {

/// How many allocator arenas the process keeps at most.
inline constexpr int MALLOC_ARENA_LIMIT = 2;

/// True when the environment already chooses glibc's arena count: `MALLOC_ARENA_MAX` is set
/// and not empty, or `GLIBC_TUNABLES` holds a `glibc.malloc.arena_max` entry. Either may be
/// null (unset).
bool environment_sets_arena_max(const char* malloc_arena_max, const char* glibc_tunables) noexcept;

/// Caps glibc's malloc at `MALLOC_ARENA_LIMIT` arenas, unless the process environment chose a
/// count itself (`environment_sets_arena_max`). Call once at process start, before any other
/// thread exists. Does nothing under another C library or a sanitizer's allocator.
void limit_malloc_arenas() noexcept;

}  // namespace ostreld::platform
