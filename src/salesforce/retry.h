// How the store decides about a write that failed: was it refused, or is its effect on the
// server unknown; and may it be sent again after a pause. What is transient, the wait and the
// retry line are the HTTP layer's one retry policy; these only hand it the write's outcome.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "errors/error.h"

namespace salesforce::internal {

// No answer, a transport failure after sending, a 5xx, or a 2xx answer that could not be read:
// the server may have done the work.
bool OutcomeUncertain(const errors::Error& err);

// A fault that is worth another attempt after a pause, as the retry policy judges any call
// (with Salesforce's own test of a refusal); an answer that came but could not be read counts
// as a truncated one.
bool Transient(const errors::Error& err);

// The number of retries allowed after a first attempt.
int Retries();

// Logs the retry line and waits the backoff before retry number `retry` (1 for the first).
void PauseBeforeRetry(const std::string& method, const std::string& url, const errors::Error& cause,
                      int retry);

// The write budget of the instance at `instanceURL` (see http::WritesGivenUp): the last
// transient failure once its writes are given up for the run, or nothing.
std::optional<errors::Error> WritesGivenUp(const std::string& instanceURL);
// Counts how a write ended: a transient `cause` that outlasted the retries counts toward giving
// the instance's writes up (with the one line that says so); anything else starts the count
// again. Null `cause`: the write was answered.
void CountWrite(const std::string& instanceURL, const errors::Error* cause);

// Test seam: the retry count and the sleeper.
void SetRetryPolicy(int retries, std::function<void(std::chrono::milliseconds)> sleeper);

}  // namespace salesforce::internal
