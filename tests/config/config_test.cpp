/*
 * Exercises the configuration type end to end: from_toml turns TOML text into a Config, fills
 * defaults and produces byte-exact reports with position, gutter, carets and message. validate
 * checks its rules in a fixed order and reports the first that fails. load reads, parses and
 * validates a file and wraps each fault as a config error, and save writes keys in a fixed order
 * while keeping permissions, links and the old file when a write fails. The fixtures MINIMAL,
 * valid_config, full_config and every_key_changed supply the documents and values, and ConfigFiles
 * gives each file test its own temporary directory.
 */
#include "ostreld/config/config.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreld/core/endpoints.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

using testing::TempDir;

/// The smallest file that loads: the eight required keys.
constexpr std::string_view MINIMAL =
    "mode = \"userspace\"\n"
    "relay_url = \"wss://relay.example\"\n"
    "data_dir = \"/var/ostrel/data\"\n"
    "identity_path = \"/var/ostrel/identity.pem\"\n"
    "audit_log_path = \"/var/ostrel/audit.jsonl\"\n"
    "max_workspaces = 4\n"
    "per_ws_cpus = 2\n"
    "per_ws_mem_bytes = 1073741824\n";

// A helper that returns a value cannot use ASSERT macros, which need a void return. So if MINIMAL
// ever stops loading, the process aborts here.
Config valid_config() {
  auto c = Config::from_toml(MINIMAL);
  if (!c)
    std::abort();
  return *c;
}

// Success becomes "<loaded>", so a document that should fail and loads anyway shows a readable
// mismatch against the expected report.
std::string report_of(std::string_view doc) {
  auto c = Config::from_toml(doc);
  return c ? std::string("<loaded>") : c.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST(ConfigRead, MinimalFileTakesTheDefaults) {
  auto c = Config::from_toml(MINIMAL);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->mode, core::Mode::Userspace);
  EXPECT_EQ(c->relay_url, "wss://relay.example");
  // Defaults for keys left out: 15 seconds between heartbeats and 21600 seconds (six hours)
  // between update checks.
  EXPECT_EQ(c->control_plane_url, core::DEFAULT_CONTROL_PLANE_URL);
  EXPECT_EQ(c->update_manifest_url, core::DEFAULT_UPDATE_MANIFEST_URL);
  EXPECT_EQ(c->heartbeat_interval_secs, 15u);
  EXPECT_EQ(c->update_check_interval_secs, 21600u);
  EXPECT_TRUE(c->auto_update);
  EXPECT_FALSE(c->dev);
  EXPECT_FALSE(c->org.has_value());
  EXPECT_FALSE(c->daemon_id.has_value());
  EXPECT_EQ(c->data_dir, "/var/ostrel/data");
  EXPECT_EQ(c->identity_path, "/var/ostrel/identity.pem");
  EXPECT_EQ(c->audit_log_path, "/var/ostrel/audit.jsonl");
  EXPECT_EQ(c->max_workspaces, 4u);
  EXPECT_EQ(c->per_ws_cpus, 2u);
  EXPECT_EQ(c->per_ws_mem_bytes, 1073741824u);
  EXPECT_TRUE(c->validate());
}

TEST(ConfigRead, EveryKeyIsRead) {
  // Edge values that still load: org keeps its leading spaces, and daemon_id is 32 uppercase hex
  // digits without dashes. The heartbeat is 2^63-1, the largest TOML integer, and max_workspaces
  // is 2^32-1. per_ws_mem_bytes = 0 loads, because only validate refuses zero.
  const std::string doc =
      "org = \"  acme\"\n"
      "daemon_id = \"6BA7B8109DAD11D180B400C04FD430C8\"\n"
      "mode = \"kernel\"\n"
      "relay_url = \"mock://x\"\n"
      "control_plane_url = \"http://cp\"\n"
      "dev = true\n"
      "heartbeat_interval_secs = 9223372036854775807\n"
      "auto_update = false\n"
      "update_manifest_url = \"http://m/manifest.json\"\n"
      "update_check_interval_secs = 60\n"
      "data_dir = \"d\"\n"
      "identity_path = \"i\"\n"
      "audit_log_path = \"a\"\n"
      "max_workspaces = 4294967295\n"
      "per_ws_cpus = 1\n"
      "per_ws_mem_bytes = 0\n";
  auto c = Config::from_toml(doc);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->org);
  EXPECT_EQ(c->org->to_string(), "  acme");
  ASSERT_TRUE(c->daemon_id);
  // Whatever form was read, the id prints in lowercase hyphenated form.
  EXPECT_EQ(c->daemon_id->to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(c->mode, core::Mode::Kernel);
  EXPECT_EQ(c->control_plane_url, "http://cp");
  EXPECT_TRUE(c->dev);
  EXPECT_EQ(c->heartbeat_interval_secs, 9223372036854775807u);
  EXPECT_FALSE(c->auto_update);
  EXPECT_EQ(c->update_manifest_url, "http://m/manifest.json");
  EXPECT_EQ(c->update_check_interval_secs, 60u);
  EXPECT_EQ(c->max_workspaces, 4294967295u);
  EXPECT_EQ(c->per_ws_mem_bytes, 0u);
}

TEST(ConfigRead, EachRequiredKeyLeftOutAloneIsNamed) {
  const std::string minimal(MINIMAL);
  std::size_t start = 0;
  // Each pass removes one line of MINIMAL and expects that key to be named. Removing "relay_url =
  // ..." must end the report with "missing field `relay_url`". MINIMAL ends in '\n', so find never
  // returns npos while start is inside the text.
  while (start < minimal.size()) {
    const std::size_t end = minimal.find('\n', start) + 1;
    const std::string line = minimal.substr(start, end - start);
    // The key name is the text before the first space, because MINIMAL writes every line as "key =
    // value".
    const std::string name = line.substr(0, line.find(' '));
    const std::string doc = minimal.substr(0, start) + minimal.substr(end);
    const std::string report = report_of(doc);
    EXPECT_TRUE(report.ends_with("\nmissing field `" + name + "`\n")) << report;
    start = end;
  }
}

