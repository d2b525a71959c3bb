/*
 * Tests the JSON control protocol of wsproto: the exact text written for every ControlMessage kind
 * and for HealthResponse, the round trip through to_frame and from_json, the input forms the
 * reader accepts, and the exact error text and position for refused input. Helpers build a fixed
 * heartbeat, join text pieces, and splice one field's value into a heartbeat record, so each case
 * changes a single thing. Error positions follow two rules: structural and tag errors stand where
 * reading stopped, while field errors of a record stand at its closing brace, once the whole
 * record has been buffered.
 */
#include "ostreld/wsproto/control.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace ostreld::wsproto {
namespace {

// The writer emits UUIDs in this lowercase hyphenated form, since the exact-output cases expect
// these texts back verbatim.
constexpr std::string_view WORKSPACE_TEXT = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr std::string_view DAEMON_TEXT = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// value() throws if the parse fails, so a bad default text would stop the test with an exception
// rather than a failed assertion.
core::Uuid uuid(std::string_view s = WORKSPACE_TEXT) {
  return core::Uuid::parse(s).value();
}

// Only status and metrics vary between cases; daemon, org "acme", tier Process, version "0.1.0"
// and ts 1700000000 stay fixed. The default Online status without detail and all-zero metrics
// match the plain heartbeat texts expected below.
Heartbeat heartbeat(DaemonStatus status = {DaemonStatus::State::Online, {}},
                    ResourceMetrics metrics = {}) {
  return Heartbeat{core::DaemonId(uuid(DAEMON_TEXT)),
                   core::OrgId::parse("acme").value(),
                   status,
                   core::Tier::Process,
                   "0.1.0",
                   1700000000,
                   metrics};
}

// Joins up to three pieces so that expected texts can put a UUID between raw-string fragments;
// unused pieces default to empty.
std::string with(std::string_view a, std::string_view b = "", std::string_view c = "") {
  return std::string(a) + std::string(b) + std::string(c);
}

// Pins the writer byte for byte, then checks that the frame carries the same text as payload and
// that reading it back gives an equal message, so writer and reader agree on every kind.
TEST(ControlMessageWrite, ExactOutputOfEveryKind) {
  const std::string u(WORKSPACE_TEXT);
  struct Case {
    ControlMessage msg;
    std::string text;
  };
  // A WorkspaceOpened with ok true and no reason leaves out the "reason" key rather than writing
  // null. The minimum int64 ping shows the full negative range is written. Heartbeat keys follow
  // declaration order (op, daemon, org, status, tier, version, ts, metrics), not byte order. The
  // second heartbeat takes mem_total_bytes to the u64 maximum and running_workspaces to the u32
  // maximum, and escapes the quotes in the degraded detail.
  const Case cases[] = {
      {{ControlMessage::OpenWorkspace{uuid()}},
       with(R"({"op":"open_workspace","workspace":")", u, R"("})")},
      {{ControlMessage::WorkspaceOpened{uuid(), false, "at capacity"}},
       with(R"({"op":"workspace_opened","workspace":")", u,
            R"(","ok":false,"reason":"at capacity"})")},
      {{ControlMessage::WorkspaceOpened{uuid(), true, std::nullopt}},
       with(R"({"op":"workspace_opened","workspace":")", u, R"(","ok":true})")},
      {{ControlMessage::CloseWorkspace{uuid()}},
       with(R"({"op":"close_workspace","workspace":")", u, R"("})")},
      {{ControlMessage::Ping{-5}}, R"({"op":"ping","ts":-5})"},
      {{ControlMessage::Ping{std::numeric_limits<std::int64_t>::min()}},
       R"({"op":"ping","ts":-9223372036854775808})"},
      {{heartbeat()},
       with(R"({"op":"heartbeat","daemon":")", DAEMON_TEXT,
            R"(","org":"acme","status":{"state":"online"},"tier":"process","version":"0.1.0",)"
            R"("ts":1700000000,"metrics":{"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,)"
            R"("disk_free_bytes":0,"running_workspaces":0}})")},
      {{heartbeat(DaemonStatus::degraded("disk \"full\""),
                  {12.5f, 1, 18446744073709551615u, 3, 4294967295u})},
       with(R"({"op":"heartbeat","daemon":")", DAEMON_TEXT,
            R"(","org":"acme","status":{"state":"degraded","detail":"disk \"full\""},)"
            R"("tier":"process","version":"0.1.0","ts":1700000000,"metrics":{"cpu_pct":12.5,)"
            R"("mem_used_bytes":1,"mem_total_bytes":18446744073709551615,"disk_free_bytes":3,)"
            R"("running_workspaces":4294967295}})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.to_json(), c.text);
    auto frame = c.msg.to_frame();
    ASSERT_TRUE(frame.has_value());
    // Every control message is framed with the same header {0, Event}, whatever its kind.
    EXPECT_EQ(frame->header, (FrameHeader{0, FrameKind::Event}));
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), c.text);
    auto back = ControlMessage::from_json(c.text);
    // ASSERT ends the test at the first case that fails to parse, before the dereference below,
    // and prints the text with the reader's error.
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().to_string();
    EXPECT_EQ(*back, c.msg) << c.text;
  }
}

