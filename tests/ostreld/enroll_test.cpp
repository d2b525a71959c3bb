// `ostreld enroll` run as a child against a control plane written for the tests (a scripted
// python server on 127.0.0.1) that records what it is sent and answers as each case says.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostreld/core/endpoints.hpp"
#include "ostreld/core/identity.hpp"
#include "ostreld/testing/child.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/http_peer.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// Every test checks that this exact string never shows in output or in any file. Its distinct form
// keeps a plain substring search free of false matches.
constexpr std::string_view TOKEN = "tf_Secret-Token_4f9d";
// The lower-case form is what output and config must show, even when the reply sends the id in
// upper case (linked_extra_upper).
constexpr std::string_view ID = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// Builds the reply by plain concatenation with no escaping. Callers must pass id and org as text
// already valid inside a JSON string (hostile_org passes JSON escapes). `extra` goes just before
// the closing brace, so it must start with a comma.
std::string linked_body(std::string_view id, std::string_view org, const std::string& extra = "") {
  return std::string(R"({"status":"linked","daemon_id":")") + std::string(id) + R"(","org_id":")" +
         std::string(org) +
         R"(","cert_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")" +
         extra + "}";
}

// One reply per case, told apart by a path prefix in `control_plane_url`.
struct Reply {
  // HTTP status the peer answers with for this case.
  int status;
  std::string body;
  // Passed to the peer script as "length". Only over_cap_unannounced changes it, to "none". Its
  // refusal must then read exactly like over_cap's, though the body is the same.
  std::string length = "exact";
};

