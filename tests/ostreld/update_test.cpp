// `ostreld update` and the auto-update of `ostreld run`, black-box: a copy of the built
// executable in a temporary directory (the copy is what gets swapped), a local release server,
// and a stub `launchctl` on PATH that records its arguments.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostreld/core/encoding.hpp"
#include "ostreld/testing/child.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/http_peer.hpp"
#include "ostreld/testing/run_states.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildResult;
using testing::ChildSpec;
using testing::HttpPeer;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Hashes the bytes of s exactly as given and renders the SHA-256 in lowercase hex, the form the
// manifest's sha256 field and the daemon's integrity errors use, so expected texts can be built
// with it and compared as strings.
std::string sha_of(std::string_view s) {
  return core::hex_lower(core::sha256({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
}

/// The SHA-256 of a file's bytes.
std::string digest_of(const fs::path& p) {
  // Comparing this against original_ detects any change to the executable's bytes, including a
  // swap to identical-length content.
  return sha_of(read_file(p));
}

// A shell script, so after a swap the executable can be run and its output proves which file now
// sits at that path; its size and digest fill the manifest unless a test passes another artifact.
constexpr std::string_view ARTIFACT = "#!/bin/sh\necho 'the new build'\n";
// The exact line the launchctl stub records when the daemon, running as root, asks for its service
// restart.
constexpr std::string_view KICKSTART = "kickstart -k system/io.tide-furnace.ostreld";

class UpdateCommand : public ::testing::Test {
 protected:
  // The server must exist before write_config, because the configuration embeds the server's
  // manifest URL.
  void SetUp() override {
    // The daemon runs as root here, which decides the restart target below.
    ASSERT_EQ(::geteuid(), 0u) << "these tests expect to run as root";
    ASSERT_TRUE(temp_.ok());
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "stub");
    fs::create_directories(dir_ / "srv");
    exe_ = dir_ / "bin" / "ostreld";
    // The swap replaces this copy, never the build output, so every test starts from the same
    // bytes; original_ keeps its digest for expect_untouched.
    fs::copy_file(OSTRELD_BINARY, exe_);
    ::chmod(exe_.c_str(), 0755);
    original_ = digest_of(exe_);
    // The stub appends its arguments as one line to launchctl.calls and exits with the code
    // written in launchctl.exit, or 0 when that file is absent; a test writes that file to make
    // the restart fail.
    ASSERT_TRUE(write_file(dir_ / "stub" / "launchctl",
                           fmt::format("#!/bin/sh\necho \"$*\" >> '{0}/launchctl.calls'\n"
                                       "exit $(cat '{0}/launchctl.exit' 2>/dev/null || echo 0)\n",
                                       dir_.native()),
                           0755));
    auto server = HttpPeer::serve_routes(dir_ / "srv");
    ASSERT_TRUE(server) << server.error();
    // server_ is optional because the factory can fail, and it is reset in TearDown before the
    // fixture's members are destroyed.
    server_.emplace(std::move(*server));
    write_config();
  }
  void TearDown() override { server_.reset(); }

  // The manifest URL always points at the local server; extra is appended verbatim after the fixed
  // keys so a test can add settings such as auto-update, and relay lets the run test aim the
  // tunnel at the local server.
  void write_config(std::string_view extra = "",
                    std::string_view relay = "wss://127.0.0.1:1/tunnel") {
    write_file(dir_ / "config.toml",
               fmt::format("mode = \"userspace\"\n"
                           "relay_url = \"{}\"\n"
                           "update_manifest_url = \"{}\"\n"
                           "data_dir = \"{}\"\n"
                           "identity_path = \"{}\"\n"
                           "audit_log_path = \"{}\"\n"
                           "max_workspaces = 2\nper_ws_cpus = 1\nper_ws_mem_bytes = 536870912\n{}",
                           relay, server_->url("/manifest.json"), (dir_ / "data").native(),
                           (dir_ / "identity.pem").native(),
                           (dir_ / "data" / "audit.jsonl").native(), extra));
  }

  // A schema-1 manifest with a single target, x86_64-apple-darwin, whose url, sha256 and size all
  // come from artifact, so it verifies only when the server serves those same bytes.
  json manifest(std::string_view latest, std::string_view artifact = ARTIFACT) const {
    return {{"schema", 1},
            {"latest", latest},
            {"targets",
             {{"x86_64-apple-darwin",
               {{"url", server_->url("/artifact")},
                {"sha256", sha_of(artifact)},
                {"size", artifact.size()}}}}}};
  }
  // Replaces the server's routes with a manifest and an artifact body in one call.
  void serve(const json& manifest_doc, std::string_view artifact = ARTIFACT) {
    server_->set_routes(
        {{"/manifest.json", {{"body", manifest_doc.dump()}}}, {"/artifact", {{"body", artifact}}}});
  }

  // The stub directory comes first on PATH so the daemon's launchctl resolves to the stub; the log
  // level and NO_COLOR set the form of the INFO lines the tests match in stdout.
  testing::EnvList env() const {
    return {{"PATH", (dir_ / "stub").native() + ":/usr/bin:/bin"},
            {"HOME", dir_.native()},
            {"OSTREL_LOG", "info"},
            {"NO_COLOR", "1"}};
  }
  // The argv is the executable, --config and a path, then args; the path defaults to the fixture's
  // config.toml, and a caller passes another to test a configuration that does not exist.
  ChildSpec spec(std::vector<std::string> args,
                 std::optional<fs::path> config = std::nullopt) const {
    ChildSpec s;
    s.argv = {exe_.native(), "--config", config.value_or(dir_ / "config.toml").native()};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.env = env();
    return s;
  }
  // Prepends the update subcommand and runs the child to completion.
  ChildResult update(std::vector<std::string> args) {
    args.insert(args.begin(), "update");
    return testing::run_child(spec(std::move(args)));
  }

  // One entry per stub invocation, in call order; expect_untouched relies on this being empty when
  // the stub never ran.
  std::vector<std::string> launchctl_calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "launchctl.calls"));
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  /// Whatever a swap may leave beside the executable.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "bin"))
      if (e.path() != exe_)
        out.push_back(e.path().filename().native());
    return out;
  }
  // Three checks that nothing was acted on: the bytes are unchanged, nothing was left beside the
  // executable, and no restart was asked for; context labels the failures.
  void expect_untouched(const std::string& context) {
    EXPECT_EQ(digest_of(exe_), original_) << context << ": the executable changed";
    EXPECT_TRUE(strays().empty()) << context;
    EXPECT_TRUE(launchctl_calls().empty()) << context;
  }

  // temp_ is declared before dir_, so it is constructed first and dir_ can be initialised from its
  // path.
  ostreld::testing::TempDir temp_{"ostreld-update-cmd"};
  fs::path dir_ = temp_.path();
  fs::path exe_;
  /// The digest of the executable as copied.
  std::string original_;
  std::optional<HttpPeer> server_;
};

