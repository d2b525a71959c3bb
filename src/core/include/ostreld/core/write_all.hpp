#pragma once
// Writing a whole buffer to a descriptor, with the failure as an I/O error.

#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

#include "ostreld/core/error.hpp"

namespace ostreld::core {

/// `platform::write_all` with its outcome as an `IoError`: the failed call's OS error, or
/// "failed to write whole buffer" for a call that took no bytes. `before_each`, when given,
/// runs before every write call; an error it returns ends the loop as if that call had failed
/// with it (fault injection in tests).
std::expected<void, IoError> write_all(int fd, std::string_view bytes,
                                       const std::function<std::error_code()>& before_each = {});

}  // namespace ostreld::core