TEST(ConfigRead, KeysOfOtherNamesAreSkipped) {
  // Keys are matched case-sensitively, so "Mode" is skipped and not mistaken for mode. Tables and
  // arrays of tables are skipped too, and the result must equal valid_config.
  const std::string doc = "Mode = 5\nextra = [1, \"x\"]\n" + std::string(MINIMAL) +
                          "[mode_table]\nnested = { a = 1 }\n[[array_of_tables]]\nq = 1\n";
  auto c = Config::from_toml(doc);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, valid_config());
}

TEST(ConfigRead, ByteOrderMarkIsSkipped) {
  auto c = Config::from_toml("\xEF\xBB\xBF" + std::string(MINIMAL));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, valid_config());
  // Positions on the first line are counted after the mark, and the mark is not shown.
  EXPECT_EQ(report_of("\xEF\xBB\xBFmode = 1\n"),
            "TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | mode = 1\n"
            "  |        ^\n"
            "wanted string or table\n");
}

TEST(ConfigRead, DaemonIdFormsAndBytes) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The hyphenated, braced uppercase, urn-prefixed and 16-number array forms all read to the same
  // id.
  const std::vector<Case> cases = {
      {"\"67e55044-10b1-426f-9247-bb680e5fe0c8\"", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"[103, 229, 80, 68, 16, 177, 66, 111, 146, 71, 187, 104, 14, 95, 224, 200]",
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
  };
  for (const auto& tc : cases) {
    auto c = Config::from_toml("daemon_id = " + tc.value + "\n" + std::string(MINIMAL));
    ASSERT_TRUE(c) << tc.value << ": " << c.error().to_string();
    ASSERT_TRUE(c->daemon_id);
    EXPECT_EQ(c->daemon_id->to_string(), tc.want) << tc.value;
  }
}

/// Each case: the document and its whole report, byte for byte.
struct ReportCase {
  std::string name;
  std::string doc;
  std::string report;
};

class ConfigReport : public ::testing::TestWithParam<ReportCase> {};

// The whole report is compared, so a change to the gutter, the caret count or the message wording
// fails here.
TEST_P(ConfigReport, IsExact) {
  EXPECT_EQ(report_of(GetParam().doc), GetParam().report);
}

// A std::string copy of MINIMAL, so the cases below can use substr, find and concatenation on it.
const std::string MINIMAL_TEXT(MINIMAL);