// Each state is written as an object with a lowercase "state"; only degraded adds "detail". The
// search includes the following ,"tier" so that the status object must close right there, with no
// extra keys.
TEST(ControlMessageWrite, StatusForms) {
  struct Case {
    DaemonStatus status;
    const char* text;
  };
  const Case cases[] = {
      {{DaemonStatus::State::Provisioning, {}}, R"({"state":"provisioning"})"},
      {{DaemonStatus::State::Online, {}}, R"({"state":"online"})"},
      {DaemonStatus::degraded("x"), R"({"state":"degraded","detail":"x"})"},
      {{DaemonStatus::State::Untrusted, {}}, R"({"state":"untrusted"})"},
      {{DaemonStatus::State::Offline, {}}, R"({"state":"offline"})"},
  };
  for (const auto& c : cases) {
    const std::string text = ControlMessage{heartbeat(c.status)}.to_json();
    EXPECT_NE(text.find(std::string(R"("status":)") + c.text + R"(,"tier")"), std::string::npos)
        << text;
  }
}

TEST(ControlMessageWrite, TextEscaping) {
  const ControlMessage m{ControlMessage::WorkspaceOpened{
      uuid(), false, std::string("q\"\n\x01/\\\b\t\f\r\x1f\xc3\xa9")}};
  const std::string text = m.to_json();
  // The raw non-ASCII bytes sit in an ordinary literal between two raw strings, since a raw string
  // cannot hold \x escapes.
  EXPECT_NE(text.find(R"("reason":"q\"\n\u0001/\\\b\t\f\r\u001f)"
                      "\xc3\xa9"
                      R"("})"),
            std::string::npos)
      << text;
  // Reading the escaped text back restores the same bytes, so every escape is inverted exactly.
  EXPECT_EQ(ControlMessage::from_json(text).value(), m);
}

// Writes a heartbeat with only cpu_pct set and cuts out the text between "cpu_pct": (10
// characters, hence the +10) and the next comma, which is the number as written.
std::string cpu_text(float v) {
  ResourceMetrics m;
  m.cpu_pct = v;
  const std::string text = ControlMessage{heartbeat({}, m)}.to_json();
  const auto at = text.find("\"cpu_pct\":") + 10;
  return text.substr(at, text.find(',', at) - at);
}

// The digits are those of the float itself, not of its widened double: 0.1f gives 0.1. Integral
// values keep a ".0" (100.0, and 1e12 still written in full), while 1.5e13 switches to exponent
// form with an explicit plus sign. Small values stay plain down to 0.000001, then 1e-7 and the
// smallest denormal 1e-45 use exponents. Negative zero keeps its sign, and both infinities and NaN
// become null.
TEST(ControlMessageWrite, CpuPctForms) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {12.5f, "12.5"},
      {100.0f, "100.0"},
      {1e12f, "1000000000000.0"},
      {1.5e13f, "1.5e+13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {0.015f, "0.015"},
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-2.25f, "-2.25"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.0f, "1.0"},
      {123456.7f, "123456.7"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cpu_text(c.value), c.text) << c.value;
}

