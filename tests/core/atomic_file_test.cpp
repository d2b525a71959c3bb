/*
 * Exercises the atomic file writer: write_file_atomically for content, permission bits, symbolic
 * links and errors; commit_temp_file and create_temp_file for the single steps; and
 * remove_abandoned_temp_files with file_id for clean-up. Faults come from a hook that is called
 * with each AtomicStep and makes that step fail by returning a non-empty error code. The
 * AtomicFile fixture owns a fresh directory and a fixed umask, and its strays helper lists
 * whatever a write left behind, so most tests can demand a directory holding nothing but the
 * target.
 */
#include "ostreld/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ostreld/testing/files.hpp"
#include "ostreld/testing/temp_dir.hpp"

#include <algorithm>
#include <fstream>

namespace ostreld::core {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // With umask 022 a file created with bits 0666 ends up 0644. The umask is process-wide, so
    // TearDown puts back the value saved here.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  /// The names in the directory other than `keep`: leftovers of a write.
  std::vector<std::string> strays(std::initializer_list<std::string_view> keep) const {
    std::vector<std::string> out;
    // directory_iterator does not descend, so files inside subdirectories never count as strays.
    for (const auto& e : fs::directory_iterator(dir_)) {
      auto name = e.path().filename().native();
      if (std::find(keep.begin(), keep.end(), name) == keep.end())
        out.push_back(name);
    }
    return out;
  }

