#include "salesforce/retry.h"

#include <fmt/format.h>

#include <thread>

#include "crmlink/crmlink.h"
#include "http/http.h"
#include "logging/log.h"

namespace salesforce::internal {
namespace {

struct Policy {
  int retries = 3;
  std::function<void(std::chrono::milliseconds)> sleeper = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

Policy& policy() {
  static Policy p;
  return p;
}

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

int Retries() { return policy().retries; }

void PauseBeforeRetry(const std::string& method, const std::string& url, const errors::Error& cause,
                      int retry) {
  const std::chrono::milliseconds wait = std::chrono::seconds(1) * (1 << std::min(retry - 1, 5));
  std::string why;
  if (const auto* sf = cause.Payload<crmlink::SalesforceError>()) {
    why = fmt::format("{} {}", sf->HttpCode, reasonPhrase(sf->HttpCode));
    if (why.back() == ' ') why.pop_back();
  } else {
    why = logging::Outside(cause.message());
  }
  logging::Logf(logging::Level::Warn, "Retrying {} {} in {}s ({}), attempt {} of {}", method,
                http::SchemeAndHost(url), wait.count() / 1000, why, retry + 1, Retries() + 1);
  policy().sleeper(wait);
}

void SetRetryPolicy(int retries, std::function<void(std::chrono::milliseconds)> sleeper) {
  policy().retries = retries;
  policy().sleeper = std::move(sleeper);
}

}  // namespace salesforce::internal
