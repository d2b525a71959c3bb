#pragma once
// The asynchronous main and the dispatcher that runs exactly one subcommand per process.

#include <expected>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ostreld/core/error.hpp"
#include "ostreld/ostreld/cli.hpp"

namespace ostreld {

/// The effective rendering decision of the text reports, first match wins: `--plain` given,
/// `NO_COLOR` present with any value, standard output not a terminal: plain (ASCII glyphs, no
/// colour); otherwise the Unicode glyph set.
bool renders_plain(bool plain_flag, bool no_color_present, bool stdout_is_terminal) noexcept;

/// `renders_plain` for this process: reads `NO_COLOR` and asks whether descriptor 1 is a
/// terminal. `setup` passes its `--plain`; `doctor`, which has none, passes false.
bool process_renders_plain(bool plain_flag);

/// Writes a finished report on standard output in one piece, nothing added (what is buffered in
/// `stdout` goes first). A report that cannot be written is `DaemonError::Io`: it has not been
/// delivered, so the command has not succeeded.
std::expected<void, core::DaemonError> print_report(std::string_view text);

/// Runs the handler of `cli`'s subcommand and prints the report text of those whose handler
/// returns one, exactly as returned. Returns the handler's error for the caller to print. A
/// relay connection (`run`) runs on `connection`'s io_context.
boost::asio::awaitable<std::expected<void, core::DaemonError>> dispatch(
    const Cli& cli, boost::asio::any_io_executor connection);

/// The asynchronous main: parses the process arguments (help and version on standard output
/// with status 0, refusals on standard error with status 2), installs logging and dispatches.
/// Completes after a successful command; after a failed one it writes "ostreld: {error}\n" on
/// standard error, flushes standard output and ends the process at once with status 1. A relay
/// connection runs on `connection`'s io_context.
boost::asio::awaitable<void> async_main(boost::asio::any_io_executor connection);

}  // namespace ostreld
