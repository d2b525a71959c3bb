#pragma once
// The command line of ostreld: a small parser with subcommands, long options with value names,
// an environment fallback and generated help and version output, and the records a parsed
// command line is turned into.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostreld/core/ids.hpp"

namespace ostreld {

// ---------------------------------------------------------------------------------------------
// The parser facility.

/// What an option does with its value.
enum class ValueKind : std::uint8_t {
  /// Takes no value; present or not.
  Flag,
  /// Takes one value that must be valid UTF-8.
  Text,
  /// Takes one operating-system string, held byte for byte; the empty string is refused.
  Path,
};

/// What an option does when it is given.
enum class ArgAction : std::uint8_t { Store, Help, Version };

/// A check run on an option's value after its kind's own checks: nullopt accepts the value, a
/// text refuses it with that message ("invalid value '{}' for '{}': {message}").
using ValueCheck = std::function<std::optional<std::string>(std::string_view raw)>;

/// One option of a command.
struct ArgDef {
  /// The key under which `ArgMatches` holds it.
  std::string id;
  /// The long name without its dashes.
  std::string long_name;
  /// The one-letter form, or '\0' for none.
  char short_name = '\0';
  ValueKind kind = ValueKind::Flag;
  ArgAction action = ArgAction::Store;
  /// Shown as `--long <VALUE_NAME>`; empty for flags.
  std::string value_name;
  std::string help;
  /// The environment variable read when the option is absent, and its value as it was when the
  /// definition was built (nullopt when unset).
  std::optional<std::string> env_name;
  std::optional<std::string> env_value;
  /// The value used when neither the command line nor the environment gives one.
  std::optional<std::string> default_value;
  ValueCheck check;
};

/// One command level: the program itself or one of its subcommands.
struct CommandDef {
  std::string name;
  std::string about;
  /// The version text shown by an option with `ArgAction::Version`.
  std::string version;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  /// A call without any argument prints this command's help on standard error, status 2.
  bool help_when_no_args = false;
  /// Adds the generated `help` subcommand after the others.
  bool help_subcommand = false;

  CommandDef& arg(ArgDef def);
  CommandDef& subcommand(CommandDef def);
};

/// The options found at one command level of a successful parse, plus the chosen subcommand.
class ArgMatches {
 public:
  /// Whether flag `id` was given. A definition without such a flag is an invariant breach.
  bool get_flag(std::string_view id) const;
  /// The raw value of option `id` (from the command line, the environment or the default), or
  /// nullopt when it has none. A definition without such an option is an invariant breach.
  std::optional<std::string> get_one(std::string_view id) const;
  /// The chosen subcommand's name and its matches; nullopt when none was chosen.
  std::optional<std::pair<std::string_view, const ArgMatches*>> subcommand() const;

 private:
  friend class ArgParser;
  std::map<std::string, ValueKind, std::less<>> defined_;
  std::map<std::string, std::string, std::less<>> values_;
  std::string subcommand_name_;
  std::unique_ptr<ArgMatches> subcommand_;
};

/// How a parse ends without a command line to run: help or version text meant for standard
/// output with status 0, or a refusal (or the help of a call without arguments) meant for
/// standard error with status 2. `text` ends with a line feed.
struct ParseExit {
  std::string text;
  int status = 2;
  bool to_stderr() const { return status != 0; }
};

/// Parses `args` (the program path first, as the operating system passed it) against `def`.
/// Help and version requests and every refusal come back as a `ParseExit`.
std::expected<ArgMatches, ParseExit> parse_args(const CommandDef& def,
                                                std::span<const std::string> args);

/// The help page of the command reached by `path` (subcommand names below `def`; empty for the
/// top level), its usage line naming the program `bin_name`.
std::string render_help(const CommandDef& def, std::span<const std::string> path,
                        std::string_view bin_name);

// ---------------------------------------------------------------------------------------------
// The command line of ostreld.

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
