/*
 * Checks the status and uninstall commands, first by calling status_command and uninstall_command
 * directly and then by running the built executable as a child process. The Installation fixture
 * gives each test a fresh temporary directory holding the paths of a config file, an identity key,
 * a data directory and an audit log. None of these exist until a test writes them. Each test
 * creates only the pieces it needs and compares the whole report text line by line. Uninstall
 * tests also check what is left on disk afterwards. The executable tests check that standard
 * output is exactly the report and that the exit status is right.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostreld/core/identity.hpp"
#include "ostreld/ostreld/commands.hpp"
#include "ostreld/testing/child.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

/// A scratch installation under a fresh temporary directory: `config.toml`, `identity.pem`,
/// `data/` and an audit log outside the data directory.
class Installation : public ::testing::Test {
 protected:
  // root_ already holds the temporary directory here, because temp_ and root_ are initialised
  // before this body runs. The other paths are only names: nothing is created until a test writes
  // it.
  Installation() {
    config_ = root_ / "config.toml";
    identity_ = root_ / "identity.pem";
    data_ = root_ / "data";
    audit_ = root_ / "audit.jsonl";
  }

  /// Writes the configuration; `extra` lines go first (org, mode, ...).
  void write_config(std::string_view extra = "", std::string_view mode = "userspace") {
    // Builds a flat TOML file and splices the paths in as quoted strings. The tests that edit this
    // text later search for exact substrings, so this layout must stay as it is. For example,
    // "max_workspaces = 2" is 18 characters long, and one test replaces exactly those 18
    // characters.
    write_file(config_, std::string(extra) + "mode = \"" + std::string(mode) +
                            "\"\n"
                            "relay_url = \"wss://relay.example\"\n"
                            "data_dir = \"" +
                            data_.string() + "\"\nidentity_path = \"" + identity_.string() +
                            "\"\naudit_log_path = \"" + audit_.string() +
                            "\"\n"
                            "max_workspaces = 2\nper_ws_cpus = 1\nper_ws_mem_bytes = 1024\n");
  }

  /// Saves a fresh key to the identity path; returns its fingerprint.
  std::string write_identity() {
    // Calls std::abort rather than an ASSERT macro, because gtest's fatal assertions only compile
    // inside functions that return void, and this one returns the fingerprint.
    auto id = core::Identity::generate();
    if (!id || !id->save(identity_))
      std::abort();
    return id->fingerprint();
  }

  // Fills the data directory with a nested workspace file and a pid file. Removing the directory
  // must therefore be recursive, and a test can tell whether the directory survived by checking
  // the pid file.
  void make_data_dir() {
    fs::create_directories(data_ / "workspaces" / "w1");
    write_file(data_ / "ostreld.pid", "42\n");
    write_file(data_ / "workspaces" / "w1" / "index.html", "hi");
  }

  // temp_ is declared before root_, so it exists when root_ reads its path; swapping the two
  // declarations would leave root_ reading an unbuilt object.
  ostreld::testing::TempDir temp_{"ostreld-status"};
  fs::path root_ = temp_.path(), config_, identity_, data_, audit_;
};

// Every uninstall report in these tests carries this line straight after the header, whatever the
// flags, the mode or the files present.
constexpr std::string_view LAUNCHD_LINE =
    "  \u2022 unload + remove the launchd plist `io.tide-furnace.ostreld` (run by the packaged "
    "uninstaller)\n";

// ---------------------------------------------------------------------------------------------
// status

using StatusReport = Installation;

// A missing config file is still a successful report, not an error. The OS error text shows up
// inside the reason line, followed by the setup hint.
TEST_F(StatusReport, NotConfigured) {
  auto r = status_command(config_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "ostrel daemon status\n"
            "  config:   " +
                config_.string() +
                "\n"
                "  state:    not configured\n"
                "  reason:   config error: read " +
                config_.string() +
                ": No such file or directory (os error 2)\n"
                "  fix:      run `ostreld setup`\n");
}

// The limit is set to 0 so that parsing succeeds but validation fails. Only the validation message
// appears, and the prepended org line is not shown at all.
TEST_F(StatusReport, InvalidConfigurationIsReportedNotFailed) {
  write_config();
  std::string text = read_file(config_);
  write_file(config_, "org = \"acme\"\n" +
                          text.replace(text.find("max_workspaces = 2"), 18, "max_workspaces = 0"));
  auto r = status_command(config_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "ostrel daemon status\n"
            "  config:   " +
                config_.string() +
                "\n"
                "  state:    not configured\n"
                "  reason:   config error: max_workspaces must be > 0\n"
                "  fix:      run `ostreld setup`\n");
}

// An empty file cannot be parsed because mode is missing. The multi-line TOML diagnostic is
// embedded whole, including its trailing newline, which leaves a blank line before the setup hint.
TEST_F(StatusReport, ParseFailureKeepsTheWholeReport) {
  write_file(config_, "");
  auto r = status_command(config_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "ostrel daemon status\n"
            "  config:   " +
                config_.string() +
                "\n"
                "  state:    not configured\n"
                "  reason:   config error: parse " +
                config_.string() +
                ": TOML parse error at line 1, column 1\n"
                "  |\n"
                "1 | \n"
                "  | ^\n"
                "missing field `mode`\n"
                "\n"
                "  fix:      run `ostreld setup`\n");
}

// Without an org key the report says "not enrolled". The mode is shown capitalised, and a key that
// is not on disk is reported as absent with its path. A configured installation has no setup hint
// line.
TEST_F(StatusReport, ConfiguredWithoutIdentity) {
  write_config();
  auto r = status_command(config_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "ostrel daemon status\n"
            "  config:   " +
                config_.string() +
                "\n"
                "  state:    configured\n"
                "  org:      not enrolled\n"
                "  mode:     Userspace\n"
                "  relay:    wss://relay.example\n"
                "  identity: absent (" +
                identity_.string() +
                ")\n"
                "  data dir: " +
                data_.string() + "\n");
}

// The org value keeps its two leading spaces exactly, after the fixed-width label. The fingerprint
// is 64 characters, and the report shows only its first 16.
TEST_F(StatusReport, ConfiguredWithKeyOrgAndKernelMode) {
  write_config("org = \"  acme corp\"\ndaemon_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n",
               "kernel");
  const std::string fp = write_identity();
  ASSERT_EQ(fp.size(), 64u);
  auto r = status_command(config_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "ostrel daemon status\n"
            "  config:   " +
                config_.string() +
                "\n"
                "  state:    configured\n"
                "  org:        acme corp\n"
                "  mode:     Kernel\n"
                "  relay:    wss://relay.example\n"
                "  identity: present (fp " +
                fp.substr(0, 16) +
                ")\n"
                "  data dir: " +
                data_.string() + "\n");
  EXPECT_EQ(r->find("67e55044"), std::string::npos) << "the daemon id is not shown";
}

TEST_F(StatusReport, TheOrgIsShownWithInvisibleControlsEscaped) {
  struct Case {
    std::string_view toml;  // the value as the configuration file writes it
    std::string_view shown;
  };
  const Case cases[] = {
      // Letters and emoji (with the joiner of a sequence) are shown as they are.
      {R"(Z\u00FCrich \U0001F468\u200D\U0001F469)", "Z\u00fcrich \U0001f468\u200d\U0001f469"},
      {R"(acme\u001B[2J\u0085)", R"(acme\u{1b}[2J\u{85})"},
      {R"(one\u2028two\u2029three)", R"(one\u{2028}two\u{2029}three)"},
      {R"(\u200E\u200F\u061C)", R"(\u{200e}\u{200f}\u{61c})"},
      {R"(acme\u202Egpj.exe\u202A\u202B\u202C\u202D)",
       R"(acme\u{202e}gpj.exe\u{202a}\u{202b}\u{202c}\u{202d})"},
      {R"(\u2066a\u2067b\u2068c\u2069)", R"(\u{2066}a\u{2067}b\u{2068}c\u{2069})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    // Rewrites the whole config on each pass, so each case is checked against a fresh file.
    write_config("org = \"" + std::string(c.toml) + "\"\n");
    auto r = status_command(config_);
    ASSERT_TRUE(r);
    const auto at = r->find("  org:      ");
    ASSERT_NE(at, std::string::npos) << *r;
    // Compares from the label up to, but not including, the end of that line.
    EXPECT_EQ(r->substr(at, r->find('\n', at) - at), "  org:      " + std::string(c.shown));
  }
}

// The same config is reported three times while only the key file changes between calls: wrong
// mode, unreadable content, then a dangling link.
TEST_F(StatusReport, IdentityStates) {
  write_config();
  // Re-runs the whole status command on every call, so each check sees the file as it is at that
  // moment.
  const auto identity_line = [&]() {
    auto r = status_command(config_);
    EXPECT_TRUE(r);
    const auto at = r->find("  identity: ");
    return r->substr(at, r->find('\n', at) - at);
  };

  write_identity();
  // A valid key with mode 0644 is refused on permissions alone, and the message quotes the octal
  // mode as 644.
  ASSERT_EQ(::chmod(identity_.c_str(), 0644), 0);
  EXPECT_EQ(identity_line(),
            "  identity: present but unreadable: key file permissions too open (want 0600): 644");

  ASSERT_EQ(::chmod(identity_.c_str(), 0600), 0);
  // With the mode corrected to 0600, content that is not a key reaches the decoder. Only the
  // prefix is compared, because the decoder's own detail follows it.
  write_file(identity_, "not a key\n");
  EXPECT_EQ(
      identity_line().rfind("  identity: present but unreadable: key encode/decode error: ", 0), 0u)
      << identity_line();

  // A dangling symbolic link has no readable metadata: the key is absent.
  fs::remove(identity_);
  fs::create_symlink(root_ / "nowhere.pem", identity_);
  EXPECT_EQ(identity_line(), "  identity: absent (" + identity_.string() + ")");
}

// ---------------------------------------------------------------------------------------------
// uninstall

using UninstallReport = Installation;

// With neither --yes nor --dry-run, each existing path gets a "skipped" line and nothing on disk
// changes. The identity key does not exist here, so it has no line.
TEST_F(UninstallReport, WithoutFlagsNothingIsRemoved) {
  write_config();
  make_data_dir();
  // No identity key: that path is not listed at all.
  auto r = uninstall_command(config_, false, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "uninstalling ostrel:\n" + std::string(LAUNCHD_LINE) + "  \u2022 skipped " +
                    config_.string() +
                    " (pass --yes to remove, or --dry-run to preview)\n"
                    "  \u2022 skipped " +
                    data_.string() + " (pass --yes to remove, or --dry-run to preview)\n");
  EXPECT_TRUE(fs::exists(config_));
  EXPECT_TRUE(fs::exists(data_ / "ostreld.pid"));
}

// Runs once with yes false and once with yes true. Both times the header marks a dry run and each
// path reads "would remove", in the order config, identity, data directory.
TEST_F(UninstallReport, DryRunWinsOverYes) {
  write_config();
  write_identity();
  make_data_dir();
  // The second pass runs against files that the first pass must also have left in place.
  for (const bool yes : {false, true}) {
    auto r = uninstall_command(config_, yes, true);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "uninstall plan (dry-run \u2014 nothing will change):\n" +
                      std::string(LAUNCHD_LINE) + "  \u2022 would remove " + config_.string() +
                      "\n  \u2022 would remove " + identity_.string() + "\n  \u2022 would remove " +
                      data_.string() + "\n");
  }
  EXPECT_TRUE(fs::exists(config_));
  EXPECT_TRUE(fs::exists(identity_));
  EXPECT_TRUE(fs::exists(data_ / "workspaces" / "w1" / "index.html"));
}

// --yes removes the config, the identity key and the whole data directory. The audit log is kept
// because it lies outside the data directory.
TEST_F(UninstallReport, YesRemovesEverythingButTheAuditLog) {
  write_config();
  write_identity();
  make_data_dir();
  write_file(audit_, "{}\n");
  auto r = uninstall_command(config_, true, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "uninstalling ostrel:\n" + std::string(LAUNCHD_LINE) + "  \u2022 removed " +
                    config_.string() + "\n  \u2022 removed " + identity_.string() +
                    "\n  \u2022 removed " + data_.string() +
                    "\n  done. re-run `ostreld setup` to reinstall.\n");
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(fs::exists(identity_));
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_TRUE(fs::exists(audit_));

  // Run again: nothing is left to list, but the closing line stays.
  auto again = uninstall_command(config_, true, false, root_ / "no-default");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "uninstalling ostrel:\n" + std::string(LAUNCHD_LINE) +
                        "  done. re-run `ostreld setup` to reinstall.\n");
}

// In kernel mode, a block describing module and signing-key cleanup comes after the launchd line
// and before the path lines. The block only describes those steps. Only the config is removed
// here, since neither the key nor the data directory exists.
TEST_F(UninstallReport, KernelModeLinesComeBeforeThePaths) {
  write_config("", "kernel");
  auto r = uninstall_command(config_, true, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "uninstalling ostrel:\n" + std::string(LAUNCHD_LINE) +
                    "  \u2022 kernel mode detected:\n"
                    "      - unload tf_guard.ko (rmmod) and remove the DKMS source package\n"
                    "      - remove the MOK key enrolled for module signing (mokutil --delete)\n"
                    "      (these are described; performed by the packaged uninstaller)\n"
                    "  \u2022 removed " +
                    config_.string() + "\n  done. re-run `ostreld setup` to reinstall.\n");
}

// The config has a mode but lacks required fields, so it fails to load. The data directory then
// comes from the fallback argument, and the identity key is left alone because its path is only
// known from a loaded config.
TEST_F(UninstallReport, UnloadableConfigFallsBackToTheDefaultDataDirectory) {
  write_file(config_, "mode = \"kernel\"\n");  // fails: missing fields
  write_identity();
  const fs::path fallback = root_ / "default-data";
  fs::create_directories(fallback / "workspaces");
  auto r = uninstall_command(config_, true, false, fallback);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "uninstalling ostrel:\n" + std::string(LAUNCHD_LINE) + "  \u2022 removed " +
                    config_.string() + "\n  \u2022 removed " + fallback.string() +
                    "\n  done. re-run `ostreld setup` to reinstall.\n");
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_FALSE(fs::exists(fallback));
  EXPECT_TRUE(fs::exists(identity_)) << "the key is not known without a configuration";
}

// Each link is removed as a link and its target survives. The dangling identity link has no
// readable metadata, so it is treated as absent and not listed.
TEST_F(UninstallReport, SymbolicLinksAreRemovedAsLinks) {
  // data_dir is a link to a directory elsewhere; identity_path is a dangling link.
  const fs::path real_data = root_ / "real-data";
  fs::create_directories(real_data / "workspaces");
  write_file(real_data / "keep", "x");
  fs::create_directory_symlink(real_data, data_);
  fs::create_symlink(root_ / "missing.pem", identity_);
  // The configuration itself is a link to a file.
  write_config();
  fs::rename(config_, root_ / "real-config.toml");
  fs::create_symlink(root_ / "real-config.toml", config_);

  auto r = uninstall_command(config_, true, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "uninstalling ostrel:\n" + std::string(LAUNCHD_LINE) + "  \u2022 removed " +
                    config_.string() + "\n  \u2022 removed " + data_.string() +
                    "\n  done. re-run `ostreld setup` to reinstall.\n");
  // symlink_status looks at the link itself; plain exists() would follow the link and report on
  // the target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(config_)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_)));
  EXPECT_TRUE(fs::exists(root_ / "real-config.toml"));
  EXPECT_TRUE(fs::exists(real_data / "keep"));
  EXPECT_TRUE(fs::is_symlink(identity_)) << "a dangling link is neither listed nor removed";
}

// The config is removed first, then removing the identity path fails. The command returns an Io
// error at that point, and the data directory, which would come next, is untouched.
TEST_F(UninstallReport, FailedRemovalEndsTheCommand) {
  // procfs refuses every removal, for root too; the configuration before it is already gone.
  write_config();
  std::string text = read_file(config_);
  const std::string from = "identity_path = \"" + identity_.string() + "\"";
  // Points identity_path at a procfs file, which exists and so gets listed, but cannot be removed.
  text.replace(text.find(from), from.size(), "identity_path = \"/proc/self/status\"");
  write_file(config_, text);
  make_data_dir();

  auto r = uninstall_command(config_, true, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::DaemonError::Kind::Io);
  EXPECT_EQ(r.error().to_string().rfind("io error: ", 0), 0u) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("(os error "), std::string::npos);
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_TRUE(fs::exists(data_ / "ostreld.pid")) << "nothing after the failure is removed";
}

// ---------------------------------------------------------------------------------------------
// Through the executable: the report is standard output as it is, and the exit status

ostreld::testing::ChildResult run_ostreld(std::vector<std::string> args) {
  // Puts the executable path in front as argv[0] before the command-line arguments.
  args.insert(args.begin(), OSTRELD_BINARY);
  ostreld::testing::ChildSpec spec;
  spec.argv = std::move(args);
  spec.env = ostreld::testing::base_env();
  return ostreld::testing::run_child(spec);
}

using ReportCommands = Installation;

// Even unconfigured, the executable exits 0 and prints the report byte for byte as status_command
// returns it, with nothing on stderr.
TEST_F(ReportCommands, StatusPrintsTheReportAndSucceedsUnconfigured) {
  const auto r = run_ostreld({"--config", config_.string(), "status"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, *status_command(config_));
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  state:    not configured\n"), std::string::npos) << r.out;
}

// The --yes flag reaches uninstall_command through the command line, and the printed report is the
// same text as a direct call gives.
TEST_F(ReportCommands, UninstallPrintsTheReportAndRemoves) {
  write_config();
  make_data_dir();
  const auto r = run_ostreld({"--config", config_.string(), "uninstall", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, "uninstalling ostrel:\n" + std::string(LAUNCHD_LINE) + "  \u2022 removed " +
                       config_.string() + "\n  \u2022 removed " + data_.string() +
                       "\n  done. re-run `ostreld setup` to reinstall.\n");
  EXPECT_FALSE(fs::exists(data_));
}

// data_dir names a procfs file, so the config is removed and then removing the data directory
// fails. The executable exits 1 and prints nothing to stdout: the partial report is dropped.
// stderr holds a single line that starts with the program name and the error text.
TEST_F(ReportCommands, FailedUninstallPrintsOnlyTheErrorLine) {
  write_config();
  std::string text = read_file(config_);
  const std::string from = "data_dir = \"" + data_.string() + "\"";
  text.replace(text.find(from), from.size(), "data_dir = \"/proc/self/status\"");
  write_file(config_, text);
  const auto r = run_ostreld({"--config", config_.string(), "uninstall", "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("ostreld: io error: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace ostreld
