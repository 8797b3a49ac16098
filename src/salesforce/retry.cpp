#include "salesforce/retry.h"

#include <fmt/format.h>

#include "crmlink/crmlink.h"
#include "http/http.h"
#include "logging/log.h"
#include "salesforce/salesforce.h"

namespace salesforce::internal {
namespace {

const char* reasonPhrase(std::int64_t status) {
  switch (status) {
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

bool OutcomeUncertain(const errors::Error& err) {
  const auto* sf = err.Payload<crmlink::SalesforceError>();
  return sf == nullptr || sf->HttpCode >= 500;
}

bool Transient(const errors::Error& err) {
  const auto* sf = err.Payload<crmlink::SalesforceError>();
  if (sf == nullptr) return true;
  switch (sf->HttpCode) {
    case 429:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      break;
  }
  return sf->ErrorCode == "SERVER_UNAVAILABLE" || sf->ErrorCode == "UNABLE_TO_LOCK_ROW";
}

int Retries() { return http::Retries(); }

void PauseBeforeRetry(const std::string& method, const std::string& url, const errors::Error& cause,
                      int retry) {
  // The HTTP layer's backoff, setting and sleeper: one retry policy for the whole job.
  // A Retry-After of the refusal is honoured as for any other call.
  http::Response answer;
  const auto* refusal = cause.Payload<crmlink::SalesforceError>();
  if (refusal != nullptr && !refusal->RetryAfter.empty()) {
    answer.headers.push_back({"Retry-After", refusal->RetryAfter});
  }
  const std::chrono::milliseconds wait = http::Backoff(retry + 1, &answer);
  std::string why;
  if (const auto* sf = cause.Payload<crmlink::SalesforceError>()) {
    why = fmt::format("{} {}", sf->HttpCode, reasonPhrase(sf->HttpCode));
    if (why.back() == ' ') why.pop_back();
  } else {
    why = logging::Outside(cause.message());
  }
  logging::Logf(logging::Level::Warn, "Retrying {} {} in {}s ({}), attempt {} of {}", method,
                http::SchemeAndHost(url), wait.count() / 1000, why, retry + 1, Retries() + 1);
  http::Sleep(wait);
}

void SetRetryPolicy(int retries, std::function<void(std::chrono::milliseconds)> sleeper) {
  http::SetRetries(retries);
  http::SetSleeper(std::move(sleeper));
}

}  // namespace salesforce::internal
