/*
 * Tests `swap_binary`, which replaces an executable by writing the new bytes to a temporary named
 * ".ostreld-update-" plus six alphanumerics beside it, then renaming it over the target.
 * `SwapOptions::fault` is called at each `SwapStep` and lets a test observe the directory mid-swap
 * or inject an error at that step; `SwapOptions::names` supplies the six-character suffixes. Each
 * fixture test starts from a fresh temporary directory holding "ostreld" at mode 0755, and
 * `strays` lists everything else there, so the tests can check which temporaries and leftovers a
 * swap creates, keeps or removes. `HeldLock` imitates another process whose swap is still writing
 * its temporary.
 */
#include "ostreld/update/swap.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "ostreld/platform/platform.hpp"
#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

namespace ostreld::update {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Views a string's bytes without copying; the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// Holds an exclusive `flock` on a file through an open of its own, as a swap in another
/// process holds its temporary while it writes.
class HeldLock {
 public:
  // A descriptor of its own, so the lock is tied to this open and ends only when the destructor
  // closes it.
  explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // Takes the lock as well as reporting it; LOCK_NB makes a contended lock return false at once
  // instead of blocking the test.
  bool ok() const { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_;
};

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    exe_ = dir_ / "ostreld";
    ASSERT_TRUE(write_file(exe_, "old executable", 0755));
  }

  /// Names in the directory besides the executable.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    // Compares whole paths, so a file named like the executable in another directory would not be
    // excluded.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path() != exe_)
        out.push_back(e.path().filename().native());
    return out;
  }

  // Declared before `dir_`, whose initializer reads `temp_.path()`; members initialize in
  // declaration order, so swapping these two lines would read an unconstructed object.
  ostreld::testing::TempDir temp_{"ostreld-swap"};
  fs::path dir_ = temp_.path();
  fs::path exe_;
};

TEST_F(Swap, ReplacesTheExecutableWithMode0755) {
  ::umask(077);  // the final bits do not depend on the umask
  // With umask 077, relying on the creation mode would give 0700; the 0755 check therefore proves
  // an explicit chmod. The umask is restored before the ASSERT so a failure does not leave 077 for
  // later tests.
  auto swapped = swap_binary(exe_, bytes_of("new executable, longer than the old one"));
  ::umask(022);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().to_string();
  EXPECT_EQ(read_file(exe_), "new executable, longer than the old one");
  EXPECT_EQ(mode_of(exe_), 0755u);
  EXPECT_TRUE(strays().empty());
}

TEST_F(Swap, ARunningImageKeepsItsOldFile) {
  // An open descriptor stands for the running process's image: it still reads the old bytes.
  std::ifstream running(exe_, std::ios::binary);
  // The rename swaps the directory entry; the stream opened earlier still reads the old file's
  // contents.
  ASSERT_TRUE(swap_binary(exe_, bytes_of("new")).has_value());
  std::stringstream ss;
  ss << running.rdbuf();
  EXPECT_EQ(ss.str(), "old executable");
  EXPECT_EQ(read_file(exe_), "new");
}

TEST_F(Swap, TheTemporaryIsPrivateAndNamedAfterThePrefix) {
  std::vector<std::string> seen;
  SwapOptions options;
  // At the Write step the temporary exists and is the only stray; it must already be 0600, as the
  // chmod to 0755 comes later.
  options.fault = [&](SwapStep step) -> std::error_code {
    if (step == SwapStep::Write) {
      for (const auto& name : strays()) {
        seen.push_back(name);
        EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
      }
    }
    return {};
  };
  ASSERT_TRUE(swap_binary(exe_, bytes_of("x"), options).has_value());
  ASSERT_EQ(seen.size(), 1u);
  const std::string& name = seen[0];
  // 22 is the 16-character ".ostreld-update-" prefix plus a six-character suffix.
  ASSERT_EQ(name.size(), 22u) << name;
  EXPECT_TRUE(name.starts_with(".ostreld-update-")) << name;
  EXPECT_TRUE(std::all_of(name.begin() + 16, name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  })) << name;
}

TEST_F(Swap, RandomSuffixesUseTheWholeAlphabet) {
  std::set<char> chars;
  // 2000 suffixes of 6 characters give 12000 draws; 62 is 26 upper-case letters, 26 lower-case
  // letters and 10 digits.
  for (int i = 0; i < 2000; ++i) {
    auto s = random_swap_suffix();
    ASSERT_EQ(s.size(), 6u);
    chars.insert(s.begin(), s.end());
  }
  // 12000 draws from 62 characters miss one with negligible probability.
  EXPECT_EQ(chars.size(), 62u);
}

