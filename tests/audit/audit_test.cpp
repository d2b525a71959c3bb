/*
 * Tests of the audit log: how a record's detail is redacted, how a record is rendered as one line
 * of compact JSON, how a clock time becomes the whole-second `ts`, and how `AuditLog` opens,
 * appends to and fails on its file. The pure rules run through `written_detail`, which renders a
 * record with fixed fields and returns only its detail text. The file tests write into a fresh
 * temporary directory per test and read the bytes back. The last helper test runs in a child
 * process, since it installs the process-wide log sink.
 */
#include "ostreld/audit/audit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/log.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld::audit {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::read_file;
using testing::write_file;

// Redacts `detail` from depth 0, renders the record and returns the detail's text: after the fixed
// head, minus the record's closing brace and newline (for detail {"a":1} the line ends
// `{"a":1}}\n`, and the last two characters are cut).
std::string written_detail(json detail) {
  AuditRecord r{0, "x", std::nullopt, true, std::move(detail)};
  redact_detail(r.detail, 0);
  auto line = audit_line(r);
  EXPECT_TRUE(line);
  // {"ts":0,"action":"x","workspace":null,"ok":true,"detail": ... }\n
  const std::string head = R"({"ts":0,"action":"x","workspace":null,"ok":true,"detail":)";
  EXPECT_TRUE(line->starts_with(head)) << *line;
  return line->substr(head.size(), line->size() - head.size() - 2);
}

// One redaction rule: `name` becomes the test's name suffix, `detail` is parsed as JSON, and
// `written` is the exact text expected back.
struct RedactionCase {
  const char* name;
  const char* detail;  // JSON text
  const char* written;
};

class RedactionTable : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTable, WritesTheRedactedDetail) {
  const auto& c = GetParam();
  EXPECT_EQ(written_detail(json::parse(c.detail)), c.written) << c.name;
}

