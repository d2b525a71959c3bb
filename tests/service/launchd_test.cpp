/*
 * Tests the launchd service backend: plist rendering, the plist path and restart target chosen
 * from the effective user, quoting of arguments in error text, and the install, restart and
 * uninstall flows that run launchctl. The Launchctl fixture puts a shell-script launchctl first on
 * PATH. The stub logs each call's arguments to a file and then exits with a scripted code or dies
 * by SIGKILL, so tests can check both the exact launchctl command lines and how failures are
 * reported. LaunchdManager gets a LaunchdHost whose euid and home are lambdas, so each test picks
 * root or an ordinary user and a present, empty or missing home.
 */
#include "ostreld/service/launchd.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld::service {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

/// A temporary directory with a stub `launchctl` first on PATH. The stub appends one line per
/// call (its arguments joined by blanks) to `calls` and then ends as `behaviour` says: an exit
/// code, or "kill" to die of SIGKILL.
class Launchctl : public ::testing::Test {
 protected:
  // Writes the stub with mode 0755 so it can be executed, then puts its directory in front of
  // PATH. The previous PATH is saved because setenv changes it for the whole test process. When
  // PATH was unset, /usr/bin:/bin follows the stub so the stub's own cat still resolves.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    fs::create_directory(dir_ / "bin");
    // A missing behaviour file makes cat fail, so the stub exits 0. `kill -9 $$` kills the shell
    // itself, so the caller sees a signal rather than an exit status.
    ASSERT_TRUE(write_file(dir_ / "bin" / "launchctl",
                           "#!/bin/sh\n"
                           "echo \"$*\" >> '" +
                               (dir_ / "calls").native() +
                               "'\n"
                               "b=$(cat '" +
                               (dir_ / "behaviour").native() +
                               "' 2>/dev/null || echo 0)\n"
                               "[ \"$b\" = kill ] && kill -9 $$\n"
                               "exit \"$b\"\n",
                           0755));
    if (const char* p = ::getenv("PATH"))
      old_path_ = p;
    set_path((dir_ / "bin").native() + ":" + old_path_.value_or("/usr/bin:/bin"));
  }
  // Restores the PATH saved in SetUp; nothing is restored when PATH was unset at that point.
  void TearDown() override {
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
  }
  static void set_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
  // Each write replaces the whole behaviour file, so the latest call decides how every later
  // launchctl run ends.
  void behave(std::string_view how) { EXPECT_TRUE(write_file(dir_ / "behaviour", how)); }
  // Returns the logged calls in order, one per stub run. A missing calls file reads as empty text
  // and gives an empty vector.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "calls"));
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  // Builds a manager whose host always reports the given effective uid and home. The lambdas
  // capture both values by copy.
  static LaunchdManager manager(std::uint32_t euid, std::optional<std::string> home) {
    return LaunchdManager(
        LaunchdHost{.euid = [euid] { return euid; }, .home = [home] { return home; }});
  }

  // temp_ is declared before dir_, so it is constructed first and dir_ can be initialised from its
  // path.
  ostreld::testing::TempDir temp_{"ostreld-launchd"};
  fs::path dir_ = temp_.path();
  std::optional<std::string> old_path_;
};

// Pins the whole plist text, tabs and newlines included, for one set of paths. It covers the
// label, the program arguments (binary, --config, config path, run), RunAtLoad and KeepAlive, and
// the stdout and stderr logs under the data directory.
TEST(RenderPlist, IsByteForByteTheLaunchdJob) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>io.tide-furnace.ostreld</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/usr/local/bin/ostreld</string>\n"
      "\t\t<string>--config</string>\n"
      "\t\t<string>/etc/ostrel/config.toml</string>\n"
      "\t\t<string>run</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>/Library/Application Support/ostrel/data/ostreld.out.log</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>/Library/Application Support/ostrel/data/ostreld.err.log</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(render_plist("/usr/local/bin/ostreld", "/etc/ostrel/config.toml",
                         "/Library/Application Support/ostrel/data"),
            expected);
}

