#include "ostreld/core/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace ostreld::core {

void fatal(std::string_view what, std::source_location where) noexcept {
  // One fprintf: stderr is unbuffered, so the report goes out whole before the abort.
  std::fprintf(stderr, "ostreld: fatal: %.*s (%s:%u)\n", static_cast<int>(what.size()), what.data(),
               where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace ostreld::core