// Keys come in the order ok, version, uptime_secs; the version is escaped like any string, and
// uptime covers the full u64 range.
TEST(HealthResponse, ExactOutput) {
  EXPECT_EQ((HealthResponse{true, "0.1.0", 42}.to_json()),
            R"({"ok":true,"version":"0.1.0","uptime_secs":42})");
  EXPECT_EQ((HealthResponse{false, "a\"b", 18446744073709551615u}.to_json()),
            R"({"ok":false,"version":"a\"b","uptime_secs":18446744073709551615})");
}

// The reader takes either an object, whose keys may come in any order and whose unknown keys are
// skipped, or an array whose first element names the variant and whose remaining elements give the
// fields by position.
TEST(ControlMessageRead, AcceptedForms) {
  const std::string u(WORKSPACE_TEXT);
  struct Case {
    std::string text;
    ControlMessage expected;
  };
  // The forms: unknown keys with null or nested values, surrounding whitespace, and UUIDs in upper
  // case, without hyphens, in braces or with a urn:uuid: prefix, all giving the same value. A null
  // reason reads as absent. In heartbeats, status may be an array of state and detail, tier may be
  // a map like {"process":null}, metrics may be an array of five, and an integer cpu_pct is taken
  // as a float. Status [1,null] picks by index in the order listed by the unknown-variant error
  // below, so 1 is online.
  const Case cases[] = {
      {R"({"ts":7,"op":"ping","x":null})", {ControlMessage::Ping{7}}},
      {R"(["ping",7])", {ControlMessage::Ping{7}}},
      {" \n\t[ \"ping\" , -9223372036854775808 ] \r\n",
       {ControlMessage::Ping{std::numeric_limits<std::int64_t>::min()}}},
      {with(R"({"op":"open_workspace","workspace":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"})"),
       {ControlMessage::OpenWorkspace{uuid()}}},
      {with(R"({"workspace":"3f2504e04f8911d39a0c0305e82c3301","op":"close_workspace"})"),
       {ControlMessage::CloseWorkspace{uuid()}}},
      {with(R"(["workspace_opened","{)", u, R"(}",true,null])"),
       {ControlMessage::WorkspaceOpened{uuid(), true, std::nullopt}}},
      {with(R"({"op":"workspace_opened","reason":null,"ok":false,"workspace":"urn:uuid:)", u,
            R"("})"),
       {ControlMessage::WorkspaceOpened{uuid(), false, std::nullopt}}},
      {with(R"({"op":"ping","ts":1,"x":{"a":[1,2,{"b":"c"}],"d":1.5e3}})"),
       {ControlMessage::Ping{1}}},
      {with(R"(["heartbeat",")", DAEMON_TEXT,
            R"(","acme",["degraded","disk full"],{"process":null},"0.1.0",1700000000,)"
            R"([1,0,0,0,0]])"),
       {heartbeat(DaemonStatus::degraded("disk full"), {1.0f, 0, 0, 0, 0})}},
      {with(R"({"metrics":{"running_workspaces":0,"disk_free_bytes":0,"mem_total_bytes":0,)"
            R"("mem_used_bytes":0,"cpu_pct":0,"extra":[]},"ts":1700000000,"version":"0.1.0",)"
            R"("tier":"process","status":{"detail":"disk full","state":"degraded"},)"
            R"("org":"acme","daemon":")",
            DAEMON_TEXT, R"(","op":"heartbeat"})"),
       {heartbeat(DaemonStatus::degraded("disk full"))}},
      {with(R"({"op":"heartbeat","daemon":")", DAEMON_TEXT,
            R"(","org":"acme","status":{"state":"online","detail":null},"tier":"process",)"
            R"("version":"0.1.0","ts":1700000000,"metrics":[0,0,0,0,0]})"),
       {heartbeat()}},
      {with(R"({"op":"heartbeat","daemon":")", DAEMON_TEXT,
            R"(","org":"acme","status":[1,null],"tier":"process",)"
            R"("version":"0.1.0","ts":1700000000,"metrics":[0,0,0,0,0]})"),
       {heartbeat()}},
      {with(R"({"op":"heartbeat","daemon":")", DAEMON_TEXT,
            R"(","org":"acme","status":{"x":1,"state":{"online":null}},"tier":"process",)"
            R"("version":"0.1.0","ts":1700000000,"metrics":[0,0,0,0,0]})"),
       {heartbeat()}},
  };
  // ASSERT stops on the first refused case, so the dereference on the next line only runs on a
  // parsed message.
  for (const auto& c : cases) {
    auto m = ControlMessage::from_json(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().to_string();
    EXPECT_EQ(*m, c.expected) << c.text;
  }
}