// Every case must exit 0 with the exact report on stdout, nothing on stderr, one manifest request
// and nothing changed.
TEST_F(UpdateCommand, CheckReportsUpToDateAndAvailableAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string latest;
    std::string report;
  };
  // The second case shows that a leading space and a prerelease suffix on the running version
  // still read as up to date.
  const Case cases[] = {
      {{"--check"}, "0.1.0", "up to date (running 0.1.0); nothing to do\n"},
      {{"--check"}, " 0.1.0-rc9", "up to date (running 0.1.0); nothing to do\n"},
      {{"--check"},
       "0.2.0",
       "update available: 0.1.0 -> 0.2.0\n  run `ostreld update` to install it\n"},
      // --force is ignored with --check.
      {{"--check", "--force"},
       "0.2.0",
       "update available: 0.1.0 -> 0.2.0\n  run `ostreld update` to install it\n"},
      {{"--check", "--force"}, "0.1.0", "up to date (running 0.1.0); nothing to do\n"},
      // Without --check and nothing newer: nothing is downloaded.
      {{}, "0.1.0", "up to date (running 0.1.0); nothing to do\n"},
  };
  // Each case makes exactly one request, so the server's total equals this count only if no
  // artifact was ever fetched.
  int requests = 0;
  for (const auto& c : cases) {
    serve(manifest(c.latest));
    auto r = update(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, c.report) << r.describe();
    EXPECT_EQ(r.err, "");
    ++requests;
    // The server's n-th request line, counting from 1; here the manifest GET of the current case.
    EXPECT_EQ(server_->wait_for_request(requests), "GET /manifest.json");
    expect_untouched(c.latest);
  }
  EXPECT_EQ(server_->requests(), requests) << "an artifact was downloaded";
}