TEST_F(Swap, TakenNamesAreSkippedUntilTheNameSpaceIsExhausted) {
  // Another swap's temporary, still being written.
  ASSERT_TRUE(write_file(dir_ / ".ostreld-update-AAAAAA", "someone else's"));
  HeldLock writer(dir_ / ".ostreld-update-AAAAAA");
  ASSERT_TRUE(writer.ok());
  int asked = 0;
  SwapOptions options;
  // Calls 1 to 4 return the taken name and the fifth a free one, so `asked` ends at 5 and the
  // locked file is never overwritten.
  options.names = [&] { return ++asked < 5 ? std::string("AAAAAA") : std::string("BBBBBB"); };
  ASSERT_TRUE(swap_binary(exe_, bytes_of("new"), options).has_value());
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(read_file(exe_), "new");
  EXPECT_EQ(read_file(dir_ / ".ostreld-update-AAAAAA"), "someone else's");

  asked = 0;
  // Always the taken name: the swap gives up after 65536 attempts, and the executable keeps the
  // first round's bytes.
  options.names = [&] {
    ++asked;
    return std::string("AAAAAA");
  };
  auto exhausted = swap_binary(exe_, bytes_of("newer"), options);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(asked, 65536);
  EXPECT_EQ(exhausted.error().to_string(), "apply update: create temp file in " + dir_.native() +
                                               ": too many temporary files exist");
  EXPECT_EQ(read_file(exe_), "new");
}

TEST_F(Swap, LeftoversOfEarlierSwapsAreRemovedAndNothingElse) {
  // A crash while writing leaves a private partial file; one after the chmod a complete one.
  ASSERT_TRUE(write_file(dir_ / ".ostreld-update-Ab3xZ9", "partial", 0600));
  ASSERT_TRUE(write_file(dir_ / ".ostreld-update-QQQQQQ", "complete build", 0755));
  // Each near-miss of the pattern stays: a five- or seven-character suffix, a "-" in it, no
  // suffix, no leading dot, a trailing "~", another prefix, an unrelated name.
  const std::vector<std::string> others = {
      ".ostreld-update-ABCDE",     ".ostreld-update-ABCDEFG",
      ".ostreld-update-ABC-EF",    ".ostreld-update-",
      "ostreld-update-ABCDEF",     ".ostreld-update-ABCDEF~",
      ".ostreld.tmp-0123456789ab", "notes.txt",
  };
  for (const auto& name : others)
    ASSERT_TRUE(write_file(dir_ / name, "keep " + name, 0600)) << name;
  // Names of the pattern that are no regular file, or only a link to one, stay too.
  fs::create_directory(dir_ / ".ostreld-update-DIRDIR");
  ASSERT_TRUE(write_file(dir_ / "target", "linked", 0600));
  fs::create_symlink(dir_ / "target", dir_ / ".ostreld-update-LINKED");

  ASSERT_TRUE(swap_binary(exe_, bytes_of("new")).has_value());
  EXPECT_EQ(read_file(exe_), "new");
  EXPECT_FALSE(fs::exists(dir_ / ".ostreld-update-Ab3xZ9"));
  EXPECT_FALSE(fs::exists(dir_ / ".ostreld-update-QQQQQQ"));
  for (const auto& name : others)
    EXPECT_EQ(read_file(dir_ / name), "keep " + name) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".ostreld-update-DIRDIR"));
  EXPECT_TRUE(fs::is_symlink(dir_ / ".ostreld-update-LINKED"));
  EXPECT_EQ(read_file(dir_ / "target"), "linked");
  // The eight near-misses plus the directory, the symlink and its target: 11 names.
  EXPECT_EQ(strays().size(), others.size() + 3);
}

