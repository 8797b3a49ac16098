// The store's retry questions about a failed write, answered by the HTTP layer's one policy:
// which outcomes are worth another attempt, and the line and wait before it.
#include "salesforce/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "crmlink/crmlink.h"
#include "http/http.h"
#include "test_support.h"

namespace salesforce::internal {
namespace {

errors::Error Refusal(std::int64_t status, std::string code, std::string retryAfter = "",
                      std::string message = "", bool complete = true) {
  crmlink::SalesforceError fields;
  fields.HttpCode = status;
  fields.ErrorCode = std::move(code);
  fields.ErrorMessage = std::move(message);
  fields.retryAfter = std::move(retryAfter);
  fields.complete = complete;
  return errors::Error::WithPayload("refused", fields);
}

errors::Error Transport(http::Failure::Kind kind, std::string message) {
  return errors::Error::WithPayload(std::move(message), http::Failure{kind, false});
}

TEST(WriteRetry, TheHttpPolicyJudgesEveryOutcomeOfAWrite) {
  struct Case {
    const char* name;
    errors::Error cause;
    bool wantTransient;
    std::string wantLine;  // from " in " on
  };
  const Case cases[] = {
      {"503", Refusal(503, "SERVER_UNAVAILABLE"), true,
       " in 1s (503 Service Unavailable), attempt 2 of 4"},
      {"row lock in a 500", Refusal(500, "UNABLE_TO_LOCK_ROW"), true,
       " in 1s (500 UNABLE_TO_LOCK_ROW), attempt 2 of 4"},
      {"any other 500", Refusal(500, "UNKNOWN_EXCEPTION"), false,
       " in 1s (500 Internal Server Error), attempt 2 of 4"},
      {"Retry-After of a 429", Refusal(429, "", "5"), true,
       " in 5s (429 Too Many Requests), attempt 2 of 4"},
      {"a refusal", Refusal(400, "INVALID_FIELD"), false, " in 1s (400), attempt 2 of 4"},
      {"concurrent-request limit",
       Refusal(403, "REQUEST_LIMIT_EXCEEDED", "", "ConcurrentPerOrgLongTxn Limit exceeded"), true,
       " in 1s (403 REQUEST_LIMIT_EXCEEDED), attempt 2 of 4"},
      {"concurrent API requests",
       Refusal(403, "REQUEST_LIMIT_EXCEEDED", "",
               "ConcurrentRequests (Concurrent API Requests) Limit exceeded."),
       true, " in 1s (403 REQUEST_LIMIT_EXCEEDED), attempt 2 of 4"},
      {"daily allocation",
       Refusal(403, "REQUEST_LIMIT_EXCEEDED", "", "TotalRequests Limit exceeded."), false,
       " in 1s (403), attempt 2 of 4"},
      // libcurl's text for its refused rewind is not what the operator reads.
      {"answer lost", Transport(http::Failure::Kind::kNoAnswer, "seek callback returned error 2"),
       true, " in 1s (no answer), attempt 2 of 4"},
      {"redirect refused", Transport(http::Failure::Kind::kRedirectRefused, "redirect refused"),
       false, " in 1s (redirect refused), attempt 2 of 4"},
      {"an answer that could not be read", errors::Error("unexpected end of input"), true,
       " in 1s (truncated answer), attempt 2 of 4"},
      // Whatever its status says, a refusal whose answer broke off is no answer to go by.
      {"a refusal that broke off", Refusal(400, "", "", "", false), true,
       " in 1s (truncated answer), attempt 2 of 4"},
  };
  std::vector<std::chrono::milliseconds> waits;
  SetRetryPolicy(3, [&waits](std::chrono::milliseconds wait) { waits.push_back(wait); });
  http::SetRandom([] { return 0.0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Transient(c.cause), c.wantTransient);
    testsupport::CapturedStderr err;
    PauseBeforeRetry("POST", "http://127.0.0.1:9/services/data/v51.0/sobjects/X", c.cause, 1);
    std::string log = err.Finish();
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log.substr(20), "WARN Retrying POST http://127.0.0.1:9" + c.wantLine + "\n");
  }
  EXPECT_EQ(waits.size(), std::size(cases));
  SetRetryPolicy(3, [](std::chrono::milliseconds) {});
  http::SetRandom(nullptr);
}

}  // namespace
}  // namespace salesforce::internal