INSTANTIATE_TEST_SUITE_P(
    Reports, ConfigReport,
    ::testing::Values(
        ReportCase{"EmptyFileNamesModeFirst", "",
                   "TOML parse error at line 1, column 1\n"
                   "  |\n"
                   "1 | \n"
                   "  | ^\n"
                   "missing field `mode`\n"},
        ReportCase{"MissingFieldsInOrder",
                   "mode = \"kernel\"\nrelay_url = \"wss://r\"\ndata_dir = \"d\"\n"
                   "max_workspaces = 1\n",
                   "TOML parse error at line 1, column 1\n"
                   "  |\n"
                   "1 | mode = \"kernel\"\n"
                   "  | ^\n"
                   "missing field `identity_path`\n"},
        ReportCase{"LastRequiredKeyMissing",
                   MINIMAL_TEXT.substr(0, MINIMAL_TEXT.find("per_ws_mem_bytes")),
                   "TOML parse error at line 1, column 1\n"
                   "  |\n"
                   "1 | mode = \"userspace\"\n"
                   "  | ^\n"
                   "missing field `per_ws_mem_bytes`\n"},
        ReportCase{"KeyWrittenTwice", "mode = \"kernel\"\nmode = \"userspace\"\n",
                   "TOML parse error at line 2, column 1\n"
                   "  |\n"
                   "2 | mode = \"userspace\"\n"
                   "  | ^\n"
                   "duplicate key `mode` in document root\n"},
        ReportCase{"QuotedKeyIsTheSameKey", "  relay_url = \"a\"\n  \"relay_url\" = \"b\"\n",
                   "TOML parse error at line 2, column 3\n"
                   "  |\n"
                   "2 |   \"relay_url\" = \"b\"\n"
                   "  |   ^\n"
                   "duplicate key `relay_url` in document root\n"},
        ReportCase{"DuplicateInsideTable", "mode = \"kernel\"\n[extra]\nx = 1\nx = 2\n",
                   "TOML parse error at line 4, column 1\n"
                   "  |\n"
                   "4 | x = 2\n"
                   "  | ^\n"
                   "duplicate key `x` in table `extra`\n"},
        ReportCase{"KeyThenTableOfTheSameName", "mode = \"kernel\"\n\n[mode]\n",
                   "TOML parse error at line 3, column 1\n"
                   "  |\n"
                   "3 | [mode]\n"
                   "  | ^\n"
                   "duplicate key `mode` in document root\n"},
        ReportCase{"DottedKeyTwice", "a.b = 1\na.b = 2\n",
                   "TOML parse error at line 2, column 1\n"
                   "  |\n"
                   "2 | a.b = 2\n"
                   "  | ^\n"
                   "duplicate key `b` in table `a`\n"},
        ReportCase{"QuotedDottedKeyInSubTable", "[t.u]\n\"k.q\" = 1\n'k.q' = 2\n",
                   "TOML parse error at line 3, column 1\n"
                   "  |\n"
                   "3 | 'k.q' = 2\n"
                   "  | ^\n"
                   "duplicate key `k.q` in table `t.u`\n"},
        ReportCase{"WrongTypeForText", "relay_url = 5\n",
                   "TOML parse error at line 1, column 13\n"
                   "  |\n"
                   "1 | relay_url = 5\n"
                   "  |             ^\n"
                   "invalid type: integer `5`, expected a string\n"},
        ReportCase{"WrongTypeForPath", "data_dir = true\n",
                   "TOML parse error at line 1, column 12\n"
                   "  |\n"
                   "1 | data_dir = true\n"
                   "  |            ^^^^\n"
                   "invalid type: boolean `true`, expected path string\n"},
        ReportCase{"WrongTypeForBoolean", "dev = \"yes\"\n",
                   "TOML parse error at line 1, column 7\n"
                   "  |\n"
                   "1 | dev = \"yes\"\n"
                   "  |       ^^^^^\n"
                   "invalid type: string \"yes\", expected a boolean\n"},
        ReportCase{"FloatForInteger", "per_ws_cpus = 1.5\n",
                   "TOML parse error at line 1, column 15\n"
                   "  |\n"
                   "1 | per_ws_cpus = 1.5\n"
                   "  |               ^^^\n"
                   "invalid type: floating point `1.5`, expected u32\n"},
        ReportCase{"WholeFloatShowsItsPoint", "per_ws_mem_bytes = 2e3\n",
                   "TOML parse error at line 1, column 20\n"
                   "  |\n"
                   "1 | per_ws_mem_bytes = 2e3\n"
                   "  |                    ^^^\n"
                   "invalid type: floating point `2000.0`, expected u64\n"},
        ReportCase{"ArrayForText", "control_plane_url = [\"http://a\"]\n",
                   "TOML parse error at line 1, column 21\n"
                   "  |\n"
                   "1 | control_plane_url = [\"http://a\"]\n"
                   "  |                     ^^^^^^^^^^^^\n"
                   "invalid type: sequence, expected a string\n"},
        ReportCase{"TableForText", "update_manifest_url = { a = 1 }\n",
                   "TOML parse error at line 1, column 23\n"
                   "  |\n"
                   "1 | update_manifest_url = { a = 1 }\n"
                   "  |                       ^^^^^^^^^\n"
                   "invalid type: map, expected a string\n"},
        ReportCase{"NegativeUnsigned", "heartbeat_interval_secs = -1\n",
                   "TOML parse error at line 1, column 27\n"
                   "  |\n"
                   "1 | heartbeat_interval_secs = -1\n"
                   "  |                           ^^\n"
                   "invalid value: integer `-1`, expected u64\n"},
        ReportCase{"BeyondU32", "max_workspaces = 4294967296\n",
                   "TOML parse error at line 1, column 18\n"
                   "  |\n"
                   "1 | max_workspaces = 4294967296\n"
                   "  |                  ^^^^^^^^^^\n"
                   "invalid value: integer `4294967296`, expected u32\n"},
        ReportCase{"CaretsCountCharacters", "max_workspaces = \"\xC3\xA9\xC3\xA9\"\n",
                   "TOML parse error at line 1, column 18\n"
                   "  |\n"
                   "1 | max_workspaces = \"\xC3\xA9\xC3\xA9\"\n"
                   "  |                  ^^^^\n"
                   "invalid type: string \"\xC3\xA9\xC3\xA9\", expected u32\n"},
        ReportCase{"UnknownMode", "mode = \"Kernel\"\n",
                   "TOML parse error at line 1, column 8\n"
                   "  |\n"
                   "1 | mode = \"Kernel\"\n"
                   "  |        ^^^^^^^^\n"
                   "unknown variant `Kernel`, expected `userspace` or `kernel`\n"},
        ReportCase{"ModeOfWrongKind", "mode = [\"kernel\"]\n",
                   "TOML parse error at line 1, column 8\n"
                   "  |\n"
                   "1 | mode = [\"kernel\"]\n"
                   "  |        ^^^^^^^^^^\n"
                   "wanted string or table\n"},
        ReportCase{"ModeEmptyTable", "mode = {}\n",
                   "TOML parse error at line 1, column 8\n"
                   "  |\n"
                   "1 | mode = {}\n"
                   "  |        ^^\n"
                   "wanted exactly 1 element, found 0 elements\n"},
        ReportCase{"ModeTableOfTwo", "mode = { kernel = {}, userspace = {} }\n",
                   "TOML parse error at line 1, column 8\n"
                   "  |\n"
                   "1 | mode = { kernel = {}, userspace = {} }\n"
                   "  |        ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
                   "wanted exactly 1 element, more than 1 element\n"},
        ReportCase{"BlankOrg", "org = \" \\t\\u3000\"\n",
                   "TOML parse error at line 1, column 7\n"
                   "  |\n"
                   "1 | org = \" \\t\\u3000\"\n"
                   "  |       ^^^^^^^^^^^\n"
                   "invalid identifier: empty org id\n"},
        ReportCase{"BadDaemonId", "daemon_id = \"67e55044-10b1-426f-9247-bb680e5fe0cz\"\n",
                   "TOML parse error at line 1, column 13\n"
                   "  |\n"
                   "1 | daemon_id = \"67e55044-10b1-426f-9247-bb680e5fe0cz\"\n"
                   "  |             ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
                   "UUID parsing failed: invalid character: found `z` at 36\n"},
        ReportCase{"DaemonIdOfWrongKind", "daemon_id = 7\n",
                   "TOML parse error at line 1, column 13\n"
                   "  |\n"
                   "1 | daemon_id = 7\n"
                   "  |             ^\n"
                   "invalid type: integer `7`, expected a formatted UUID string\n"},
        ReportCase{"FirstFaultInFileOrderWins",
                   "per_ws_cpus = -1\nmax_workspaces = -2\naudit_log_path = 3\n",
                   "TOML parse error at line 1, column 15\n"
                   "  |\n"
                   "1 | per_ws_cpus = -1\n"
                   "  |               ^^\n"
                   "invalid value: integer `-1`, expected u32\n"},
        ReportCase{"TypeFaultBeforeMissingField", "max_workspaces = \"4\"\n",
                   "TOML parse error at line 1, column 18\n"
                   "  |\n"
                   "1 | max_workspaces = \"4\"\n"
                   "  |                  ^^^\n"
                   "invalid type: string \"4\", expected u32\n"},
        ReportCase{"WideGutter", "\n\n\n\n\n\n\n\n\nrelay_url = false\n",
                   "TOML parse error at line 10, column 13\n"
                   "   |\n"
                   "10 | relay_url = false\n"
                   "   |             ^^^^^\n"
                   "invalid type: boolean `false`, expected a string\n"},
        ReportCase{"MultiLineValueMarksTheFirstLine", "data_dir = [\n  1,\n]\n",
                   "TOML parse error at line 1, column 12\n"
                   "  |\n"
                   "1 | data_dir = [\n"
                   "  |            ^\n"
                   "invalid type: sequence, expected path string\n"},
        ReportCase{"CrLfLineEndsAreNotShown", "mode = \"userspace\"\r\nrelay_url = 1\r\n",
                   "TOML parse error at line 2, column 13\n"
                   "  |\n"
                   "2 | relay_url = 1\n"
                   "  |             ^\n"
                   "invalid type: integer `1`, expected a string\n"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST(ConfigRead, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string doc;
    // Only the head is pinned, because for some of these faults the exact column and message
    // wording are left open.
    std::string head;  // first three lines of the report
  };
  const std::vector<Case> cases = {
      {"mode = \"kernel\"\nrelay_url = \n",
       "TOML parse error at line 2, column 13\n  |\n2 | relay_url = \n"},
      {"relay_url = \"wss://r\n", "TOML parse error at line 1, column "},
      {"[mode\n", "TOML parse error at line 1, column "},
      {"max_workspaces = 99999999999999999999\n", "TOML parse error at line 1, column "},
  };
  for (const auto& tc : cases) {
    auto c = Config::from_toml(tc.doc);
    ASSERT_FALSE(c) << tc.doc;
    const std::string report = c.error().to_string();
    EXPECT_EQ(report.substr(0, tc.head.size()), tc.head) << report;
    // Syntax errors, like type faults, must carry a position so that the caret line can be drawn.
    ASSERT_TRUE(c.error().position) << report;
    EXPECT_EQ(report.back(), '\n');
    // Position line, gutter, source line, carets, message: at least five lines.
    EXPECT_GE(std::count(report.begin(), report.end(), '\n'), 5) << report;
    EXPECT_NE(report.find('^'), std::string::npos) << report;
  }
}

// Non-ASCII text in a comment, a quoted key, a literal string and a multi-line string must not
// disturb reading, and org keeps its bytes unchanged.
TEST(ConfigRead, NonAsciiTextWhereverTomlAllowsIt) {
  // Latin, Cyrillic and CJK text in strings, literal strings, quoted keys and comments.
  const std::string doc =
      "# r\xC3\xA9glage \xD0\x96 \xE3\x80\x81\n"
      "\"cl\xC3\xA9\" = 'caf\xC3\xA9 \xD0\x96'\n"
      "notes = \"\"\"\n\xC3\xA9\xD0\x96\n\"\"\"\n"
      "org = \"Soci\xC3\xA9t\xC3\xA9 \xD0\x96\" # \xC3\xA9\n" +
      MINIMAL_TEXT;
  auto c = Config::from_toml(doc);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->org->to_string(), "Soci\xC3\xA9t\xC3\xA9 \xD0\x96");
}

// Latin-1, Latin Extended, Greek and Cyrillic letters, CJK punctuation and Arabic presentation
// forms are characters toml++ cannot classify by itself; they must read like any other.
TEST(ConfigRead, CharactersOfEveryRangeReadAndReport) {
  // é U+00E9, Ж U+0416, 、 U+3001, ﰀ U+FC00, and U+0500 made by an escape.
  const std::string doc =
      "\"\xC3\xA9\xD0\x96\" = 1\n"
      "org = \"\xC3\xA9\\u0500\xE3\x80\x81\xEF\xB0\x80\"\n"
      "relay_url = 'wss://\xD0\x96'\n"
      "data_dir = \"\"\"\\\n  \xC3\xA9/d\"\"\"\n" +
      MINIMAL_TEXT.substr(MINIMAL_TEXT.find("identity_path")) + "mode = \"userspace\"\n";
  auto c = Config::from_toml(doc);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->org->to_string(), "\xC3\xA9\xD4\x80\xE3\x80\x81\xEF\xB0\x80");
  EXPECT_EQ(c->relay_url, "wss://\xD0\x96");
  EXPECT_EQ(c->data_dir, "\xC3\xA9/d");

  struct Case {
    std::string doc;
    std::string report;
  };
  // Columns count characters here too. In the first case the é after the closing quote is at
  // column 23, and in the third the quoted key "Ж" gets three carets for its three characters.
  const std::vector<Case> cases = {
      {"relay_url = \"wss://r\" \xC3\xA9\n",
       "TOML parse error at line 1, column 23\n"
       "  |\n"
       "1 | relay_url = \"wss://r\" \xC3\xA9\n"
       "  |                       ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw "
       "'\xC3\xA9'\n"},
      {"mode = \"kernel\"\n\xD0\x96 = 1\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | \xD0\x96 = 1\n"
       "  | ^\n"
       "Error while parsing root table: expected keys, tables, whitespace or comments, saw "
       "'\xD0\x96'\n"},
      {"mode = { \"\xD0\x96\" = {} }\n",
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | mode = { \"\xD0\x96\" = {} }\n"
       "  |          ^^^\n"
       "unknown variant `\xD0\x96`, expected `userspace` or `kernel`\n"},
      {"per_ws_cpus = \"\xEF\xB0\x80\"\n",
       "TOML parse error at line 1, column 15\n"
       "  |\n"
       "1 | per_ws_cpus = \"\xEF\xB0\x80\"\n"
       "  |               ^^^\n"
       "invalid type: string \"\xEF\xB0\x80\", expected u32\n"},
      {"[\"\xC3\xA9\"]\nx = 1\nx = 2\n",
       "TOML parse error at line 3, column 1\n"
       "  |\n"
       "3 | x = 2\n"
       "  | ^\n"
       "duplicate key `x` in table `\xC3\xA9`\n"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(report_of(tc.doc), tc.report) << tc.doc;
}

// Overlong encodings are not characters but ill-formed UTF-8, and a document holding one fails.
// Taken for the character they spell, they were given its stand-in (of another length), so an
// ill-formed document read as well-formed, and with the character also written properly the
// shifted text threw out of the reader.
TEST(ConfigRead, OverlongEncodingsAreIllFormed) {
  // Overlong forms spelling the same character must all fail. The third case puts a proper U+0145
  // before three overlong ones, and the proper form on its own must load and keep its bytes.
  const std::string proper = "\xC5\x85";  // U+0145
  for (const std::string& org : {
           std::string("\xE0\x85\x85"),      // U+0145 in three bytes
           std::string("\xF0\x80\x85\x85"),  // and in four
           proper + "\xE0\x85\x85\xE0\x85\x85\xE0\x85\x85",
       }) {
    auto c = Config::from_toml("org = \"" + org + "\"\n" + MINIMAL_TEXT);
    EXPECT_FALSE(c) << org;
  }
  auto c = Config::from_toml("org = \"" + proper + "\"\n" + MINIMAL_TEXT);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->org->to_string(), proper);
}

TEST(ConfigRead, ModeInTableForm) {
  struct Case {
    std::string value;
    std::optional<core::Mode> mode;
    std::string message;
  };
  // The table form takes exactly one variant key whose value is an empty table or an empty array.
  // A TOML date such as 1979-05-27 is neither a string nor a table, so it is refused like an
  // integer.
  const std::vector<Case> cases = {
      {"{ kernel = {} }", core::Mode::Kernel, ""},
      {"{ userspace = [] }", core::Mode::Userspace, ""},
      {"{ kernel = { a = 1 } }", std::nullopt, "expected empty table"},
      {"{ kernel = [1] }", std::nullopt, "expected empty array"},
      {"{ kernel = 1 }", std::nullopt, "expected table, found integer"},
      {"{ Kernel = {} }", std::nullopt,
       "unknown variant `Kernel`, expected `userspace` or `kernel`"},
      {"1", std::nullopt, "wanted string or table"},
      {"1979-05-27", std::nullopt, "wanted string or table"},
  };
  for (const auto& tc : cases) {
    std::string doc = MINIMAL_TEXT;
    // Replaces only the first line of MINIMAL, which is the mode line, with the value under test.
    doc.replace(0, doc.find('\n'), "mode = " + tc.value);
    auto c = Config::from_toml(doc);
    if (tc.mode) {
      ASSERT_TRUE(c) << tc.value << ": " << c.error().to_string();
      EXPECT_EQ(c->mode, *tc.mode) << tc.value;
    } else {
      ASSERT_FALSE(c) << tc.value;
      EXPECT_EQ(c.error().message, tc.message) << tc.value;
    }
  }
}

TEST(ConfigRead, DaemonIdSequenceFaults) {
  // The sequence form must hold exactly 16 integers from 0 to 255. Three elements are reported
  // against the string form, while 17 elements are reported against the 16-element sequence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1, 2, 3]", "invalid length 3, expected a formatted UUID string"},
      {"[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
       "invalid length 17, expected 16 elements in sequence"},
      {"[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256]", "invalid value: integer `256`, expected u8"},
      {"[0,0,\"x\",0,0,0,0,0,0,0,0,0,0,0,0,0]", "invalid type: string \"x\", expected u8"},
      {"\"\"", "UUID parsing failed: invalid length: found 0"},
  };
  for (const auto& [value, message] : cases) {
    auto c = Config::from_toml("daemon_id = " + value + "\n" + MINIMAL_TEXT);
    ASSERT_FALSE(c) << value;
    EXPECT_EQ(c.error().message, message) << value;
  }
}

TEST(ConfigRead, ReportWithoutPositionNamesTheKeyPath) {
  // Without a position there is no source line to show, so the report is the message followed by
  // the key path.
  TomlError e;
  e.message = "invalid type: integer `1`, expected a string";
  e.key_path = "relay_url";
  EXPECT_EQ(e.to_string(), "invalid type: integer `1`, expected a string\nin `relay_url`\n");
}

// ---------------------------------------------------------------------------------------------
// Validation

struct Rule {
  // number only labels failures. breaks changes a valid config so that this rule alone fails, and
  // message is the text expected after "config error: ".
  int number;
  std::function<void(Config&)> breaks;
  std::string message;
};

const std::vector<Rule>& rules() {
  // The table follows the order in which validate checks its rules, which
  // TheFirstBrokenRuleDecides depends on. The static is built once and shared by both tests that
  // read it.
  static const std::vector<Rule> table = {
      {1, [](Config& c) { c.relay_url = " \t\u3000"; }, "relay_url must not be empty"},
      {2, [](Config& c) { c.relay_url = "https://relay"; },
       "relay_url must be ws://, wss://, or mock://, got https://relay"},
      {3, [](Config& c) { c.control_plane_url = "  "; }, "control_plane_url must not be empty"},
      {4, [](Config& c) { c.control_plane_url = "ftp://cp"; },
       "control_plane_url must be http:// or https://, got ftp://cp"},
      {5, [](Config& c) { c.data_dir.clear(); }, "data_dir must not be empty"},
      {6, [](Config& c) { c.identity_path.clear(); }, "identity_path must not be empty"},
      {7, [](Config& c) { c.audit_log_path.clear(); }, "audit_log_path must not be empty"},
      {8, [](Config& c) { c.max_workspaces = 0; }, "max_workspaces must be > 0"},
      {9, [](Config& c) { c.per_ws_cpus = 0; }, "per_ws_cpus must be > 0"},
      {10, [](Config& c) { c.per_ws_mem_bytes = 0; }, "per_ws_mem_bytes must be > 0"},
      {11, [](Config& c) { c.heartbeat_interval_secs = 0; }, "heartbeat_interval_secs must be > 0"},
      {12, [](Config& c) { c.update_manifest_url = "\n"; },
       "update_manifest_url must not be empty"},
      {13, [](Config& c) { c.update_manifest_url = "file:///m.json"; },
       "update_manifest_url must be http:// or https://, got file:///m.json"},
      {14, [](Config& c) { c.update_check_interval_secs = 0; },
       "update_check_interval_secs must be > 0"},
  };
  return table;
}

TEST(ConfigValidate, EachRuleAlone) {
  ASSERT_TRUE(valid_config().validate());
  for (const auto& rule : rules()) {
    Config c = valid_config();
    rule.breaks(c);
    auto r = c.validate();
    ASSERT_FALSE(r) << "rule " << rule.number;
    EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Config);
    // to_string prefixes "config error: ", while message() used by the later tests returns the
    // bare text.
    EXPECT_EQ(r.error().to_string(), "config error: " + rule.message) << "rule " << rule.number;
  }
}