// Paths go into XML, so &, < and > must become entities. The invalid 0xff byte must come out as
// the UTF-8 replacement-character sequence rather than as a raw byte.
TEST(RenderPlist, MarkupInPathsIsEscapedAndBadUtf8Replaced) {
  auto text = render_plist("/opt/a&b/<x>/ostreld", std::string("/tmp/c\xff.toml"), "/d");
  EXPECT_NE(text.find("\t\t<string>/opt/a&amp;b/&lt;x&gt;/ostreld</string>\n"), std::string::npos);
  EXPECT_NE(text.find("\t\t<string>/tmp/c\xEF\xBF\xBD.toml</string>\n"), std::string::npos);
}

// Root (euid 0) gets the LaunchDaemons plist and a system/ target whatever home is. Uid 501 gets a
// LaunchAgents plist under home and a gui/501/ target, and no plist when home is empty or unset.
// The restart target depends only on euid, so it exists even where the plist path does not.
TEST(LaunchdPaths, FollowTheEffectiveUserAndHome) {
  struct Case {
    std::uint32_t euid;
    std::optional<std::string> home;
    std::optional<std::string> plist;
    std::string target;
  };
  const Case cases[] = {
      {0, "/Users/alice", "/Library/LaunchDaemons/io.tide-furnace.ostreld.plist",
       "system/io.tide-furnace.ostreld"},
      {0, std::nullopt, "/Library/LaunchDaemons/io.tide-furnace.ostreld.plist",
       "system/io.tide-furnace.ostreld"},
      {501, "/Users/alice", "/Users/alice/Library/LaunchAgents/io.tide-furnace.ostreld.plist",
       "gui/501/io.tide-furnace.ostreld"},
      {501, "", std::nullopt, "gui/501/io.tide-furnace.ostreld"},
      {501, std::nullopt, std::nullopt, "gui/501/io.tide-furnace.ostreld"},
  };
  for (const auto& c : cases) {
    auto got = launchd_plist_path_for(c.euid, c.home);
    // Stops the case when presence differs, because dereferencing got or c.plist below would
    // otherwise be invalid. The message names the uid and home of the case.
    ASSERT_EQ(got.has_value(), c.plist.has_value()) << c.euid << " " << c.home.value_or("<unset>");
    if (got) {
      EXPECT_EQ(got->native(), *c.plist);
    }
    EXPECT_EQ(launchd_restart_target(c.euid), c.target);
  }
}

// With home /h, the data directory becomes /h/Library/Application Support/ostrel/data.
TEST(LaunchdPaths, RenderUsesTheDefaultDataDirectory) {
  auto launchd = LaunchdManager(LaunchdHost{
      .euid = [] { return 501u; }, .home = [] { return std::optional<std::string>("/h"); }});
  EXPECT_EQ(launchd.name(), "launchd");
  auto text = launchd.render("/bin/ostreld", "/cfg/config.toml");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, render_plist("/bin/ostreld", "/cfg/config.toml",
                                "/h/Library/Application Support/ostrel/data"));
}

// Each argument is wrapped in double quotes with inner quotes backslash-escaped, and the items are
// joined by a comma and a space inside brackets. An empty list gives [].
TEST(DebugArgs, QuotesEachArgument) {
  const std::vector<std::string> args{"kickstart", "-k", "a\"b"};
  EXPECT_EQ(debug_args(args), "[\"kickstart\", \"-k\", \"a\\\"b\"]");
  EXPECT_EQ(debug_args({}), "[]");
}

// The stub exits 0, so both restarts succeed. The two kickstart -k calls are logged in order, and
// the root case shows that home plays no part in the target.
TEST_F(Launchctl, RestartKickstartsTheJobOfTheUser) {
  auto root = manager(0, "/ignored");
  auto report = root.restart();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(*report, "ran `launchctl kickstart -k system/io.tide-furnace.ostreld`");

  auto user = manager(501, std::nullopt);
  report = user.restart();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(*report, "ran `launchctl kickstart -k gui/501/io.tide-furnace.ostreld`");
  EXPECT_EQ(calls(), (std::vector<std::string>{"kickstart -k system/io.tide-furnace.ostreld",
                                               "kickstart -k gui/501/io.tide-furnace.ostreld"}));
}

