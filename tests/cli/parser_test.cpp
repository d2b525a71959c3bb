// The generic parser on a small definition of its own: where values come from, how refusals
// read, and help and version output. ostreld's own command line is tested in tests/ostreld.

#include "ostreld/cli/parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostreld::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The id and the long name are the same string, so tests look up matches by the long name. Flags
// pass no value_name and keep it empty, and the help text is always "About <name>".
ArgDef option(std::string name, ValueKind kind, std::string value_name = {}) {
  ArgDef d;
  d.id = d.long_name = std::move(name);
  d.kind = kind;
  d.value_name = std::move(value_name);
  d.help = "About " + d.id;
  return d;
}

// tool [--verbose|-v] [--name <NAME>] [--out <OUT>] go [--level <LEVEL>]; --help, --version
// and the help subcommand come from the parser.
CommandDef tool(std::optional<std::string> out_env = std::nullopt) {
  CommandDef cmd;
  cmd.name = "tool";
  cmd.about = "A tool";
  cmd.version = "1.2.3";
  // verbose is the only argument with a short name, so -v is what the AttachedValue and Repeated
  // cases use.
  ArgDef verbose = option("verbose", ValueKind::Flag);
  verbose.short_name = 'v';
  cmd.arg(verbose);
  cmd.arg(option("name", ValueKind::Text, "NAME"));
  ArgDef out = option("out", ValueKind::Path, "OUT");
  // The environment value is given through env_value rather than set in the process, so each
  // Accept case picks its own. The help page still shows the variable as "[env: TOOL_OUT=]" when
  // none is given.
  out.env_name = "TOOL_OUT";
  out.env_value = std::move(out_env);
  out.default_value = "/default/out";
  cmd.arg(out);

  CommandDef go;
  go.name = "go";
  go.about = "Go somewhere";
  ArgDef level = option("level", ValueKind::Text, "LEVEL");
  // A check returns nullopt to accept and a message to refuse. The message follows the colon in
  // the refusal, so "mid" gives "invalid value 'mid' for '--level <LEVEL>': expected 'low' or
  // 'high'".
  level.check = [](std::string_view raw) -> std::optional<std::string> {
    if (raw == "low" || raw == "high")
      return std::nullopt;
    return "expected 'low' or 'high'";
  };
  go.arg(level);
  cmd.subcommand(go);
  // Without this, "help go" would be refused as an unknown subcommand instead of rendering the go
  // page.
  cmd.help_subcommand = true;
  return cmd;
}

// parse_args expects an argv-style list whose first element is the program path. Inserting one
// here lets every case list only the real arguments.
std::expected<ArgMatches, ParseExit> parse(const CommandDef& def, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/tool");
  return parse_args(def, args);
}

// Expected results of one Accept case; nullopt means the argument or subcommand must be absent
// from the matches.
struct Values {
  bool verbose = false;
  std::optional<std::string> name;
  std::optional<std::string> out;
  std::optional<std::string> subcommand;
  std::optional<std::string> level;
};

struct AcceptCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> out_env;
  Values want;
};

class Accept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accept, ValuesComeFromTheLineTheEnvironmentOrTheDefault) {
  const auto& c = GetParam();
  auto def = tool(c.out_env);
  auto m = parse(def, c.args);
  // On an unexpected refusal, the refusal text is printed so the failing case shows why it failed.
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_EQ(m->get_flag("verbose"), c.want.verbose);
  EXPECT_EQ(m->get_one("name"), c.want.name);
  EXPECT_EQ(m->get_one("out"), c.want.out);
  auto sub = m->subcommand();
  // Presence is compared first, so *c.want.subcommand is only dereferenced when both sides have a
  // subcommand.
  ASSERT_EQ(sub.has_value(), c.want.subcommand.has_value());
  if (sub) {
    EXPECT_EQ(std::string(sub->first), *c.want.subcommand);
    EXPECT_EQ(sub->second->get_one("level"), c.want.level);
  }
}

// The cases trace the precedence line over environment over default. With no arguments and out_env
// "/env/out", out is "/env/out" rather than "/default/out", while "--out /line" beats both.
// "--name=a=b" splits at the first '=', so the value is "a=b".
INSTANTIATE_TEST_SUITE_P(
    Table, Accept,
    ::testing::Values(AcceptCase{"Nothing",
                                 {},
                                 std::nullopt,
                                 {false, std::nullopt, "/default/out", std::nullopt, std::nullopt}},
                      AcceptCase{"EnvironmentOverDefault",
                                 {},
                                 "/env/out",
                                 {false, std::nullopt, "/env/out", std::nullopt, std::nullopt}},
                      AcceptCase{"LineOverEnvironment",
                                 {"--out", "/line"},
                                 "/env/out",
                                 {false, std::nullopt, "/line", std::nullopt, std::nullopt}},
                      AcceptCase{"AttachedValue",
                                 {"--name=a=b", "-v"},
                                 std::nullopt,
                                 {true, "a=b", "/default/out", std::nullopt, std::nullopt}},
                      AcceptCase{"SubcommandWithCheckedValue",
                                 {"go", "--level", "high"},
                                 std::nullopt,
                                 {false, std::nullopt, "/default/out", "go", "high"}}),
    [](const auto& info) { return info.param.name; });