TEST_F(Swap, ATemporaryAnotherSwapStillWritesIsKept) {
  // Held by another process's swap, as far as this one can tell.
  ASSERT_TRUE(write_file(dir_ / ".ostreld-update-HELD00", "being written", 0600));
  HeldLock writer(dir_ / ".ostreld-update-HELD00");
  ASSERT_TRUE(writer.ok());

  // A second swap starts while the first one writes: its clean-up must leave the first one's
  // temporary, which the first then renames into place.
  std::optional<std::expected<void, UpdateError>> second;
  std::vector<std::string> during_second;
  SwapOptions first;
  first.fault = [&](SwapStep step) -> std::error_code {
    // `!second` keeps it to one nested swap even if the hook is called again at the Write step.
    if (step == SwapStep::Write && !second) {
      second = swap_binary(exe_, bytes_of("second"));
      during_second = strays();
    }
    return {};
  };
  auto swapped = swap_binary(exe_, bytes_of("first"), first);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().to_string();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value()) << second->error().to_string();
  // The held file and the first swap's temporary survived the second swap.
  EXPECT_EQ(during_second.size(), 2u);
  EXPECT_EQ(read_file(exe_), "first");
  EXPECT_EQ(mode_of(exe_), 0755u);
  EXPECT_EQ(strays(), std::vector<std::string>{".ostreld-update-HELD00"});
  EXPECT_EQ(read_file(dir_ / ".ostreld-update-HELD00"), "being written");
}

TEST_F(Swap, AFailureAtAnyStepLeavesTheOldExecutableAndNoTemporary) {
  struct Case {
    SwapStep step;
    std::string error;  // after "apply update: "
  };
  // The text the tests expect for std::errc::io_error, with its errno value.
  const std::string eio = "Input/output error (os error 5)";
  const Case cases[] = {
      {SwapStep::CreateTemp, "create temp file in " + dir_.native() + ": " + eio},
      {SwapStep::Write, "write new binary: " + eio},
      {SwapStep::SetMode, "chmod 0755 " + dir_.native() + "/.ostreld-update-"},
      {SwapStep::SyncFile, "flush new binary: " + eio},
      {SwapStep::Close, "close new binary: " + eio},
      {SwapStep::Rename, "rename new binary over " + exe_.native() + ": " + eio},
  };
  for (const auto& c : cases) {
    SwapOptions options;
    options.fault = [&](SwapStep step) {
      return step == c.step ? std::make_error_code(std::errc::io_error) : std::error_code{};
    };
    auto failed = swap_binary(exe_, bytes_of("new"), options);
    ASSERT_FALSE(failed.has_value()) << static_cast<int>(c.step);
    EXPECT_EQ(failed.error().kind(), UpdateError::Kind::Apply);
    EXPECT_TRUE(failed.error().to_string().starts_with("apply update: " + c.error))
        << failed.error().to_string();
    EXPECT_EQ(read_file(exe_), "old executable");
    EXPECT_EQ(mode_of(exe_), 0755u);
    // gtest evaluates the streamed message only when the check fails, so `strays()[0]` is read
    // only when the list is non-empty.
    EXPECT_TRUE(strays().empty()) << strays()[0];
  }
}

TEST_F(Swap, AnExecutableNamedLikeALeftoverIsNeverTakenForOne) {
  // The executable carries the temporaries' name; a true leftover lies beside it.
  const fs::path exe = dir_ / ".ostreld-update-Ab3xZ9";
  const std::string image = "#!/bin/sh\necho an executable named like a leftover\n";
  ASSERT_TRUE(write_file(exe, image, 0755));
  ASSERT_TRUE(write_file(dir_ / ".ostreld-update-QQQQQQ", "partial", 0600));
  SwapOptions full_disk;
  full_disk.fault = [](SwapStep step) {
    return step == SwapStep::Write ? std::make_error_code(std::errc::no_space_on_device)
                                   : std::error_code{};
  };
  // The true leftover is gone although the swap failed at Write, so the clean-up has already run
  // by then, yet it spared the executable.
  auto failed = swap_binary(exe, bytes_of("a new build that does not fit"), full_disk);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(),
            "apply update: write new binary: No space left on device (os error 28)");
  EXPECT_EQ(read_file(exe), image);
  EXPECT_EQ(mode_of(exe), 0755u);
  EXPECT_FALSE(fs::exists(dir_ / ".ostreld-update-QQQQQQ"));
  EXPECT_EQ(strays(), std::vector<std::string>{exe.filename().native()});

  // A swap that succeeds still replaces it.
  ASSERT_TRUE(swap_binary(exe, bytes_of("new")).has_value());
  EXPECT_EQ(read_file(exe), "new");
  EXPECT_EQ(strays(), std::vector<std::string>{exe.filename().native()});
}

