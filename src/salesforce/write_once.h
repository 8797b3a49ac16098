// Sending a write that must be stored once: a write whose answer is lost may have been stored,
// so it is settled before it is sent again. Every write of the store goes through WriteOnce:
// the record, the upload, the link, the composite calls, and the version's flag.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "crmlink/crmlink.h"
#include "errors/error.h"
#include "salesforce/retry.h"

namespace salesforce::internal {

// What WriteOnce needs to know of a write whose result is a V.
template <typename V>
struct Write {
  // Sends the write once: what the caller gets, or the cause of the failure (with a NotSent
  // payload when no request went out).
  std::function<errors::Result<V>()> send = nullptr;
  // After an uncertain outcome: what the write stored, or nothing when it stored nothing. A
  // write without a look-up is sent again at once, so its copy must be refused as `done`.
  std::function<errors::Result<std::optional<V>>()> lookUp = nullptr;
  // A refusal that means the write is stored already, and what the caller then gets.
  std::function<std::optional<V>(const crmlink::SalesforceError&)> done = nullptr;
  // The caller's error for a write that failed, from its cause.
  std::function<errors::Error(const errors::Error& cause)> failed = nullptr;
  // The write is idempotent, and the HTTP layer already sent it again under the retry policy:
  // a failure is only looked up, never sent once more.
  bool resentByTransport = false;
};

// Sends `w` to the instance at `instanceURL` and settles it: a refusal fails at once, unless it
// passes (a rate limit, a row lock), when nothing was stored and it is sent again under the retry
// policy; an uncertain outcome is looked up, and the write sent again only when nothing was
// stored, under the retry policy (a write settled by a look-up only after a transient fault).
// Once the instance's writes are given up for the run, a write fails at once with the last cause.
template <typename V>
errors::Result<V> WriteOnce(const std::string& instanceURL, const Write<V>& w) {
  if (std::optional<errors::Error> down = WritesGivenUp(instanceURL)) {
    return std::unexpected(w.failed(*down));
  }
  for (int retry = 0;; ++retry) {
    errors::Result<V> answer = w.send();
    if (answer) {
      CountWrite(instanceURL, nullptr);
      return answer;
    }
    const errors::Error& cause = answer.error();
    auto settled = [&](V value) -> errors::Result<V> {
      CountWrite(instanceURL, nullptr);
      return value;
    };
    // Only a write that reached Salesforce counts toward the budget.
    auto failed = [&](bool reached) {
      if (reached) CountWrite(instanceURL, &cause);
      return std::unexpected(w.failed(cause));
    };
    if (cause.Payload<crmlink::NotSent>() != nullptr) return failed(false);
    const auto* refusal = cause.Payload<crmlink::SalesforceError>();
    if (refusal != nullptr && w.done) {
      if (std::optional<V> stored = w.done(*refusal)) return settled(std::move(*stored));
    }
    const bool again = !w.resentByTransport && retry < Retries();
    if (!OutcomeUncertain(cause)) {
      if (!Transient(cause) || !again) return failed(true);
      PauseBeforeRetry("POST", instanceURL, cause, retry + 1);
      continue;
    }
    if (w.lookUp) {
      errors::Result<std::optional<V>> found = w.lookUp();
      if (!found) return failed(true);
      if (*found) return settled(std::move(**found));
      if (!Transient(cause)) return failed(true);
    }
    if (!again) return failed(true);
    PauseBeforeRetry("POST", instanceURL, cause, retry + 1);
  }
}

}  // namespace salesforce::internal
