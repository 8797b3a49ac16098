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
  // Allocated once and never deleted, so calls made while the process shuts down still find a live
  // policy.
  static Policy* p = new Policy();
  return *p;
}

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

// The retry line's words for a call that got no answer, transient or not.
std::string Describe(const errors::Error& failure) {
  const Failure* f = failure.Payload<Failure>();
  switch (f == nullptr ? Failure::Kind::kOther : f->kind) {
    case Failure::Kind::kConnect:
      return "connection refused";
    case Failure::Kind::kReset:
      return "connection reset";
    case Failure::Kind::kTimeout:
      return "timed out";
    case Failure::Kind::kNoAnswer:
      return kNoAnswerText;
    default:
      return failure.message();
  }
}

// ... and for an answer.
std::string Describe(const Answer& answer) {
  // A stall or a time limit that cut the body is a time-out, not a broken connection.
  if (!answer.complete) return answer.timedOut ? "timed out" : "truncated answer";
  return ReasonPhrase(answer.status);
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

namespace {

// What the policy judges of an answer: its status, completeness and Retry-After, and the
// request's own test only where those do not decide already.
Answer Judged(const Response& response, const Request& request) {
  Answer answer{.status = response.status,
                .complete = response.complete,
                .timedOut = response.timedOut,
                .retryAfter = response.HeaderValue("Retry-After"),
                .passes = std::nullopt};
  if (answer.complete && !TransientStatus(answer.status) && request.transientAnswer) {
    try {
      answer.passes = request.transientAnswer(response);
    } catch (...) {
      answer.passes = std::nullopt;
    }
  }
  return answer;
}

milliseconds BackoffFor(int next, const std::string* retryAfter);

}  // namespace

std::optional<std::string> TransientCause(const errors::Error& failure) {
  const Failure* f = failure.Payload<Failure>();
  if (f == nullptr) return std::nullopt;
  switch (f->kind) {
    case Failure::Kind::kConnect:
    case Failure::Kind::kReset:
    case Failure::Kind::kTimeout:
    case Failure::Kind::kNoAnswer:
      return Describe(failure);
    default:
      return std::nullopt;
  }
}

std::optional<std::string> TransientCause(const Answer& answer) {
  if (!answer.complete || TransientStatus(answer.status)) return Describe(answer);
  return answer.passes;
}

std::optional<std::string> TransientCause(const errors::Result<Response>& outcome,
                                          const Request& request) {
  if (!outcome) return TransientCause(outcome.error());
  return TransientCause(Judged(*outcome, request));
}

milliseconds Backoff(int next, const Response* answer) {
  if (answer == nullptr) return BackoffFor(next, nullptr);
  const std::string retryAfter = answer->HeaderValue("Retry-After");
  return BackoffFor(next, &retryAfter);
}

namespace {

milliseconds BackoffFor(int next, const std::string* retryAfter) {
  if (retryAfter != nullptr) {
    const std::string& retry_after = *retryAfter;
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

// The retry line's request: a method and an address, with the run's retry count.
Request LineOf(const std::string& method, const std::string& url) {
  Request request;
  request.method = method;
  request.url = url;
  return request;
}

}  // namespace

namespace {

void PauseFor(const Request& request, const Answer& answer, int next) {
  const milliseconds wait = BackoffFor(next, &answer.retryAfter);
  // A 429 or a Retry-After holds every thread back, as between Client::Do's own attempts.
  if (answer.status == 429 || !answer.retryAfter.empty()) {
    internal::HoldBackHost(SchemeAndHost(request.url), wait);
  }
  internal::Pause(request, wait, TransientCause(answer).value_or(Describe(answer)), next);
}

void PauseFor(const Request& request, const errors::Error& failure, int next) {
  internal::Pause(request, BackoffFor(next, nullptr),
                  TransientCause(failure).value_or(Describe(failure)), next);
}

}  // namespace

void PauseBeforeAttempt(const Request& request, const errors::Result<Response>& outcome, int next) {
  if (!outcome) return PauseFor(request, outcome.error(), next);
  PauseFor(request, Judged(*outcome, request), next);
}

void PauseBeforeAttempt(const std::string& method, const std::string& url, const Answer& answer,
                        int next) {
  PauseFor(LineOf(method, url), answer, next);
}

void PauseBeforeAttempt(const std::string& method, const std::string& url,
                        const errors::Error& failure, int next) {
  PauseFor(LineOf(method, url), failure, next);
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
  if (it == policy().writes.end() || it->second.failed < kFailuresInARow) return std::nullopt;
  return it->second.last;
}

bool WriteFailed(const std::string& url, const errors::Error& cause) {
  std::lock_guard lock(policy().mutex);
  if (policy().retries == 0) return false;
  Policy::Writes& w = policy().writes[SchemeAndHost(url)];
  w.last = cause;
  return ++w.failed == kFailuresInARow;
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
      // Any response means a status line arrived, so the server has answered, even if the body was
      // cut short.
      if (outcome) return false;
      const Failure* f = outcome.error().Payload<Failure>();
      // Without a payload it is unknown whether bytes arrived, so the request is not repeated.
      return f != nullptr && !f->answered;
    }
  }
  return false;
}

std::optional<errors::Result<Response>> DownHost(const std::string& host) {
  std::lock_guard lock(policy().mutex);
  auto it = policy().hosts.find(host);
  if (it == policy().hosts.end() || it->second.failedCalls < kFailuresInARow) return std::nullopt;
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
  // Dropping the entry clears both the count and the kept outcome; one answer is enough to start
  // from zero.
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