  // tmp_ is declared before dir_ so that it is constructed first; dir_ is initialized from
  // tmp_.path() and depends on that order.
  testing::TempDir tmp_{"ostreld-atomic"};
  fs::path dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

// Expects 0666 & ~022 = 0644 under the fixture's umask, then 0666 once the umask is 0.
TEST_F(AtomicFile, NewFileGetsTheCreationBitsLessTheUmask) {
  auto p = dir_ / "config.toml";
  ASSERT_TRUE(write_file_atomically(p, "a = 1\n", FilePermissions::keep_existing()).has_value());
  EXPECT_EQ(read_file(p), "a = 1\n");
  EXPECT_EQ(mode_of(p), 0644u);
  EXPECT_TRUE(strays({"config.toml"}).empty());

  ::umask(0);
  auto q = dir_ / "other.toml";
  ASSERT_TRUE(write_file_atomically(q, "", FilePermissions::keep_existing()).has_value());
  EXPECT_EQ(read_file(q), "");
  EXPECT_EQ(mode_of(q), 0666u);
}

TEST_F(AtomicFile, ExistingFileKeepsItsBits) {
  auto p = dir_ / "config.toml";
  // The old content is longer than the new, so the exact read below also shows that no tail of the
  // old bytes survives.
  ASSERT_TRUE(write_file(p, "old content that is longer\n", 0640));
  ASSERT_TRUE(write_file_atomically(p, "new\n", FilePermissions::keep_existing()).has_value());
  EXPECT_EQ(read_file(p), "new\n");
  EXPECT_EQ(mode_of(p), 0640u);
}

// Under umask 0 a default creation would give 0666, and the old file is 0644; fixed(0600) must
// beat both.
TEST_F(AtomicFile, FixedBitsWinOverUmaskAndOldFile) {
  ::umask(0);
  auto fresh = dir_ / "fresh.pem";
  ASSERT_TRUE(write_file_atomically(fresh, "secret", FilePermissions::fixed(0600)).has_value());
  EXPECT_EQ(mode_of(fresh), 0600u);

  auto old = dir_ / "old.pem";
  ASSERT_TRUE(write_file(old, "old", 0644));
  ASSERT_TRUE(write_file_atomically(old, "secret", FilePermissions::fixed(0600)).has_value());
  EXPECT_EQ(mode_of(old), 0600u);
  EXPECT_EQ(read_file(old), "secret");
}

TEST_F(AtomicFile, TemporaryIsPrivateBeforeTheFirstByte) {
  ::umask(0);
  auto p = dir_ / "identity.pem";
  int writes = 0;
  // The hook runs at the Write step, before any content goes out, and inspects the temporary from
  // outside.
  auto hook = [&](AtomicStep step) -> std::error_code {
    if (step != AtomicStep::Write)
      return {};
    ++writes;
    auto names = strays({});
    // Exactly one entry is expected: the temporary, since the target has not been created yet.
    EXPECT_EQ(names.size(), 1u);
    for (const auto& name : names) {
      struct stat st {};
      EXPECT_EQ(::stat((dir_ / name).c_str(), &st), 0);
      // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file
      // type bits.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
      EXPECT_EQ(st.st_size, 0) << name;
      EXPECT_TRUE(name.starts_with(".identity.pem.tmp-")) << name;
    }
    return {};
  };
  ASSERT_TRUE(write_file_atomically(p, "k", FilePermissions::fixed(0600), hook).has_value());
  EXPECT_EQ(writes, 1);
}

TEST_F(AtomicFile, SymbolicLinksAreWrittenThrough) {
  fs::create_directory(dir_ / "real");
  auto target = dir_ / "real" / "config.toml";
  ASSERT_TRUE(write_file(target, "old", 0640));
  // A chain: absolute link to a relative link to the file.
  fs::create_symlink("real/config.toml", dir_ / "hop");
  // config.toml is an absolute link to hop, and hop is a relative link that resolves against dir_.
  fs::create_symlink(dir_ / "hop", dir_ / "config.toml");

  ASSERT_TRUE(write_file_atomically(dir_ / "config.toml", "new", FilePermissions::keep_existing())
                  .has_value());
  // Both links must still be links, so the new content went into real/config.toml and the links
  // were not replaced.
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.toml"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "hop"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_TRUE(strays({"real", "hop", "config.toml"}).empty());
  // The temporary lived beside the target, not beside the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 1);
}

// The link's relative target resolves inside dir_, where the write is expected to create
// made.toml.
TEST_F(AtomicFile, DanglingLinkCreatesItsTarget) {
  fs::create_symlink("made.toml", dir_ / "link.toml");
  ASSERT_TRUE(
      write_file_atomically(dir_ / "link.toml", "x", FilePermissions::keep_existing()).has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.toml"));
  EXPECT_EQ(read_file(dir_ / "made.toml"), "x");
}

TEST_F(AtomicFile, MissingDirectoryAndDirectoryTargetFail) {
  auto missing = write_file_atomically(dir_ / "nope" / "f", "x", FilePermissions::keep_existing());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

  fs::create_directory(dir_ / "sub");
  auto onto_dir = write_file_atomically(dir_ / "sub", "x", FilePermissions::keep_existing());
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error().code(), std::errc::is_a_directory);
}

// Runs the fault test once for each step listed in INSTANTIATE_TEST_SUITE_P.
class AtomicFileFault : public AtomicFile, public ::testing::WithParamInterface<AtomicStep> {};

TEST_P(AtomicFileFault, FailureBeforeTheRenameLeavesTheOldFileWhole) {
  auto p = dir_ / "config.toml";
  ASSERT_TRUE(write_file(p, "enrolled = true\n", 0640));
  const AtomicStep failing = GetParam();
  bool reached = false;
  auto hook = [&](AtomicStep step) -> std::error_code {
    if (step != failing)
      return {};
    reached = true;
    return std::make_error_code(std::errc::no_space_on_device);
  };
  auto r = write_file_atomically(p, "half-written replacement\n", FilePermissions::keep_existing(),
                                 hook);
  ASSERT_TRUE(reached);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::errc::no_space_on_device);
  EXPECT_EQ(read_file(p), "enrolled = true\n");
  EXPECT_EQ(mode_of(p), 0640u);
  // Whichever step fails, the temporary must be gone and the old content and 0640 bits untouched.
  EXPECT_TRUE(strays({"config.toml"}).empty());
}

// SyncDir is left out: as the tests below show, it runs after the rename, when the old file has
// already been replaced.
INSTANTIATE_TEST_SUITE_P(EveryStep, AtomicFileFault,
                         ::testing::Values(AtomicStep::CreateTemp, AtomicStep::SetMode,
                                           AtomicStep::Write, AtomicStep::SyncFile,
                                           AtomicStep::Close, AtomicStep::Rename));