TEST(ConfigValidate, TheFirstBrokenRuleDecides) {
  // Break rule n and every rule after it; rule n must be the one reported. Rules sharing a key
  // are applied from the last to the first, so rule n's breakage is the one left standing.
  const auto& table = rules();
  for (std::size_t n = 0; n < table.size(); ++n) {
    Config c = valid_config();
    for (std::size_t j = table.size(); j-- > n;)
      table[j].breaks(c);
    auto r = c.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), table[n].message) << "from rule " << table[n].number;
  }
}

// Both faults are present at first, and relay_url is reported. Once relay_url is fixed, the
// workspace rule shows that it was broken all along.
TEST(ConfigValidate, RelayRuleBeforeWorkspaceRule) {
  Config c = valid_config();
  c.relay_url = "http://relay";
  c.max_workspaces = 0;
  EXPECT_EQ(c.validate().error().message(),
            "relay_url must be ws://, wss://, or mock://, got http://relay");
  c.relay_url = "ws://relay";
  EXPECT_EQ(c.validate().error().message(), "max_workspaces must be > 0");
}

TEST(ConfigValidate, UrlPrefixesAndWhiteSpace) {
  struct Case {
    std::string relay;
    std::string control_plane;
    std::string manifest;
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {" wss://r", "https://c", "https://m",
       "relay_url must be ws://, wss://, or mock://, got  wss://r"},
      {"wss://r ", "https://c ", "https://m\t", ""},
      {"WSS://r", "https://c", "https://m",
       "relay_url must be ws://, wss://, or mock://, got WSS://r"},
      {"mock://", "http://c", "http://m", ""},
      {"mock://anything at all", "https://c", "https://m", ""},
      {"ws://127.0.0.1:9", "https://c", "https://m", ""},
      // U+200B is not white space: not empty, but not a scheme either.
      {"\u200B", "https://c", "https://m",
       "relay_url must be ws://, wss://, or mock://, got \u200B"},
      {"wss://r", "HTTPS://c", "https://m",
       "control_plane_url must be http:// or https://, got HTTPS://c"},
      {"wss://r", "https://c", "Https://m",
       "update_manifest_url must be http:// or https://, got Https://m"},
      {"wss://r", "https://c", "\u3000", "update_manifest_url must not be empty"},
  };
  for (const auto& tc : cases) {
    Config c = valid_config();
    c.relay_url = tc.relay;
    c.control_plane_url = tc.control_plane;
    c.update_manifest_url = tc.manifest;
    auto r = c.validate();
    if (tc.message.empty()) {
      EXPECT_TRUE(r) << tc.relay << " " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << tc.relay;
      EXPECT_EQ(r.error().message(), tc.message);
    }
  }
}

