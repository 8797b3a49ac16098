/*
 * Exercises RunLock on disk, in a temporary directory per test. Acquire creates the lock file and
 * refuses a second holder with a LockHeld payload. NoteFiles replaces the NUL-terminated names
 * kept in that file, and the list outlives its holder, so the next one can delete a killed run's
 * files with CleanLeftovers, which also empties the list.
 */
#include "tallybridge/run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace tallybridge {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RunLockTest, ASecondHolderIsToldAnotherRunHoldsTheLock) {
  testsupport::TempDir dir;
  auto first = RunLock::Acquire(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir / kLockFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both holders live in one process, so the lock has to conflict within a process too; classic
  // fcntl record locks would let this second call through.
  auto second = RunLock::Acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Payload<LockHeld>(), nullptr);
  EXPECT_EQ(second.error().message(),
            "Another tallybridge run holds .tallybridge.lock in this directory, stopping.");

  // Released with its holder, and the file stays.
  { RunLock gone = std::move(*first); }
  // The moved-from `first` is still in scope, so this passes only if the move handed ownership to
  // `gone`.
  EXPECT_TRUE(RunLock::Acquire(dir.path()));
  EXPECT_TRUE(fs::exists(dir / kLockFileName));
}

TEST(RunLockTest, ALockFileThatCannotBeCreatedNamesTheCause) {
  testsupport::TempDir dir;
  fs::create_symlink(dir / "elsewhere", dir / kLockFileName);
  auto viaLink = RunLock::Acquire(dir.path());
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Payload<LockHeld>(), nullptr);
  EXPECT_NE(viaLink.error().message().find("Too many levels of symbolic links"), std::string::npos)
      << viaLink.error().message();
  // The link dangles, so opening through it with plain O_CREAT would have created this target.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  auto missing = RunLock::Acquire(dir / "no-such-dir");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

TEST(RunLockTest, LeftoversOfAKilledRunAreDeletedAndNothingElse) {
  testsupport::TempDir dir;
  // F2 was still being downloaded when the run was killed: only its partial file is on disk.
  for (const char* name :
       {"F1_d.pdf", "F2_d.pdf.part", "other.pdf", "other.pdf.part", "keep.txt", "target.pdf"}) {
    testsupport::WriteFile(dir / name, "x");
  }
  fs::create_symlink(dir / "target.pdf", dir / "link.pdf");
  {
    auto killed = RunLock::Acquire(dir.path());
    ASSERT_TRUE(killed);
    killed->NoteFiles({"F1_d.pdf"});
    // Only F2_d.pdf is noted, yet its .part file must go as well.
    killed->NoteFiles({"F1_d.pdf", "F2_d.pdf", "link.pdf"});
  }
  // Names that are no file of ours, and a fragment cut short by a kill, are never followed.
  std::ofstream(dir / kLockFileName, std::ios::app | std::ios::binary)
      << std::string("../keep.txt\0keep.txt\0othe", 25);

  auto next = RunLock::Acquire(dir.path());
  ASSERT_TRUE(next);
  next->CleanLeftovers();
  EXPECT_FALSE(fs::exists(dir / "F1_d.pdf"));
  EXPECT_FALSE(fs::exists(dir / "F2_d.pdf.part"));
  // is_symlink looks at the link itself, where exists would follow it to target.pdf.
  EXPECT_FALSE(fs::is_symlink(dir / "link.pdf"));
  EXPECT_TRUE(fs::exists(dir / "target.pdf"));
  EXPECT_TRUE(fs::exists(dir / "other.pdf"));
  EXPECT_TRUE(fs::exists(dir / "other.pdf.part"));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  EXPECT_EQ(ReadAll(dir / kLockFileName), "");
}

TEST(RunLockTest, TheNotedListAlwaysHoldsTheLatestNames) {
  testsupport::TempDir dir;
  auto lock = RunLock::Acquire(dir.path());
  ASSERT_TRUE(lock);
  lock->NoteFiles({"a.pdf", "b.pdf"});
  // The explicit length keeps the embedded NULs: 5 + 1 + 5 + 1 = 12 bytes, each name with its own
  // terminator.
  EXPECT_EQ(ReadAll(dir / kLockFileName), std::string("a.pdf\0b.pdf\0", 12));
  lock->NoteFiles({"c.pdf"});
  EXPECT_EQ(ReadAll(dir / kLockFileName), std::string("c.pdf\0", 6));
  lock->NoteFiles({});
  EXPECT_EQ(ReadAll(dir / kLockFileName), "");
}

}  // namespace
}  // namespace tallybridge