// CreateTemp is absent because the temporary comes from create_temp_file, outside
// commit_temp_file.
TEST_F(AtomicFile, TheCommitNamesTheStepThatFailed) {
  auto target = dir_ / "target";
  for (AtomicStep failing : {AtomicStep::SetMode, AtomicStep::Write, AtomicStep::SyncFile,
                             AtomicStep::Close, AtomicStep::Rename, AtomicStep::SyncDir}) {
    // Each round resets the target to "old", so every round judges the rename by its own result.
    ASSERT_TRUE(write_file(target, "old", 0600));
    auto temp = create_temp_file(dir_, "c-", 0600);
    ASSERT_TRUE(temp.has_value());
    std::vector<AtomicStep> seen;
    CommitSteps steps;
    steps.mode_after_write = 0640;
    auto r = commit_temp_file(*temp, "new", target, steps, [&](AtomicStep step) {
      seen.push_back(step);
      return step == failing ? std::make_error_code(std::errc::no_space_on_device)
                             : std::error_code{};
    });
    ASSERT_FALSE(r.has_value()) << static_cast<int>(failing);
    EXPECT_EQ(r.error().step, failing);
    EXPECT_EQ(r.error().error.code(), std::errc::no_space_on_device);
    // The failing step is the last one the hook sees, so no later step ran after the error.
    EXPECT_EQ(seen.back(), failing);
    // Before the rename the target is untouched; a failed directory flush comes after it.
    EXPECT_EQ(read_file(target), failing == AtomicStep::SyncDir ? "new" : "old");
  }
  // The temporaries went with their objects, or became the target.
  EXPECT_TRUE(strays({"target"}).empty());
  // Only the SyncDir round gets past the rename, and it is the last round, so the target keeps the
  // 0640 set by mode_after_write.
  EXPECT_EQ(mode_of(target), 0640u);
}

// The rename has already put "new" in place, yet the flush error still makes the call fail.
TEST_F(AtomicFile, FailedDirectoryFlushIsReportedAfterTheSwap) {
  auto p = dir_ / "config.toml";
  ASSERT_TRUE(write_file(p, "old", 0600));
  auto hook = [](AtomicStep step) -> std::error_code {
    return step == AtomicStep::SyncDir ? std::make_error_code(std::errc::io_error)
                                       : std::error_code{};
  };
  auto r = write_file_atomically(p, "new", FilePermissions::keep_existing(), hook);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::errc::io_error);
  EXPECT_EQ(read_file(p), "new");
  EXPECT_TRUE(strays({"config.toml"}).empty());
}

TEST_F(AtomicFile, TemporaryFileHasTheCallersPrefixAndGoesUnlessKept) {
  fs::path first, second;
  {
    auto a = create_temp_file(dir_, ".ostreld-update-", 0666);
    auto b = create_temp_file(dir_, ".ostreld-update-", 0666);
    ASSERT_TRUE(a.has_value() && b.has_value());
    first = a->path();
    second = b->path();
    EXPECT_NE(first, second);
    for (const auto& p : {first, second}) {
      EXPECT_EQ(p.parent_path(), dir_);
      auto name = p.filename().native();
      ASSERT_TRUE(name.starts_with(".ostreld-update-")) << name;
      auto suffix = name.substr(std::string_view(".ostreld-update-").size());
      // The suffix must be 12 lowercase hexadecimal characters.
      EXPECT_EQ(suffix.size(), 12u) << name;
      EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    // The fixture's umask (022) applies to the creation bits.
    EXPECT_EQ(mode_of(first), 0644u);
    ASSERT_EQ(::write(a->fd(), "x", 1), 1);
    // close is expected to return a falsy value on success, after which the written byte is
    // readable under the path.
    EXPECT_FALSE(a->close());
    EXPECT_EQ(read_file(first), "x");
    // b is kept and survives the end of the scope; a is not kept and must be removed there.
    b->keep();
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
}

TEST_F(AtomicFile, TemporaryFileNamesComeFromTheCallersSourceUntilItsTriesRunOut) {
  ASSERT_TRUE(write_file(dir_ / "x-taken", "someone else's"));
  int asked = 0;
  TempFileNames names;
  // Calls 1 and 2 give "taken", which collides with x-taken; call 3 gives "free", so asked ends at
  // 3 and the file is x-free.
  names.suffix = [&] { return ++asked < 3 ? std::string("taken") : std::string("free"); };
  auto created = create_temp_file(dir_, "x-", 0600, {}, names);
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ(created->path(), dir_ / "x-free");
  EXPECT_EQ(asked, 3);

  names.suffix = [&] {
    ++asked;
    return std::string("taken");
  };
  // With every suffix colliding and 5 tries, creation stops after exactly 5 names and reports
  // EEXIST.
  names.tries = 5;
  asked = 0;
  auto plain = create_temp_file(dir_, "x-", 0600, {}, names);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(plain.error().to_string(), "File exists (os error 17)");

  // exhausted replaces only the message text; the code below must still be file_exists.
  names.exhausted = "too many temporary files exist";
  auto named = create_temp_file(dir_, "x-", 0600, {}, names);
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().to_string(), "too many temporary files exist");
  EXPECT_EQ(named.error().code(), std::errc::file_exists);
  EXPECT_EQ(read_file(dir_ / "x-taken"), "someone else's");
  EXPECT_TRUE(strays({"x-taken", "x-free"}).empty());
}

/// Whether another open of `path` is granted an exclusive `flock` at once.
bool lockable(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool granted = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return granted;
}

TEST_F(AtomicFile, ALockedTemporaryStaysLockedUntilItGoesAndCleanUpsPassIt) {
  auto any = [](std::string_view) { return true; };
  TempFileNames names;
  names.locked = true;
  fs::path path;
  {
    auto temp = create_temp_file(dir_, "w-", 0600, {}, names);
    ASSERT_TRUE(temp.has_value()) << temp.error().to_string();
    path = temp->path();
    EXPECT_FALSE(lockable(path));
    // While the temporary's lock is held, clean-up removes nothing even though the predicate
    // accepts every suffix.
    EXPECT_EQ(remove_abandoned_temp_files(dir_, "w-", any), 0u);
    // Closing the written descriptor does not let go of the lock: the file is still to be
    // renamed.
    EXPECT_FALSE(temp->close());
    EXPECT_FALSE(lockable(path));
    EXPECT_EQ(remove_abandoned_temp_files(dir_, "w-", any), 0u);
    EXPECT_TRUE(fs::exists(path));
    temp->keep();
  }
  // Kept and no longer held: an abandoned file, which a clean-up takes.
  EXPECT_TRUE(lockable(path));
  EXPECT_EQ(remove_abandoned_temp_files(dir_, "w-", any), 1u);
  EXPECT_FALSE(fs::exists(path));

  // Without `locked`, nothing holds the file.
  auto plain = create_temp_file(dir_, "w-", 0600);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(lockable(plain->path()));
}

TEST_F(AtomicFile, CleanUpTakesOnlyNamesItsCallerAccepts) {
  for (const char* name : {"w-abc", "w-abd", "w-xyz", "x-abc"})
    ASSERT_TRUE(write_file(dir_ / name, name, 0600)) << name;
  // The predicate sees the name after the prefix: "abc" and "abd" pass, "xyz" does not, and x-abc
  // never matches the w- prefix.
  auto starts_with_ab = [](std::string_view suffix) { return suffix.starts_with("ab"); };
  EXPECT_EQ(remove_abandoned_temp_files(dir_, "w-", starts_with_ab), 2u);
  auto left = strays({});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"w-xyz", "x-abc"}));
  // A missing directory gives a count of 0 rather than a failure.
  EXPECT_EQ(remove_abandoned_temp_files(dir_ / "missing", "w-", starts_with_ab), 0u);
}

