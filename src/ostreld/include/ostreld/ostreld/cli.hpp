#pragma once
// The command line of ostreld: its definition on the generic parser and the records a parsed
// command line is turned into.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ostreld/cli/parser.hpp"
#include "ostreld/core/ids.hpp"

namespace ostreld {

// The parser's records, in which ostreld's command line is expressed.
using cli::ArgMatches;
using cli::CommandDef;
using cli::ParseExit;

/// The value parser of `setup --mode`: ASCII letters compared without regard to case, nothing
/// trimmed. Refuses with "unknown mode {lower-cased value} (expected 'userspace' or 'kernel')".
/// `raw` must be valid UTF-8 (the parser refuses other values before calling this).
std::expected<core::Mode, std::string> parse_mode(std::string_view raw);

/// Options of `setup`, in the order of its help.
struct SetupArgs {
  bool yes = false;
  std::optional<core::Mode> mode;
  std::optional<std::string> token;
  std::optional<std::string> relay_url;
  std::optional<std::string> control_plane_url;
  bool plain = false;
  bool json = false;

  static CommandDef define(CommandDef cmd);
  static SetupArgs from_matches(const ArgMatches& m);
  friend bool operator==(const SetupArgs&, const SetupArgs&) = default;
};

/// Options of `enroll`. An absent token selects the device-link flow.
struct EnrollArgs {
  std::optional<std::string> token;

  static CommandDef define(CommandDef cmd);
  friend bool operator==(const EnrollArgs&, const EnrollArgs&) = default;
};

/// Options of `run`: overrides of the configuration.
struct RunArgs {
  std::optional<std::string> relay_url;
  bool dev = false;

  static CommandDef define(CommandDef cmd);
  static RunArgs from_matches(const ArgMatches& m);
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

/// Options of `uninstall`.
struct UninstallArgs {
  bool yes = false;
  bool dry_run = false;

  static CommandDef define(CommandDef cmd);
  static UninstallArgs from_matches(const ArgMatches& m);
  friend bool operator==(const UninstallArgs&, const UninstallArgs&) = default;
};

/// Options of `update`.
struct UpdateArgs {
  bool check = false;
  bool force = false;

  static CommandDef define(CommandDef cmd);
  static UpdateArgs from_matches(const ArgMatches& m);
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};

/// The subcommand, one variant each, in the order of the help.
struct Command {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Doctor {
    friend bool operator==(const Doctor&, const Doctor&) = default;
  };
  using Variant =
      std::variant<SetupArgs, EnrollArgs, Status, Doctor, RunArgs, UninstallArgs, UpdateArgs>;

  Variant value;

  /// Adds the seven subcommands with their options to `cmd`.
  static void define_subcommands(CommandDef& cmd);
  /// The subcommand chosen in `m` (the top level's matches).
  static Command from_matches(const ArgMatches& m);
  friend bool operator==(const Command&, const Command&) = default;
};

/// The parsed command line.
struct Cli {
  /// The configuration path: `--config`, else `OSTREL_CONFIG`, else the default path.
  std::filesystem::path config;
  Command command;

  /// The whole definition. Reads `OSTREL_CONFIG` and computes the default configuration path
  /// now, once.
  static CommandDef definition();
  /// The same definition with the environment value and the default path given.
  static CommandDef definition_with(std::optional<std::string> env_config,
                                    const std::filesystem::path& default_config);
  /// Adds `--config`, the subcommands, the settings, the version and the about text to `cmd`.
  static void define_args(CommandDef& cmd, std::optional<std::string> env_config,
                          const std::filesystem::path& default_config);
  /// The records of a successful parse of `definition()`.
  static Cli from_matches(const ArgMatches& m);

  /// Parses `args` (program path first) against `def` and extracts the records.
  static std::expected<Cli, ParseExit> parse(const CommandDef& def,
                                             std::span<const std::string> args);
};

}  // namespace ostreld
