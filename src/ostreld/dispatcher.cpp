#include "ostreld/ostreld/dispatcher.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "ostreld/core/text.hpp"
#include "ostreld/core/write_all.hpp"
#include "ostreld/ostreld/commands.hpp"
#include "ostreld/ostreld/enroll_command.hpp"
#include "ostreld/ostreld/logging_setup.hpp"
#include "ostreld/ostreld/supervisor.hpp"
#include "ostreld/ostreld/update_command.hpp"
#include "ostreld/platform/platform.hpp"
#include "ostreld/platform/process_args.hpp"

namespace ostreld {
namespace {

using core::DaemonError;

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  // Worker threads may still run; nothing is awaited or torn down on this road.
  ::_exit(status);
}

[[noreturn]] void fail(const DaemonError& error) {
  // The errors that carry a peer's text show it safe already; this keeps any other control
  // off the terminal too. Line breaks stay for a peer's page that an error shows as sent.
  (void)core::write_all(
      2, fmt::format("ostreld: {}\n", core::safe_text(error.to_string(), core::LineBreaks::Keep)));
  end_process(1);
}

std::expected<void, DaemonError> print_result(std::expected<std::string, DaemonError> report) {
  if (!report)
    return std::unexpected(std::move(report.error()));
  return print_report(*report);
}

using Outcome = boost::asio::awaitable<std::expected<void, DaemonError>>;

// One call per alternative of `Command`, so a subcommand without a handler does not compile.
// The calls borrow from `cli`, which outlives the dispatch.
struct Handlers {
  const Cli& cli;
  const boost::asio::any_io_executor& connection;

  Outcome operator()(const SetupArgs& setup) const {
    SetupArgs effective = setup;
    effective.plain = process_renders_plain(setup.plain);
    co_return print_result(setup_command(cli.config, effective));
  }
  Outcome operator()(const EnrollArgs& enroll) const {
    co_return print_result(co_await enroll_command(cli.config, enroll));
  }
  Outcome operator()(const Command::Status&) const {
    co_return print_result(status_command(cli.config));
  }
  Outcome operator()(const Command::Doctor&) const { co_return doctor_command(cli.config); }
  Outcome operator()(const RunArgs& run) const {
    co_return co_await run_supervisor(cli.config, run, connection);
  }
  Outcome operator()(const UninstallArgs& uninstall) const {
    co_return print_result(uninstall_command(cli.config, uninstall.yes, uninstall.dry_run));
  }
  Outcome operator()(const UpdateArgs& update) const {
    co_return co_await update_command(cli.config, update);
  }
};

}  // namespace

// A report that cannot be written has not been delivered: that is a failure of the command,
// not a success with nothing shown.
std::expected<void, DaemonError> print_report(std::string_view text) {
  std::fflush(stdout);
  if (auto written = core::write_all(1, text); !written)
    return std::unexpected(DaemonError::io(std::move(written.error())));
  return {};
}

bool renders_plain(bool plain_flag, bool no_color_present, bool stdout_is_terminal) noexcept {
  return plain_flag || no_color_present || !stdout_is_terminal;
}

bool process_renders_plain(bool plain_flag) {
  if (plain_flag)
    return true;
  return renders_plain(false, platform::env_var("NO_COLOR").has_value(), platform::is_terminal(1));
}

boost::asio::awaitable<std::expected<void, DaemonError>> dispatch(
    const Cli& cli, boost::asio::any_io_executor connection) {
  const Handlers handlers{cli, connection};
  co_return co_await std::visit(handlers, cli.command.value);
}

boost::asio::awaitable<void> async_main(boost::asio::any_io_executor connection) {
  const CommandDef definition = Cli::definition();
  const auto args = platform::process_arguments();
  auto cli = Cli::parse(definition, args);
  if (!cli) {
    const ParseExit& exit = cli.error();
    (void)core::write_all(exit.to_stderr() ? 2 : 1, exit.text);
    end_process(exit.status);
  }
  init_logging();
  auto result = co_await dispatch(*cli, std::move(connection));
  if (!result)
    fail(result.error());
}

}  // namespace ostreld
