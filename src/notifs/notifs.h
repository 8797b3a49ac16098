// The run report: a French summary of the run posted to a Microsoft Teams webhook.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.h"

namespace notifs {

// A point in time: the wall clock for display, the monotonic clock for durations.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
  static Instant Now();
};

// Rounded to the whole second, halves away from zero: 1h2m3s, 1h0m5s, 4m5s, 45s, 0s.
std::string DurationText(std::chrono::steady_clock::duration elapsed);

enum class WebhookKind { kConnector, kWorkflow };

// The webhook address and its kind; written once at start-up.
inline std::string URL;
inline WebhookKind Kind = WebhookKind::kConnector;
// The Salesforce org's address once the login has given it; the report then links to the
// org's list of invoice records. Empty: no link.
inline std::string OrgURL;

// The step at which an invoice's import stopped, as the report names it.
enum class FailedStep { kFactureURL, kDownload, kTotals, kCreate, kFile };

struct FailedFacture {
  std::string IDFacture;  // the portal's id
  std::string accountName;
  FailedStep step = FailedStep::kFactureURL;
  std::string cause{};  // Cause() of the step's error
};

struct UnreadableAccount {
  std::string Name;
  std::string SageID;
  std::string cause{};  // Cause() of the listing's error
};

// A short French cause for the report, from what an error of the run carries: a status code,
// Salesforce's error code, a transport failure's kind, or one of the job's own texts; never a
// peer's words. Empty when none of these tells.
std::string Cause(const errors::Error& error);

struct Report {
  std::string AppName;
  std::int64_t FacturesTotal = 0;
  std::int64_t FacturesSuccess = 0;
  std::int64_t FacturesErrors = 0;
  Instant BeginAt;
  Instant EndAt;
  // Accounts whose invoice list could not be read; shown when above zero.
  std::int64_t accountsErrors = 0;
  // The import stopped early because Salesforce's API allocation was spent.
  bool stoppedOnAPILimit = false;
  // The run was stopped by SIGTERM or SIGINT before it went through every account.
  bool stoppedOnRequest = false;
  // In the order the run met them; the report lists the first ten of each.
  std::vector<FailedFacture> failedFactures{};
  std::vector<UnreadableAccount> unreadableAccounts{};

  // True when the webhook accepted the report; an error, whose text is the fatal line, when the
  // report cannot be encoded, built or sent.
  errors::Result<bool> SendTeamsReport() const;
};

// The connector message: a title and an HTML text. True when the webhook answers with the
// body "1"; an error when it cannot be encoded, built or sent.
struct msftTeamsMessage {
  std::string Title;
  std::string Text;
  errors::Result<bool> postTeams(const std::string& url) const;
};

}  // namespace notifs
