#include "tallybridge/ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tallybridge {
namespace {

// Records what the ledger mirrors and deletes; both are called under the ledger's lock.
struct Recorded {
  std::vector<std::vector<std::string>> mirrored{{}};
  std::vector<std::string> removed;
  // Names deleted while the mirror did not hold them: a kill then would leave them unknown.
  std::vector<std::string> removedUnmirrored;

  DiskLedger Ledger() {
    return DiskLedger([this](const std::vector<std::string>& names) { mirrored.push_back(names); },
                      [this](const std::string& name) {
                        removed.push_back(name);
                        if (std::ranges::count(mirrored.back(), name) == 0) {
                          removedUnmirrored.push_back(name);
                        }
                      });
  }
};

TEST(DiskLedgerTest, AFileIsMirroredBeforeItIsWrittenAndForgottenOnceDeleted) {
  Recorded r;
  DiskLedger ledger = r.Ledger();
  ledger.Add("F1_d.pdf");
  ledger.Add("F2_d.pdf");
  ledger.Done("F2_d.pdf", false);  // never written: nothing to delete
  ledger.Done("F1_d.pdf", true);
  EXPECT_EQ(r.mirrored, (std::vector<std::vector<std::string>>{
                            {}, {"F1_d.pdf"}, {"F1_d.pdf", "F2_d.pdf"}, {}}));
  EXPECT_EQ(r.removed, std::vector<std::string>{"F1_d.pdf"});
  EXPECT_TRUE(r.removedUnmirrored.empty());
}

// Four callers at once, each adding and deleting its files in turn: while any file is on disk
// the mirrored list only grows (a shorter one is written by emptying the copy first, which a kill
// could catch half done), and it is emptied whenever none is, at the latest every 256 names.
TEST(DiskLedgerTest, TheMirrorOnlyGrowsWhileAnyFileIsOnDiskAndIsEmptiedAtLeastEvery256) {
  Recorded r;
  DiskLedger ledger = r.Ledger();
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&ledger, t] {
        for (int i = 0; i < 150; ++i) {
          const std::string name = "F" + std::to_string(t) + "-" + std::to_string(i) + "_d.pdf";
          ledger.Add(name);
          ledger.Done(name, true);
        }
      });
    }
  }
  EXPECT_EQ(r.removed.size(), 600u);
  EXPECT_TRUE(r.removedUnmirrored.empty());
  std::size_t longest = 0, emptied = 0;
  for (std::size_t k = 1; k < r.mirrored.size(); ++k) {
    const auto& before = r.mirrored[k - 1];
    const auto& now = r.mirrored[k];
    longest = std::max(longest, now.size());
    if (now.empty()) {
      ++emptied;
    } else {
      EXPECT_TRUE(now.size() > before.size() &&
                  std::equal(before.begin(), before.end(), now.begin()))
          << k;
    }
  }
  EXPECT_LE(longest, DiskLedger::kMostNoted);
  EXPECT_GE(emptied, 3u);
  EXPECT_TRUE(r.mirrored.back().empty());
}

}  // namespace
}  // namespace tallybridge
