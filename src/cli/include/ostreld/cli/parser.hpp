#pragma once
// A small command-line parser: subcommands, long and short options with value names, an
// environment fallback and defaults, generated help and version output, and refusals with the
// exact texts and exit status 2.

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

namespace ostreld::cli {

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

}  // namespace ostreld::cli
