/*
 * Tests the doctor and setup commands end to end. Most tests run the built binary as a child
 * process, with its output on a pipe or, through an embedded Python wrapper, on a pseudo-terminal,
 * and compare that output byte for byte. Other tests call doctor_report and setup_command in
 * process with host reports they build themselves. Each test gets a CommandHome fixture: a fresh
 * scratch directory holding an empty home, a config path and a key path, with that home passed to
 * children as HOME. Expected text joins the live host's rendered check list to fixed plan, JSON
 * and config templates, so the child and the test must see the same host. Many tests end by
 * listing the scratch directory to show what was, or was not, written.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreld/core/identity.hpp"
#include "ostreld/core/paths.hpp"
#include "ostreld/host/checks.hpp"
#include "ostreld/host/render.hpp"
#include "ostreld/ostreld/commands.hpp"
#include "ostreld/platform/platform.hpp"
#include "ostreld/testing/child.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::ChildSpec;
using testing::EnvList;
using testing::read_file;
using testing::write_file;

// The ordinary user that commands writing a default directory run as when the tests run as
// root, so nothing is ever written under /Library on the machine that runs them.
constexpr int ORDINARY_UID = 65534;

// Mirrors the CPU count the plan and JSON report: an unknown or zero count becomes 1, and any
// other count is capped at 8. For example, 16 online processors give 8, 4 give 4, and no answer
// gives 0 and then 1.
unsigned expected_cpus() {
  const unsigned online = platform::online_processors().value_or(0);
  return online == 0 ? 1 : std::min(online, 8u);
}

// Renders the current host's probe results in the chosen glyph set. Expected child output starts
// with this, so it only matches when the child's probes see the same host as this process.
std::string checks_text(bool plain) {
  return host::render_checks(host::run_host_probes().checks, plain);
}

// Runs the child with its standard output on a pseudo-terminal (raw, so line feeds arrive as
// written) and its standard error on a pipe; the wrapper passes on the child's exit status.
constexpr std::string_view PTY_RUNNER = R"(import os, subprocess, sys, tty
master, slave = os.openpty()
tty.setraw(slave)
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=subprocess.PIPE)
os.close(slave)
out = b""
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
err = child.stderr.read()
status = child.wait()
sys.stdout.buffer.write(out)
sys.stderr.buffer.write(err)
sys.exit(status if status >= 0 else 128 - status)
)";

/// A scratch directory for one test with an empty home inside it. When the tests run as root,
/// both belong to the ordinary user, so that commands run as that user can write there.
class CommandHome : public ::testing::Test {
 protected:
  // Builds the per-test layout. It relies on root_ already holding temp_.path(), which works
  // because temp_ is declared before root_.
  void SetUp() override {
    // Every path below sits inside the scratch directory, so a temp directory that failed to
    // create must stop the test here.
    ASSERT_TRUE(temp_.ok());
    home_ = root_ / "home";
    fs::create_directories(home_);
    config_ = root_ / "config.toml";
    identity_ = root_ / "identity.pem";
    // Config and key are written straight into root_, and HOME points at home_. The children that
    // setpriv switches to the ordinary user need to own both directories to write there.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(root_.c_str(), ORDINARY_UID, ORDINARY_UID), 0);
      ASSERT_EQ(::chown(home_.c_str(), ORDINARY_UID, ORDINARY_UID), 0);
    }
  }

  /// The children's environment: the small base one (sanitizer settings pass) with our home.
  EnvList env() const {
    // HOME is dropped from the base environment before ours is added, so the inherited value
    // cannot reach the child next to ours.
    return testing::with_env(testing::without_env(testing::base_env(), "HOME"), "HOME",
                             home_.string());
  }

  /// The uid of the children that write: ours, or the ordinary user's when we are root.
  static std::uint32_t writer_uid() {
    // Must match the uid that run() switches to when as_writer is set, or writer_dirs() would
    // predict the wrong default paths.
    return ::geteuid() == 0 ? ORDINARY_UID : static_cast<std::uint32_t>(::geteuid());
  }
  /// The default directories the writing children see.
  core::DefaultDirs writer_dirs() const {
    // Gives the application and data directories a writing child derives from its uid and our
    // home. The expected config text and key locations are built from these.
    return core::default_dirs_for(writer_uid(), home_.string());
  }

  /// Runs ostreld with `args` and `env` (extra entries added); with `as_writer` as the ordinary
  /// user when we are root.
  ChildResult run(std::vector<std::string> args, EnvList extra = {}, bool as_writer = false,
                  const fs::path& work_dir = {}) const {
    // The argv starts as the binary followed by the caller's arguments. Extra entries are then
    // layered onto the base environment in order.
    ChildSpec spec;
    spec.argv = {OSTRELD_BINARY};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // Only for root. setpriv runs before the binary and sets real and effective uid and gid to the
    // ordinary user with no supplementary groups, so anything the command writes is limited to
    // what that user may write.
    if (as_writer && ::geteuid() == 0) {
      const std::string id = std::to_string(ORDINARY_UID);
      spec.argv.insert(spec.argv.begin(),
                       {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    // The environment is replaced rather than inherited, so settings the tests do not pass on
    // never reach the child.
    spec.env = env();
    for (auto& [k, v] : extra)
      spec.env = testing::with_env(*spec.env, k, v);
    // Only ABareFileNamePutsTheKeyInTheDefaultApplicationDirectory sets this. It makes a bare
    // --config file name resolve inside root_.
    spec.work_dir = work_dir;
    return testing::run_child(spec);
  }

  /// Runs ostreld with its standard output on a pseudo-terminal.
  ChildResult run_on_terminal(std::vector<std::string> args, EnvList extra = {}) const {
    // With python -c, sys.argv[0] becomes "-c" and the binary plus args become sys.argv[1:], which
    // the script hands to Popen. The wrapper's exit status is the binary's own, or 128 plus the
    // signal number if a signal killed it.
    std::vector<std::string> wrapped = {"-c", std::string(PTY_RUNNER), OSTRELD_BINARY};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    ChildSpec spec;
    // The absolute interpreter is preferred when present. There is no setpriv and no working
    // directory here, so terminal runs only suit commands that write nothing.
    spec.argv = {fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"};
    spec.argv.insert(spec.argv.end(), wrapped.begin(), wrapped.end());
    spec.env = env();
    for (auto& [k, v] : extra)
      spec.env = testing::with_env(*spec.env, k, v);
    // Standard output comes back as the raw pseudo-terminal bytes. Standard error is still a pipe
    // and is compared as usual.
    return testing::run_child(spec);
  }

  /// Skips a test that must write as an ordinary user when that cannot be arranged.
  bool can_write_as_ordinary_user() const {
    // A non-root run always writes as itself. Root can only write as the ordinary user when
    // setpriv exists at one of the two paths checked.
    if (::geteuid() != 0)
      return true;
    return fs::exists("/usr/bin/setpriv") || fs::exists("/bin/setpriv");
  }

  /// A configuration that loads; `extra` lines go first.
  void write_config(std::string_view extra = "", std::string_view relay = "wss://relay.example") {
    // Writes a minimal config whose data dir, key and audit log all point into the scratch
    // directory. The relay parameter lets validation tests swap in a bad scheme, and the extra
    // text is placed before every key so tests can add keys such as dev or a duplicate.
    write_file(config_, std::string(extra) + "mode = \"userspace\"\nrelay_url = \"" +
                            std::string(relay) + "\"\ndata_dir = \"" + (root_ / "data").string() +
                            "\"\nidentity_path = \"" + identity_.string() +
                            "\"\naudit_log_path = \"" + (root_ / "audit.jsonl").string() +
                            "\"\nmax_workspaces = 2\nper_ws_cpus = 1\nper_ws_mem_bytes = 1024\n");
  }

  // Generates and saves a fresh key, then forces its permission bits. With mode 0644, a test can
  // check that doctor still accepts a key readable by others.
  void write_identity(mode_t mode = 0600) const {
    auto id = core::Identity::generate();
    ASSERT_TRUE(id);
    ASSERT_TRUE(id->save(identity_));
    // On failure these ASSERTs only return from this helper. The calling test keeps running, but
    // the assertion is still recorded.
    ASSERT_EQ(::chmod(identity_.c_str(), mode), 0);
  }

  // Removes its directory when the fixture is destroyed, so every TEST_F starts from an empty
  // scratch tree.
  ostreld::testing::TempDir temp_{"ostreld-setup"};
  // All four paths are fixed before SetUp creates anything. config_ and identity_ only exist once
  // a test writes them.
  fs::path root_ = temp_.path(), home_, config_, identity_;
};

// Printed to standard error, and only when doctor exits with status 1.
constexpr std::string_view BLOCKING_LINE =
    "ostreld: doctor found blocking issues (see report above)\n";

// ---------------------------------------------------------------------------------------------
// doctor

using Doctor = CommandHome;

// On a pipe, output is plain. The run exits 0 because a warning check does not block.
TEST_F(Doctor, RendersPlainOnAPipeWithTheFixedFirstLines) {
  write_config();
  write_identity();
  const auto r = run({"--config", config_.string(), "doctor"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  // rfind(..., 0) == 0 is a prefix test. It pins the literal first lines apart from checks_text,
  // so a change that altered both the renderer and the binary the same way would still show up
  // here.
  EXPECT_EQ(r.out.rfind("o checking this host\n"
                        "|  [warn] operating system - darwin-dev (x86_64) - process backend, no "
                        "isolation\n"
                        "|      fix: this host can run workspaces via the process backend (zero "
                        "isolation); real isolation (cgroups/namespaces/microVM) requires a "
                        "linux host\n",
                        0),
            0u)
      << r.out;
  // The full output is the rendered checks, an empty line, then the config, identity and tunnel
  // lines in that order, each indented two spaces.
  EXPECT_EQ(r.out, checks_text(true) + "\n  config   ok (" + config_.string() +
                       ")\n  identity ok (" + identity_.string() +
                       ")\n  tunnel   wss://relay.example - reachability ok; live auth "
                       "handshake probe lands\n");
}

// On a terminal, output switches to the Unicode glyph set. NO_COLOR then forces plain output
// again.
TEST_F(Doctor, UnicodeOnATerminalUnlessNoColorIsPresent) {
  write_config();
  write_identity();
  const std::string tail = "\n  config   ok (" + config_.string() + ")\n  identity ok (" +
                           identity_.string() +
                           ")\n  tunnel   wss://relay.example - reachability ok; live auth "
                           "handshake probe lands\n";
  // The trailing text after the check list is the same in both glyph sets, so one tail serves both
  // expectations.
  const auto tty = run_on_terminal({"--config", config_.string(), "doctor"});
  ASSERT_EQ(tty.exit_code, 0) << tty.describe();
  EXPECT_EQ(tty.err, "");
  EXPECT_EQ(tty.out.rfind("\u25c7 checking this host\n"
                          "\u2502  \u26a0 operating system \u2014 darwin-dev (x86_64) - process "
                          "backend, no isolation\n"
                          "\u2502      \u21b3 fix: this host",
                          0),
            0u)
      << tty.out;
  EXPECT_EQ(tty.out, checks_text(false) + tail);

  // Present with any value, the empty one included, makes it plain.
  for (const std::string value : {"", "1"}) {
    // NO_COLOR counts when it is present at all, so the empty value must also turn plain output
    // back on.
    const auto r = run_on_terminal({"--config", config_.string(), "doctor"}, {{"NO_COLOR", value}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, checks_text(true) + tail) << "NO_COLOR=" << value;
  }
}

// Each case starts from no config and no key, prepares its own state, and gives the expected text
// after the check list. Blocking cases must exit 1 and print BLOCKING_LINE; the rest exit 0 with
// nothing on standard error.
TEST_F(Doctor, InstallationStates) {
  struct Case {
    std::string name;
    // Prepares the installation; returns the expected lines after the check list's empty line.
    std::function<std::string()> prepare;
    bool blocking;
  };
  // Copied into strings the lambdas capture by reference. The strings live until the loop ends.
  const std::string cfg = config_.string();
  const std::string key = identity_.string();
  const std::vector<Case> cases = {
      {"NoConfiguration",
       [&] {
         // A missing file is reported as a read failure with the OS error text, and setup is
         // suggested as the fix.
         return "  config   FAIL - config error: read " + cfg +
                ": No such file or directory (os error 2)\n"
                "           fix: run `ostreld setup`\n";
       },
       true},
      {"ConfigurationThatDoesNotParse",
       [&] {
         // A key repeated in one file fails parsing, not validation. The whole multi-line parser
         // report appears inside the FAIL line.
         write_file(config_, "mode = \"userspace\"\nmode = \"kernel\"\n");
         // The TOML report keeps its lines and its closing line feed inside the FAIL line.
         return "  config   FAIL - config error: parse " + cfg +
                ": TOML parse error at line 2, column 1\n"
                "  |\n"
                "2 | mode = \"kernel\"\n"
                "  | ^\n"
                "duplicate key `mode` in document root\n"
                "\n"
                "           fix: run `ostreld setup`\n";
       },
       true},
      {"ConfigurationThatDoesNotValidate",
       [&] {
         // The config parses, but an https relay fails validation, so the line reports the rule
         // rather than a parse error.
         write_config("", "https://relay.example");
         return "  config   FAIL - config error: relay_url must be ws://, wss://, or mock://, got "
                "https://relay.example\n"
                "           fix: run `ostreld setup`\n";
       },
       true},
      {"MissingKeyFile",
       [&] {
         write_config();
         // A valid config with no key file still blocks. The tunnel line is printed anyway.
         return "  config   ok (" + cfg + ")\n  identity missing (" + key +
                ") - run `ostreld enroll`\n"
                "  tunnel   wss://relay.example - reachability ok; live auth handshake probe "
                "lands\n";
       },
       true},
      {"KeyFileOfMode0644IsFound",
       [&] {
         write_config();
         // Permissions 0644 on the key do not block doctor.
         write_identity(0644);
         return "  config   ok (" + cfg + ")\n  identity ok (" + key +
                ")\n"
                "  tunnel   wss://relay.example - reachability ok; live auth handshake probe "
                "lands\n";
       },
       false},
      {"DevFlag",
       [&] {
         // With dev set, the tunnel line reports an in-process relay instead of a reachability
         // line.
         write_config("dev = true\n");
         write_identity();
         return "  config   ok (" + cfg + ")\n  identity ok (" + key +
                ")\n"
                "  tunnel   dev relay (wss://relay.example) - in-process, no live handshake\n";
       },
       false},
      {"MockRelay",
       [&] {
         write_config("", "mock://anything");
         write_identity();
         return "  config   ok (" + cfg + ")\n  identity ok (" + key +
                ")\n"
                "  tunnel   dev relay (mock://anything) - in-process, no live handshake\n";
       },
       false},
      {"WssRelayOfAnyHost",
       [&] {
         // The tunnel line has the same form for a literal address and port as for a host name, so
         // it does not depend on the relay host.
         write_config("", "wss://127.0.0.1:1");
         write_identity();
         return "  config   ok (" + cfg + ")\n  identity ok (" + key +
                ")\n"
                "  tunnel   wss://127.0.0.1:1 - reachability ok; live auth handshake probe "
                "lands\n";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // std::filesystem::remove returns false for a file that does not exist. That lets each case
    // start clean after one that wrote nothing.
    fs::remove(config_);
    fs::remove(identity_);
    const std::string tail = c.prepare();
    const auto r = run({"--config", cfg, "doctor"});
    EXPECT_EQ(r.exit_code, c.blocking ? 1 : 0) << r.describe();
    EXPECT_EQ(r.out, checks_text(true) + "\n" + tail);
    EXPECT_EQ(r.err, c.blocking ? BLOCKING_LINE : "");
  }
}

// Calls doctor_report in process with a host report that has an extra Fail check. The result must
// block in both glyph sets, and its text must start with that report's own rendering.
TEST_F(Doctor, AFailingCheckBlocksInProcess) {
  write_config();
  write_identity();
  host::HostReport failing = host::run_host_probes();
  failing.checks.push_back(host::Check::make("probe", "broken", host::Verdict::Fail, "mend it"));
  for (const bool plain : {true, false}) {
    const DoctorReport report = doctor_report(config_, plain, failing);
    EXPECT_TRUE(report.blocking);
    EXPECT_EQ(
        report.text.rfind(host::render_checks(failing.checks, plain) + "\n  config   ok (", 0), 0u);
  }
  // The unmodified live report must not block. This depends on the host running the tests
  // producing no Fail check.
  const DoctorReport fine = doctor_report(config_, true, host::run_host_probes());
  EXPECT_FALSE(fine.blocking) << fine.text;
}

// ---------------------------------------------------------------------------------------------
// setup: the plan

/// The plan after the check list, in one glyph set.
std::string plan_text(bool plain, bool kernel) {
  // b is the left bar and s the separator between capacity figures. For plain output with 4 CPUs,
  // the capacity line reads "|  capacity       1 workspaces , 4 cpus , 1 B each".
  const std::string b = plain ? "|" : "\u2502";
  const std::string s = plain ? "," : "\u00b7";
  std::string out = checks_text(plain) + "\n";
  // The plan always follows the check list and one empty line, whether it is a dry run or an
  // applied setup.
  out += plain ? "o ready to set up - review\n" : "\u25c7 ready to set up \u2014 review\n";
  out += b + "  org            -\n";
  out += b + (kernel ? "  mode           kernel-enforced\n" : "  mode           userspace\n");
  out += b + "  isolation tier process (dev - NOT isolation)\n";
  out += b + "  data dir       /var/lib/ostrel\n";
  out += b + "  capacity       1 workspaces " + s + " " + std::to_string(expected_cpus()) +
         " cpus " + s + " 1 B each\n";
  out += b + "  will create    system user `ostrel` (no shell, no home)\n";
  out += b + "  will write     /etc/ostrel/config.toml\n";
  out += b + "  will install   systemd unit ostreld.service\n";
  out += b + "  identity       ed25519 keypair (never leaves this host)\n";
  // The kernel-mode line only appears for kernel mode, just before the prompt line.
  if (kernel)
    out += b + "  kernel mode    builds + loads tf_guard.ko (DKMS)\n";
  // The prompt line ends the plan even for runs that never read an answer.
  out += b + "  proceed? (Y/n)\n";
  return out;
}

// Follows the plan in every human-readable dry run.
constexpr std::string_view DRY_RUN_PARAGRAPH =
    "\n  dry run - nothing written. apply with `ostreld setup --yes [--mode MODE]`,\n"
    "  or run `ostreld setup` interactively.\n";

// Lists every path under dir, relative and sorted, so the results compare exactly. The walk is
// recursive, so anything written inside the home shows up too, as "home/...".
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

using SetupPlan = CommandHome;

TEST_F(SetupPlan, DryRunInBothGlyphSets) {
  // The same plan in both glyph sets, each with the dry-run paragraph appended. It covers pipe,
  // terminal, --plain and NO_COLOR runs.
  const std::string expected_plain = plan_text(true, false) + std::string(DRY_RUN_PARAGRAPH);
  const std::string expected_unicode = plan_text(false, false) + std::string(DRY_RUN_PARAGRAPH);
  const std::vector<std::string> args = {"--config", config_.string(), "setup"};

  const auto piped = run(args);
  EXPECT_EQ(piped.exit_code, 0) << piped.describe();
  EXPECT_EQ(piped.out, expected_plain);
  EXPECT_EQ(piped.err, "");

  const auto tty = run_on_terminal(args);
  EXPECT_EQ(tty.exit_code, 0) << tty.describe();
  EXPECT_EQ(tty.out, expected_unicode);

  auto plain_args = args;
  plain_args.push_back("--plain");
  // --plain overrides a terminal in the same way as NO_COLOR.
  EXPECT_EQ(run_on_terminal(plain_args).out, expected_plain);
  EXPECT_EQ(run_on_terminal(args, {{"NO_COLOR", ""}}).out, expected_plain);

  // The dry runs touched nothing, so only the empty home remains.
  EXPECT_EQ(entries_of(root_), std::vector<std::string>{"home"}) << "a dry run writes nothing";
}

TEST_F(SetupPlan, KernelModeAddsItsLine) {
  // The mode value is matched without regard to case, so "Kernel" selects kernel mode.
  const auto r = run({"--config", config_.string(), "setup", "--mode", "Kernel"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, plan_text(true, true) + std::string(DRY_RUN_PARAGRAPH));
}

// ---------------------------------------------------------------------------------------------
// setup: the JSON document

std::string step_json(std::string_view id, std::string_view label, std::string_view verdict,
                      std::string_view detail) {
  // Reproduces one step object as the binary prints it: four-space indent, keys in id, label,
  // verdict, detail order. Values are inserted verbatim, so callers pass text without quotes or
  // backslashes.
  return "    {\n      \"id\": \"" + std::string(id) + "\",\n      \"label\": \"" +
         std::string(label) + "\",\n      \"verdict\": \"" + std::string(verdict) +
         "\",\n      \"detail\": \"" + std::string(detail) + "\"\n    }";
}

std::string document(std::string_view mode, bool token, std::vector<std::string> steps,
                     std::string_view outcome) {
  // Builds the whole setup document. Step objects are joined by ",\n", and only the last is
  // followed by a bare "\n". The outcome lines are placed verbatim inside its braces, already
  // indented by the caller.
  std::string out =
      "{\n  \"version\": \"0.1.0\",\n  \"mode\": \"" + std::string(mode) +
      "\",\n  \"tier\": \"process\",\n  \"token_supplied\": " + (token ? "true" : "false") +
      ",\n  \"steps\": [\n";
  for (std::size_t i = 0; i < steps.size(); ++i)
    out += steps[i] + (i + 1 < steps.size() ? ",\n" : "\n");
  return out + "  ],\n  \"outcome\": {\n" + std::string(outcome) + "\n  }\n}";
}

// The four steps every completed or dry-run document starts with. from_mode chooses between the
// "(from --mode)" and "(recommended default)" details.
std::vector<std::string> leading_steps(bool from_mode, std::string_view mode) {
  return {
      step_json("preflight", "preflight probe", "ok",
                "8 checks, worst verdict [warn] (proceeding; warnings are non-blocking)"),
      step_json("resolve_mode", "resolve isolation mode", "ok",
                std::string(mode) + (from_mode ? " (from --mode)" : " (recommended default)")),
      step_json("resolve_tier", "derive isolation tier", "ok", "process"),
      step_json("detect_resources", "detect workspace resources", "ok",
                "1 workspaces, " + std::to_string(expected_cpus()) + " cpus/ws"),
  };
}

using SetupJson = CommandHome;

// A plain --json run is a dry run. Its document ends with a skipped write_config step and a
// dry_run result, with no line feed after the closing brace.
TEST_F(SetupJson, DryRunDocumentByteForByte) {
  const auto r = run({"--config", config_.string(), "setup", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"version\": \"0.1.0\",\n"
            "  \"mode\": \"userspace\",\n"
            "  \"tier\": \"process\",\n"
            "  \"token_supplied\": false,\n"
            "  \"steps\": [\n"
            "    {\n"
            "      \"id\": \"preflight\",\n"
            "      \"label\": \"preflight probe\",\n"
            "      \"verdict\": \"ok\",\n"
            "      \"detail\": \"8 checks, worst verdict [warn] (proceeding; warnings are "
            "non-blocking)\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"resolve_mode\",\n"
            "      \"label\": \"resolve isolation mode\",\n"
            "      \"verdict\": \"ok\",\n"
            "      \"detail\": \"userspace (recommended default)\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"resolve_tier\",\n"
            "      \"label\": \"derive isolation tier\",\n"
            "      \"verdict\": \"ok\",\n"
            "      \"detail\": \"process\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"detect_resources\",\n"
            "      \"label\": \"detect workspace resources\",\n"
            "      \"verdict\": \"ok\",\n"
            "      \"detail\": \"1 workspaces, " +
                std::to_string(expected_cpus()) +
                " cpus/ws\"\n"
                "    },\n"
                "    {\n"
                "      \"id\": \"write_config\",\n"
                "      \"label\": \"write /etc/ostrel/config.toml\",\n"
                "      \"verdict\": \"skipped\",\n"
                "      \"detail\": \"not written - pass --yes to apply, or run interactively\"\n"
                "    }\n"
                "  ],\n"
                "  \"outcome\": {\n"
                "    \"result\": \"dry_run\"\n"
                "  }\n"
                "}");
  EXPECT_EQ(entries_of(root_), std::vector<std::string>{"home"});
}

// --json never writes, even with --yes. Writes then show as committed by the daemon binary, and
// the result is "completed".
TEST_F(SetupJson, YesIsReportedButNothingIsWritten) {
  if (!can_write_as_ordinary_user())
    GTEST_SKIP() << "running as root without setpriv: cannot write as an ordinary user";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // These cases differ in step order. Kernel mode inserts the kernel_module step before
  // write_config, a token switches the enroll step to its token path, and the case without --yes
  // stays a dry run with no enroll step.
  const auto committed = step_json("write_config", "write /etc/ostrel/config.toml", "ok",
                                   "committed by the daemon binary");
  auto with_token = leading_steps(false, "userspace");
  with_token.push_back(committed);
  with_token.push_back(step_json("enroll", "link this daemon to your org", "skipped",
                                 "token path - run by the daemon binary (burned on first use)"));
  auto kernel = leading_steps(true, "kernel");
  kernel.push_back(step_json("kernel_module", "build + load tf_guard.ko (DKMS)", "skipped",
                             "performed by the packaged installer"));
  kernel.push_back(committed);
  kernel.push_back(step_json("enroll", "link this daemon to your org", "skipped",
                             "device-link - run `ostreld enroll` to approve in the dashboard"));
  auto kernel_dry = leading_steps(true, "kernel");
  kernel_dry.push_back(step_json("kernel_module", "build + load tf_guard.ko (DKMS)", "skipped",
                                 "performed by the packaged installer"));
  kernel_dry.push_back(step_json("write_config", "write /etc/ostrel/config.toml", "skipped",
                                 "not written - pass --yes to apply, or run interactively"));
  // The second case shows --plain has no effect on JSON. The third shows upper-case KERNEL is
  // accepted.
  const std::vector<Case> cases = {
      {{"--yes", "--json", "--token", "tf_secret-value"},
       document("userspace", true, with_token, "    \"result\": \"completed\"")},
      {{"--json", "--yes", "--mode", "kernel", "--plain"},
       document("kernel", false, kernel, "    \"result\": \"completed\"")},
      {{"--json", "--mode", "KERNEL"},
       document("kernel", false, kernel_dry, "    \"result\": \"dry_run\"")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--config", config_.string(), "setup"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Run as the writer, so even a stray write would land as the ordinary user inside the scratch
    // tree, where entries_of would find it.
    const auto r = run(args, {}, true);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.out, c.expected);
    // The token's value never appears in the output; only token_supplied records that one was
    // given.
    EXPECT_EQ(r.out.find("tf_secret"), std::string::npos) << "only the token's presence shows";
    EXPECT_EQ(entries_of(root_), std::vector<std::string>{"home"}) << "--json never writes";
  }
}

// ---------------------------------------------------------------------------------------------
// setup --yes

std::string expected_config(const core::DefaultDirs& dirs, const fs::path& identity,
                            std::string_view mode = "userspace",
                            std::string_view relay = "wss://relay.tide-furnace.io",
                            std::string_view control_plane = "https://api.tide-furnace.io") {
  // The exact file setup --yes writes. Relay and control-plane URLs default unless given. The data
  // dir and audit log come from the writer's default directories, and capacity is fixed at four
  // workspaces of two CPUs each, so it does not follow the plan's detected figures.
  return "mode = \"" + std::string(mode) + "\"\nrelay_url = \"" + std::string(relay) +
         "\"\ncontrol_plane_url = \"" + std::string(control_plane) +
         "\"\n"
         "heartbeat_interval_secs = 15\n"
         "auto_update = true\n"
         "update_manifest_url = \"https://downloads.tide-furnace.io/manifest.json\"\n"
         "update_check_interval_secs = 21600\n"
         "data_dir = \"" +
         dirs.data_dir.string() + "\"\nidentity_path = \"" + identity.string() +
         "\"\naudit_log_path = \"" + (dirs.data_dir / "audit.jsonl").string() +
         "\"\n"
         "max_workspaces = 4\n"
         "per_ws_cpus = 2\n"
         "per_ws_mem_bytes = 4294967296\n";
}

// The service line setup prints on this platform after writing.
constexpr std::string_view SERVICE_LINE =
    "  service: launchd job `io.tide-furnace.ostreld` (RunAtLoad + KeepAlive)\n";
constexpr std::string_view NEXT_LINE =
    "  next: run `ostreld enroll` to link this daemon to your org\n";
// Replaces NEXT_LINE when a token was given.
constexpr std::string_view NEXT_TOKEN_LINE =
    "  next: run `ostreld enroll --token TOKEN` to link the org (burned on first use)\n";

using SetupApply = CommandHome;

// Applies setup, then checks the result in three ways: the config text is exact, the key has mode
// 0600, and the status command, as the same writer, reads back the key's fingerprint and a
// configured state.
TEST_F(SetupApply, WritesTheConfigurationAndAKeyThatStatusReads) {
  if (!can_write_as_ordinary_user())
    GTEST_SKIP() << "running as root without setpriv: cannot write as an ordinary user";
  const auto r = run({"--config", config_.string(), "setup", "--yes"}, {}, true);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            plan_text(true, false) + "\n  wrote " + config_.string() +
                " (mode Userspace, 4 workspaces)\n  generated identity: " + identity_.string() +
                "\n" + std::string(SERVICE_LINE) + std::string(NEXT_LINE));
  EXPECT_EQ(read_file(config_), expected_config(writer_dirs(), identity_));

  struct stat st {};
  ASSERT_EQ(::stat(identity_.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so those must
  // be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto key = core::Identity::load(identity_);
  ASSERT_TRUE(key) << key.error().to_string();

  const auto status = run({"--config", config_.string(), "status"}, {}, true);
  ASSERT_EQ(status.exit_code, 0) << status.describe();
  // Status shows only the fingerprint's first 16 characters.
  EXPECT_NE(status.out.find("  identity: present (fp " + key->fingerprint().substr(0, 16) + ")\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  state:    configured\n"), std::string::npos) << status.out;

  // Nothing was written outside the scratch directory's configuration and key.
  EXPECT_EQ(entries_of(root_), (std::vector<std::string>{"config.toml", "home", "identity.pem"}));

  // Again: the configuration is replaced, the key is kept and not announced.
  const std::string fingerprint = key->fingerprint();
  // A second run replaces the config with the new mode. The existing key keeps its fingerprint,
  // and the "generated identity" line disappears.
  const auto again =
      run({"--config", config_.string(), "setup", "--yes", "--mode", "kernel"}, {}, true);
  ASSERT_EQ(again.exit_code, 0) << again.describe();
  EXPECT_EQ(again.out, plan_text(true, true) + "\n  wrote " + config_.string() +
                           " (mode Kernel, 4 workspaces)\n" + std::string(SERVICE_LINE) +
                           std::string(NEXT_LINE));
  EXPECT_EQ(read_file(config_), expected_config(writer_dirs(), identity_, "kernel"));
  EXPECT_EQ(core::Identity::load(identity_)->fingerprint(), fingerprint);
}

// An existing key file, even one that does not parse and has mode 0644, is neither rewritten nor
// re-permissioned. The --token run ends with the token variant of the next-step line.
TEST_F(SetupApply, AnExistingKeyFileIsLeftAloneWhateverItsMode) {
  if (!can_write_as_ordinary_user())
    GTEST_SKIP() << "running as root without setpriv: cannot write as an ordinary user";
  ASSERT_TRUE(write_file(identity_, "not a key at all\n", 0644));
  const auto r =
      run({"--config", config_.string(), "setup", "--yes", "--token", "tf_abc123"}, {}, true);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, plan_text(true, false) + "\n  wrote " + config_.string() +
                       " (mode Userspace, 4 workspaces)\n" + std::string(SERVICE_LINE) +
                       std::string(NEXT_TOKEN_LINE));
  EXPECT_EQ(read_file(identity_), "not a key at all\n");
  struct stat st {};
  ASSERT_EQ(::stat(identity_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A token only changes the printed next step and is kept out of the config file.
  EXPECT_EQ(read_file(config_).find("tf_abc123"), std::string::npos) << "the token is not stored";
}

// Missing parent directories of the config path are created. The key goes next to the config, and
// both URL options appear in the file.
TEST_F(SetupApply, OptionsReachTheFile) {
  if (!can_write_as_ordinary_user())
    GTEST_SKIP() << "running as root without setpriv: cannot write as an ordinary user";
  const fs::path nested = root_ / "etc" / "ostrel" / "config.toml";
  const auto r = run({"--config", nested.string(), "setup", "--yes", "--relay-url",
                      "ws://127.0.0.1:8443", "--control-plane-url", "http://127.0.0.1:8080"},
                     {}, true);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const fs::path key = nested.parent_path() / "identity.pem";
  EXPECT_EQ(read_file(nested), expected_config(writer_dirs(), key, "userspace",
                                               "ws://127.0.0.1:8443", "http://127.0.0.1:8080"));
  EXPECT_TRUE(core::Identity::load(key));
}

TEST_F(SetupApply, ABareFileNamePutsTheKeyInTheDefaultApplicationDirectory) {
  if (!can_write_as_ordinary_user())
    GTEST_SKIP() << "running as root without setpriv: cannot write as an ordinary user";
  // With root_ as the working directory, the bare name resolves to config_. The key path then
  // comes from the default application directory, not from the config's directory.
  const auto r = run({"--config", "config.toml", "setup", "--yes"}, {}, true, root_);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const core::DefaultDirs dirs = writer_dirs();
  // Pins the layout the rest of this test relies on: on this platform the application directory
  // sits under the home's Library folder.
  ASSERT_EQ(dirs.app_dir, home_ / "Library" / "Application Support" / "ostrel");
  const fs::path key = dirs.app_dir / "identity.pem";
  EXPECT_EQ(r.out, plan_text(true, false) +
                       "\n  wrote config.toml (mode Userspace, 4 workspaces)\n"
                       "  generated identity: " +
                       key.string() + "\n" + std::string(SERVICE_LINE) + std::string(NEXT_LINE));
  EXPECT_EQ(read_file(config_), expected_config(dirs, key));
  EXPECT_TRUE(core::Identity::load(key));
  // Only the config and the key are created; the data directory is left to whatever starts the
  // daemon.
  EXPECT_FALSE(fs::exists(dirs.data_dir)) << "setup does not create the data directory";
}

TEST_F(SetupApply, ARelayUrlWithoutAnAcceptedSchemeWritesNothing) {
  if (!can_write_as_ordinary_user())
    GTEST_SKIP() << "running as root without setpriv: cannot write as an ordinary user";
  const auto r =
      run({"--config", config_.string(), "setup", "--yes", "--relay-url", "https://relay.example"},
          {}, true);
  // Validation fails before anything is printed, so standard output is empty and only the error
  // line reaches standard error.
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "ostreld: config error: relay_url must be ws://, wss://, or mock://, got "
            "https://relay.example\n");
  EXPECT_EQ(entries_of(root_), std::vector<std::string>{"home"});
}

// ---------------------------------------------------------------------------------------------
// setup in process: injected host reports, validation and save failures

class SetupInProcess : public CommandHome {
 protected:
  // A fixed uid, so these in-process results do not depend on which user runs the tests.
  core::DefaultDirs dirs() const { return core::default_dirs_for(1000, home_.string()); }
};

// Two Fail checks are added to the live report, and linux plus kvm push the tier to micro_vm. Both
// with and without --yes, setup stops at preflight, and the error names only the first failing
// check's fix.
TEST_F(SetupInProcess, AFailingCheckBlocksBothForms) {
  host::HostReport report = host::run_host_probes();
  report.checks.push_back(host::Check::make("probe a", "broken", host::Verdict::Fail, "mend a"));
  report.checks.push_back(host::Check::make("probe b", "broken", host::Verdict::Fail, "mend b"));
  report.linux = true;
  report.kvm = true;
  for (const bool yes : {false, true}) {
    SetupArgs args;
    args.yes = yes;
    args.mode = core::Mode::Kernel;
    auto human = setup_command(config_, args, report, dirs());
    ASSERT_FALSE(human);
    EXPECT_EQ(human.error().to_string(), "preflight has blocking failures: mend a");

    // In JSON form the error message is followed by a newline and a document holding only the
    // blocked preflight step. Ten checks means the live report's eight, which leading_steps also
    // expects, plus the two added here.
    args.json = true;
    auto json = setup_command(config_, args, report, dirs());
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().to_string(),
              "preflight has blocking failures: mend a\n"
              "{\n"
              "  \"version\": \"0.1.0\",\n"
              "  \"mode\": \"kernel\",\n"
              "  \"tier\": \"micro_vm\",\n"
              "  \"token_supplied\": false,\n"
              "  \"steps\": [\n"
              "    {\n"
              "      \"id\": \"preflight\",\n"
              "      \"label\": \"preflight probe\",\n"
              "      \"verdict\": \"blocked\",\n"
              "      \"detail\": \"10 checks, worst verdict [fail]\"\n"
              "    }\n"
              "  ],\n"
              "  \"outcome\": {\n"
              "    \"result\": \"blocked\",\n"
              "    \"detail\": \"mend a\"\n"
              "  }\n"
              "}");
  }
  // Neither blocked form wrote anything.
  EXPECT_EQ(entries_of(root_), std::vector<std::string>{"home"});

  // A failing check without a fix is named with its detail.
  host::HostReport bare;
  // With no fix given, the message falls back to the check's label and detail joined by ": ".
  bare.checks = {host::Check{"probe", "gone", std::nullopt, host::Verdict::Fail}};
  auto r = setup_command(config_, SetupArgs{}, bare, dirs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "preflight has blocking failures: probe: gone");
}

// With checks built from scratch, the preflight detail and tier follow only the report. linux plus
// kvm gives micro_vm; linux plus userns without kvm gives container; no linux gives process even
// with kvm. A worst verdict of warn adds the "proceeding" suffix.
TEST_F(SetupInProcess, PreflightAndTierFollowTheReport) {
  struct Case {
    std::vector<host::Verdict> verdicts;
    bool linux, kvm, userns;
    std::string preflight;
    std::string tier;
    std::string tier_line;
  };
  const std::vector<Case> cases = {
      {{},
       false,
       false,
       false,
       "0 checks, worst verdict [ok]",
       "process",
       "process (dev - NOT isolation)"},
      {{host::Verdict::Ok, host::Verdict::Ok},
       true,
       true,
       true,
       "2 checks, worst verdict [ok]",
       "micro_vm",
       "microVM (KVM)"},
      {{host::Verdict::Warn},
       true,
       false,
       true,
       "1 checks, worst verdict [warn] (proceeding; warnings are non-blocking)",
       "container",
       "container (OCI)"},
      {{host::Verdict::Ok},
       false,
       true,
       true,
       "1 checks, worst verdict [ok]",
       "process",
       "process (dev - NOT isolation)"},
  };
  for (const auto& c : cases) {
    host::HostReport report;
    for (auto v : c.verdicts)
      report.checks.push_back(host::Check{"c", "d", std::nullopt, v});
    report.linux = c.linux;
    report.kvm = c.kvm;
    report.userns = c.userns;
    SetupArgs args;
    args.json = true;
    auto json = setup_command(config_, args, report, dirs());
    ASSERT_TRUE(json) << json.error().to_string();
    // The check count is the number of verdicts in the case, so an empty list reads "0 checks,
    // worst verdict [ok]".
    EXPECT_NE(json->find("\"detail\": \"" + c.preflight + "\""), std::string::npos) << *json;
    EXPECT_NE(json->find("\"tier\": \"" + c.tier + "\""), std::string::npos) << *json;
    EXPECT_NE(json->find(step_json("resolve_tier", "derive isolation tier", "ok", c.tier)),
              std::string::npos)
        << *json;

    args.json = false;
    args.plain = true;
    auto human = setup_command(config_, args, report, dirs());
    ASSERT_TRUE(human);
    EXPECT_NE(human->find("|  isolation tier " + c.tier_line + "\n"), std::string::npos) << *human;
    // The human plan begins with this report's rendered checks, not the live host's, then an empty
    // line and the plan heading.
    EXPECT_EQ(human->rfind(host::render_checks(report.checks, true) + "\no ready to set up", 0),
              0u);
  }
}

TEST_F(SetupInProcess, ValidationFailuresWriteNothing) {
  struct Case {
    std::optional<std::string> relay, control_plane;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" \t", std::nullopt, "config error: relay_url must not be empty"},
      {"WSS://relay.example", std::nullopt,
       "config error: relay_url must be ws://, wss://, or mock://, got WSS://relay.example"},
      {"mock://x", "", "config error: control_plane_url must not be empty"},
      {std::nullopt, "ftp://cp.example",
       "config error: control_plane_url must be http:// or https://, got ftp://cp.example"},
  };
  for (const auto& c : cases) {
    SetupArgs args;
    args.yes = true;
    args.relay_url = c.relay;
    args.control_plane_url = c.control_plane;
    // Every case fails with a Config error before anything is written, even with --yes.
    auto r = setup_command(config_, args, host::run_host_probes(), dirs());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Config);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(entries_of(root_), std::vector<std::string>{"home"});
}

// The config's parent is a regular file, so saving fails with an Io error. The identity step never
// runs, so the scratch tree gains no key.
TEST_F(SetupInProcess, AFailedSaveEndsBeforeTheIdentity) {
  // The configuration's directory is a regular file: saving fails with the system error.
  write_file(root_ / "plain-file", "x");
  SetupArgs args;
  args.yes = true;
  auto r =
      setup_command(root_ / "plain-file" / "config.toml", args, host::run_host_probes(), dirs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Io);
  EXPECT_EQ(r.error().to_string().rfind("io error: ", 0), 0u) << r.error().to_string();
  EXPECT_EQ(entries_of(root_), (std::vector<std::string>{"home", "plain-file"}));
}

TEST_F(SetupInProcess, AKeyDirectoryThatCannotBeMadeFailsAfterTheConfiguration) {
  // A bare file name sends the key to the application directory, here below a regular file.
  write_file(home_ / "Library", "not a directory");
  const fs::path cwd = fs::current_path();
  // A bare file name resolves against the working directory, so the process moves into root_ for
  // the call.
  fs::current_path(root_);
  SetupArgs args;
  args.yes = true;
  auto r = setup_command("config.toml", args, host::run_host_probes(), dirs());
  // The working directory is restored before any ASSERT, since a failed ASSERT returns at once and
  // would leave later tests in root_.
  fs::current_path(cwd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Io) << r.error().to_string();
  // The config is saved before the key directory is made, so the config stays after the key step
  // fails.
  EXPECT_TRUE(fs::exists(config_)) << "the configuration written first stays";
}

}  // namespace
}  // namespace ostreld
