/*
 * Checks the ostreld command line in two ways. In-process, Cli::definition_with takes the
 * OSTREL_CONFIG value and a default config path, and Cli::parse turns an argv into a Cli (config
 * path plus command variant) or a ParseExit (status, text, stream). Black-box, the built
 * OSTRELD_BINARY runs as a child with HOME pointed at an empty temporary directory. Most tables
 * compare whole messages or their first lines. parse_mode, renders_plain and the child-process
 * helper that the black-box tests rely on are tested as well.
 */
#include "ostreld/ostreld/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ostreld/core/paths.hpp"
#include "ostreld/ostreld/commands.hpp"
#include "ostreld/ostreld/dispatcher.hpp"
#include "ostreld/testing/child.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The blank in this path is what makes help show the default in quotes.
const std::filesystem::path DEFAULT = "/home/u/Library/Application Support/ostrel/config.toml";

// With no newline, find gives npos and the whole text is returned.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Splits on '\n'. A final newline adds no empty last line, an empty input gives no lines, and a
// blank line in the middle gives an empty element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos)
      nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Puts a program path in front as argv[0]. env is the OSTREL_CONFIG value, and nullopt means the
// variable is unset.
std::expected<Cli, ParseExit> parse(std::vector<std::string> args,
                                    std::optional<std::string> env = std::nullopt) {
  args.insert(args.begin(), "/usr/local/bin/ostreld");
  auto def = Cli::definition_with(std::move(env), DEFAULT);
  return Cli::parse(def, args);
}

// When parsing succeeds, records a failure and returns a default ParseExit, so the caller's own
// checks still run and fail visibly.
ParseExit parse_exit(std::vector<std::string> args, std::optional<std::string> env = std::nullopt) {
  auto r = parse(std::move(args), std::move(env));
  if (r)
    ADD_FAILURE() << "the command line was accepted";
  return r ? ParseExit{} : r.error();
}

// ---------------------------------------------------------------------------------------------
// parse_mode

struct ModeCase {
  // The raw argument, exactly as passed to parse_mode.
  std::string raw;
  // nullopt means the value is refused, and error then holds the message.
  std::optional<core::Mode> mode;
  std::string error;
};

class ParseModeTable : public ::testing::TestWithParam<ModeCase> {};

// The message repeats the input with its letters lowered ("Foo" becomes "foo") but keeps leading
// blanks and newlines.
TEST_P(ParseModeTable, FoldsOnlyAsciiCaseAndTrimsNothing) {
  const auto& c = GetParam();
  auto r = parse_mode(c.raw);
  if (c.mode) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, *c.mode);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseModeTable,
    ::testing::Values(
        ModeCase{"kernel", core::Mode::Kernel, ""}, ModeCase{"KeRnEl", core::Mode::Kernel, ""},
        ModeCase{"USERSPACE", core::Mode::Userspace, ""},
        ModeCase{"userspace", core::Mode::Userspace, ""},
        ModeCase{"Foo", std::nullopt, "unknown mode foo (expected 'userspace' or 'kernel')"},
        ModeCase{" kernel", std::nullopt,
                 "unknown mode  kernel (expected 'userspace' or 'kernel')"},
        ModeCase{"kernel\n", std::nullopt,
                 "unknown mode kernel\n (expected 'userspace' or 'kernel')"},
        ModeCase{"", std::nullopt, "unknown mode  (expected 'userspace' or 'kernel')"},
        // Only A to Z are folded: a capital E with an accent stays as it is.
        ModeCase{"KERN\xC3\x89L", std::nullopt,
                 "unknown mode kern\xC3\x89l (expected 'userspace' or 'kernel')"}));

// ---------------------------------------------------------------------------------------------
// Accepted command lines

struct AcceptCase {
  // Used as the test name.
  std::string name;
  std::vector<std::string> args;
  // The OSTREL_CONFIG value, where nullopt means unset.
  std::optional<std::string> env;
  // The path the parse must settle on.
  std::filesystem::path config;
  Command::Variant command;
};

class AcceptTable : public ::testing::TestWithParam<AcceptCase> {};

// Paths are compared through native() so non-UTF-8 bytes are compared exactly. The variant index
// is checked first, so a wrong alternative is reported before the equality check.
TEST_P(AcceptTable, YieldsTheRecords) {
  const auto& c = GetParam();
  auto r = parse(c.args, c.env);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->config.native(), c.config.native());
  EXPECT_EQ(r->command.value.index(), c.command.index());
  EXPECT_TRUE(r->command.value == c.command);
}

// The record that both orders of the full setup command line must parse to; "KeRnEl" folds to
// Kernel.
SetupArgs full_setup() {
  SetupArgs a;
  a.yes = true;
  a.mode = core::Mode::Kernel;
  a.token = "tf_abc";
  a.relay_url = "ws://relay.internal:8443";
  a.control_plane_url = "http://127.0.0.1:8080";
  a.plain = true;
  a.json = true;
  return a;
}

