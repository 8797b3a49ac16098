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
  std::string content_type;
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

// The texts of a Teams message for people: the title and lines of a connector card, or the
// TextBlocks of an Adaptive Card, one per line, each indented by two spaces.
std::string TeamsText(const TeamsPost& post);

}  // namespace fakes