// Built once on first use. Each name becomes a route prefix in SetUpTestSuite and the path segment
// that case_url puts before the API path.
const std::vector<std::pair<std::string, Reply>>& replies() {
  static const std::vector<std::pair<std::string, Reply>> r = [] {
    std::vector<std::pair<std::string, Reply>> v;
    v.push_back({"linked", {200, linked_body(ID, "org_acme")}});
    v.push_back({"linked_extra_upper",
                 {200, linked_body("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "org_acme",
                                   R"(,"note":{"a":[1,2]},"expires":null)")}});
    // A linked reply without cert_pem. The expected refusal names column 90, so changing ID or the
    // key order here changes that expected text.
    v.push_back({"no_cert",
                 {200, std::string(R"({"status":"linked","daemon_id":")") + std::string(ID) +
                           R"(","org_id":"org_acme"})"}});
    // An org of spaces only must be refused as an empty org id, so blank text is treated as empty.
    v.push_back({"blank_org", {200, linked_body(ID, "   ")}});
    v.push_back({"pending", {200, R"({"status":"pending"})"}});
    // burned_400, burned_410 and burned_200ish_500 all map to the "expired or already used"
    // message whatever their status. burned_case's upper-case code does not, and is reported as a
    // plain rejection.
    v.push_back({"burned_400", {400, R"({"code":"token_burned","message":"used on 2026-12-01"})"}});
    v.push_back({"burned_410", {410, R"({"code":"token_burned"})"}});
    v.push_back({"burned_200ish_500", {500, R"({"message":"x","code":"token_burned"})"}});
    v.push_back({"burned_case", {400, R"({"code":"TOKEN_BURNED","message":"nope"})"}});
    // No message field, so the rejection shows the code alone.
    v.push_back({"no_message", {403, R"({"code":"org_suspended"})"}});
    // The expected refusal trims the leading and trailing newlines of this page but keeps the
    // inner ones.
    v.push_back({"html_502", {502, "\n<html>\n<body>Bad Gateway</body>\n</html>\n\n"}});
    // Control-plane texts that would clear the screen, retitle the window and colour what
    // follows, and forge a line of their own.
    v.push_back({"hostile_org", {200, linked_body(ID, R"(a\u0000b\nc\"\u007f\u001b[31m)")}});
    v.push_back({"hostile_page",
                 {502,
                  "<html>\x1b[2J\x1b]0;pwned\x07\r\n<body>Bad\tGateway</body>\xc2\x9b\r"
                  "ostreld: enrolled\n</html>\n"}});
    v.push_back({"hostile_record",
                 {403, R"({"code":"org\u001b[31m","message":"suspended\nostreld: enrolled\r"})"}});
    // Invisible characters that break a line in some viewers or reverse the rest of it, beside
    // letters and an emoji that are shown as they are.
    v.push_back({"invisible_record",
                 {403,
                  "{\"code\":\"Z\u00fcrich \U0001f600\",\"message\":"
                  R"("one\u2028two\u2029\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u202e)"
                  R"(\u2066\u2067\u2068\u2069end"})"}});
    // Pads with newlines up to exactly 262144 bytes: b.size() + (262144 - b.size()) = 262144. A
    // body at the limit is accepted. linked_body must stay shorter than the cap, or the unsigned
    // subtraction wraps.
    v.push_back({"at_cap", {200, [] {
                              std::string b = linked_body(ID, "org_acme");
                              return b + std::string(262144 - b.size(), '\n');
                            }()}});
    // One byte past the limit, 262145 bytes in all. The refusal must quote both numbers.
    v.push_back({"over_cap", {200, [] {
                                std::string b = linked_body(ID, "org_acme");
                                return b + std::string(262145 - b.size(), ' ');
                              }()}});
    v.push_back({"over_cap_unannounced",
                 {200,
                  [] {
                    std::string b = linked_body(ID, "org_acme");
                    return b + std::string(262145 - b.size(), ' ');
                  }(),
                  "none"}});
    return v;
  }();
  return r;
}

// All tests share one scripted peer and one scratch directory for the suite. Each test gets a
// subdirectory named after itself.
class EnrollCommandTest : public ::testing::Test {
 protected:
  // Raw pointers are used because these objects must outlive every test in the suite.
  // TearDownTestSuite deletes the peer before the scratch directory it was started in.
  static void SetUpTestSuite() {
    scratch_ = new testing::TempDir();
    nlohmann::json routes = nlohmann::json::object();
    for (const auto& [name, reply] : replies()) {
      nlohmann::json r = {{"status", reply.status}, {"body", reply.body}};
      r["length"] = reply.length;
      // The route key is /<case>/api/byoi/enroll/token. The case prefix in control_plane_url thus
      // picks the reply, and the enroll command must append the API path after it.
      routes["/" + name + "/api/byoi/enroll/token"] = r;
    }
    nlohmann::json script = {{"routes", routes},
                             {"default", {{"status", 404}, {"body", "no such case"}}}};
    auto p = testing::HttpPeer::start(script.dump(), scratch_->path());
    // Every test needs the peer, so a failed start aborts the whole binary instead of failing each
    // test.
    if (!p) {
      ADD_FAILURE() << p.error();
      std::abort();
    }
    peer_ = new testing::HttpPeer(std::move(*p));
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete scratch_;
    peer_ = nullptr;
    scratch_ = nullptr;
  }

  void SetUp() override {
    // The directory is removed first, so files left by an earlier run cannot trip expect_no_token
    // or the config comparisons.
    dir_ = scratch_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = dir_ / "config.toml";
    key_ = dir_ / "identity.pem";
    // A fresh key is saved where identity_path points. Its public key and fingerprint are kept to
    // check the request body and the status output.
    auto id = core::Identity::generate();
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->save(key_));
    pubkey_b64_ = id->public_key_b64();
    fingerprint_ = id->fingerprint();
  }

  // The loaded file: comments and an order of its own, and some keys left to their defaults.
  std::string config_text(const std::string& control_plane_url) const {
    // Leaves out heartbeat_interval_secs, auto_update and the update keys, and puts a comment and
    // its own key order around the rest. A rewrite must therefore fill in defaults and reorder,
    // not copy the file.
    return "# written by hand\n"
           "mode = \"kernel\"\n"
           "relay_url = \"wss://relay.example\"\n"
           "max_workspaces = 4\n"
           "control_plane_url = \"" +
           control_plane_url +
           "\"  # the control plane\n"
           "data_dir = \"" +
           (dir_ / "data").string() +
           "\"\n"
           "identity_path = \"" +
           key_.string() +
           "\"\n"
           "audit_log_path = \"" +
           (dir_ / "audit.jsonl").string() +
           "\"\n"
           "per_ws_cpus = 2\n"
           "per_ws_mem_bytes = 1073741824\n";
  }

  // Without an argument, the test token is passed. std::nullopt leaves --token off the command
  // line altogether. Each run is bounded by 30 s.
  testing::ChildResult enroll(std::optional<std::string_view> token = TOKEN) const {
    testing::ChildSpec spec;
    spec.argv = {OSTRELD_BINARY, "--config", config_.string(), "enroll"};
    if (token) {
      spec.argv.push_back("--token");
      spec.argv.push_back(std::string(*token));
    }
    spec.env = testing::base_env();
    return testing::run_child(spec, std::chrono::seconds(30));
  }

  // `slashes` goes after the case prefix, to test how trailing slashes in the configured URL are
  // handled.
  std::string case_url(const std::string& name, const std::string& slashes = "") const {
    return peer_->url("/" + name + slashes);
  }

  // Neither output nor any file of the installation holds the token.
  void expect_no_token(const testing::ChildResult& r) const {
    EXPECT_THAT(r.out, Not(HasSubstr(TOKEN)));
    EXPECT_THAT(r.err, Not(HasSubstr(TOKEN)));
    // Walks dir_ recursively, so the config, key, audit log and data directory are all searched.
    // Only regular files are read.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) {
        EXPECT_THAT(read_file(entry.path()), Not(HasSubstr(TOKEN))) << entry.path();
      }
    }
  }

  // Set in SetUpTestSuite and reset to null in TearDownTestSuite.
  static testing::TempDir* scratch_;
  static testing::HttpPeer* peer_;
  fs::path dir_;
  fs::path config_;
  fs::path key_;
  std::string pubkey_b64_;
  std::string fingerprint_;
};

