/*
 * Checks how the default directories are chosen. A table drives the pure form with a given
 * effective user id and HOME, one test drives the form that reads the process by setting and
 * unsetting HOME, and one checks that the default config path is a single stored object. Only a
 * non-root user with a non-empty HOME gets a per-user app directory, and the data directory and
 * config file sit under whichever app directory is chosen.
 */
#include "ostreld/core/paths.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostreld::core {
namespace {

struct DirsCase {
  std::uint32_t euid;
  std::optional<std::string> home;
  std::string app_dir;
};

class DefaultDirsTable : public ::testing::TestWithParam<DirsCase> {};

TEST_P(DefaultDirsTable, PerUserOnlyForNonRootWithAHome) {
  const auto& c = GetParam();
  // Passing the user id and HOME in keeps each row independent of who runs the tests.
  DefaultDirs dirs = default_dirs_for(c.euid, c.home);
  EXPECT_EQ(dirs.app_dir.native(), c.app_dir);
  EXPECT_EQ(dirs.data_dir.native(), c.app_dir + "/data");
  EXPECT_EQ(config_path_in(dirs).native(), c.app_dir + "/config.toml");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DefaultDirsTable,
    ::testing::Values(DirsCase{0, "/Users/ada", "/Library/Application Support/ostrel"},
                      DirsCase{0, std::nullopt, "/Library/Application Support/ostrel"},
                      DirsCase{501, "", "/Library/Application Support/ostrel"},
                      DirsCase{501, std::nullopt, "/Library/Application Support/ostrel"},
                      DirsCase{501, "/Users/ada", "/Users/ada/Library/Application Support/ostrel"},
                      // HOME is raw bytes: not UTF-8 is kept as is.
                      DirsCase{501, "/home/\xff\xfe",
                               "/home/\xff\xfe/Library/Application Support/ostrel"}));

TEST(DefaultDirs, ReadsThisProcesssHomeAndEffectiveUser) {
  // HOME is saved here and put back after the three reads, so later tests in the process see it
  // unchanged; if it was unset at the start, it stays unset.
  std::optional<std::string> saved;
  if (const char* h = ::getenv("HOME"))
    saved = h;
  ::setenv("HOME", "/srv/home-of-test", 1);
  DefaultDirs with_home = default_dirs();
  ::setenv("HOME", "", 1);
  DefaultDirs empty_home = default_dirs();
  ::unsetenv("HOME");
  DefaultDirs no_home = default_dirs();
  if (saved)
    ::setenv("HOME", saved->c_str(), 1);

  const std::string system = "/Library/Application Support/ostrel";
  // The real effective user decides the expectation: as root the HOME set above is ignored.
  EXPECT_EQ(with_home.app_dir.native(),
            ::geteuid() == 0 ? system : "/srv/home-of-test/Library/Application Support/ostrel");
  EXPECT_EQ(empty_home.app_dir.native(), system);
  EXPECT_EQ(no_home.app_dir.native(), system);
}

TEST(DefaultConfigPath, ComputedOnceAndStable) {
  const auto& first = default_config_path();
  // Equal addresses show that each call returns the same object rather than a freshly built path.
  EXPECT_EQ(&first, &default_config_path());
  EXPECT_EQ(first.filename(), "config.toml");
  EXPECT_EQ(first.parent_path().filename(), "ostrel");
}

}  // namespace
}  // namespace ostreld::core
