// What every thread's calls to one host share: the limit of exchanges at once, the kept-alive
// connections, and the slowdown a host asks for with a 429 or a Retry-After.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/host.h"
#include "http/http.h"
#include "retry_settings.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HostLimit {
 public:
  explicit HostLimit(int requests) { http::SetHostLimit(requests); }
  ~HostLimit() { http::SetHostLimit(0); }
};

http::Request Get(const std::string& url) {
  http::Request request;
  request.url = url;
  return request;
}

// Runs `calls` on `threads` threads at once (each thread makes them in turn); returns how many
// answered 200.
int OnThreads(int threads, int calls, const std::string& url) {
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        http::Client client;
        for (int c = 0; c < calls; ++c) {
          auto answer = client.Do(Get(url));
          if (answer && answer->status == 200) ++ok;
        }
      });
    }
  }
  return ok.load();
}

TEST(HostLimits, NoMoreExchangesNorConnectionsWithAHostThanTheLimit) {
  HostLimit limit(2);
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0, most = 0, arrived = 0;
  fakes::Host server;
  server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++active);
    ++arrived;
    changed.notify_all();
    // Held until a second one is in, so that the limit is what keeps a third out.
    changed.wait_for(lock, 2s, [&] { return active >= 2 || arrived == 6; });
    --active;
    res.set_content("ok", "text/plain");
  });
  server.Start();
  EXPECT_EQ(OnThreads(6, 1, server.BaseUrl() + "/slow"), 6);
  EXPECT_EQ(most, 2);
  EXPECT_LE(server.Connections(), 2u);
}

TEST(HostLimits, ConnectionsAreKeptAliveAndReusedByEveryThread) {
  HostLimit limit(4);
  fakes::Host server;
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();
  EXPECT_EQ(OnThreads(4, 10, server.BaseUrl() + "/x"), 40);
  EXPECT_EQ(server.Requests().size(), 40u);
  EXPECT_LE(server.Connections(), 4u);
}

// Each handle keeps a connection to every host it spoke to: only as many handles as the limit, so
// as many exchanges at once in all, keep every host's connections within it however the threads
// move between hosts.
TEST(HostLimits, NoMoreExchangesAtOnceInAllThanTheLimitWhateverTheHosts) {
  HostLimit limit(2);
  std::mutex mutex;
  std::condition_variable changed;
  int active = 0, most = 0, arrived = 0;
  auto held = [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    most = std::max(most, ++active);
    ++arrived;
    changed.notify_all();
    // Held until a second one is in, then long enough to show that the limit keeps two out.
    changed.wait_for(lock, 2s, [&] { return active >= 2 || arrived == 4; });
    changed.wait_for(lock, 200ms, [&] { return arrived == 4; });
    --active;
    res.set_content("ok", "text/plain");
  };
  fakes::Host a, b;
  for (fakes::Host* server : {&a, &b}) {
    server->Get("/x", held);
    server->Start();
  }
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < 4; ++t) {
      running.emplace_back([&, t] {
        auto answer = http::Client().Do(Get((t % 2 == 0 ? a : b).BaseUrl() + "/x"));
        if (answer && answer->status == 200) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(most, 2);
}

// Records the waits instead of sleeping, from any thread.
class Waits {
 public:
  Waits() {
    http::SetSleeper([this](std::chrono::milliseconds wait) {
      std::lock_guard lock(mutex_);
      waits_.push_back(wait.count());
    });
    http::SetRandom([] { return 0.0; });
  }
  ~Waits() {
    http::SetSleeper([](std::chrono::milliseconds) {});
    http::SetRandom(nullptr);
  }
  // The waits recorded since the last call.
  std::vector<long long> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(waits_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<long long> waits_;
};

void OnAnotherThread(const std::function<void()>& f) { std::jthread(f).join(); }

TEST(HostSlowdown, A429OrARetryAfterHoldsBackEveryThreadsNextRequestToThatHost) {
  testsupport::ScopedRetries retries(3);
  struct Case {
    const char* name;
    fakes::Fault first;
    bool shared;  // the other threads wait too
  } cases[] = {
      {"Retry-After on a 503", fakes::Answer(503, "busy", {{"Retry-After", "7"}}), true},
      {"429 without Retry-After", fakes::Answer(429, "slow down"), true},
      {"503 without Retry-After", fakes::Answer(503, "busy"), false},
  };
  for (const Case& c : cases) {
    Waits waits;
    fakes::Host server, other;
    for (fakes::Host* h : {&server, &other}) {
      h->Get(
          "/x",
          [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
          },
          "x");
    }
    server.Fail("x", 1, c.first);
    server.Start();
    other.Start();
    const std::string url = server.BaseUrl() + "/x";
    http::Client client;

    // The thread that got it waits it as its retry wait, once.
    ASSERT_TRUE(client.Do(Get(url)).has_value()) << c.name;
    const std::vector<long long> own = waits.Take();
    ASSERT_EQ(own.size(), 1u) << c.name;
    EXPECT_THAT(client.Do(Get(url)).has_value(), true);
    EXPECT_THAT(waits.Take(), IsEmpty()) << c.name;

    // Another thread's next request waits what is left of it, and only its first one.
    OnAnotherThread([&] {
      http::Client mine;
      ASSERT_TRUE(mine.Do(Get(url)).has_value());
      ASSERT_TRUE(mine.Do(Get(url)).has_value());
    });
    std::vector<long long> others = waits.Take();
    if (c.shared) {
      ASSERT_EQ(others.size(), 1u) << c.name;
      EXPECT_LE(others[0], own[0]) << c.name;
      EXPECT_GT(others[0], own[0] - 1000) << c.name;
    } else {
      EXPECT_THAT(others, IsEmpty()) << c.name;
    }
    // Another host is not held back.
    OnAnotherThread([&] { ASSERT_TRUE(http::Client().Do(Get(other.BaseUrl() + "/x"))); });
    EXPECT_THAT(waits.Take(), IsEmpty()) << c.name;
  }
}

}  // namespace
