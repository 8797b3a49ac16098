#include <gtest/gtest.h>

#include <chrono>

#include "notifs/notifs.h"

namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, RoundsHalvesAwayFromZeroAndDropsLeadingZeroUnits) {
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {400ms, "0s"},
      {499999999ns, "0s"},
      {500ms, "1s"},
      {1500ms, "2s"},
      {2500ms, "3s"},
      {45s, "45s"},
      {59500ms, "1m0s"},
      {4min + 5s, "4m5s"},
      {1h + 5s, "1h0m5s"},
      {1h + 2min + 3s, "1h2m3s"},
      {3599500ms, "1h0m0s"},
      {30h, "30h0m0s"},
      {-1500ms, "-2s"},
      {-400ms, "0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifs::DurationText(c.elapsed), c.want)
        << std::chrono::duration_cast<std::chrono::nanoseconds>(c.elapsed).count() << "ns";
  }
}

TEST(InstantTest, NowCarriesBothClocks) {
  notifs::Instant before = notifs::Instant::Now();
  notifs::Instant after = notifs::Instant::Now();
  EXPECT_LE(before.mono, after.mono);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - after.wall), 5s);
}

}  // namespace