// Points worth noting: an empty OSTREL_CONFIG is harmless when --config is given; a value after
// '=' may start with a dash or be empty; a bare "-" is taken as a path.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, AcceptTable,
    ::testing::Values(
        AcceptCase{"DefaultPath", {"status"}, std::nullopt, DEFAULT, Command::Status{}},
        AcceptCase{"EnvPath", {"doctor"}, "/tmp/a.toml", "/tmp/a.toml", Command::Doctor{}},
        AcceptCase{"FlagBeatsEnv",
                   {"--config", "/tmp/b.toml", "status"},
                   "/tmp/a.toml",
                   "/tmp/b.toml",
                   Command::Status{}},
        AcceptCase{"FlagBeatsEmptyEnv",
                   {"--config=/tmp/b.toml", "status"},
                   "",
                   "/tmp/b.toml",
                   Command::Status{}},
        AcceptCase{"PathBytesKept",
                   {"--config", "/tmp/\xff\xfe.toml", "run"},
                   std::nullopt,
                   "/tmp/\xff\xfe.toml",
                   RunArgs{}},
        AcceptCase{"SetupEverything",
                   {"setup", "--yes", "--mode", "KeRnEl", "--token=tf_abc", "--relay-url",
                    "ws://relay.internal:8443", "--control-plane-url=http://127.0.0.1:8080",
                    "--plain", "--json"},
                   std::nullopt,
                   DEFAULT,
                   full_setup()},
        AcceptCase{
            "SetupOptionsInAnyOrder",
            {"setup", "--json", "--plain", "--control-plane-url", "http://127.0.0.1:8080",
             "--relay-url=ws://relay.internal:8443", "--token", "tf_abc", "--mode=kernel", "--yes"},
            std::nullopt,
            DEFAULT,
            full_setup()},
        AcceptCase{"SetupNothing", {"setup"}, std::nullopt, DEFAULT, SetupArgs{}},
        AcceptCase{"EnrollNoToken", {"enroll"}, std::nullopt, DEFAULT, EnrollArgs{}},
        AcceptCase{"EnrollDashValueAfterEquals",
                   {"enroll", "--token=-x"},
                   std::nullopt,
                   DEFAULT,
                   EnrollArgs{"-x"}},
        AcceptCase{
            "EnrollEmptyToken", {"enroll", "--token="}, std::nullopt, DEFAULT, EnrollArgs{""}},
        AcceptCase{"Run",
                   {"--config", "/etc/x.toml", "run", "--relay-url", "mock://local", "--dev"},
                   std::nullopt,
                   "/etc/x.toml",
                   RunArgs{"mock://local", true}},
        AcceptCase{"UninstallBoth",
                   {"uninstall", "--dry-run", "--yes"},
                   std::nullopt,
                   DEFAULT,
                   UninstallArgs{true, true}},
        AcceptCase{"UpdateBoth",
                   {"update", "--check", "--force"},
                   std::nullopt,
                   DEFAULT,
                   UpdateArgs{true, true}},
        AcceptCase{"UpdateNone", {"update"}, std::nullopt, DEFAULT, UpdateArgs{}},
        AcceptCase{
            "DashIsAValue", {"--config", "-", "status"}, std::nullopt, "-", Command::Status{}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Refused command lines

struct RefuseCase {
  // Used as the test name.
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> env;
  // The exact first line of the refusal.
  std::string first_line;
  // The usage line the refusal carries, or empty when it carries none.
  std::string usage;
};

// Each refusal has status 2, goes to standard error and ends with the hint about --help.
class RefuseTable : public ::testing::TestWithParam<RefuseCase> {};

// The usage check looks for the usage line framed by blank lines, or for no "Usage:" at all.
TEST_P(RefuseTable, RefusesWithStatusTwoAndTheMessage) {
  const auto& c = GetParam();
  auto exit = parse_exit(c.args, c.env);
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.to_stderr());
  EXPECT_EQ(first_line(exit.text), c.first_line) << exit.text;
  EXPECT_THAT(exit.text, EndsWith("\n\nFor more information, try '--help'.\n"));
  if (c.usage.empty())
    EXPECT_THAT(exit.text, Not(HasSubstr("Usage:")));
  else
    EXPECT_THAT(exit.text, HasSubstr("\n\nUsage: " + c.usage + "\n\n"));
}

// Invalid mode values carry no usage line, while invalid UTF-8 does. An empty OSTREL_CONFIG is
// refused as a missing --config value. An option never counts as a value ("--relay-url --dev").
// After "--", "status" is a stray argument and not a subcommand.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefuseTable,
    ::testing::Values(
        RefuseCase{"ModeFoo",
                   {"setup", "--mode", "Foo"},
                   std::nullopt,
                   "error: invalid value 'Foo' for '--mode <MODE>': unknown mode foo (expected "
                   "'userspace' or 'kernel')",
                   ""},
        RefuseCase{"ModeLeadingBlank",
                   {"setup", "--mode= kernel"},
                   std::nullopt,
                   "error: invalid value ' kernel' for '--mode <MODE>': unknown mode  kernel "
                   "(expected 'userspace' or 'kernel')",
                   ""},
        RefuseCase{"ModeNotUtf8",
                   {"setup", "--mode", "k\xff"},
                   std::nullopt,
                   "error: invalid UTF-8 was detected in one or more arguments",
                   "ostreld setup [OPTIONS]"},
        RefuseCase{"TokenNotUtf8",
                   {"enroll", "--token=\xc3"},
                   std::nullopt,
                   "error: invalid UTF-8 was detected in one or more arguments",
                   "ostreld enroll [OPTIONS]"},
        RefuseCase{"ConfigAfterSubcommand",
                   {"run", "--config", "/etc/x.toml"},
                   std::nullopt,
                   "error: unexpected argument '--config' found",
                   "ostreld run [OPTIONS]"},
        RefuseCase{"VersionAfterSubcommand",
                   {"run", "-V"},
                   std::nullopt,
                   "error: unexpected argument '-V' found",
                   "ostreld run [OPTIONS]"},
        RefuseCase{"EmptyEnvPath",
                   {"status"},
                   "",
                   "error: a value is required for '--config <CONFIG>' but none was supplied",
                   ""},
        RefuseCase{"EmptyFlagPath",
                   {"--config", "", "status"},
                   std::nullopt,
                   "error: a value is required for '--config <CONFIG>' but none was supplied",
                   ""},
        RefuseCase{"EmptyFlagPathAfterEquals",
                   {"--config=", "status"},
                   "/tmp/a.toml",
                   "error: a value is required for '--config <CONFIG>' but none was supplied",
                   ""},
        RefuseCase{"MissingValueAtEnd",
                   {"--config"},
                   std::nullopt,
                   "error: a value is required for '--config <CONFIG>' but none was supplied",
                   ""},
        RefuseCase{"OptionIsNotAValue",
                   {"run", "--relay-url", "--dev"},
                   std::nullopt,
                   "error: a value is required for '--relay-url <RELAY_URL>' but none was "
                   "supplied",
                   ""},
        RefuseCase{"FlagTwice",
                   {"setup", "--yes", "--yes"},
                   std::nullopt,
                   "error: the argument '--yes' cannot be used multiple times",
                   "ostreld setup [OPTIONS]"},
        RefuseCase{"OptionTwice",
                   {"setup", "--mode", "kernel", "--mode=userspace"},
                   std::nullopt,
                   "error: the argument '--mode <MODE>' cannot be used multiple times",
                   "ostreld setup [OPTIONS]"},
        RefuseCase{"ConfigTwice",
                   {"--config", "/a", "--config=/b", "status"},
                   std::nullopt,
                   "error: the argument '--config <CONFIG>' cannot be used multiple times",
                   "ostreld [OPTIONS] <COMMAND>"},
        RefuseCase{"ValueForFlag",
                   {"uninstall", "--yes=1"},
                   std::nullopt,
                   "error: unexpected value '1' for '--yes' found; no more were expected",
                   "ostreld uninstall [OPTIONS]"},
        RefuseCase{"ValueForVersion",
                   {"--version=2"},
                   std::nullopt,
                   "error: unexpected value '2' for '--version' found; no more were expected",
                   "ostreld [OPTIONS] <COMMAND>"},
        RefuseCase{"UnknownSubcommand",
                   {"frobnicate"},
                   std::nullopt,
                   "error: unrecognized subcommand 'frobnicate'",
                   "ostreld [OPTIONS] <COMMAND>"},
        RefuseCase{"UnknownOptionTopLevel",
                   {"--verbose", "status"},
                   std::nullopt,
                   "error: unexpected argument '--verbose' found",
                   "ostreld [OPTIONS] <COMMAND>"},
        RefuseCase{"UnknownShort",
                   {"status", "-x"},
                   std::nullopt,
                   "error: unexpected argument '-x' found",
                   "ostreld status"},
        RefuseCase{"StrayWord",
                   {"status", "now"},
                   std::nullopt,
                   "error: unexpected argument 'now' found",
                   "ostreld status"},
        RefuseCase{"NoSubcommand",
                   {"--config", "/tmp/a.toml"},
                   std::nullopt,
                   "error: 'ostreld' requires a subcommand but one was not provided",
                   "ostreld [OPTIONS] <COMMAND>"},
        RefuseCase{"HelpOfUnknown",
                   {"help", "nosuch"},
                   std::nullopt,
                   "error: unrecognized subcommand 'nosuch'",
                   "ostreld [OPTIONS] <COMMAND>"},
        RefuseCase{"NoSubcommandAfterEscape",
                   {"--", "status"},
                   std::nullopt,
                   "error: unexpected argument 'status' found",
                   "ostreld [OPTIONS] <COMMAND>"}),
    [](const auto& info) { return info.param.name; });