// Only the lower bounds and URL rules apply: maximal counts, Kernel mode, dev, disabled updates
// and a padded org all pass.
TEST(ConfigValidate, NoUpperBoundsAndNoRulesForOtherKeys) {
  Config c = valid_config();
  c.max_workspaces = UINT32_MAX;
  c.per_ws_cpus = UINT32_MAX;
  c.per_ws_mem_bytes = UINT64_MAX;
  c.heartbeat_interval_secs = UINT64_MAX;
  c.update_check_interval_secs = UINT64_MAX;
  c.mode = core::Mode::Kernel;
  c.dev = true;
  c.auto_update = false;
  c.org = *core::OrgId::parse("  acme  ");
  EXPECT_TRUE(c.validate());
}

// ---------------------------------------------------------------------------------------------
// Loading

class ConfigFiles : public ::testing::Test {
 protected:
  TempDir dir_;
  // Joins a name onto the per-test temporary directory.
  fs::path at(std::string_view name) const { return dir_.path() / name; }
};

// Read faults carry the operating system's text and error number. Content that is not valid UTF-8
// fails at the read, before any TOML parsing, and a directory cannot be read as a file.
TEST_F(ConfigFiles, LoadReportsReadFaults) {
  const fs::path missing = at("missing.toml");
  auto r = Config::load(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Config);
  EXPECT_EQ(r.error().to_string(),
            "config error: read " + missing.string() + ": No such file or directory (os error 2)");

  const fs::path bad = at("bad.toml");
  write_file(bad, "relay_url = \"\xFF\"\n");
  EXPECT_EQ(Config::load(bad).error().to_string(),
            "config error: read " + bad.string() + ": stream did not contain valid UTF-8");

  EXPECT_EQ(Config::load(dir_.path()).error().to_string(),
            "config error: read " + dir_.path().string() + ": Is a directory (os error 21)");
}

