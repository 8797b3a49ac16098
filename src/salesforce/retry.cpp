#include "salesforce/retry.h"

#include <fmt/format.h>

#include "crmlink/crmlink.h"
#include "http/http.h"
#include "logging/log.h"

namespace salesforce::internal {
namespace {

// An answer that came but could not be read (a 2xx that broke off or did not decode): the
// crmlink error carries no payload of its own.
const http::Answer kUnread{
    .status = 0, .complete = false, .retryAfter = "", .passes = std::nullopt};

}  // namespace

bool OutcomeUncertain(const errors::Error& err) {
  const auto* sf = err.Payload<crmlink::SalesforceError>();
  return sf == nullptr || sf->HttpCode >= 500;
}

bool Transient(const errors::Error& err) {
  if (const auto* refusal = err.Payload<crmlink::SalesforceError>()) {
    return http::TransientCause(refusal->Outcome()).has_value();
  }
  if (err.Payload<http::Failure>() != nullptr) return http::TransientCause(err).has_value();
  return http::TransientCause(kUnread).has_value();
}

int Retries() { return http::Retries(); }

void PauseBeforeRetry(const std::string& method, const std::string& url, const errors::Error& cause,
                      int retry) {
  if (const auto* refusal = cause.Payload<crmlink::SalesforceError>()) {
    http::PauseBeforeAttempt(method, url, refusal->Outcome(), retry + 1);
  } else if (cause.Payload<http::Failure>() != nullptr) {
    http::PauseBeforeAttempt(method, url, cause, retry + 1);
  } else {
    http::PauseBeforeAttempt(method, url, kUnread, retry + 1);
  }
}

std::optional<errors::Error> WritesGivenUp(const std::string& instanceURL) {
  return http::WritesGivenUp(instanceURL);
}

void CountWrite(const std::string& instanceURL, const errors::Error* cause) {
  if (cause == nullptr || !Transient(*cause)) {
    http::WriteAnswered(instanceURL);
    return;
  }
  if (http::WriteFailed(instanceURL, *cause)) {
    logging::Error(
        fmt::format("Salesforce writes failed {} times in a row: no more writes to {} in "
                    "this run.",
                    http::kFailuresInARow, http::SchemeAndHost(instanceURL)));
  }
}

void SetRetryPolicy(int retries, std::function<void(std::chrono::milliseconds)> sleeper) {
  http::SetRetries(retries);
  http::SetSleeper(std::move(sleeper));
}

}  // namespace salesforce::internal
