#include "salesforce/retry.h"

#include <fmt/format.h>

#include "crmlink/crmlink.h"
#include "http/http.h"
#include "logging/log.h"

namespace salesforce::internal {
namespace {

// The outcome that the HTTP layer's retry policy judges for a failed write: the refusal's
// answer, the transport failure itself, or an answer that came but could not be read.
errors::Result<http::Response> Outcome(const errors::Error& err) {
  if (const auto* refusal = err.Payload<crmlink::SalesforceError>()) {
    http::Response answer;
    answer.status = static_cast<long>(refusal->HttpCode);
    if (!refusal->retryAfter.empty())
      answer.headers.push_back({"Retry-After", refusal->retryAfter});
    return answer;
  }
  if (err.Payload<http::Failure>() != nullptr) return std::unexpected(err);
  http::Response unread;
  unread.complete = false;
  unread.failure = err.message();
  return unread;
}

// The write as the retry policy sees it, with Salesforce's own test of a refusal.
http::Request Write(const std::string& method, const std::string& url, const errors::Error& err) {
  http::Request request;
  request.method = method;
  request.url = url;
  const auto* refusal = err.Payload<crmlink::SalesforceError>();
  std::string code = refusal != nullptr ? refusal->ErrorCode : std::string();
  std::string message = refusal != nullptr ? refusal->ErrorMessage : std::string();
  request.transientAnswer = [code, message](const http::Response& answer) {
    return crmlink::TransientRefusal(answer.status, code, message);
  };
  return request;
}

}  // namespace

bool OutcomeUncertain(const errors::Error& err) {
  const auto* sf = err.Payload<crmlink::SalesforceError>();
  return sf == nullptr || sf->HttpCode >= 500;
}

bool Transient(const errors::Error& err) {
  return http::TransientCause(Outcome(err), Write("POST", "", err)).has_value();
}

int Retries() { return http::Retries(); }

void PauseBeforeRetry(const std::string& method, const std::string& url, const errors::Error& cause,
                      int retry) {
  http::PauseBeforeAttempt(Write(method, url, cause), Outcome(cause), retry + 1);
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
        fmt::format("Salesforce writes failed 3 times in a row: no more writes to {} in "
                    "this run.",
                    http::SchemeAndHost(instanceURL)));
  }
}

void SetRetryPolicy(int retries, std::function<void(std::chrono::milliseconds)> sleeper) {
  http::SetRetries(retries);
  http::SetSleeper(std::move(sleeper));
}

}  // namespace salesforce::internal