testing::TempDir* EnrollCommandTest::scratch_ = nullptr;
testing::HttpPeer* EnrollCommandTest::peer_ = nullptr;

TEST_F(EnrollCommandTest, LinkedRewritesTheConfigurationAndReports) {
  // The same linked case with zero, one and three trailing slashes. The request target checked
  // below never changes, so extra slashes are dropped before the API path is joined. The config
  // still keeps the URL as written.
  for (const std::string slashes : {"", "/", "///"}) {
    SCOPED_TRACE("slashes: '" + slashes + "'");
    const std::string url = case_url("linked", slashes);
    // Rewritten on each pass, because the previous pass's enroll replaced the file.
    write_file(config_, config_text(url));
    auto r = enroll();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "enrolled (token path, burned on use):\n"
              "  daemon:   6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"
              "  org:      org_acme\n"
              "  wrote:    " +
                  config_.string() +
                  "\n"
                  "  next:     `ostreld run` (or `systemctl enable --now ostreld.service`)\n");
    // Rewritten whole from the loaded values, in key order, defaults filled in.
    EXPECT_EQ(read_file(config_),
              "org = \"org_acme\"\n"
              "daemon_id = \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"\n"
              "mode = \"kernel\"\n"
              "relay_url = \"wss://relay.example\"\n"
              "control_plane_url = \"" +
                  url +
                  "\"\n"
                  "heartbeat_interval_secs = 15\n"
                  "auto_update = true\n"
                  "update_manifest_url = \"" +
                  std::string(core::DEFAULT_UPDATE_MANIFEST_URL) +
                  "\"\n"
                  "update_check_interval_secs = 21600\n"
                  "data_dir = \"" +
                  (dir_ / "data").string() +
                  "\"\n"
                  "identity_path = \"" +
                  key_.string() +
                  "\"\n"
                  "audit_log_path = \"" +
                  (dir_ / "audit.jsonl").string() +
                  "\"\n"
                  "max_workspaces = 4\n"
                  "per_ws_cpus = 2\n"
                  "per_ws_mem_bytes = 1073741824\n");
    // The certificate in the reply is neither written to the config nor printed.
    EXPECT_THAT(read_file(config_), Not(HasSubstr("CERTIFICATE")));
    EXPECT_THAT(r.out, Not(HasSubstr("CERTIFICATE")));
    expect_no_token(r);

    // Takes the request this run made. Each case that reaches the peer takes exactly one.
    auto req = peer_->next_request();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->target, "/linked/api/byoi/enroll/token");
    EXPECT_EQ(req->header("Content-Type"), "application/json");
    // Compared byte for byte, so the key order (token, pubkey_b64, fingerprint, facts) and each
    // fact value are fixed. The facts reflect what this build reports.
    EXPECT_EQ(req->body, "{\"token\":\"" + std::string(TOKEN) + "\",\"pubkey_b64\":\"" +
                             pubkey_b64_ + "\",\"fingerprint\":\"" + fingerprint_ +
                             "\",\"facts\":{\"arch\":\"x86_64\",\"kernel\":\"darwin-dev\","
                             "\"has_kvm\":false,\"has_userns\":false,\"mode\":\"kernel\","
                             "\"daemon_version\":\"0.1.0\"}}");
  }
}