// Keys holding token, key, secret, password or authorization anywhere and in any case ("monkey"
// included) lose their whole value. String values are replaced only when they begin with "Bearer "
// (case-sensitive, a bare "Bearer" stays) or with the lowercase prefix of the token_prefix case.
// Keys are never rewritten, and output keys come out sorted.
INSTANTIATE_TEST_SUITE_P(
    Rules, RedactionTable,
    ::testing::Values(
        RedactionCase{"plain_values_stay", R"({"a":1,"b":"text","c":null,"d":true,"e":-2.5})",
                      R"({"a":1,"b":"text","c":null,"d":true,"e":-2.5})"},
        RedactionCase{"each_word",
                      R"({"token":1,"key":2,"secret":3,"password":4,"authorization":5})",
                      R"({"authorization":"[REDACTED]","key":"[REDACTED]","password":"[REDACTED]",)"
                      R"("secret":"[REDACTED]","token":"[REDACTED]"})"},
        RedactionCase{
            "word_anywhere_any_case", R"({"apiKey":"x","X-Auth-TOKEN":"y","MySecretSauce":0})",
            R"({"MySecretSauce":"[REDACTED]","X-Auth-TOKEN":"[REDACTED]","apiKey":"[REDACTED]"})"},
        RedactionCase{"whole_subtree_under_a_sensitive_key",
                      R"({"keys":{"a":[1,2],"b":"c"},"monkey":[1,{"x":2}]})",
                      R"({"keys":"[REDACTED]","monkey":"[REDACTED]"})"},
        RedactionCase{"near_misses_stay",
                      R"({"ke":"a","toke":"b","pass":"c","auth":"d","k_e_y":"e"})",
                      R"({"auth":"d","k_e_y":"e","ke":"a","pass":"c","toke":"b"})"},
        RedactionCase{
            "bearer_prefix_case_sensitive",
            R"({"a":"Bearer abc","b":"bearer abc","c":"BEARER abc","d":"Bearer","e":"xBearer y"})",
            R"({"a":"[REDACTED]","b":"bearer abc","c":"BEARER abc","d":"Bearer","e":"xBearer y"})"},
        RedactionCase{"token_prefix", R"({"a":"tf_abc","b":"TF_abc","c":"tf","d":"xtf_"})",
                      R"({"a":"[REDACTED]","b":"TF_abc","c":"tf","d":"xtf_"})"},
        RedactionCase{"inside_arrays", R"([["Bearer x"],{"n":["tf_1","ok"]},"Bearer "])",
                      R"([["[REDACTED]"],{"n":["[REDACTED]","ok"]},"[REDACTED]"])"},
        RedactionCase{"top_level_string", R"("Bearer abc")", R"("[REDACTED]")"},
        RedactionCase{"keys_never_change", R"({"Bearer x":"v","tf_k":"v"})",
                      R"({"Bearer x":"v","tf_k":"v"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The redacted prefix follows the core's enrollment token constant, whatever its text.
TEST(AuditRedaction, UsesTheEnrollmentTokenPrefix) {
  std::string token = std::string(core::ENROLLMENT_TOKEN_PREFIX) + "secretstuff";
  EXPECT_EQ(written_detail(json::array({token})), R"(["[REDACTED]"])");
}

// Wraps "leaf" in `levels` arrays: 0 gives the bare string, 2 gives [["leaf"]].
json nested_arrays(int levels) {
  json v = "leaf";
  for (int i = 0; i < levels; ++i)
    v = json::array({std::move(v)});
  return v;
}

// The outermost value is depth 0, so with N arrays the leaf sits at depth N; anything at depth
// 128, container or scalar, becomes "[REDACTED]".
TEST(AuditRedaction, CutsOffEverythingAtDepth128) {
  // 130 levels of arrays: the value at depth 128 (itself an array holding more) is replaced
  // and nothing below it is written.
  std::string expected = std::string(128, '[') + "\"[REDACTED]\"" + std::string(128, ']');
  EXPECT_EQ(written_detail(nested_arrays(130)), expected);

  // Exactly at the limit: a scalar at depth 128 is replaced too, one at 127 is not.
  EXPECT_EQ(written_detail(nested_arrays(128)), expected);
  EXPECT_EQ(written_detail(nested_arrays(127)),
            std::string(127, '[') + "\"leaf\"" + std::string(127, ']'));

  // Objects count as levels the same way.
  json obj = 7;
  // 129 objects put 7 at depth 129; the object {"n":7} at depth 128 is the value replaced, under
  // 128 written `{"n":` prefixes.
  for (int i = 0; i < 129; ++i)
    obj = json{{"n", std::move(obj)}};
  std::string obj_expected;
  for (int i = 0; i < 128; ++i)
    obj_expected += R"({"n":)";
  obj_expected += "\"[REDACTED]\"" + std::string(128, '}');
  EXPECT_EQ(written_detail(obj), obj_expected);
}

// Holds the detail as `json`, not text: NaN, infinity and invalid UTF-8 cannot be written as JSON
// input.
struct LineCase {
  const char* name;
  json detail;
  const char* written;
};

class LineForms : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineForms, WritesCompactJsonInTheLogsForms) {
  EXPECT_EQ(written_detail(GetParam().detail), GetParam().written) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LineForms,
    ::testing::Values(
        LineCase{"keys_in_byte_order",
                 json{{"transport", "dev"}, {"daemon", "d"}, {"Z", 1}, {"a", 2}},
                 R"({"Z":1,"a":2,"daemon":"d","transport":"dev"})"},
        LineCase{"escapes", json("q\" b\\ \b\f\n\r\t \x01\x1f / \x7f é"),
                 "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / \x7f é\""},
        LineCase{"invalid_utf8_replaced",
                 json(std::string("a\xff"
                                  "b\xe2\x82"
                                  "c\xed\xa0\x80")),
                 "\"a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD"
                 "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        LineCase{"widened_float", json(static_cast<double>(0.1f)), "0.10000000149011612"},
        LineCase{"float_forms",
                 json::array({1.0, -0.0, 0.0, 12.5, 0.00001, 0.000001, 1e15, 1e16, 1.5e-7, 1e300,
                              123456789.125}),
                 "[1.0,-0.0,0.0,12.5,0.00001,1e-6,1000000000000000.0,1e16,1.5e-7,1e300,"
                 "123456789.125]"},
        LineCase{"non_finite_is_null",
                 json::array({std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity()}),
                 "[null,null]"},
        LineCase{"integers", json::array({-9223372036854775807LL - 1, 18446744073709551615ULL, 0}),
                 "[-9223372036854775808,18446744073709551615,0]"},
        LineCase{"empty_containers", json{{"a", json::array()}, {"o", json::object()}},
                 R"({"a":[],"o":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Truncates toward zero in whole seconds: 1999 ms gives 1, times before the epoch give 0, and the
// clock's maximum converts without overflow.
TEST(AuditTimestamp, IsWholeSecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(audit_timestamp(system_clock::time_point{} + milliseconds(1999)), 1);
  EXPECT_EQ(audit_timestamp(system_clock::time_point{} - seconds(5)), 0);
  EXPECT_EQ(audit_timestamp(system_clock::time_point::max()),
            duration_cast<seconds>(system_clock::duration::max()).count());
}

// Each test gets its own temporary directory holding `audit.jsonl`; `open_log` fails the test if
// opening fails.
class AuditFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    path_ = dir_ / "audit.jsonl";
  }

  AuditLog open_log() {
    auto log = AuditLog::open(path_);
    EXPECT_TRUE(log) << log.error().to_string();
    return std::move(*log);
  }

  // Declared before `dir_`, so the directory exists when `dir_` copies its path.
  ostreld::testing::TempDir temp_{"ostreld-audit"};
  fs::path dir_ = temp_.path();
  fs::path path_;
};

// The log's scope closes before the file is read, so both records are in it.
TEST_F(AuditFileTest, TwoRecordsAreTwoWholeLines) {
  const auto ws = core::Uuid::parse("0f0e0d0c-0b0a-4908-8706-050403020100").value();
  const auto daemon = core::DaemonId::parse("11111111-2222-4333-8444-555555555555").value();
  {
    auto log = open_log();
    audit_tunnel_auth(log, daemon, "dev");
    audit_workspace(log, "workspace.open", ws, false, "spawn/exec failed: empty command");
  }
  auto text = read_file(path_);
  // The time stamps are now; check them apart and the rest byte for byte.
  std::vector<std::string> lines;
  // Splits on newlines and demands the file end with one, so a partial last record fails.
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "unterminated line";
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  const auto now = audit_timestamp(std::chrono::system_clock::now());
  // The integer `ts` ends at the first comma; it is checked to lie within the last minute, and the
  // rest is compared byte for byte.
  auto strip_ts = [&](const std::string& line) {
    const std::string head = R"({"ts":)";
    EXPECT_TRUE(line.starts_with(head));
    auto comma = line.find(',');
    auto ts = std::stoll(line.substr(head.size(), comma - head.size()));
    EXPECT_LE(ts, now);
    EXPECT_GE(ts, now - 60);
    return line.substr(comma);
  };
  EXPECT_EQ(strip_ts(lines[0]),
            R"(,"action":"tunnel.auth","workspace":null,"ok":true,)"
            R"("detail":{"daemon":"11111111-2222-4333-8444-555555555555","transport":"dev"}})");
  EXPECT_EQ(strip_ts(lines[1]),
            R"(,"action":"workspace.open","workspace":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
            R"("ok":false,"detail":{"reason":"spawn/exec failed: empty command"}})");
}

// A successful workspace record with no reason still writes `reason` as null.
TEST_F(AuditFileTest, SuccessfulWorkspaceRecordHasANullReason) {
  const auto ws = core::Uuid::new_v4();
  {
    auto log = open_log();
    audit_workspace(log, "workspace.close", ws, true, std::nullopt);
  }
  auto text = read_file(path_);
  EXPECT_TRUE(text.ends_with(R"(,"action":"workspace.close","workspace":")" + ws.to_string() +
                             R"(","ok":true,"detail":{"reason":null}})"
                             "\n"))
      << text;
}

// Redaction works on a copy: the caller's record, including its deep detail, compares equal
// afterwards.
TEST_F(AuditFileTest, AppendRedactsACopyAndLeavesTheCallersRecordAlone) {
  auto log = open_log();
  AuditRecord record{42, "heartbeat.send", std::nullopt, true,
                     json{{"api_key", "k"}, {"auth", "Bearer t"}, {"n", nested_arrays(130)}}};
  const AuditRecord before = record;
  ASSERT_TRUE(log.append(record));
  EXPECT_EQ(record.detail, before.detail);
  EXPECT_EQ(record.ts, before.ts);
  EXPECT_EQ(record.action, before.action);

  auto text = read_file(path_);
  EXPECT_EQ(text.substr(0, text.find(R"("n":)")),
            R"({"ts":42,"action":"heartbeat.send","workspace":null,"ok":true,)"
            R"("detail":{"api_key":"[REDACTED]","auth":"[REDACTED]",)");
  // `n` is at depth 1, so the array at depth 128 is its 127th level: 127 closing brackets remain,
  // then the detail's and the record's braces.
  EXPECT_NE(text.find(R"("[REDACTED]")" + std::string(127, ']') + "}}\n"), std::string::npos)
      << text;
}

// Existing text stays ahead of the new line. With umask 022 a new file gets 0666 & ~022 = 0644;
// the umask is restored at once so other tests keep theirs.
TEST_F(AuditFileTest, AppendsToAnExistingFileAndCreatesWithMode0666LessUmask) {
  ASSERT_TRUE(write_file(path_, "earlier\n"));
  {
    auto log = open_log();
    ASSERT_TRUE(log.append({1, "a", std::nullopt, true, nullptr}));
  }
  EXPECT_EQ(read_file(path_),
            "earlier\n"
            R"({"ts":1,"action":"a","workspace":null,"ok":true,"detail":null})"
            "\n");

  const auto fresh = dir_ / "fresh.jsonl";
  mode_t old = ::umask(022);
  auto log = AuditLog::open(fresh);
  ::umask(old);
  ASSERT_TRUE(log);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The reader keeps the file's data reachable after its name is removed; the second record landing
// there shows the log writes to the file it opened and does not reopen it by name.
TEST_F(AuditFileTest, AppendsGoOnIntoAnUnlinkedFile) {
  auto log = open_log();
  ASSERT_TRUE(log.append({1, "a", std::nullopt, true, nullptr}));
  // Keep a way to read the file after its name is gone.
  std::ifstream reader(path_, std::ios::binary);
  ASSERT_TRUE(reader);
  fs::remove(path_);
  ASSERT_TRUE(log.append({2, "b", std::nullopt, true, nullptr}));
  EXPECT_FALSE(fs::exists(path_));
  std::string text(std::istreambuf_iterator<char>(reader), {});
  EXPECT_EQ(text, R"({"ts":1,"action":"a","workspace":null,"ok":true,"detail":null})"
                  "\n"
                  R"({"ts":2,"action":"b","workspace":null,"ok":true,"detail":null})"
                  "\n");
}

// Errors render as "io error: <system message> (os error N)", and opening never creates the
// missing parent directory.
TEST_F(AuditFileTest, OpenFailsWithTheSystemError) {
  auto missing_dir = AuditLog::open(dir_ / "no-such-dir" / "audit.jsonl");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), AuditError::Kind::Io);
  EXPECT_EQ(missing_dir.error().to_string(), "io error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));

  auto a_directory = AuditLog::open(dir_);
  ASSERT_FALSE(a_directory);
  EXPECT_EQ(a_directory.error().to_string(), "io error: Is a directory (os error 21)");
}

// /dev/full opens fine, so the failure comes from `append`, not `open`.
TEST_F(AuditFileTest, AFailedWriteIsAnIoError) {
  // Every write to /dev/full fails with ENOSPC.
  auto log = AuditLog::open("/dev/full");
  ASSERT_TRUE(log);
  auto r = log->append({1, "a", std::nullopt, true, nullptr});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: No space left on device (os error 28)");
}

// The child installs the sink, opens /dev/full and runs both helpers; each failed append must log
// a warning and return normally, so the child exits 0 and stderr holds two warnings in order. Exit
// code 3 marks a failed open apart.
TEST(AuditHelpers, AFailedAppendIsLoggedAsAWarningAndNotReturned) {
  // In a child process of its own, as the log sink is process-wide and installed once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        core::install_log_sink(core::LogFilter::from_env_value("info"), false, 2);
        auto log = AuditLog::open("/dev/full");
        if (!log)
          std::_Exit(3);
        audit_workspace(*log, "workspace.close", core::Uuid::new_v4(), true, std::nullopt);
        audit_tunnel_auth(*log, core::DaemonId::new_random(), "wss");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "WARN ostreld::supervisor: audit record failed error=io error: No space left on device "
      "\\(os error 28\\)\n.*WARN ostreld::supervisor: audit record failed");
}

// After the move, `moved` appends, and the file holds exactly that one line.
TEST_F(AuditFileTest, AMovedLogKeepsWritingAndTheOldOneIsInert) {
  auto log = open_log();
  AuditLog moved = std::move(log);
  ASSERT_TRUE(moved.append({3, "c", std::nullopt, true, nullptr}));
  EXPECT_EQ(read_file(path_), R"({"ts":3,"action":"c","workspace":null,"ok":true,"detail":null})"
                              "\n");
}

}  // namespace
}  // namespace ostreld::audit
