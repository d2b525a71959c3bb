#pragma once
// The one place the client learns the built-in TLS roots: the same set the relay connection
// trusts, as a view of the bundle compiled into the binary.

#include <string_view>

namespace ostreld::http {

/// The built-in roots as PEM text; the bytes live as long as the program.
std::string_view builtin_roots_pem();

}  // namespace ostreld::http