// The list shows every subcommand in declaration order, help last.
TEST(Refusals, MissingSubcommandListsTheSubcommands) {
  auto exit = parse_exit({"--config=/tmp/a.toml"});
  EXPECT_THAT(exit.text,
              HasSubstr("\n  [subcommands: setup, enroll, status, doctor, run, uninstall, update, "
                        "help]\n"));
}

// A near miss gets a tip, for subcommands and for option names alike.
TEST(Refusals, TypoGetsATip) {
  EXPECT_THAT(parse_exit({"stauts"}).text,
              HasSubstr("\n\n  tip: a similar subcommand exists: 'status'\n"));
  EXPECT_THAT(parse_exit({"uninstall", "--dryrun"}).text,
              HasSubstr("\n\n  tip: a similar argument exists: '--dry-run'\n"));
}

// Status 0 means the help request ended the parse; status 2 means the bad option did.
TEST(Refusals, ArgumentsAreTakenLeftToRight) {
  // The first argument that ends the parse decides: a help request before a bad option wins,
  // a bad option before a help request is refused.
  auto help_first = parse_exit({"run", "--help", "--bogus"});
  EXPECT_EQ(help_first.status, 0);
  auto bad_first = parse_exit({"run", "--bogus", "--help"});
  EXPECT_EQ(bad_first.status, 2);
  // The environment is consulted only after the command line has been read.
  EXPECT_EQ(parse_exit({"--help"}, "").status, 0);
  // With the empty variable set, the bad option is still what gets reported, because the command
  // line is read first.
  EXPECT_EQ(first_line(parse_exit({"status", "--bogus"}, "").text),
            "error: unexpected argument '--bogus' found");
}