TEST_F(ConfigFiles, LoadShowsAnInvalidPathLossily) {
  // The path's invalid byte is shown as U+FFFD, bytes EF BF BD, because the file name itself is
  // not valid UTF-8.
  const fs::path odd = at("odd\xFF.toml");
  EXPECT_EQ(Config::load(odd).error().to_string(),
            "config error: read " + dir_.path().string() +
                "/odd\xEF\xBF\xBD.toml: No such file or directory (os error 2)");
}

TEST_F(ConfigFiles, LoadWrapsTheTomlReport) {
  const fs::path p = at("config.toml");
  write_file(p, "");
  // A parse fault is wrapped as "parse <path>: " followed by the whole multi-line TOML report.
  EXPECT_EQ(Config::load(p).error().to_string(),
            "config error: parse " + p.string() +
                ": TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `mode`\n");
}

TEST_F(ConfigFiles, LoadValidates) {
  const fs::path p = at("config.toml");
  std::string doc = MINIMAL_TEXT;
  // 18 is the length of "max_workspaces = 4", so only that key's value changes to 0.
  doc.replace(doc.find("max_workspaces = 4"), 18, "max_workspaces = 0");
  write_file(p, doc);
  EXPECT_EQ(Config::load(p).error().to_string(), "config error: max_workspaces must be > 0");
  write_file(p, MINIMAL_TEXT);
  auto c = Config::load(p);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(*c, valid_config());
}

