// The retry policy of every call: what is transient, how long to wait, the retry line, and the
// budget that takes a host as down once its failures outlast the retries on calls in a row.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "http/http.h"
#include "http/internal.h"
#include "logging/log.h"

namespace http {
namespace {

using std::chrono::milliseconds;

// Settings of the retry policy and its seams, shared by every Client.
struct Policy {
  std::mutex mutex;
  int retries = kDefaultRetries;
  std::function<void(milliseconds)> sleeper;
  std::function<double()> random;
  // Per scheme and host: calls in a row whose transient failures outlasted the retries, and
  // the last outcome of such a call.
  struct Host {
    int failedCalls = 0;
    std::optional<errors::Result<Response>> last;
  };
  std::map<std::string, Host> hosts;
  // Per scheme and host: writes in a row that failed transiently after their retries.
  struct Writes {
    int failed = 0;
    std::optional<errors::Error> last;
  };
  std::map<std::string, Writes> writes;
};

Policy& policy() {
  static Policy* p = new Policy();
  return *p;
}

constexpr int kCallsBeforeDown = 3;
constexpr milliseconds kMaxRetryAfter{60'000};

std::string ReasonPhrase(long status) {
  switch (status) {
    case 429:
      return "429 Too Many Requests";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
    default:
      return std::to_string(status);
  }
}

// The retry line's words for any outcome, transient or not.
std::string Describe(const errors::Result<Response>& outcome) {
  if (!outcome) {
    const Failure* f = outcome.error().Payload<Failure>();
    switch (f == nullptr ? Failure::Kind::kOther : f->kind) {
      case Failure::Kind::kConnect:
        return "connection refused";
      case Failure::Kind::kReset:
        return "connection reset";
      case Failure::Kind::kTimeout:
        return "timed out";
      case Failure::Kind::kNoAnswer:
        // Also libcurl's refusal to rewind a body that must not go out twice: the answer was
        // lost, whatever libcurl says about its seek.
        return "no answer";
      default:
        return outcome.error().message();
    }
  }
  // A stall or a time limit that cut the body is a time-out, not a broken connection.
  if (!outcome->complete) return outcome->timedOut ? "timed out" : "truncated answer";
  return ReasonPhrase(outcome->status);
}

bool TransientStatus(long status) {
  switch (status) {
    case 429:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> TransientCause(const errors::Result<Response>& outcome,
                                          const Request& request) {
  if (!outcome) {
    const Failure* f = outcome.error().Payload<Failure>();
    if (f == nullptr) return std::nullopt;
    switch (f->kind) {
      case Failure::Kind::kConnect:
      case Failure::Kind::kReset:
      case Failure::Kind::kTimeout:
      case Failure::Kind::kNoAnswer:
        return Describe(outcome);
      default:
        return std::nullopt;
    }
  }
  if (!outcome->complete || TransientStatus(outcome->status)) return Describe(outcome);
  if (request.transientAnswer) {
    try {
      return request.transientAnswer(*outcome);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

milliseconds Backoff(int next, const Response* answer) {
  if (answer != nullptr) {
    std::string retry_after = answer->HeaderValue("Retry-After");
    long long seconds = 0;
    const char* end = retry_after.data() + retry_after.size();
    auto [ptr, ec] = std::from_chars(retry_after.data(), end, seconds);
    if (!retry_after.empty() && ec == std::errc() && ptr == end && seconds >= 0) {
      return std::min(milliseconds(std::min<long long>(seconds, 3600) * 1000), kMaxRetryAfter);
    }
  }
  int exponent = std::clamp(next - 2, 0, 6);
  milliseconds base(1000LL << exponent);
  double r = 0;
  {
    std::function<double()> random;
    {
      std::lock_guard lock(policy().mutex);
      random = policy().random;
    }
    if (random) {
      r = random();
    } else {
      thread_local std::mt19937 engine{std::random_device{}()};
      r = std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    }
  }
  r = std::clamp(r, 0.0, 1.0);
  return base + milliseconds(static_cast<long long>(static_cast<double>(base.count()) * r / 10));
}

void PauseBeforeAttempt(const Request& request, const errors::Result<Response>& outcome, int next) {
  const milliseconds wait = Backoff(next, outcome ? &*outcome : nullptr);
  internal::SlowDownHost(SchemeAndHost(request.url), outcome, wait);
  internal::Pause(request, wait, TransientCause(outcome, request).value_or(Describe(outcome)),
                  next);
}

void SetRetries(int retries) {
  std::lock_guard lock(policy().mutex);
  policy().retries = std::max(retries, 0);
  policy().hosts.clear();
  policy().writes.clear();
  internal::ForgetSlowdowns();
}

int Retries() {
  std::lock_guard lock(policy().mutex);
  return policy().retries;
}

void SetSleeper(std::function<void(milliseconds)> sleeper) {
  std::lock_guard lock(policy().mutex);
  policy().sleeper = std::move(sleeper);
}

void SetRandom(std::function<double()> random) {
  std::lock_guard lock(policy().mutex);
  policy().random = std::move(random);
}

std::optional<errors::Error> WritesGivenUp(const std::string& url) {
  std::lock_guard lock(policy().mutex);
  auto it = policy().writes.find(SchemeAndHost(url));
  if (it == policy().writes.end() || it->second.failed < kCallsBeforeDown) return std::nullopt;
  return it->second.last;
}

bool WriteFailed(const std::string& url, const errors::Error& cause) {
  std::lock_guard lock(policy().mutex);
  if (policy().retries == 0) return false;
  Policy::Writes& w = policy().writes[SchemeAndHost(url)];
  w.last = cause;
  return ++w.failed == kCallsBeforeDown;
}

void WriteAnswered(const std::string& url) {
  std::lock_guard lock(policy().mutex);
  policy().writes.erase(SchemeAndHost(url));
}

namespace internal {

int RetriesOf(const Request& request) {
  return request.retries ? std::max(*request.retries, 0) : Retries();
}

bool MayResend(const Request& request, const errors::Result<Response>& outcome) {
  switch (request.resend) {
    case Resend::kIdempotent:
      return true;
    case Resend::kNever:
      return false;
    case Resend::kUnanswered: {
      if (outcome) return false;
      const Failure* f = outcome.error().Payload<Failure>();
      return f != nullptr && !f->answered;
    }
  }
  return false;
}

std::optional<errors::Result<Response>> DownHost(const std::string& host) {
  std::lock_guard lock(policy().mutex);
  auto it = policy().hosts.find(host);
  if (it == policy().hosts.end() || it->second.failedCalls < kCallsBeforeDown) return std::nullopt;
  return it->second.last;
}

void CallFailed(const std::string& host, const errors::Result<Response>& outcome) {
  std::lock_guard lock(policy().mutex);
  Policy::Host& h = policy().hosts[host];
  ++h.failedCalls;
  h.last = outcome;
}

void CallAnswered(const std::string& host) {
  std::lock_guard lock(policy().mutex);
  policy().hosts.erase(host);
}

void Pause(const Request& request, milliseconds wait, std::string_view cause, int next) {
  // Rounded to the nearest second: a wait of 8.8 s reads "9s".
  const long long seconds = (wait.count() + 500) / 1000;
  logging::Warn(fmt::format("Retrying {} {} in {}s ({}), attempt {} of {}", request.method,
                            SchemeAndHost(request.url), seconds, logging::Outside(cause), next,
                            RetriesOf(request) + 1));
  Sleep(wait);
}

void Sleep(milliseconds wait) {
  std::function<void(milliseconds)> sleeper;
  {
    std::lock_guard lock(policy().mutex);
    sleeper = policy().sleeper;
  }
  if (sleeper) {
    sleeper(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace internal
}  // namespace http
