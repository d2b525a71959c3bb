#include "ostreld/core/paths.hpp"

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

TEST(DefaultConfigPath, ComputedOnceAndStable) {
  const auto& first = default_config_path();
  EXPECT_EQ(&first, &default_config_path());
  EXPECT_EQ(first.filename(), "config.toml");
  EXPECT_EQ(first.parent_path().filename(), "ostrel");
}

}  // namespace
}  // namespace ostreld::core