// ---------------------------------------------------------------------------------------------
// Saving

Config full_config() {
  // Values that need escaping or sit at a limit: quotes, backslashes, a check mark, tab, newline
  // and DEL in strings, a Windows path, and the largest heartbeat that can still be written,
  // 2^63-1.
  Config c = valid_config();
  c.org = *core::OrgId::parse("  Acme \"Corp\" \\ \xE2\x9C\x93  ");
  c.daemon_id = *core::DaemonId::parse("6BA7B8109DAD11D180B400C04FD430C8");
  c.mode = core::Mode::Kernel;
  c.relay_url = "wss://relay.example/path?q=\"1\"";
  c.dev = true;
  c.heartbeat_interval_secs = 9223372036854775807u;
  c.auto_update = false;
  c.update_check_interval_secs = 1;
  c.data_dir = "/data with spaces/\xC3\xA9\ttab\nline\x7F";
  c.identity_path = "C:\\keys\\id.pem";
  c.audit_log_path = "'single' \"double\"";
  c.max_workspaces = UINT32_MAX;
  c.per_ws_cpus = 1;
  c.per_ws_mem_bytes = 1;
  return c;
}

TEST_F(ConfigFiles, SaveWritesOneLinePerKeyInOrder) {
  const fs::path p = at("config.toml");
  ASSERT_TRUE(valid_config().save(p));
  // Defaults are written out in full, but org, daemon_id and dev are absent here: they are unset
  // or false in valid_config, and dev appears in the second file only once it is true.
  EXPECT_EQ(read_file(p),
            "mode = \"userspace\"\n"
            "relay_url = \"wss://relay.example\"\n"
            "control_plane_url = \"https://api.tide-furnace.io\"\n"
            "heartbeat_interval_secs = 15\n"
            "auto_update = true\n"
            "update_manifest_url = \"https://downloads.tide-furnace.io/manifest.json\"\n"
            "update_check_interval_secs = 21600\n"
            "data_dir = \"/var/ostrel/data\"\n"
            "identity_path = \"/var/ostrel/identity.pem\"\n"
            "audit_log_path = \"/var/ostrel/audit.jsonl\"\n"
            "max_workspaces = 4\n"
            "per_ws_cpus = 2\n"
            "per_ws_mem_bytes = 1073741824\n");

  ASSERT_TRUE(full_config().save(p));
  const std::string text = read_file(p);
  EXPECT_EQ(text.substr(0, text.find("relay_url")),
            "org = \"  Acme \\\"Corp\\\" \\\\ \xE2\x9C\x93  \"\n"
            "daemon_id = \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"\n"
            "mode = \"kernel\"\n");
  EXPECT_NE(text.find("\ndev = true\n"), std::string::npos);
  EXPECT_NE(text.find("\ndata_dir = \"/data with spaces/\xC3\xA9\\ttab\\nline\\u007F\"\n"),
            std::string::npos)
      << text;
}

/// Every key away from its default and from the other keys of its type, so that a key written
/// from or read into another key's member shows.
Config every_key_changed() {
  // Each integer gets a different small value, so a swapped pair of keys changes the loaded
  // config.
  Config c = full_config();
  c.control_plane_url = "http://cp.example";
  c.update_manifest_url = "http://updates.example/manifest.json";
  c.heartbeat_interval_secs = 7;
  c.update_check_interval_secs = 8;
  c.max_workspaces = 9;
  c.per_ws_cpus = 10;
  c.per_ws_mem_bytes = 11;
  return c;
}

TEST_F(ConfigFiles, SaveAndLoadRoundTrip) {
  const fs::path p = at("config.toml");
  // Each config is saved, read back and compared in full, so any key lost or changed in the round
  // trip fails the comparison.
  for (const Config& c : {valid_config(), full_config(), every_key_changed()}) {
    ASSERT_TRUE(c.save(p));
    auto text = read_file(p);
    auto back = Config::from_toml(text);
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << text;
    EXPECT_EQ(*back, c) << text;
  }
}

TEST_F(ConfigFiles, SaveDropsUnknownKeysAndComments) {
  const fs::path p = at("config.toml");
  // Comments, unknown keys and unknown tables are read and then dropped, since save writes only
  // the config's own keys.
  write_file(p, "# comment\nextra = 1\n" + MINIMAL_TEXT + "[table]\nx = 1\n");
  auto c = Config::load(p);
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->save(p));
  const std::string text = read_file(p);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("[table]"), std::string::npos);
  EXPECT_EQ(*Config::load(p), *c);
}