// ---------------------------------------------------------------------------------------------
// Help and version

TEST(Help, HelpAndVersionGoToStandardOutputWithStatusZero) {
  // -h, --help and the bare "help" subcommand must give identical text.
  auto help = parse_exit({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(help.to_stderr());
  EXPECT_EQ(parse_exit({"-h"}).text, help.text);
  EXPECT_EQ(parse_exit({"help"}).text, help.text);
  // Both version spellings print the same single line to standard output.
  for (const char* v : {"-V", "--version"}) {
    auto version = parse_exit({v});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.text, "ostreld 0.1.0\n");
  }
}

// argv holds only the program name; the expected result is the --help text but as a refusal with
// status 2 on standard error.
TEST(Help, NoArgumentsGivesTheTopLevelHelpWithStatusTwo) {
  auto def = Cli::definition_with(std::nullopt, DEFAULT);
  std::vector<std::string> args{"ostreld"};
  auto r = Cli::parse(def, args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 2);
  EXPECT_TRUE(r.error().to_stderr());
  EXPECT_EQ(r.error().text, parse_exit({"--help"}).text);
}

// The opening lines are checked one by one: about, blank, usage, blank, then the command list.
TEST(Help, TopLevelPage) {
  auto text = parse_exit({"--help"}).text;
  auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Tide Furnace customer-hosted compute daemon");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage: ostreld [OPTIONS] <COMMAND>");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "Commands:");
  // The subcommands in their order, then the generated help.
  std::size_t at = 0;
  // Each name must appear after the previous one, indented two spaces and followed by a blank,
  // which fixes the order.
  for (std::string name :
       {"setup", "enroll", "status", "doctor", "run", "uninstall", "update", "help"}) {
    auto pos = text.find("\n  " + name + " ", at);
    ASSERT_NE(pos, std::string::npos) << name;
    at = pos + 1;
  }
  EXPECT_THAT(text, HasSubstr("\n  status     Print daemon status (reads local config + "
                              "identity state)\n"));
  EXPECT_THAT(text, HasSubstr("\n  help       Print this message or the help of the given "
                              "subcommand(s)\n"));
  EXPECT_THAT(text, HasSubstr("\n\nOptions:\n      --config <CONFIG>  Path to the config file."));
  EXPECT_THAT(text, HasSubstr("\n  -h, --help             Print help\n"));
  EXPECT_THAT(text, EndsWith("\n  -V, --version          Print version\n"));
  // The 100-column limit is counted in bytes here.
  for (const auto& line : lines)
    EXPECT_LE(line.size(), 100u) << line;
}

