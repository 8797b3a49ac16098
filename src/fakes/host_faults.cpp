// The fault catalogue: the usual faults of the outside services, and the words that name them.
#include "fakes/host.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

Fault Answer(int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers) {
  Fault f;
  f.kind = Fault::Kind::kAnswer;
  f.status = status;
  f.body = std::move(body);
  f.headers = std::move(headers);
  return f;
}

namespace {
constexpr const char* kJson = "application/json;charset=UTF-8";
}

Fault Unavailable() {
  return Answer(
      503, R"([{"message":"Server temporarily unavailable","errorCode":"SERVER_UNAVAILABLE"}])",
      {{"Content-Type", kJson}});
}

// A rate limiter in front of the service: its own plain text, not an API error list (Salesforce
// itself refuses its API limits with 403 REQUEST_LIMIT_EXCEEDED).
Fault TooManyRequests(int retry_after_seconds) {
  return Answer(429, "Too Many Requests",
                {{"Content-Type", "text/plain; charset=utf-8"},
                 {"Retry-After", std::to_string(retry_after_seconds)}});
}

Fault SessionExpired() {
  return Answer(401,
                R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])",
                {{"Content-Type", kJson}});
}

Fault RequestLimit() {
  return Answer(
      403, R"([{"message":"TotalRequests Limit exceeded.","errorCode":"REQUEST_LIMIT_EXCEEDED"}])",
      {{"Content-Type", kJson}});
}

Fault ConcurrentRequestLimit() {
  return Answer(
      403,
      R"([{"message":"ConcurrentPerOrgLongTxn Limit exceeded.","errorCode":"REQUEST_LIMIT_EXCEEDED"}])",
      {{"Content-Type", kJson}});
}

Fault ErrorAfterStoring() {
  Fault f = Answer(
      500,
      R"js([{"message":"An unexpected error occurred. Please include this ErrorId if you contact support: 1907354221-12345 (-1)","errorCode":"UNKNOWN_EXCEPTION"}])js",
      {{"Content-Type", kJson}});
  f.kind = Fault::Kind::kAnswerAfterRun;
  return f;
}

Fault Delay(std::chrono::milliseconds delay) {
  Fault f;
  f.kind = Fault::Kind::kDelay;
  f.delay = delay;
  return f;
}

Fault Trickle(std::chrono::milliseconds between, std::size_t piece) {
  Fault f;
  f.kind = Fault::Kind::kTrickle;
  f.delay = between;
  f.piece = std::max<std::size_t>(piece, 1);
  return f;
}

Fault ResetMidBody() {
  Fault f;
  f.kind = Fault::Kind::kReset;
  return f;
}

Fault DropAfterStoring() {
  Fault f;
  f.kind = Fault::Kind::kDrop;
  return f;
}

Fault EndlessBody() {
  Fault f;
  f.kind = Fault::Kind::kEndless;
  return f;
}

namespace {

struct NamedFault {
  std::string_view name;
  std::string_view help;
  Fault (*make)();
};

const NamedFault kNamedFaults[] = {
    {"503", "answer 503 Service Unavailable (SERVER_UNAVAILABLE)", &Unavailable},
    {"429", "answer 429 Too Many Requests with Retry-After: 1 (a plain rate limiter's refusal)",
     [] { return TooManyRequests(1); }},
    {"401", "answer 401 INVALID_SESSION_ID (the session expired)", &SessionExpired},
    {"403", "answer 403 REQUEST_LIMIT_EXCEEDED (the org's API limit)", &RequestLimit},
    {"500-stored", "store what the request asks, then answer 500", &ErrorAfterStoring},
    {"delay", "answer 5 seconds late", [] { return Delay(std::chrono::milliseconds(5000)); }},
    {"trickle", "send the answer's body one byte every 20 ms",
     [] { return Trickle(std::chrono::milliseconds(20), 1); }},
    {"reset", "send half the answer, then reset the connection (TCP RST)", &ResetMidBody},
    {"drop", "store what the request asks, then close without answering", &DropAfterStoring},
    {"endless", "send the answer's head and a body that never ends", &EndlessBody},
};

}  // namespace

std::optional<Fault> FaultNamed(std::string_view kind) {
  for (const NamedFault& named : kNamedFaults) {
    if (named.name == kind) return named.make();
  }
  return std::nullopt;
}

std::string FaultKindsHelp() {
  std::string out;
  for (const NamedFault& named : kNamedFaults) {
    std::string name(named.name);
    name.resize(std::max<std::size_t>(name.size(), 12), ' ');
    out += "    " + name + " " + std::string(named.help) + "\n";
  }
  return out;
}

}  // namespace fakes