TEST_F(ConfigFiles, SaveRefusesValuesItCannotWrite) {
  struct Case {
    std::function<void(Config&)> change;
    std::string text;
  };
  // Values above 2^63-1 cannot be written as TOML integers, and a path that is not valid UTF-8
  // cannot be written either. Order decides: data_dir comes after heartbeat_interval_secs but
  // before per_ws_mem_bytes, so each pair reports a different fault.
  const std::vector<Case> cases = {
      {[](Config& c) { c.heartbeat_interval_secs = 9223372036854775808u; },
       "config error: serialize config: out-of-range value for u64 type"},
      {[](Config& c) { c.per_ws_mem_bytes = UINT64_MAX; },
       "config error: serialize config: out-of-range value for u64 type"},
      {[](Config& c) { c.update_check_interval_secs = 1ull << 63; },
       "config error: serialize config: out-of-range value for u64 type"},
      {[](Config& c) { c.audit_log_path = "/tmp/\xC0\xAF"; },
       "config error: serialize config: path contains invalid UTF-8 characters"},
      // The first unwritable key in file order decides.
      {[](Config& c) {
         c.data_dir = "\xFF";
         c.per_ws_mem_bytes = UINT64_MAX;
       },
       "config error: serialize config: path contains invalid UTF-8 characters"},
      {[](Config& c) {
         c.data_dir = "\xFF";
         c.heartbeat_interval_secs = UINT64_MAX;
       },
       "config error: serialize config: out-of-range value for u64 type"},
  };
  const fs::path p = at("config.toml");
  write_file(p, "old");
  for (const auto& tc : cases) {
    Config c = valid_config();
    tc.change(c);
    auto r = c.save(p);
    ASSERT_FALSE(r) << tc.text;
    EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Config);
    EXPECT_EQ(r.error().to_string(), tc.text);
    // A refused save leaves the existing file's content untouched.
    EXPECT_EQ(read_file(p), "old");
  }
}

TEST_F(ConfigFiles, SaveCreatesMissingParents) {
  const fs::path p = at("a/b/c/config.toml");
  ASSERT_TRUE(valid_config().save(p));
  EXPECT_EQ(*Config::load(p), valid_config());

  // A regular file where a parent directory must go makes the save fail as an Io error, not a
  // Config error.
  write_file(at("file"), "x");
  auto r = valid_config().save(at("file/config.toml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Io);
  EXPECT_EQ(r.error().to_string().rfind("io error: ", 0), 0u) << r.error().to_string();
}

TEST_F(ConfigFiles, SaveToABareNameUsesTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  auto r = valid_config().save("config.toml");
  // The working directory is restored before any ASSERT, because ASSERT returns early and would
  // skip the restore.
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*Config::load(at("config.toml")), valid_config());
  // Only the file itself was made: no directory, no leftover temporary file.
  std::vector<fs::path> entries(fs::directory_iterator(dir_.path()), {});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].filename(), "config.toml");
}

TEST_F(ConfigFiles, SaveKeepsPermissionBitsOfAnExistingFile) {
  const fs::path p = at("config.toml");
  // The existing file's 0640 bits must survive the save.
  ASSERT_TRUE(write_file(p, "old", 0640));
  ASSERT_TRUE(valid_config().save(p));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(*Config::load(p), valid_config());
}

TEST_F(ConfigFiles, NewFileGetsTheUmaskedDefault) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    const fs::path p = at("new-" + std::to_string(mask) + ".toml");
    const mode_t old = ::umask(mask);
    // The umask is restored before the ASSERT for the same reason as the working directory above.
    auto r = valid_config().save(p);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // A new file gets 0666 masked by the umask: 022 gives 0644 and 077 gives 0600.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "umask " << mask;
  }
}

TEST_F(ConfigFiles, SaveWritesThroughASymbolicLink) {
  fs::create_directory(at("real"));
  const fs::path target = at("real/config.toml");
  ASSERT_TRUE(write_file(target, "old", 0600));
  const fs::path link = at("config.toml");
  fs::create_symlink("real/config.toml", link);
  // The link stays a link with the same target, while the target file gets the new text and keeps
  // its 0600 bits.
  ASSERT_TRUE(valid_config().save(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/config.toml");
  EXPECT_EQ(*Config::load(target), valid_config());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A dangling link gets its target created.
  const fs::path dangling = at("dangling.toml");
  // The link target is relative to the link's own directory, so save must create real/new.toml.
  fs::create_symlink("real/new.toml", dangling);
  ASSERT_TRUE(valid_config().save(dangling));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(*Config::load(at("real/new.toml")), valid_config());
}

/// Lowers the file-size limit so that writes past `bytes` fail with EFBIG, and restores it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of ending the
    // process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  // The limit and signal handler in force before the constructor, restored by the destructor.
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(ConfigFiles, OldFileSurvivesASaveThatFailsPartWay) {
  const fs::path p = at("config.toml");
  ASSERT_TRUE(full_config().save(p));
  const std::string before = read_file(p);
  // The old file is over 200 bytes, and the new text does not fit in the 100-byte limit, so the
  // write stops partway.
  ASSERT_GT(before.size(), 200u);

  std::expected<void, core::DaemonError> r;
  {
    // The new text is written up to 100 bytes, then the disk is "full".
    FileSizeLimit limit(100);
    // The inner scope ends before the asserts, so the limit is lifted before anything else is
    // written.
    r = valid_config().save(p);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "io error: File too large (os error 27)");
  EXPECT_EQ(read_file(p), before);
  std::vector<fs::path> entries(fs::directory_iterator(dir_.path()), {});
  // A failed save must neither replace the file nor leave a temporary file behind.
  EXPECT_EQ(entries.size(), 1u) << "temporary file left behind";
  EXPECT_EQ(*Config::load(p), full_config());
}

TEST_F(ConfigFiles, SaveIntoAReadOnlyDirectoryFailsWithoutTouchingTheFile) {
  // Root can write into a 0500 directory, so the refusal would not happen.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes into read-only directories";
  const fs::path p = at("config.toml");
  write_file(p, "old");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
  auto r = valid_config().save(p);
  ::chmod(dir_.path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: Permission denied (os error 13)");
  EXPECT_EQ(read_file(p), "old");
}

}  // namespace
}  // namespace ostreld::config