// The help texts with the line breaks of the layout taken out.
std::string unwrapped(const std::string& text) {
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// The [env: ...] tag is shown even when the variable is unset, with nothing after '='.
TEST(Help, ConfigShowsItsEnvironmentVariableAndDefault) {
  auto unset = unwrapped(parse_exit({"--help"}).text);
  EXPECT_THAT(unset,
              HasSubstr("`OSTREL_CONFIG` env var overrides the default when this flag is absent "
                        "[env: OSTREL_CONFIG=] [default: \"/home/u/Library/Application "
                        "Support/ostrel/config.toml\"]"));
  EXPECT_THAT(unset, HasSubstr("(Linux: `/etc/ostrel/config.toml`; macOS: under "
                               "`~/Library/Application Support/ostrel`; Windows: under "
                               "`%PROGRAMDATA%\\ostrel`)"));
  auto set = unwrapped(parse_exit({"--help"}, "/tmp/a.toml").text);
  EXPECT_THAT(set, HasSubstr("[env: OSTREL_CONFIG=/tmp/a.toml]"));
  // A default without blanks is shown bare.
  auto def = Cli::definition_with(std::nullopt, "/etc/ostrel/config.toml");
  std::vector<std::string> args{"ostreld", "--help"};
  auto plain = Cli::parse(def, args);
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(unwrapped(plain.error().text), HasSubstr("[default: /etc/ostrel/config.toml]"));
}

// The about text, then option texts in unwrapped form that must appear in this order.
struct SubHelpCase {
  std::string command;
  std::string about;
  std::vector<std::string> options;
};

class SubcommandHelpTable : public ::testing::TestWithParam<SubHelpCase> {};

// The page from "<sub> --help" must equal the one from "help <sub>". The top-level --version and
// --config must not show up on a subcommand page.
TEST_P(SubcommandHelpTable, ShowsAboutUsageAndOptionsInOrder) {
  const auto& c = GetParam();
  auto page = parse_exit({c.command, "--help"});
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(parse_exit({"help", c.command}).text, page.text);
  auto text = unwrapped(page.text);
  EXPECT_THAT(text, StartsWith(c.about + " Usage: ostreld " + c.command));
  std::size_t at = 0;
  for (const auto& option : c.options) {
    auto pos = text.find(option, at);
    ASSERT_NE(pos, std::string::npos) << option << "\n" << page.text;
    at = pos + option.size();
  }
  EXPECT_THAT(text, Not(HasSubstr("--version")));
  EXPECT_THAT(text, Not(HasSubstr("--config")));
  // Counts columns as code points: any byte that is not a UTF-8 continuation byte (10xxxxxx)
  // counts once, so "…" (3 bytes) takes one column.
  for (const auto& line : lines_of(page.text)) {
    auto columns = std::count_if(line.begin(), line.end(), [](char ch) {
      return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    });
    EXPECT_LE(columns, 100) << line;
  }
}

// The about texts and option lines that each subcommand page has to show.
INSTANTIATE_TEST_SUITE_P(
    Pages, SubcommandHelpTable,
    ::testing::Values(
        SubHelpCase{"setup",
                    "Interactive setup TUI; flags give non-interactive parity",
                    {"--yes Assume \"yes\" to every confirmation (Ansible/Terraform path)",
                     "--mode <MODE> Isolation mode (`userspace` | `kernel`). See the module note "
                     "on `--mode`",
                     "--token <TOKEN> Single-use enrollment token (`tf_`…)",
                     "--relay-url <RELAY_URL> Relay URL to write into the config (`ws://`, "
                     "`wss://`, or `mock://`).",
                     "Validated before the config is written",
                     "--control-plane-url <CONTROL_PLANE_URL> Control-plane HTTP base URL the "
                     "daemon enrolls against (POSTs `/api/byoi/enroll/*`).",
                     "Distinct from `--relay-url`",
                     "--plain ASCII-only, no-color rendering (`--plain` / screen-reader mode)",
                     "--json Emit JSON progress instead of the rich TUI (`--json`)",
                     "-h, --help Print help"}},
        SubHelpCase{"enroll",
                    "Run only the enrollment flow (re-link / token path)",
                    {"--token <TOKEN> Single-use enrollment token; absent ⇒ device-link flow",
                     "-h, --help Print help"}},
        SubHelpCase{"status",
                    "Print daemon status (reads local config + identity state)",
                    {"Usage: ostreld status Options: -h, --help Print help"}},
        SubHelpCase{"doctor",
                    "Re-run preflight + tunnel/auth/module checks (doctor IS the setup tool)",
                    {"Usage: ostreld doctor Options: -h, --help Print help"}},
        SubHelpCase{"run",
                    "Serve/supervise: bring up the tunnel + sandboxes + heartbeats. `--relay-url "
                    "mock://…` selects the in-process dev relay",
                    {"Usage: ostreld run [OPTIONS]",
                     "--relay-url <RELAY_URL> Override the relay URL from config. `mock://…` "
                     "selects the in-process [`ostrel_tunnel::MockRelay`] so `ostreld run` comes "
                     "up with no real infra",
                     "--dev Run an in-process relay (seeded with this daemon's identity) so "
                     "`ostreld run --dev` connects, authenticates, and heartbeats end-to-end "
                     "locally with no external infra. Forces the dev path regardless of the "
                     "configured relay url",
                     "-h, --help Print help"}},
        SubHelpCase{"uninstall",
                    "Clean, reversible uninstall (also unloads the kmod in kernel mode); `--yes` "
                    "skips the confirmation, `--dry-run` only describes the plan",
                    {"--yes Skip the interactive confirmation",
                     "--dry-run Only print the teardown plan; change nothing"}},
        SubHelpCase{"update",
                    "Self-update from `downloads.tide-furnace.io`: fetch the manifest, verify the "
                    "binary (size + sha256 over TLS), atomically swap this exe and restart the "
                    "service. `--check` reports only (no install); `--force` re-installs `latest` "
                    "even if the running version already matches",
                    {"--check Report whether a newer build exists, without downloading or "
                     "installing anything. Fetches + parses the manifest only — safe to run "
                     "anywhere",
                     "--force Re-install the manifest's `latest` even if the running version "
                     "already matches (repair a corrupt binary / forced rollout). The integrity "
                     "gate (size + sha256) is **never** bypassed; only the already-up-to-date "
                     "short-circuit is"}}),
    [](const auto& info) { return info.param.command; });

// The help subcommand's own page, compared in full.
TEST(Help, HelpOfHelp) {
  auto page = parse_exit({"help", "help"});
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.text,
            "Print this message or the help of the given subcommand(s)\n\n"
            "Usage: ostreld help [COMMAND]...\n\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

// The usage names the program by the last part of argv[0]. When that part is not valid UTF-8, the
// name falls back to "ostreld".
TEST(Help, UsageNamesTheProgramByItsInvokedFileName) {
  auto def = Cli::definition_with(std::nullopt, DEFAULT);
  std::vector<std::string> renamed{"/opt/bin/ostreld-test", "run", "--nope"};
  auto r = Cli::parse(def, renamed);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text, HasSubstr("\nUsage: ostreld-test run [OPTIONS]\n"));
  std::vector<std::string> not_utf8{"/opt/bin/ostreld-\xff", "run", "--nope"};
  r = Cli::parse(def, not_utf8);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text, HasSubstr("\nUsage: ostreld run [OPTIONS]\n"));
}

// ---------------------------------------------------------------------------------------------
// The rendering decision

TEST(RenderingDecision, FirstMatchWins) {
  struct Case {
    bool plain, no_color, tty, expected;
  };
  for (auto c : {Case{true, false, true, true}, Case{false, true, true, true},
                 Case{false, false, false, true}, Case{false, false, true, false},
                 Case{true, true, false, true}}) {
    EXPECT_EQ(renders_plain(c.plain, c.no_color, c.tty), c.expected)
        << c.plain << c.no_color << c.tty;
  }
}

