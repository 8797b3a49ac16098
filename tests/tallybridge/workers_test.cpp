#include "tallybridge/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace tallybridge {
namespace {

// Starts threads until the `failAt`th, which the system refuses as it would when out of them.
Workers::Starter FailingAt(int failAt) {
  return [failAt, started = 0](std::function<void()> serve) mutable {
    if (++started == failAt) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::jthread(std::move(serve));
  };
}

// Whatever the system grants, every task handed over runs once and the pool ends: before, a
// thread refused left those already started waiting for work forever, and the join hung.
TEST(WorkersTest, EveryTaskRunsAndThePoolEndsHoweverManyThreadsCouldStart) {
  struct Case {
    const char* name;
    int threads;
    int failAt;  // 0: none refused
    int wantThreads;
  } cases[] = {
      {"all four", 4, 0, 4},
      {"the third refused", 4, 3, 2},
      {"none at all", 4, 1, 0},
  };
  for (const Case& c : cases) {
    std::atomic<int> ran{0};
    std::atomic<bool> offCaller{false};
    const std::thread::id caller = std::this_thread::get_id();
    {
      Workers workers(c.threads, c.failAt > 0 ? FailingAt(c.failAt) : nullptr);
      EXPECT_EQ(workers.Threads(), c.wantThreads) << c.name;
      for (int i = 0; i < 100; ++i) {
        workers.Submit([&] {
          if (std::this_thread::get_id() != caller) offCaller = true;
          ++ran;
        });
      }
    }
    EXPECT_EQ(ran.load(), 100) << c.name;
    // Without a thread, the tasks run on the caller's.
    EXPECT_EQ(offCaller.load(), c.wantThreads > 0) << c.name;
  }
}

}  // namespace
}  // namespace tallybridge