// With --force, the same version 0.1.0 is still downloaded, verified, swapped and restarted.
TEST_F(UpdateCommand, ForceReinstallsSwapsAndRestarts) {
  serve(manifest("0.1.0"));
  auto r = update({"--force"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(read_file(exe_), ARTIFACT);
  // The swapped-in file must keep the executable's 0755 mode.
  EXPECT_EQ(mode_of(exe_), 0755u);
  EXPECT_TRUE(strays().empty());
  EXPECT_EQ(launchctl_calls(), std::vector<std::string>{std::string(KICKSTART)});
  // The INFO line first, then the report in one piece.
  const std::string report =
      "updated 0.1.0 -> 0.1.0\n  binary verified (sha256 over TLS) + swapped; service restart "
      "issued\n";
  ASSERT_TRUE(r.out.ends_with(report)) << r.describe();
  // Everything before the report must be a single log line, as the newline count below checks.
  const std::string log = r.out.substr(0, r.out.size() - report.size());
  EXPECT_NE(log.find(" INFO ostreld::update: self-update: verified + swapped binary, restarting "
                     "service from=0.1.0 to=0.1.0 exe=" +
                     exe_.native() + "\n"),
            std::string::npos)
      << r.describe();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << r.describe();
  // The second request, after the manifest, is the artifact download.
  EXPECT_EQ(server_->wait_for_request(2), "GET /artifact");
  // The swapped-in file is what now runs under that name.
  auto ran = testing::run_child(
      ChildSpec{.argv = {exe_.native()}, .env = env(), .stdin_data = {}, .work_dir = {}});
  EXPECT_EQ(ran.out, "the new build\n");
}

// A newer latest installs with no flag, with the same report and restart as a forced one.
TEST_F(UpdateCommand, ANewerManifestInstallsWithoutForce) {
  serve(manifest("0.2.0"));
  auto r = update({});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(
      r.out.ends_with("updated 0.1.0 -> 0.2.0\n  binary verified (sha256 over TLS) + "
                      "swapped; service restart issued\n"))
      << r.describe();
  EXPECT_EQ(read_file(exe_), ARTIFACT);
  EXPECT_EQ(launchctl_calls(), std::vector<std::string>{std::string(KICKSTART)});
}

// Each case runs with --force, so only the failure itself stops the install; each must exit 1 with
// stdout empty, stderr the error prefixed by "ostreld: ", and the executable untouched.
TEST_F(UpdateCommand, IntegrityAndManifestFailuresKeepTheOldExecutable) {
  // The target entry is moved under a Linux triple, so the manifest lacks the darwin triple the
  // daemon asks for.
  json no_triple = manifest("0.2.0");
  no_triple["targets"] = {
      {"x86_64-unknown-linux-gnu", no_triple["targets"]["x86_64-apple-darwin"]}};
  json upper = manifest("0.2.0");
  json no_targets = manifest("0.2.0");
  no_targets.erase("targets");
  json schema2 = manifest("0.2.0");
  schema2["schema"] = 2;
  // ARTIFACT is 31 bytes: the short one is 30, caught after download as a size mismatch, and the
  // long one is 32, rejected during download as larger than declared.
  const std::string short_artifact(ARTIFACT.substr(0, ARTIFACT.size() - 1));
  const std::string long_artifact = std::string(ARTIFACT) + "#";
  struct Case {
    json routes;
    std::string error;
  };
  // The cases run from a bad download through manifest content and parsing to a failed fetch, each
  // with the exact message it must produce.
  const Case cases[] = {
      {{{"/manifest.json", {{"body", manifest("0.2.0").dump()}}},
        {"/artifact", {{"body", "#!/bin/sh\necho 'the bad build'\n"}}}},
       fmt::format("update failed: integrity check failed: sha256 {} != manifest sha256 {}",
                   sha_of("#!/bin/sh\necho 'the bad build'\n"), sha_of(ARTIFACT))},
      {{{"/manifest.json", {{"body", manifest("0.2.0").dump()}}},
        {"/artifact", {{"body", short_artifact}}}},
       fmt::format("update failed: integrity check failed: size {} != manifest size {}",
                   short_artifact.size(), ARTIFACT.size())},
      {{{"/manifest.json", {{"body", manifest("0.2.0").dump()}}},
        {"/artifact", {{"body", long_artifact}}}},
       fmt::format("update failed: download binary: binary is {} bytes, larger than the declared "
                   "{} bytes",
                   long_artifact.size(), ARTIFACT.size())},
      {{{"/manifest.json", {{"body", manifest("0.2.0").dump()}}}, {"/artifact", {{"status", 500}}}},
       "update failed: download binary: binary returned http 500"},
      {{{"/manifest.json", {{"body", no_triple.dump()}}}},
       "update failed: no artifact for target triple x86_64-apple-darwin in manifest"},
      {{{"/manifest.json", {{"body", schema2.dump()}}}},
       "update failed: manifest: unsupported schema 2 (this daemon understands schema 1); "
       "refusing to act on it"},
      {{{"/manifest.json", {{"body", R"({"schema":1,"latest":"   ","targets":{}})"}}}},
       "update failed: manifest: manifest.latest is empty"},
      {{{"/manifest.json", {{"body", R"({"schema":1,"latest":"0.2.0"})"}}}},
       "update failed: manifest: parse json: missing field `targets` at line 1 column 29"},
      {{{"/manifest.json", {{"body", "{}"}, {"length", 262145}}}},
       "update failed: manifest: manifest is 262145 bytes, over the 262144-byte cap"},
      {{{"/manifest.json", {{"status", 404}, {"body", "gone"}}}},
       "update failed: fetch manifest: manifest returned http 404"},
  };
  // Routes are replaced whole per case, so a case without an /artifact route serves no artifact.
  for (const auto& c : cases) {
    server_->set_routes(c.routes);
    auto r = update({"--force"});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(r.err, "ostreld: " + c.error + "\n") << r.describe();
    EXPECT_EQ(r.out, "") << r.describe();
    expect_untouched(c.error);
  }
}

// The host's version string and digest are printed back with control characters escaped, both in
// reports and in errors.
TEST_F(UpdateCommand, TextsOfTheReleaseHostAreShownWithTheirControlsEscaped) {
  // Newer than 0.1.0 (a release core with a suffix), and it would clear the screen and forge a
  // line of the report.
  const std::string latest = "9.9.9-\x1b[2J\nupdated 0.1.0 -> 0.1.0\x07";
  const std::string shown = R"(9.9.9-\u{1b}[2J\u{a}updated 0.1.0 -> 0.1.0\u{7})";
  serve(manifest(latest));
  auto r = update({"--check"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out,
            "update available: 0.1.0 -> " + shown + "\n  run `ostreld update` to install it\n");
  EXPECT_EQ(r.err, "");
  expect_untouched("check");

  json bad_sha = manifest("0.2.0");
  // A digest wrapped in an ESC colour sequence and a trailing newline; it cannot match, so the
  // integrity error must show it escaped.
  bad_sha["targets"]["x86_64-apple-darwin"]["sha256"] = "\x1b[32m" + sha_of("x") + "\n";
  server_->set_routes(
      {{"/manifest.json", {{"body", bad_sha.dump()}}}, {"/artifact", {{"body", ARTIFACT}}}});
  r = update({});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.err, fmt::format("ostreld: update failed: integrity check failed: sha256 {} != "
                               "manifest sha256 \\u{{1b}}[32m{}\\u{{a}}\n",
                               sha_of(ARTIFACT), sha_of("x")));
  expect_untouched("integrity");

  // Now an install with the hostile version: both the report and the INFO line before it must
  // carry the escaped form.
  serve(manifest(latest));
  r = update({});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::string report = "updated 0.1.0 -> " + shown +
                             "\n  binary verified (sha256 over TLS) + swapped; service restart "
                             "issued\n";
  ASSERT_TRUE(r.out.ends_with(report)) << r.describe();
  // The log line before the report is one line too.
  const std::string log = r.out.substr(0, r.out.size() - report.size());
  // The to= field of the log line is escaped the same way as the report.
  EXPECT_TRUE(log.ends_with(" to=" + shown + " exe=" + exe_.native() + "\n")) << r.describe();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << r.describe();
}

/// Runs `spec` as the child of a small Python process and gives its result with its peak
/// resident size in bytes (written to `report` on the way). A child spawned by this test process
/// directly would report this process's own high-water mark (the kernel carries it across the spawn
/// and the exec) whenever that is the larger; a fork of a small process starts from that one's.
std::pair<ChildResult, std::uint64_t> run_with_peak(ChildSpec spec, const fs::path& report) {
  // The Python parent forks, the child execs argv[2] onwards, and the parent waits with wait4,
  // writes the child's ru_maxrss to argv[1] and exits with the child's exit code.
  static constexpr std::string_view MEASURE =
      "import os, sys\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    os.execv(sys.argv[2], sys.argv[2:])\n"
      "_, status, usage = os.wait4(pid, 0)\n"
      "open(sys.argv[1], 'w').write(str(usage.ru_maxrss))\n"
      "sys.exit(os.waitstatus_to_exitcode(status))\n";
  // Under -c, sys.argv[1] is the report path and sys.argv[2:] is the original argv; execv does not
  // search PATH, so argv[0] must be a path, as exe_ is.
  spec.argv.insert(spec.argv.begin(), {"python3", "-c", std::string(MEASURE), report.native()});
  auto result = testing::run_child(spec);
  // Linux counts ru_maxrss in KiB.
  return {std::move(result), std::stoull("0" + read_file(report)) * 1024};
}

// The download is held once while it is verified and written: the command's peak stays within
// what it holds without a download, the artifact and a few network buffers.
TEST_F(UpdateCommand, TheDownloadIsHeldInMemoryOnce) {
  // Under a sanitizer the resident size no longer reflects the daemon's own buffers.
  if (testing::SANITIZED_DAEMON)
    GTEST_SKIP() << "a sanitizer's shadow memory and quarantine swamp the resident size";
  // 64 MiB artifact with 16 MiB of slack: one held copy fits under idle + 80 MiB, while a second
  // full copy would overshoot by about 48 MiB.
  constexpr std::size_t SIZE = 64u << 20;
  constexpr std::uint64_t SLACK = 16u << 20;
  std::string expected;
  {
    std::string artifact(SIZE, '\0');
    for (std::size_t i = 0; i < SIZE; ++i)
      artifact[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The artifact is written to a file and served through the file route rather than as an inline
    // body.
    ASSERT_TRUE(write_file(dir_ / "srv" / "artifact.bin", artifact));
    expected = sha_of(artifact);
    json doc = manifest("0.2.0", artifact);
    server_->set_routes({{"/manifest.json", {{"body", doc.dump()}}},
                         {"/artifact", {{"file", (dir_ / "srv" / "artifact.bin").native()}}}});
  }

  // Everything but the download: the image, its libraries, the runtime, the TLS roots.
  auto [check, idle] = run_with_peak(spec({"update", "--check"}), dir_ / "check.rss");
  // A --check fetches only the manifest, so its peak is the baseline without the download.
  ASSERT_EQ(check.exit_code, 0) << check.describe();
  ASSERT_GT(idle, 0u);

  auto [r, peak] = run_with_peak(spec({"update"}), dir_ / "update.rss");
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(digest_of(exe_), expected);
  EXPECT_TRUE(strays().empty());
  // Both runs are measured the same way, so the difference is what the download adds.
  EXPECT_LE(peak, idle + SIZE + SLACK)
      << "peak " << (peak >> 20) << " MiB, without the download " << (idle >> 20)
      << " MiB, artifact " << (SIZE >> 20) << " MiB";
}

// A failed check exits 1 with the "update check failed" prefix, not "update failed".
TEST_F(UpdateCommand, ACheckThatCannotFetchSaysSo) {
  server_->set_routes({{"/manifest.json", {{"status", 503}, {"body", "busy"}}}});
  auto r = update({"--check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ostreld: update check failed: fetch manifest: manifest returned http 503\n");
  expect_untouched("check");
}

// A failed restart still exits 1, but the swap before it stands.
TEST_F(UpdateCommand, ARestartThatFailsAfterTheSwapLeavesTheNewExecutable) {
  serve(manifest("0.2.0"));
  // The stub reads this file and exits 1.
  write_file(dir_ / "launchctl.exit", "1");
  auto r = update({});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.err,
            "ostreld: update failed: restart service after update: launchctl [\"kickstart\", "
            "\"-k\", \"system/io.tide-furnace.ostreld\"] exited with exit status: 1\n");
  EXPECT_EQ(read_file(exe_), ARTIFACT);
  // The restart was attempted once, with the same arguments.
  EXPECT_EQ(launchctl_calls(), std::vector<std::string>{std::string(KICKSTART)});

  // A host without launchctl at all (this one, without the stub): the same, in the
  // system's words.
  fs::remove(dir_ / "stub" / "launchctl");
  // The first swap put the shell-script artifact at exe_, which cannot run the update command, so
  // the built binary is restored first.
  fs::copy_file(OSTRELD_BINARY, exe_, fs::copy_options::overwrite_existing);
  r = update({});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.err,
            "ostreld: update failed: restart service after update: failed to run launchctl "
            "[\"kickstart\", \"-k\", \"system/io.tide-furnace.ostreld\"]: No such file or "
            "directory (os error 2)\n");
  EXPECT_EQ(read_file(exe_), ARTIFACT);
}

TEST_F(UpdateCommand, WithoutAConfigurationTheDefaultManifestIsAsked) {
  // The release server stands in as the proxy, so the request for the built-in manifest URL
  // is seen (and refused) here instead of leaving the machine.
  ChildSpec s = spec({"update", "--check"}, dir_ / "no-such-config.toml");
  // The daemon tunnels through this proxy, so its request for the built-in manifest host reaches
  // the local server and fails there.
  s.env = testing::with_env(*s.env, "HTTPS_PROXY", server_->url(""));
  auto r = testing::run_child(s);
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_TRUE(r.err.starts_with("ostreld: update check failed: fetch manifest: ")) << r.describe();
  // Exactly one newline means stderr holds only the error, with nothing printed about the missing
  // configuration.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "a warning was printed: " << r.err;
  EXPECT_EQ(r.out, "") << r.describe();
  // The CONNECT line shows which host and port the default manifest URL names.
  EXPECT_EQ(server_->wait_for_request(1), "CONNECT downloads.tide-furnace.io:443");
  expect_untouched("no config");
}

// With auto-update on, run checks on the interval and swaps and restarts while the daemon is up.
TEST_F(UpdateCommand, RunSwapsAndRestartsOnTheInterval) {
  serve(manifest("0.2.0"));
  // The relay never answers its upgrade request, so the session is still connecting (and
  // racing the shutdown signal) when SIGTERM comes.
  json routes = {{"/manifest.json", {{"body", manifest("0.2.0").dump()}}},
                 {"/artifact", {{"body", ARTIFACT}}},
                 {"/tunnel", {{"hold", true}}}};
  server_->set_routes(routes);
  // The one-second interval makes the first check come quickly; the relay URL points at the held
  // /tunnel route on the local server.
  write_config(
      "auto_update = true\nupdate_check_interval_secs = 1\n"
      "daemon_id = \"3b2e7c1d-8a4f-4c6b-9e0d-1f2a3b4c5d6e\"\n",
      fmt::format("ws://127.0.0.1:{}/tunnel", server_->port()));
  // Child::start runs the daemon in the background so its output can be awaited line by line.
  auto child = testing::Child::start(spec({"run"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_TRUE(child->wait_for_line(testing::Stream::Out,
                                   "auto-update enabled; periodic self-update task started",
                                   std::chrono::seconds(20)));
  // Returns the matching stdout line, if one appears within the timeout, so its fields can be
  // checked.
  auto issued =
      child->wait_for_line(testing::Stream::Out, "auto-update: swapped binary + restart issued",
                           std::chrono::seconds(20));
  ASSERT_TRUE(issued.has_value()) << child->output(testing::Stream::Out);
  EXPECT_NE(issued->find("from=0.1.0 to=0.2.0"), std::string::npos) << *issued;
  EXPECT_EQ(read_file(exe_), ARTIFACT);
  EXPECT_EQ(mode_of(exe_), 0755u);
  // Only the first recorded call is compared, since the daemon keeps running after it.
  ASSERT_FALSE(launchctl_calls().empty());
  EXPECT_EQ(launchctl_calls()[0], KICKSTART);
  // After the swap, SIGTERM must still end the daemon with exit 0 and its clean-shutdown line.
  ASSERT_TRUE(child->signal(SIGTERM));
  auto end = child->wait(std::chrono::seconds(20));
  EXPECT_EQ(end.exit_code, 0) << end.describe();
  EXPECT_NE(end.out.find("supervisor shut down cleanly"), std::string::npos) << end.describe();
}

}  // namespace
}  // namespace ostreld
