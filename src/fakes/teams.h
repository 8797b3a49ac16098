// A Teams webhook on a loopback host, both kinds: the Office 365 connector (a MessageCard,
// answered "1") and the Workflows trigger (an Adaptive Card, answered 202, signed address).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/host.h"

namespace fakes {

enum class TeamsKind { kConnector, kWorkflow };

// The route of both webhooks, as Fail() and Calls() name it.
inline constexpr const char* kTeamsRoute = "teams";

struct TeamsPost {
  bool workflow = false;  // which of the two webhook addresses it reached
  std::string contentType;
  std::string body;
  int status = 0;
};

class Teams {
 public:
  Teams();
  ~Teams();
  Teams(const Teams&) = delete;
  Teams& operator=(const Teams&) = delete;

  void Start();
  void Stop();
  std::string Url(TeamsKind kind) const;  // the webhook address the job's settings name
  Host& host();
  const Host& host() const;
  void Fail(int call, Fault fault);

  std::vector<TeamsPost> Posts() const;         // each post that reached a webhook path
  std::vector<std::string> Unexpected() const;  // "METHOD target" no route knows

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the connector answers, with status 200, to a post it did not deliver; recorded from the
// real service (MicrosoftDocs/msteams-docs issues 7425 and 7852). Throttling, a message too
// large and a fault behind the connector all come as the first text with their own HTTP error;
// some webhooks answered with the second, a serialised .NET response, in place of "1".
inline constexpr const char* kConnectorThrottledBody =
    "Webhook message delivery failed with error: Microsoft Teams endpoint returned HTTP error "
    "429 with ContextId tcid=0,server=msgapi-production-cse-azsc7-2-35,cv=sbx3f9a.0,"
    "MS-CV=sbx3f9a.0..";
inline constexpr const char* kConnectorResponseDumpBody =
    R"({"version":"1.1","content":{"headers":[{"key":"Content-Type","value":["text/plain; )"
    R"(charset=utf-8"]}]},"statusCode":200,"reasonPhrase":"OK","headers":[],)"
    R"("trailingHeaders":[],"requestMessage":null,"isSuccessStatusCode":true})";
Fault ConnectorThrottled();
Fault ConnectorResponseDump();

// The texts of a Teams message for people: the title and lines of a connector card, or the
// text blocks, rich text blocks and facts of an Adaptive Card, one per line, each indented by two
// spaces.
std::string TeamsText(const TeamsPost& post);

}  // namespace fakes