// An exit code and a signal get different wordings; the second case shows the SIGKILL the stub
// raises with its own kill -9.
TEST_F(Launchctl, FailuresNameTheArgumentsAndTheStatus) {
  behave("1");
  auto failed = manager(501, "/h").restart();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "launchctl [\"kickstart\", \"-k\", \"gui/501/io.tide-furnace.ostreld\"] exited with "
            "exit status: 1");

  behave("kill");
  failed = manager(0, "/h").restart();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "launchctl [\"kickstart\", \"-k\", \"system/io.tide-furnace.ostreld\"] exited with "
            "signal: 9 (SIGKILL)");
}

// A PATH holding only a nonexistent directory leaves launchctl unfindable, so the spawn itself
// fails with ENOENT. The error then says "failed to run" instead of "exited with".
TEST_F(Launchctl, AMissingToolCannotBeStarted) {
  set_path((dir_ / "empty").native());
  auto failed = manager(0, "/h").restart();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "failed to run launchctl [\"kickstart\", \"-k\", \"system/io.tide-furnace.ostreld\"]: "
            "No such file or directory (os error 2)");
}

// Install creates the data directory under home, writes the rendered plist into LaunchAgents, and
// runs unload and then load -w on that file.
TEST_F(Launchctl, InstallWritesTheListAndLoadsIt) {
  const fs::path home = dir_ / "home";
  auto launchd = manager(501, home.native());
  auto report = launchd.install("/bin/ostreld", "/cfg/config.toml");
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  const fs::path plist = home / "Library/LaunchAgents/io.tide-furnace.ostreld.plist";
  EXPECT_EQ(*report, "wrote " + plist.native() + " and ran `launchctl load -w`");
  EXPECT_EQ(read_file(plist), *launchd.render("/bin/ostreld", "/cfg/config.toml"));
  EXPECT_TRUE(fs::is_directory(home / "Library/Application Support/ostrel/data"));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"unload " + plist.native(), "load -w " + plist.native()}));
}

// Every call exits 3. The unload failure is ignored, the load failure is returned, and the plist
// written before the load stays on disk.
TEST_F(Launchctl, InstallReportsAFailedLoadAndKeepsTheList) {
  behave("3");
  const fs::path home = dir_ / "home";
  auto failed = manager(501, home.native()).install("/bin/ostreld", "/cfg/config.toml");
  ASSERT_FALSE(failed.has_value());
  const fs::path plist = home / "Library/LaunchAgents/io.tide-furnace.ostreld.plist";
  EXPECT_EQ(failed.error().to_string(),
            "launchctl [\"load\", \"-w\", \"" + plist.native() + "\"] exited with exit status: 3");
  EXPECT_TRUE(fs::exists(plist));
  // The failed unload before it was ignored.
  EXPECT_EQ(calls().size(), 2u);
}

// Uninstall runs unload -w and removes the plist even when launchctl fails. A second uninstall
// finds no plist and does not run launchctl at all.
TEST_F(Launchctl, UninstallUnloadsAndRemoves) {
  const fs::path home = dir_ / "home";
  auto launchd = manager(501, home.native());
  ASSERT_TRUE(launchd.install("/bin/ostreld", "/cfg").has_value());
  const fs::path plist = home / "Library/LaunchAgents/io.tide-furnace.ostreld.plist";
  behave("5");  // a failed unload does not stop the removal
  auto report = launchd.uninstall();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_EQ(*report, "unloaded + removed " + plist.native());
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(calls().back(), "unload -w " + plist.native());

  // Nothing left: no launchctl at all.
  const auto before = calls().size();
  report = launchd.uninstall();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, "no launchd plist installed");
  EXPECT_EQ(calls().size(), before);
}

// For a non-root user without a usable home, install fails before running launchctl and uninstall
// reports that nothing is installed; neither home value produces a logged call.
TEST_F(Launchctl, WithoutHomeThereIsNoUserList) {
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto launchd = manager(501, home);
    auto failed = launchd.install("/bin/ostreld", "/cfg");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "no launchd plist path resolved");
    auto report = launchd.uninstall();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, "no launchd plist installed");
  }
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace ostreld::service