TEST(SwapBesideTheRunningImage, TheRunningExecutableIsNeverTakenForALeftover) {
  // The running test program under a leftover's name, beside another executable that is
  // swapped: a hard link, so in a directory of the same file system as the program.
  auto self = platform::executable_path();
  ASSERT_TRUE(self.has_value()) << self.error().message();
  std::string pattern = (self->parent_path() / "swap-beside-XXXXXX").native();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  const fs::path dir = pattern;
  // Removes the scratch directory on scope exit, including when an ASSERT returns early.
  struct Removed {
    fs::path dir;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed{dir};
  const fs::path running = dir / ".ostreld-update-RUNNIN";
  // The link gives the running program's file the leftover name ".ostreld-update-RUNNIN" without
  // copying it.
  ASSERT_EQ(::link(self->c_str(), running.c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(write_file(dir / "ostreld", "old executable", 0755));
  ASSERT_TRUE(write_file(dir / ".ostreld-update-QQQQQQ", "partial", 0600));

  ASSERT_TRUE(swap_binary(dir / "ostreld", bytes_of("new")).has_value());
  EXPECT_EQ(read_file(dir / "ostreld"), "new");
  EXPECT_FALSE(fs::exists(dir / ".ostreld-update-QQQQQQ"));
  struct stat by_link {};
  struct stat by_self {};
  ASSERT_EQ(::stat(running.c_str(), &by_link), 0) << std::strerror(errno);
  ASSERT_EQ(::stat(self->c_str(), &by_self), 0);
  // An equal inode shows the leftover-named link still points at the running program after the
  // clean-up.
  EXPECT_EQ(by_link.st_ino, by_self.st_ino);
}

TEST_F(Swap, AFailedDirectoryFlushIsNoFailureOfTheSwap) {
  SwapOptions options;
  // A failure flushing the directory after the rename is reported by the hook but must not fail
  // the swap or undo the rename.
  options.fault = [](SwapStep step) {
    return step == SwapStep::SyncDir ? std::make_error_code(std::errc::io_error)
                                     : std::error_code{};
  };
  ASSERT_TRUE(swap_binary(exe_, bytes_of("new"), options).has_value());
  EXPECT_EQ(read_file(exe_), "new");
  EXPECT_TRUE(strays().empty());
}

TEST_F(Swap, TheNewFileIsWholeAndFlushedBeforeTheRename) {
  std::vector<SwapStep> order;
  std::string content_at_sync;
  SwapOptions options;
  options.fault = [&](SwapStep step) -> std::error_code {
    // Records each step once, as the hook may be called repeatedly for one step, for example per
    // chunk of a large write.
    if (order.empty() || order.back() != step)
      order.push_back(step);
    if (step == SwapStep::SyncFile) {
      auto names = strays();
      EXPECT_EQ(names.size(), 1u);
      if (!names.empty())
        content_at_sync = read_file(dir_ / names[0]);
    }
    return {};
  };
  // Over 3 MiB, so the write is large enough that a partial write would show in the content read
  // at SyncFile.
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  ASSERT_TRUE(swap_binary(exe_, bytes_of(big), options).has_value());
  EXPECT_EQ(order, (std::vector<SwapStep>{SwapStep::CreateTemp, SwapStep::Write, SwapStep::SetMode,
                                          SwapStep::SyncFile, SwapStep::Close, SwapStep::Rename,
                                          SwapStep::SyncDir}));
  EXPECT_EQ(content_at_sync, big);
  EXPECT_EQ(read_file(exe_), big);
}

TEST_F(Swap, APathWithoutParentIsRefused) {
  // Both "/" and the empty path are refused before any file is created, naming the path as given.
  for (const char* p : {"/", ""}) {
    auto failed = swap_binary(p, bytes_of("x"));
    ASSERT_FALSE(failed.has_value()) << p;
    EXPECT_EQ(failed.error().to_string(),
              std::string("apply update: current exe ") + p + " has no parent directory");
  }
}

TEST_F(Swap, ARelativePathIsTakenFromTheWorkingDirectory) {
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto swapped = swap_binary("ostreld", bytes_of("relative"));
  // Restored before the ASSERT so a failed swap does not leave later tests running in the
  // temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(swapped.has_value()) << swapped.error().to_string();
  EXPECT_EQ(read_file(exe_), "relative");
  EXPECT_TRUE(strays().empty());
}

TEST_F(Swap, AnUnwritableDirectoryFailsAtCreation) {
  // The parent directory does not exist, so creating the temporary fails with ENOENT and nothing
  // is renamed.
  auto missing = dir_ / "gone" / "ostreld";
  auto failed = swap_binary(missing, bytes_of("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "apply update: create temp file in " +
                                            (dir_ / "gone").native() +
                                            ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostreld::update