// ---------------------------------------------------------------------------------------------
// Black-box: the built executable

using testing::base_env;
using testing::ChildResult;
using testing::ChildSpec;
using testing::EnvList;
using testing::run_child;
using testing::with_env;

// Puts the binary path first and stops the child after 30 seconds.
ChildResult run_ostreld(std::vector<std::string> args, EnvList env) {
  args.insert(args.begin(), OSTRELD_BINARY);
  ChildSpec spec;
  spec.argv = std::move(args);
  spec.env = std::move(env);
  return run_child(spec, std::chrono::seconds(30));
}

// A home without anything in it, so no real configuration is ever read.
class Executable : public ::testing::Test {
 protected:
  // Stops the test if the temporary directory could not be made. HOME is removed from the base
  // environment, then set to that directory.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    env_ = with_env(testing::without_env(base_env(), "HOME"), "HOME", home_.string());
  }

  // temp_ is declared before home_ so it is built first, since home_ is initialized from its path.
  ostreld::testing::TempDir temp_{"ostreld-cli"};
  std::filesystem::path home_ = temp_.path();
  EnvList env_;
};

enum class Out { Stdout, Stderr };

// Used as the test name.
struct BlackBoxCase {
  std::string name;
  std::vector<std::string> args;
  // Extra environment entries.
  EnvList env;
  // The expected exit status.
  int status;
  // The stream that must carry the text; the other one must stay empty.
  Out stream;
  // The exact text, or with `first_line_only` its first line.
  std::string text;
  bool first_line_only = false;
};

class BlackBoxTable : public Executable, public ::testing::WithParamInterface<BlackBoxCase> {};

// The case's extra variables are layered over the fixture's environment, one entry at a time.
TEST_P(BlackBoxTable, StatusStreamsAndText) {
  const auto& c = GetParam();
  EnvList env = env_;
  for (const auto& [k, v] : c.env)
    env = with_env(env, k, v);
  auto r = run_ostreld(c.args, env);
  ASSERT_EQ(r.exit_code, c.status) << r.describe();
  const std::string& shown = c.stream == Out::Stdout ? r.out : r.err;
  const std::string& silent = c.stream == Out::Stdout ? r.err : r.out;
  EXPECT_EQ(silent, "") << r.describe();
  if (c.first_line_only)
    EXPECT_EQ(first_line(shown), c.text) << r.describe();
  else
    EXPECT_EQ(shown, c.text) << r.describe();
}

// The hint that ends every refusal.
const std::string MORE = "\n\nFor more information, try '--help'.\n";

// Status, stream and text for each call, checked against the real binary.
INSTANTIATE_TEST_SUITE_P(
    Calls, BlackBoxTable,
    ::testing::Values(
        BlackBoxCase{"Version", {"--version"}, {}, 0, Out::Stdout, "ostreld 0.1.0\n"},
        BlackBoxCase{"VersionShort", {"-V"}, {}, 0, Out::Stdout, "ostreld 0.1.0\n"},
        BlackBoxCase{"Help",
                     {"--help"},
                     {},
                     0,
                     Out::Stdout,
                     "Tide Furnace customer-hosted compute daemon",
                     true},
        BlackBoxCase{"NoArguments",
                     {},
                     {},
                     2,
                     Out::Stderr,
                     "Tide Furnace customer-hosted compute daemon",
                     true},
        BlackBoxCase{"ModeFoo",
                     {"setup", "--mode", "Foo"},
                     {},
                     2,
                     Out::Stderr,
                     "error: invalid value 'Foo' for '--mode <MODE>': unknown mode foo (expected "
                     "'userspace' or 'kernel')" +
                         MORE},
        BlackBoxCase{"ModeBlank",
                     {"setup", "--mode", " kernel"},
                     {},
                     2,
                     Out::Stderr,
                     "error: invalid value ' kernel' for '--mode <MODE>': unknown mode  kernel "
                     "(expected 'userspace' or 'kernel')",
                     true},
        BlackBoxCase{"ConfigAfterSubcommand",
                     {"run", "--config", "/etc/x.toml"},
                     {},
                     2,
                     Out::Stderr,
                     "error: unexpected argument '--config' found\n\nUsage: ostreld run "
                     "[OPTIONS]" +
                         MORE},
        BlackBoxCase{"VersionAfterSubcommand",
                     {"status", "-V"},
                     {},
                     2,
                     Out::Stderr,
                     "error: unexpected argument '-V' found\n\nUsage: ostreld status" + MORE},
        BlackBoxCase{"FlagTwice",
                     {"update", "--check", "--check"},
                     {},
                     2,
                     Out::Stderr,
                     "error: the argument '--check' cannot be used multiple times\n\nUsage: "
                     "ostreld update [OPTIONS]" +
                         MORE},
        BlackBoxCase{
            "EmptyConfigEnv",
            {"status"},
            {{"OSTREL_CONFIG", ""}},
            2,
            Out::Stderr,
            "error: a value is required for '--config <CONFIG>' but none was supplied" + MORE},
        BlackBoxCase{"EmptyConfigEnvEveryCommand",
                     {"run", "--dev"},
                     {{"OSTREL_CONFIG", ""}},
                     2,
                     Out::Stderr,
                     "error: a value is required for '--config <CONFIG>' but none was supplied",
                     true},
        BlackBoxCase{"MissingSubcommand",
                     {"--config", "/tmp/a.toml"},
                     {},
                     2,
                     Out::Stderr,
                     "error: 'ostreld' requires a subcommand but one was not provided\n  "
                     "[subcommands: setup, enroll, status, doctor, run, uninstall, update, "
                     "help]\n\nUsage: ostreld [OPTIONS] <COMMAND>" +
                         MORE}),
    [](const auto& info) { return info.param.name; });