TEST_F(AtomicFile, CleanUpKeepsTheFilesItIsToldOfUnderAnyName) {
  auto any = [](std::string_view) { return true; };
  ASSERT_TRUE(write_file(dir_ / "w-kept", "in use", 0755));
  ASSERT_TRUE(write_file(dir_ / "w-left", "abandoned", 0600));
  // A second name of the kept file, and a file of its content that is another file.
  fs::create_hard_link(dir_ / "w-kept", dir_ / "w-link");
  ASSERT_TRUE(write_file(dir_ / "w-copy", "in use", 0755));
  auto kept = file_id(dir_ / "w-kept");
  ASSERT_TRUE(kept.has_value());
  // A hard link shares the file_id; a copy with the same content does not.
  EXPECT_EQ(file_id(dir_ / "w-link"), kept);
  EXPECT_NE(file_id(dir_ / "w-copy"), kept);
  EXPECT_FALSE(file_id(dir_ / "missing").has_value());

  // With w-kept's id excluded, only w-left and w-copy go; w-link survives because it names the
  // same file.
  EXPECT_EQ(remove_abandoned_temp_files(dir_, "w-", any, std::span(&*kept, 1)), 2u);
  auto left = strays({});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"w-kept", "w-link"}));
  EXPECT_EQ(read_file(dir_ / "w-kept"), "in use");
}

TEST_F(AtomicFile, TemporaryFileCreationFaultIsReportedAndLeavesNothing) {
  auto hook = [](AtomicStep step) -> std::error_code {
    return step == AtomicStep::CreateTemp ? std::make_error_code(std::errc::no_space_on_device)
                                          : std::error_code{};
  };
  auto r = create_temp_file(dir_, ".ostreld-update-", 0700, hook);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), std::errc::no_space_on_device);
  EXPECT_TRUE(strays({}).empty());
  // Creating a temporary in a directory that does not exist must fail.
  EXPECT_FALSE(create_temp_file(dir_ / "missing", "x-", 0600).has_value());
}

}  // namespace
}  // namespace ostreld::core
