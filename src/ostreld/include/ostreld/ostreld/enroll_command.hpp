#pragma once
// The `enroll` command: links this daemon to an organisation with a single-use token.

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ostreld/core/error.hpp"
#include "ostreld/http/client.hpp"
#include "ostreld/ostreld/cli.hpp"

namespace ostreld {

/// Loads the configuration at `config`, loads the identity it names, sends `args.token` to the
/// control plane and, once linked, writes the daemon id and organisation into the configuration
/// (rewritten whole, crash-safe). Returns the report text for standard output; every failure
/// is a `DaemonError` whose display is the command's one-line message, and leaves the file
/// untouched. `client_options` are the HTTP client's (the defaults in production). The token
/// appears in no message and is never written.
boost::asio::awaitable<std::expected<std::string, core::DaemonError>> enroll_command(
    const std::filesystem::path& config, const EnrollArgs& args,
    http::ClientOptions client_options = {});

}  // namespace ostreld