// The number 0.1 in the text must become exactly the float 0.1f, which a conversion to the nearest
// float gives.
TEST(ControlMessageRead, CpuPctTakesAnyNumberToTheNearestFloat) {
  const std::string text = with(R"(["heartbeat",")", DAEMON_TEXT,
                                R"(","acme",["online",null],"process","0.1.0",1,[0.1,0,0,0,0]])");
  auto m = ControlMessage::from_json(text);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(std::get<Heartbeat>(m->kind).metrics.cpu_pct, 0.1f);
}

// A heartbeat text with one field's value replaced.
std::string heartbeat_with(std::string_view key, std::string_view value) {
  // The base record is the exact written form of a heartbeat with ts 1, so an unchanged field
  // reads back fine. The key is searched across the whole text, so keys nested in status or
  // metrics (state, cpu_pct) can be replaced as well.
  std::string base =
      with(R"({"op":"heartbeat","daemon":")", DAEMON_TEXT,
           R"(","org":"acme","status":{"state":"online"},"tier":"process","version":"0.1.0",)"
           R"("ts":1,"metrics":{"cpu_pct":0.0,"mem_used_bytes":0,"mem_total_bytes":0,)"
           R"("disk_free_bytes":0,"running_workspaces":0}})");
  // The quotes and the colon keep a short key such as ts from matching the end of a longer key.
  const std::string k = "\"" + std::string(key) + "\":";
  const auto at = base.find(k) + k.size();
  std::size_t end = at;
  int depth = 0;
  bool in_string = false;
  // Scans to the end of the value: it stops at a comma, or at a closing bracket at depth 0,
  // meaning the one that closes the surrounding container. Quoted text is skipped so braces or
  // commas inside strings don't count; every quote is taken as a boundary, which holds because
  // base has no escaped quotes. For "metrics" the scan opens one level at '{', drops back at its
  // '}', then stops at the outer '}', so the whole object is replaced; for "cpu_pct" it stops at
  // the next comma after 0.0.
  for (; end < base.size(); ++end) {
    const char c = base[end];
    if (in_string) {
      if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    if (c == '{' || c == '[')
      ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0)
        break;
      --depth;
    }
    if (c == ',' && depth == 0)
      break;
  }
  base.replace(at, end - at, value);
  return base;
}