TEST_F(EnrollCommandTest, ExtraKeysAndAnUpperCaseIdAreAccepted) {
  // at_cap joins here to show that a body of exactly the limit still enrolls.
  for (const char* name : {"linked_extra_upper", "at_cap"}) {
    SCOPED_TRACE(name);
    write_file(config_, config_text(case_url(name)));
    auto r = enroll();
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("  daemon:   6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"));
    EXPECT_THAT(read_file(config_),
                HasSubstr("daemon_id = \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"\n"));
    ASSERT_TRUE(peer_->next_request());
  }
}

TEST_F(EnrollCommandTest, EveryRefusalLeavesTheConfigurationUntouched) {
  // Common prefix of decode failures. It names the API path without the case prefix.
  const std::string decode =
      "enrollment failed: malformed response: decode /api/byoi/enroll/token: ";
  struct Case {
    const char* name;
    std::string line;
  };
  // For each case: exit code 1, nothing on standard output, the config byte-identical to before,
  // and the token nowhere.
  for (const Case& c : std::vector<Case>{
           {"no_cert", decode + "malformed response: missing field `cert_pem` at line 1 column 90"},
           {"blank_org", decode + "malformed response: invalid identifier: empty org id"},
           {"pending", "enrollment failed: malformed response: token enroll returned pending"},
           {"burned_400", "enrollment failed: token expired or already used"},
           {"burned_410", "enrollment failed: token expired or already used"},
           {"burned_200ish_500", "enrollment failed: token expired or already used"},
           {"burned_case", "enrollment failed: enrollment rejected: TOKEN_BURNED: nope"},
           {"no_message", "enrollment failed: enrollment rejected: org_suspended"},
           {"html_502",
            "enrollment failed: enrollment rejected: http 502: <html>\n<body>Bad "
            "Gateway</body>\n</html>"},
           {"over_cap", decode + "response body too large: 262145 bytes (limit 262144)"},
           {"over_cap_unannounced",
            decode + "response body too large: 262145 bytes (limit 262144)"},
           {"unknown_case", "enrollment failed: enrollment rejected: http 404: no such case"},
       }) {
    SCOPED_TRACE(c.name);
    // Each case URL carries one trailing slash, so slash handling is exercised on the refusal path
    // too.
    const std::string before = config_text(case_url(c.name, "/"));
    write_file(config_, before);
    auto r = enroll();
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    // blank_org is matched only by prefix and substring, so whatever else its message carries is
    // left unchecked.
    if (std::string(c.name) == "blank_org") {
      EXPECT_THAT(r.err, HasSubstr(c.line));
      EXPECT_THAT(r.err, ::testing::StartsWith("ostreld: " + decode));
    } else {
      // Every other case must match exactly: one "ostreld: " prefix and one final newline.
      EXPECT_EQ(r.err, "ostreld: " + c.line + "\n");
    }
    EXPECT_EQ(read_file(config_), before);
    expect_no_token(r);
    // Each refusal still sent one request. The refusal comes from the reply, not from a check made
    // before sending.
    ASSERT_TRUE(peer_->next_request());
  }
}

// The org exactly as a hostile control plane sent it, and as the reports must show it.
constexpr std::string_view HOSTILE_ORG_SHOWN = R"(a\u{0}b\u{a}c"\u{7f}\u{1b}[31m)";

TEST_F(EnrollCommandTest, AnOrgWithControlsIsStoredAsGivenAndShownEscapedByEnrollAndStatus) {
  const std::string url = case_url("hostile_org");
  write_file(config_, config_text(url));
  auto r = enroll();
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "enrolled (token path, burned on use):\n"
            "  daemon:   6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"
            "  org:      " +
                std::string(HOSTILE_ORG_SHOWN) +
                "\n"
                "  wrote:    " +
                config_.string() +
                "\n"
                "  next:     `ostreld run` (or `systemctl enable --now ostreld.service`)\n");
  // The file keeps every character of it, in TOML's escapes.
  EXPECT_THAT(read_file(config_),
              ::testing::StartsWith("org = \"a\\u0000b\\nc\\\"\\u007F\\u001B[31m\"\n"
                                    "daemon_id = \"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"\n"));
  ASSERT_TRUE(peer_->next_request());

  // status reads the rewritten file back. Matching the same shown text proves the TOML escapes
  // load back to the very string that was sent.
  testing::ChildSpec spec;
  spec.argv = {OSTRELD_BINARY, "--config", config_.string(), "status"};
  spec.env = testing::base_env();
  auto status = testing::run_child(spec, std::chrono::seconds(30));
  ASSERT_EQ(status.exit_code, 0) << status.describe();
  EXPECT_EQ(status.err, "");
  // The identity line shows only the first 16 characters of the fingerprint.
  EXPECT_EQ(status.out,
            "ostrel daemon status\n"
            "  config:   " +
                config_.string() +
                "\n"
                "  state:    configured\n"
                "  org:      " +
                std::string(HOSTILE_ORG_SHOWN) +
                "\n"
                "  mode:     Kernel\n"
                "  relay:    wss://relay.example\n"
                "  identity: present (fp " +
                fingerprint_.substr(0, 16) +
                ")\n"
                "  data dir: " +
                (dir_ / "data").string() + "\n");
}

TEST_F(EnrollCommandTest, ARejectionShowsThePeersTextWithItsControlsEscaped) {
  const std::string rejected = "enrollment failed: enrollment rejected: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A page keeps its line breaks (a CR LF as well); a lone CR, which would let the next line
      // overwrite this one, does not.
      {"hostile_page", rejected + R"(http 502: <html>\u{1b}[2J\u{1b}]0;pwned\u{7})" +
                           "\r\n<body>Bad\tGateway</body>" + R"(\u{9b}\u{d})" +
                           "ostreld: enrolled\n</html>"},
      // An error record's code and message are single values: no line break stays.
      {"hostile_record", rejected + R"(org\u{1b}[31m: suspended\u{a}ostreld: enrolled\u{d})"},
      {"invisible_record",
       rejected + "Z\u00fcrich \U0001f600: " +
           R"(one\u{2028}two\u{2029}\u{200e}\u{200f}\u{61c}\u{202a}\u{202b}\u{202c}\u{202d})" +
           R"(\u{202e}\u{2066}\u{2067}\u{2068}\u{2069}end)"},
  };
  // Standard error is compared exactly, so any control or format character left unescaped, or any
  // escaped printable one, fails the case.
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    const std::string before = config_text(case_url(name));
    write_file(config_, before);
    auto r = enroll();
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ostreld: " + line + "\n");
    EXPECT_EQ(read_file(config_), before);
    ASSERT_TRUE(peer_->next_request());
  }
}