// Both ways of asking for the run page must print the same text.
TEST_F(Executable, HelpRunPrintsTheHelpOfRun) {
  auto via_help = run_ostreld({"help", "run"}, env_);
  auto via_flag = run_ostreld({"run", "--help"}, env_);
  ASSERT_EQ(via_help.exit_code, 0) << via_help.describe();
  EXPECT_EQ(via_help.err, "");
  EXPECT_EQ(via_help.out, via_flag.out);
  EXPECT_THAT(via_help.out, StartsWith("Serve/supervise: bring up the tunnel"));
  EXPECT_THAT(via_help.out, HasSubstr("\nUsage: ostreld run [OPTIONS]\n"));
  EXPECT_THAT(via_help.out, HasSubstr("--relay-url <RELAY_URL>"));
}

// The bare call prints the --help page, byte for byte, but on standard error and with status 2.
TEST_F(Executable, NoArgumentsPrintsTheSameHelpOnStandardError) {
  auto help = run_ostreld({"--help"}, env_);
  auto bare = run_ostreld({}, env_);
  ASSERT_EQ(help.exit_code, 0) << help.describe();
  ASSERT_EQ(bare.exit_code, 2) << bare.describe();
  EXPECT_EQ(bare.err, help.out);
  EXPECT_EQ(bare.out, "");
}

// Exit status 1 from enroll means the parser let it through and the handler then failed on the
// missing file, as opposed to a refusal with 2.
TEST_F(Executable, ConfigEnvironmentSetUnsetAndEmpty) {
  // Set: the help names the value, and a command goes on past the parser.
  auto set_env = with_env(env_, "OSTREL_CONFIG", (home_ / "a.toml").string());
  auto help = run_ostreld({"--help"}, set_env);
  EXPECT_THAT(unwrapped(help.out),
              HasSubstr("[env: OSTREL_CONFIG=" + (home_ / "a.toml").string() + "]"));
  auto set_run = run_ostreld({"enroll"}, set_env);
  EXPECT_EQ(set_run.exit_code, 1) << set_run.describe();

  // Unset: the default under HOME is shown and used.
  auto unset = run_ostreld({"--help"}, env_);
  EXPECT_THAT(unwrapped(unset.out), HasSubstr("[env: OSTREL_CONFIG=]"));
  // The expected default sits under HOME only for a non-root user, since default_dirs_for also
  // takes the effective uid.
  if (::geteuid() != 0) {
    EXPECT_THAT(unwrapped(unset.out),
                HasSubstr("[default: \"" + home_.string() +
                          "/Library/Application Support/ostrel/config.toml\"]"));
  }
  auto unset_run = run_ostreld({"enroll"}, env_);
  EXPECT_EQ(unset_run.exit_code, 1) << unset_run.describe();

  // Empty: refused before any handler, whatever the subcommand; `--config` still wins.
  auto empty_env = with_env(env_, "OSTREL_CONFIG", "");
  // Every subcommand except help is refused with status 2 and prints nothing to standard output.
  for (std::string sub : {"setup", "enroll", "status", "doctor", "run", "uninstall", "update"}) {
    auto r = run_ostreld({sub}, empty_env);
    EXPECT_EQ(r.exit_code, 2) << sub << r.describe();
    EXPECT_EQ(r.out, "") << sub;
  }
  // An explicit --config overrides the empty variable, so enroll gets as far as its handler again
  // (status 1).
  auto rescued = run_ostreld({"--config", (home_ / "b.toml").string(), "enroll"}, empty_env);
  EXPECT_EQ(rescued.exit_code, 1) << rescued.describe();
}

// The `status` report names the configuration path it read, which shows which source won.
std::string config_line(const std::string& report) {
  for (const auto& line : lines_of(report)) {
    auto at = line.find("config:");
    if (at != std::string::npos)
      return std::regex_replace(line.substr(at + 7), std::regex("^ +"), "");
  }
  return "<no config line>";
}

// The fallback is worked out with the same euid and HOME the child sees. The cases: unset gives
// the fallback, set gives the variable, and --config beats both, in either spelling.
TEST_F(Executable, ConfigPathSourceOrder) {
  const std::string a = (home_ / "a.toml").string();
  const std::string b = (home_ / "b.toml").string();
  const std::string fallback =
      core::config_path_in(core::default_dirs_for(::geteuid(), home_.string())).string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string expected;
  };
  for (const auto& c : {Case{{"status"}, std::nullopt, fallback}, Case{{"status"}, a, a},
                        Case{{"--config", b, "status"}, a, b},
                        Case{{"--config=" + b, "status"}, std::nullopt, b}}) {
    auto env = c.env ? with_env(env_, "OSTREL_CONFIG", *c.env) : env_;
    auto r = run_ostreld(c.args, env);
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(config_line(r.out), c.expected) << r.describe();
  }
}