// Positions use a 1-based line and the column where reading stopped. The tag is read at once: the
// unknown "Ping" is reported at column 12, the end of its string, and a second "op" at 17, right
// after its key. Other field errors wait for the closing brace: for the ts duplicate, column 27 is
// the '}'. A missing field outranks trailing text, since both "ping" texts without ts report
// column 13.
TEST(ControlMessageRead, ErrorsWithTheirPositions) {
  const std::string u(WORKSPACE_TEXT);
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {with(R"({"workspace":")", u, R"("})"), "missing field `op` at line 1 column 52"},
      {R"({"op":"Ping","ts":1})",
       "unknown variant `Ping`, expected one of `heartbeat`, `open_workspace`, "
       "`workspace_opened`, `close_workspace`, `ping` at line 1 column 12"},
      {R"({"op":"ping"})", "missing field `ts` at line 1 column 13"},
      {R"({"op":"ping","ts":1,"ts":2})", "duplicate field `ts` at line 1 column 27"},
      {R"({"op":"ping","ts":1} x)", "trailing characters at line 1 column 22"},
      {R"({"op":"ping"} x)", "missing field `ts` at line 1 column 13"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op` at line 1 column 17"},
      {"[]", "missing field `op` at line 1 column 2"},
      {"{}", "missing field `op` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum ControlMessage at line 1 "
       "column 1"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum "
       "ControlMessage at line 1 column 6"},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"op":"ping","ts":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 22"},
      {R"({"op":"ping","ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 38"},
      {R"({"op":"ping","ts":-0})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 "
       "column 21"},
      {R"({"op":"ping","ts":1e400})", "number out of range at line 1 column 23"},
      {R"(["ping"])",
       "invalid length 0, expected struct variant ControlMessage::Ping with 1 "
       "element at line 1 column 8"},
      {R"(["ping",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 12"},
      {with(R"(["workspace_opened",")", u, R"("])"),
       "invalid length 1, expected struct variant ControlMessage::WorkspaceOpened with 3 "
       "elements at line 1 column 59"},
      {with(R"(["open_workspace"])"),
       "invalid length 0, expected struct variant ControlMessage::OpenWorkspace with 1 element "
       "at line 1 column 18"},
      {with(R"(["close_workspace",")", u, R"(",1])"),
       "invalid length 2, expected 1 element in sequence at line 1 column 60"},
      {R"({"op":"open_workspace","workspace":[1,2,3]})",
       "invalid type: sequence, expected a formatted UUID string at line 1 column 43"},
      {R"({"op":"open_workspace","workspace":"x"})",
       "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 39"},
      {with(R"({"op":"workspace_opened","workspace":")", u, R"(","ok":1})"),
       "invalid type: integer `1`, expected a boolean at line 1 column 83"},
      {with(R"({"op":"workspace_opened","workspace":")", u, R"(","ok":true,"reason":7})"),
       "invalid type: integer `7`, expected a string at line 1 column 97"},
      {R"(["heartbeat"])",
       "invalid length 0, expected struct Heartbeat with 7 elements at line 1 column 13"},
      {R"({"op":"ping","ts":1)", "EOF while parsing an object at line 1 column 19"},
      {R"({"op":"ping","ts":1,})", "trailing comma at line 1 column 21"},
      {R"({"op":"ping","ts":[1,]})", "trailing comma at line 1 column 22"},
      {R"({"op":"ping","ts":"\q"})", "invalid escape at line 1 column 21"},
      {"{\"op\":\"pi\nng\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 2 column 0"},
      {R"({"op":"ping","ts":tru})", "expected ident at line 1 column 22"},
      {R"({"op":"ping","ts":01})", "invalid number at line 1 column 20"},
      {R"({"op":"ping","ts":1.})", "invalid number at line 1 column 21"},
      {R"({"op":"ping","ts":-})", "invalid number at line 1 column 20"},
      {R"({"op":"ping","ts":1,"x":"\ud800"})", "unexpected end of hex escape at line 1 column 32"},
      {R"({"op":"ping","ts":1,"x":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 31"},
      {R"({"op":"ping" "ts":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"op":"ping",5:1})", "key must be a string at line 1 column 14"},
      {R"({"op" "ping"})", "expected `:` at line 1 column 7"},
  };
  // ASSERT_FALSE keeps error() from being called on a message that unexpectedly parsed.
  for (const auto& c : cases) {
    auto m = ControlMessage::from_json(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().to_string(), c.error) << c.text;
  }
}

// Field errors of a heartbeat are found after the whole record was buffered, so they stand at
// its end.
TEST(ControlMessageRead, HeartbeatFieldErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A degraded status needs a detail and refuses a null one, while other states refuse any detail
  // but null. The array form of a status needs exactly two elements, the index must be below 5,
  // and an org of only whitespace counts as empty. A tier map must have one key with a unit value.
  // 2^64 no longer fits u64 and is read as a float, which is refused; 2^32 overflows
  // running_workspaces.
  const Case cases[] = {
      // Status.
      {heartbeat_with("status", R"({"state":"degraded"})"), "missing field `detail`"},
      {heartbeat_with("status", R"({"detail":"x"})"), "missing field `state`"},
      {heartbeat_with("status", R"({"state":"online","state":"online"})"),
       "duplicate field `state`"},
      {heartbeat_with("status", R"({"detail":null,"state":"online","detail":null})"),
       "duplicate field `detail`"},
      {heartbeat_with("status", R"({"state":"online","detail":5})"),
       "invalid type: integer `5`, expected unit variant DaemonStatus::Online"},
      {heartbeat_with("status", R"({"state":"Online"})"),
       "unknown variant `Online`, expected one of `provisioning`, `online`, `degraded`, "
       "`untrusted`, `offline`"},
      {heartbeat_with("status", R"({"state":1})"),
       "invalid type: integer `1`, expected string or map"},
      {heartbeat_with("status", R"("online")"),
       "invalid type: string \"online\", expected adjacently tagged enum DaemonStatus"},
      {heartbeat_with("status", R"(["online"])"),
       "invalid length 1, expected adjacently tagged enum DaemonStatus"},
      {heartbeat_with("status", R"([])"),
       "invalid length 0, expected adjacently tagged enum DaemonStatus"},
      {heartbeat_with("status", R"(["online",null,1])"),
       "invalid length 3, expected 2 elements in sequence"},
      {heartbeat_with("status", R"([5,null])"),
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {heartbeat_with("status", R"({"state":"degraded","detail":null})"),
       "invalid type: null, expected a string"},
      // Other heartbeat fields.
      {heartbeat_with("org", R"(" \t")"), "invalid identifier: empty org id"},
      {heartbeat_with("org", R"("")"), "invalid identifier: empty org id"},
      {heartbeat_with("tier", R"("Process")"),
       "unknown variant `Process`, expected one of `micro_vm`, `container`, `process`"},
      {heartbeat_with("tier", R"({"process":1})"), "invalid type: integer `1`, expected unit"},
      {heartbeat_with("tier", R"({})"), "invalid value: map, expected map with a single key"},
      {heartbeat_with("cpu_pct", "null"), "invalid type: null, expected f32"},
      {heartbeat_with("mem_used_bytes", "-1"), "invalid value: integer `-1`, expected u64"},
      {heartbeat_with("mem_used_bytes", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {heartbeat_with("running_workspaces", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {heartbeat_with("metrics", "[0,0,0,0]"),
       "invalid length 4, expected struct ResourceMetrics with 5 elements"},
      {heartbeat_with("metrics", "[0,0,0,0,0,0]"),
       "invalid length 6, expected 5 elements in sequence"},
      {heartbeat_with("metrics", "7"),
       "invalid type: integer `7`, expected struct ResourceMetrics"},
      {heartbeat_with("metrics", R"({"cpu_pct":0})"), "missing field `mem_used_bytes`"},
      {heartbeat_with("daemon", "5"),
       "invalid type: integer `5`, expected a formatted UUID string"},
  };
  for (const auto& c : cases) {
    auto m = ControlMessage::from_json(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    // Each text is a single line with nothing after the record, so its closing brace sits at the
    // column equal to the text's length.
    EXPECT_EQ(m.error().to_string(), c.error + " at line 1 column " + std::to_string(c.text.size()))
        << c.text;
  }
}

TEST(ControlMessageRead, ErrorsOfTheBufferedPartStandAtTheEndOfTheRecord) {
  // Whatever the key order, a field error of a kind is placed after the closing brace.
  const std::string a = R"({"ts":"x","op":"ping"})";
  // In a the bad ts comes before op and in b after it, yet both report column 22, the closing
  // brace; the two trailing spaces of b don't move it.
  const std::string b = R"({"op":"ping","ts":"x"}  )";
  EXPECT_EQ(ControlMessage::from_json(a).error().to_string(),
            "invalid type: string \"x\", expected i64 at line 1 column 22");
  EXPECT_EQ(ControlMessage::from_json(b).error().to_string(),
            "invalid type: string \"x\", expected i64 at line 1 column 22");
}

// Builds a valid ping whose ignored key "x" holds depth nested empty arrays, so that only the
// depth of skipped input varies.
std::string nested(std::size_t depth) {
  return R"({"op":"ping","ts":1,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(ControlMessageRead, RecursionLimitCountsTheRecordItselfAndIgnoredValues) {
  // The record's object is one level; 126 more fit, the 128th level is refused.
  ASSERT_TRUE(ControlMessage::from_json(nested(126)).has_value());
  // The prefix up to "x": is 24 characters, so column 151 is the 127th '[', the one that would
  // open the 128th level; the error comes as soon as it is read.
  auto deep = ControlMessage::from_json(nested(127));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 151");
  // Descent stops at the same limit however deep the input goes, so 100000 levels give the same
  // message; message() is the text without its position.
  auto deeper = ControlMessage::from_json(nested(100000));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message(), "recursion limit exceeded");
}

// The buffer of a record keeps only what its fields can look at; what it drops still counts.
TEST(ControlMessageRead, DroppedPartsStillCount) {
  // Builds a ping array with 31 fields after the tag, of which the ping reads only one.
  std::string many = R"(["ping",1)";
  for (int i = 0; i < 30; ++i)
    many += ",2";
  many += "]";
  struct Case {
    std::string text;
    std::string error;
  };
  // The expected counts are the full lengths (31, 11, 12), not the number of elements kept. A
  // third ts still yields the duplicate error. Extra tier keys with nested values still give the
  // single-key error, and a nested array or map given where a unit is expected is named by its
  // type.
  const Case cases[] = {
      {many, "invalid length 31, expected 1 element in sequence"},
      {R"({"op":"ping","ts":1,"ts":2,"ts":3})", "duplicate field `ts`"},
      {heartbeat_with("tier", R"({"process":null,"x":[1,2],"y":3})"),
       "invalid value: map, expected map with a single key"},
      {heartbeat_with("status", R"(["online",null,1,2,3,4,5,6,7,8,9])"),
       "invalid length 11, expected 2 elements in sequence"},
      {heartbeat_with("metrics", R"([0,0,0,0,0,0,0,0,0,0,0,0])"),
       "invalid length 12, expected 5 elements in sequence"},
      {heartbeat_with("status", R"({"state":{"online":[[1]]}})"),
       "invalid type: sequence, expected unit"},
      {heartbeat_with("status", R"({"state":{"online":{"a":1}}})"),
       "invalid type: map, expected unit"},
  };
  for (const auto& c : cases) {
    auto m = ControlMessage::from_json(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().message(), c.error) << c.text;
  }
  // Unknown keys and deep values are checked even though they are not kept.
  EXPECT_EQ(ControlMessage::from_json(R"({"op":"ping","ts":1,"x":{"y":[1,]}})").error().message(),
            "trailing comma");
  // An unknown key holding deeply nested values inside status is skipped, and the state after it
  // is still read.
  EXPECT_TRUE(ControlMessage::from_json(
                  heartbeat_with("status", R"({"x":[[[{"a":[]}]]],"state":"online"})"))
                  .has_value());
}

// to_value builds a JSON value whose dump lists keys in byte order, unlike to_json's declaration
// order. cpu_pct is stored as a double widened from the float, so 0.1f dumps as
// 0.10000000149011612, whereas to_json writes 0.1.
TEST(HeartbeatValue, KeysInByteOrderAndTheWideFloat) {
  ResourceMetrics m{0.1f, 1, 2, 3, 4};
  const Heartbeat h = heartbeat(DaemonStatus::degraded("T"), m);
  auto v = h.to_value();
  ASSERT_TRUE(v.has_value());
  const std::string text = v->dump();
  EXPECT_EQ(text, with(R"({"daemon":")", DAEMON_TEXT,
                       R"(","metrics":{"cpu_pct":0.10000000149011612,"disk_free_bytes":3,)"
                       R"("mem_total_bytes":2,"mem_used_bytes":1,"running_workspaces":4},)"
                       R"("org":"acme","status":{"detail":"T","state":"degraded"},)"
                       R"("tier":"process","ts":1700000000,"version":"0.1.0"})"));
  // Each field keeps its number kind: float for cpu_pct, unsigned for the byte counts, integer for
  // ts.
  EXPECT_TRUE((*v)["metrics"]["cpu_pct"].is_number_float());
  EXPECT_TRUE((*v)["metrics"]["mem_used_bytes"].is_number_unsigned());
  EXPECT_TRUE((*v)["ts"].is_number_integer());

  // An infinite cpu_pct becomes null in the value as it does in text, and an Online status carries
  // no detail key.
  const Heartbeat online = heartbeat({DaemonStatus::State::Online, {}},
                                     {std::numeric_limits<float>::infinity(), 0, 0, 0, 0});
  auto w = online.to_value();
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE((*w)["metrics"]["cpu_pct"].is_null());
  EXPECT_EQ((*w)["status"].dump(), R"({"state":"online"})");
}

// NaN is written as null, and null is refused where an f32 is expected, so a heartbeat with a
// non-finite cpu_pct does not read back.
TEST(HeartbeatValue, NonFiniteCpuIsWrittenButNotReadBack) {
  const ControlMessage m{heartbeat({}, {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0})};
  auto back = ControlMessage::from_json(m.to_json());
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message(), "invalid type: null, expected f32");
}

}  // namespace
}  // namespace ostreld::wsproto