TEST_F(EnrollCommandTest, TransportFailureIsAnHttpError) {
  // Port 9 on loopback: nobody listens. A non-loopback plain-http URL is refused unsent.
  for (const auto& [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:9", "ostreld: enrollment failed: http error: "},
           {"http://cp.example.invalid/",
            "ostreld: enrollment failed: http error: refusing plain http:// to non-loopback host "
            "cp.example.invalid; use https://\n"}}) {
    const std::string before = config_text(url);
    write_file(config_, before);
    auto r = enroll();
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_THAT(r.err, ::testing::StartsWith(want));
    EXPECT_EQ(read_file(config_), before);
    // Neither URL reaches the peer, so no request is taken here.
    expect_no_token(r);
  }
}

// The steps run in order, each on the state the one before left. Each of them fails before any
// request is sent.
TEST_F(EnrollCommandTest, MissingPiecesAreNamedWithAHint) {
  // No configuration file.
  auto r = enroll();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ostreld: no config at " + config_.string() + "; run `ostreld setup` first\n");

  // A configuration that does not load is reported the same way, without the load error.
  write_file(config_, "mode = 5\n");
  r = enroll();
  EXPECT_EQ(r.err, "ostreld: no config at " + config_.string() + "; run `ostreld setup` first\n");

  // No token: the device-link flow is not offered.
  write_file(config_, config_text(case_url("linked")));
  // With a valid config but no --token, the refusal comes before the key or the network is
  // touched.
  r = enroll(std::nullopt);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "ostreld: device-link enrollment is not yet available; enroll with a single-use "
            "token: `ostreld enroll --token tf_...`\n");

  // No key file.
  fs::remove(key_);
  r = enroll();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("ostreld: load identity " + key_.string() + ": "));
  EXPECT_THAT(r.err, ::testing::EndsWith("; run `ostreld setup` first\n"));
  EXPECT_EQ(read_file(config_), config_text(case_url("linked")));
  // None of these reached the control plane.
  EXPECT_FALSE(peer_->next_request(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace ostreld
