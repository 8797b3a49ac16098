// What every thread's calls to a host share: the libcurl handles and their kept-alive
// connections, the limit of exchanges at once, and the slowdown a host asked for.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "http/http.h"
#include "http/internal.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Idle {
  CURL* easy;
  std::string host;  // the host of the call it last served
};

struct Hosts {
  std::mutex mutex;
  std::condition_variable freed;
  std::vector<Idle> idle;
  int limit = 0;
  // Handles made so far: at most `limit`, since each keeps a connection to every host it spoke
  // to, and no host may hold more connections than exchanges at once.
  int handles = 0;
  std::map<std::string, int> active;
  // Until when each host asked to be left alone.
  std::map<std::string, Clock::time_point> notBefore;
};

Hosts& hosts() {
  // Left alive on purpose, with its handles: static Clients may still run at exit.
  static Hosts* h = new Hosts();
  return *h;
}

// Per thread: the slowdown of each host that this thread has already waited out, so that a
// thread never waits the same one twice (the thread that got it waits it as its retry wait).
std::map<std::string, Clock::time_point>& waitedOut() {
  thread_local std::map<std::string, Clock::time_point> waited;
  return waited;
}

}  // namespace

void SetHostLimit(int requests) {
  Hosts& h = hosts();
  std::lock_guard lock(h.mutex);
  h.limit = std::max(requests, 0);
  // Idle handles beyond the new limit go, with their connections.
  while (h.limit > 0 && h.handles > h.limit && !h.idle.empty()) {
    curl_easy_cleanup(h.idle.back().easy);
    h.idle.pop_back();
    --h.handles;
  }
  h.freed.notify_all();
}

namespace internal {

EasyLease::EasyLease(const std::string& host) : easy_(nullptr), host_(host) {
  Hosts& h = hosts();
  std::unique_lock lock(h.mutex);
  h.freed.wait(lock, [&] { return !h.idle.empty() || h.limit == 0 || h.handles < h.limit; });
  std::vector<Idle>& idle = h.idle;
  auto same = std::ranges::find_if(idle, [&](const Idle& i) { return i.host == host; });
  if (same == idle.end() && !idle.empty()) same = idle.end() - 1;
  if (same != idle.end()) {
    easy_ = same->easy;
    idle.erase(same);
    return;
  }
  easy_ = curl_easy_init();
  if (easy_ != nullptr) ++h.handles;
}

EasyLease::~EasyLease() {
  if (easy_ == nullptr) return;
  std::lock_guard lock(hosts().mutex);
  hosts().idle.push_back({easy_, std::move(host_)});
  hosts().freed.notify_all();
}

HostTurn::HostTurn(const std::string& host) : host_(host) {
  std::unique_lock lock(hosts().mutex);
  auto until = hosts().notBefore.find(host_);
  if (until != hosts().notBefore.end()) {
    const Clock::time_point now = Clock::now();
    Clock::time_point& mine = waitedOut()[host_];
    if (until->second > now && mine < until->second) {
      mine = until->second;
      const auto wait = std::chrono::ceil<milliseconds>(until->second - now);
      lock.unlock();
      Sleep(wait);
      lock.lock();
    }
  }
  if (hosts().limit == 0) return;
  hosts().freed.wait(lock,
                     [&] { return hosts().limit == 0 || hosts().active[host_] < hosts().limit; });
  if (hosts().limit == 0) return;
  ++hosts().active[host_];
  counted_ = true;
}

HostTurn::~HostTurn() {
  if (!counted_) return;
  std::lock_guard lock(hosts().mutex);
  if (--hosts().active[host_] == 0) hosts().active.erase(host_);
  hosts().freed.notify_all();
}

void SlowDownHost(const std::string& host, const errors::Result<Response>& outcome,
                  milliseconds wait) {
  if (!outcome || (outcome->status != 429 && outcome->HeaderValue("Retry-After").empty())) return;
  HoldBackHost(host, wait);
}

void HoldBackHost(const std::string& host, milliseconds wait) {
  const Clock::time_point until = Clock::now() + wait;
  std::lock_guard lock(hosts().mutex);
  Clock::time_point& shared = hosts().notBefore[host];
  shared = std::max(shared, until);
  waitedOut()[host] = shared;
}

void ForgetSlowdowns() {
  std::lock_guard lock(hosts().mutex);
  hosts().notBefore.clear();
}

}  // namespace internal
}  // namespace http