struct RefuseCase {
  const char* name;
  std::vector<std::string> args;
  std::string first_line;
};

class Refuse : public ::testing::TestWithParam<RefuseCase> {};

// Every refusal must exit with status 2, go to standard error, start with the given line and end
// with the help hint.
TEST_P(Refuse, WithStatusTwoTheMessageAndTheHelpHint) {
  const auto& c = GetParam();
  auto def = tool();
  auto m = parse(def, c.args);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().status, 2);
  EXPECT_TRUE(m.error().to_stderr());
  // Only the first line is pinned, since later lines such as the usage may vary. If the text had
  // no newline, find returns npos and substr keeps the whole text.
  EXPECT_EQ(m.error().text.substr(0, m.error().text.find('\n')), c.first_line);
  EXPECT_THAT(m.error().text, ::testing::EndsWith("\n\nFor more information, try '--help'.\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refuse,
    ::testing::Values(
        RefuseCase{"UnknownLong", {"--bogus"}, "error: unexpected argument '--bogus' found"},
        RefuseCase{"MissingValue",
                   {"--name"},
                   "error: a value is required for '--name <NAME>' but none was supplied"},
        RefuseCase{"TextNotUtf8",
                   {"--name", "a\xff"},
                   "error: invalid UTF-8 was detected in one or more arguments"},
        RefuseCase{"CheckRefuses",
                   {"go", "--level", "mid"},
                   "error: invalid value 'mid' for '--level <LEVEL>': expected 'low' or 'high'"},
        RefuseCase{"Repeated",
                   {"-v", "--verbose"},
                   "error: the argument '--verbose' cannot be used multiple times"},
        RefuseCase{"UnknownSubcommand", {"og"}, "error: unrecognized subcommand 'og'"}),
    [](const auto& info) { return info.param.name; });

TEST(Refusals, TypoGetsATip) {
  auto def = tool();
  // "--verbos" is one letter short of "--verbose", which is close enough for the parser to suggest
  // it.
  auto m = parse(def, {"--verbos"});
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().text, HasSubstr("\n\n  tip: a similar argument exists: '--verbose'\n"));
}

TEST(Help, HelpAndVersionAreForStandardOutput) {
  auto def = tool();
  // Version and help come back as the error side with status 0 and to_stderr false. The caller
  // prints the text and exits with the status, just as for a refusal.
  auto version = parse(def, {"-V"});
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_FALSE(version.error().to_stderr());
  EXPECT_EQ(version.error().text, "tool 1.2.3\n");

  auto help = parse(def, {"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  // An empty path asks render_help for the top-level page, so --help and render_help must agree
  // byte for byte.
  EXPECT_EQ(help.error().text, render_help(def, {}, "tool"));
  EXPECT_THAT(help.error().text, StartsWith("A tool\n\nUsage: tool [OPTIONS] <COMMAND>\n"));
  EXPECT_THAT(help.error().text, HasSubstr("[env: TOOL_OUT=]"));
  EXPECT_THAT(help.error().text, HasSubstr("[default: /default/out]"));
  // The parser adds --help and --version itself, once.
  auto text = help.error().text;
  // find and rfind agree only when the text holds at most one "--help", so a second copy added by
  // the definition would show up here.
  EXPECT_EQ(text.find("--help"), text.rfind("--help"));
}

TEST(Help, HelpSubcommandRendersTheSubcommandsPage) {
  auto def = tool();
  // "help go" gives the same page as render_help with the path {"go"}, including the subcommand's
  // own usage line.
  auto page = parse(def, {"help", "go"});
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().status, 0);
  std::vector<std::string> path{"go"};
  EXPECT_EQ(page.error().text, render_help(def, path, "tool"));
  EXPECT_THAT(page.error().text, HasSubstr("Usage: tool go [OPTIONS]\n"));
}

TEST(Help, CallWithoutArgumentsCanAskForTheHelpOnStandardError) {
  auto def = tool();
  // With help_when_no_args set, an empty argument list is refused with status 2 and the top-level
  // help text, instead of being accepted as "Nothing" was.
  def.help_when_no_args = true;
  auto m = parse(def, {});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().status, 2);
  EXPECT_EQ(m.error().text, render_help(def, {}, "tool"));
}

}  // namespace
}  // namespace ostreld::cli
