#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vadudo/internal.h"
#include "vadudo/vadudo.h"

namespace {

namespace fs = std::filesystem;

TEST(CleanFileTest, RemovesFilesAndEmptyFoldersIgnoringFailures) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "a.pdf", "x");
  testsupport::WriteFile(dir / "b.pdf", "x");
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "full");
  testsupport::WriteFile(dir / "full" / "keep", "x");

  vadudo::CleanFile({(dir / "a.pdf").string(), (dir / "missing.pdf").string(),
                     (dir / "b.pdf").string(), (dir / "a.pdf").string(), (dir / "empty").string(),
                     (dir / "full").string()});

  EXPECT_FALSE(fs::exists(dir / "a.pdf"));
  EXPECT_FALSE(fs::exists(dir / "b.pdf"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(fs::exists(dir / "full" / "keep"));
}

TEST(CleanFileTest, EmptyListCallsNothing) {
  int calls = 0;
  vadudo::cleanFiles({}, [&](const std::string&) { ++calls; });
  EXPECT_EQ(calls, 0);
  vadudo::CleanFile({});
}

TEST(CleanFileTest, PathWithNulDeletesNothing) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "keep", "x");
  vadudo::CleanFile({(dir / "keep").string() + std::string("\0.pdf", 5)});
  EXPECT_TRUE(fs::exists(dir / "keep"));
}

TEST(CleanFileTest, ThousandsOfFilesAreAllDeleted) {
  testsupport::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) {
    paths.push_back((dir / (std::to_string(i) + ".pdf")).string());
    testsupport::WriteFile(paths.back(), "%PDF");
  }
  vadudo::CleanFile(paths);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// One thread per file would exhaust the process for an account with thousands of invoices.
TEST(CleanFileTest, WorkerThreadsAreBounded) {
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) paths.push_back(std::to_string(i));
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::map<std::string, int> seen;
  vadudo::cleanFiles(paths, [&](const std::string& p) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++seen[p];
  });
  EXPECT_LE(threads.size(), vadudo::kCleanWorkers);
  ASSERT_EQ(seen.size(), paths.size());
  for (const auto& [path, n] : seen) EXPECT_EQ(n, 1) << path;
}

}  // namespace
