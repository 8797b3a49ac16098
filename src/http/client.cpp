// A call: its attempts under the retry policy, each attempt the hops of its redirects, every
// hop judged by the request's redirect policy.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "http/http.h"
#include "http/internal.h"
#include "logging/log.h"

namespace http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

}  // namespace

struct Client::Counter {
  std::atomic<std::uint64_t> sent{0};
};

Client::Client() : counter_(std::make_unique<Counter>()) { internal::InitPool(); }
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

std::uint64_t Client::Sent() const { return counter_->sent.load(); }

errors::Result<Response> Client::Do(const Request& request) {
  using internal::Fail;
  const std::string host = SchemeAndHost(request.url);
  const int retries = internal::RetriesOf(request);
  // Without retries there is no budget either: every call is made.
  if (retries > 0) {
    if (auto last = internal::DownHost(host)) return *last;
  }

  const Clock::time_point start = Clock::now();
  auto remaining = [&]() -> std::optional<milliseconds> {
    if (request.deadline.count() <= 0) return std::nullopt;
    return request.deadline - std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  };

  for (int attempt = 1;; ++attempt) {
    if (attempt > 1 && request.sinkReset) request.sinkReset();

    // One attempt: the hops of its redirects, each judged by the request's policy.
    errors::Result<Response> result = Response{};
    internal::Hop hop{request.url, request.method, request.body.has_value()};
    const Clock::time_point attempt_start = Clock::now();
    for (int hops = 0;; ++hops) {
      milliseconds timeout = request.totalTimeout;
      if (timeout.count() > 0) {
        timeout -= std::chrono::duration_cast<milliseconds>(Clock::now() - attempt_start);
        timeout = std::max(timeout, milliseconds(1));
      }
      if (auto left = remaining()) {
        timeout = timeout.count() > 0 ? std::min(timeout, *left) : *left;
        timeout = std::max(timeout, milliseconds(1));
      }
      internal::HopResult h;
      {
        // The turn first: no more handles, hence connections, than exchanges with a host at once.
        const std::string hopHost = SchemeAndHost(hop.url);
        internal::HostTurn turn(hopHost);
        internal::EasyLease lease(hopHost);
        if (lease.get() == nullptr) return errors::Fail("failed to initialise libcurl");
        h = internal::Exchange(lease.get(), request, hop, timeout);
      }
      if (h.sent) ++counter_->sent;
      result = std::move(h.result);
      if (!result || request.redirects == Redirects::kNone || h.location.empty()) break;
      if (hops + 1 > kMaxRedirects) {
        result = Fail(fmt::format("Maximum ({}) redirects followed", kMaxRedirects),
                      Failure::Kind::kOther, true);
        break;
      }
      auto from = internal::Parse(hop.url, false);
      auto to = internal::Parse(h.location, false);
      bool downgrade = from && to && internal::Lower(from->scheme) == "https" &&
                       internal::Lower(to->scheme) != "https";
      if (downgrade || (request.redirects == Redirects::kSameOrigin &&
                        !internal::SameOrigin(hop.url, h.location))) {
        result = Fail(fmt::format("redirect from {} to {} refused: {}", SchemeAndHost(hop.url),
                                  logging::Outside(SchemeAndHost(h.location)),
                                  downgrade ? "https never falls back to http"
                                            : "credentials stay with their origin"),
                      Failure::Kind::kRedirectRefused, true);
        break;
      }
      long status = result->status;
      if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
        if (hop.method != "HEAD") hop.method = "GET";
        hop.withBody = false;
      }
      hop.url = std::move(h.location);
    }

    std::optional<std::string> cause = TransientCause(result, request);
    if (!cause) {
      if (retries > 0) internal::CallAnswered(host);
      return result;
    }
    const bool may = internal::MayResend(request, result);
    const milliseconds wait = Backoff(attempt + 1, result ? &*result : nullptr);
    bool again = may && attempt <= retries;
    if (auto left = remaining(); again && left && *left <= wait) again = false;
    if (!again) {
      if (may && retries > 0) internal::CallFailed(host, result);
      return result;
    }
    internal::SlowDownHost(host, result, wait);
    internal::Pause(request, wait, *cause, attempt + 1);
  }
}

}  // namespace http