// The output of status_command in-process for the same path must equal the child's standard output
// exactly.
TEST_F(Executable, ReportIsPrintedByteForByte) {
  const auto config = home_ / "c.toml";
  auto expected = status_command(config);
  ASSERT_TRUE(expected.has_value());
  auto r = run_ostreld({"--config", config.string(), "status"}, env_);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, *expected);
  EXPECT_EQ(r.err, "");
}

// A handler failure gives status 1 and exactly one line starting with "ostreld: " on standard
// error.
TEST_F(Executable, FailedCommandPrintsOneErrorLineWithStatusOne) {
  auto r = run_ostreld({"--config", (home_ / "missing.toml").string(), "enroll"}, env_);
  ASSERT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("ostreld: [^\n]+\n"))) << r.err;
}

// The empty home stays empty: no Library directory appears, so the refused setup wrote no files
// under it.
TEST_F(Executable, RefusedModeRunsNoHandler) {
  auto r = run_ostreld({"setup", "--yes", "--mode", "Foo"}, env_);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(home_ / "Library")) << "setup wrote something";
}

// The script makes a pipe, closes its read end and runs the binary with its stdout on the write
// end. A death by signal, whose returncode is negative, maps to 100 plus the signal number, so
// SIGPIPE (13) would show as 113 and not as the expected 1.
TEST_F(Executable, ReportThatCannotBeWrittenIsAFailure) {
  // Standard output is a pipe whose reader is gone before the start: the report cannot be
  // delivered, which must not end as a success (nor kill the process with SIGPIPE).
  ChildSpec spec;
  spec.argv = {"python3",
               "-c",
               "import os, subprocess, sys\n"
               "r, w = os.pipe()\n"
               "os.close(r)\n"
               "p = subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.PIPE)\n"
               "sys.stderr.buffer.write(p.stderr)\n"
               "sys.exit(p.returncode if p.returncode >= 0 else 100 - p.returncode)\n",
               OSTRELD_BINARY,
               "--config",
               (home_ / "c.toml").string(),
               "status"};
  spec.env = env_;
  auto r = run_child(spec, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.err, "ostreld: io error: Broken pipe (os error 32)\n");
}

// The three runs: stdout closed; stdin closed with stdout sent to /dev/null; stdout and stderr
// both closed. In the shell line, $0 is the binary and $1 the config path. All three must exit
// with 0.
TEST_F(Executable, ClosedStandardDescriptorsAreReopened) {
  // With descriptor 1 closed at the start, the report goes to /dev/null instead of failing; a
  // closed descriptor 0 or 2 must not turn into the target of a file the command opens.
  for (std::string redirect : {">&-", "<&- >/dev/null", ">&- 2>&-"}) {
    ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", "exec \"$0\" --config \"$1\" status " + redirect, OSTRELD_BINARY,
                 (home_ / "c.toml").string()};
    spec.env = env_;
    auto r = run_child(spec, std::chrono::seconds(30));
    EXPECT_EQ(r.exit_code, 0) << redirect << " " << r.describe();
    EXPECT_EQ(r.err, "") << redirect;
  }
}

// ---------------------------------------------------------------------------------------------
// The child-process helper other black-box tests rely on

TEST(ChildHelper, CapturesStreamsStatusStdinAndEnvironment) {
  // 200000 bytes go through cat in both directions, more than a 64 KiB pipe buffer holds, which
  // would deadlock if all of stdin were written before stdout is read. The child gets only ONLY in
  // its environment.
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "cat; printf 'e:%s' \"$ONLY\" >&2; exit 7"};
  spec.env = testing::EnvList{{"ONLY", "here"}};
  spec.stdin_data = std::string(200000, 'z');
  auto r = run_child(spec, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, std::string(200000, 'z'));
  EXPECT_EQ(r.err, "e:here");
  EXPECT_FALSE(r.timed_out);
}

// The shell traps TERM and exits with 3. A 50 ms wait on stderr for a line that never comes must
// give nullopt, and once the child has been reaped, signal must refuse and return false.
TEST(ChildHelper, BackgroundChildLinesAndSignals) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c",
               "trap 'echo got-term; exit 3' TERM; echo ready; while :; do sleep 0.05; done"};
  spec.env = base_env();
  auto child = testing::Child::start(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  auto line = child->wait_for_line(testing::Stream::Out, "ready", std::chrono::seconds(20));
  ASSERT_EQ(line, "ready");
  EXPECT_EQ(child->wait_for_line(testing::Stream::Err, "never", std::chrono::milliseconds(50)),
            std::nullopt);
  ASSERT_TRUE(child->signal(SIGTERM));
  auto r = child->wait(std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_EQ(r.out, "ready\ngot-term\n");
  EXPECT_FALSE(child->signal(SIGTERM)) << "a reaped child was signalled";
}

// The 200 ms wait runs out while sleep is still going, so the child is killed with SIGKILL. The
// output written before the kill is kept.
TEST(ChildHelper, TimeoutKillsTheChild) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo started; exec sleep 60"};
  spec.env = base_env();
  auto child = testing::Child::start(spec);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->wait_for_line(testing::Stream::Out, "started", std::chrono::seconds(20)));
  auto r = child->wait(std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

// A program that cannot be started is reported as status 127, with its path on stderr; run_child
// here uses its default timeout.
TEST(ChildHelper, SpawnFailureIsReported) {
  ChildSpec spec;
  spec.argv = {"/nonexistent/program"};
  auto r = run_child(spec);
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_THAT(r.err, HasSubstr("/nonexistent/program"));
}

}  // namespace
}  // namespace ostreld
