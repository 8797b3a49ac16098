#include "tallybridge/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crmlink/crmlink.h"
#include "http/http.h"
#include "logging/log.h"
#include "notifs/notifs.h"
#include "salesforce/preflight.h"
#include "salesforce/salesforce.h"
#include "tallybridge/run_lock.h"
#include "vadudo/vadudo.h"

namespace tallybridge {
namespace {

class Checks {
 public:
  explicit Checks(std::ostream& out) : out_(out) {}
  void Ok(const std::string& what) { out_ << "ok   " << what << std::endl; }
  // Worth fixing, but no reason to hold a run back.
  void Warn(const std::string& what) { out_ << "warn " << what << std::endl; }
  void Fail(const std::string& what) {
    out_ << "FAIL " << what << std::endl;
    failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  std::ostream& out_;
  bool failed_ = false;
};

// Creates and removes a file in `dir`, as the job creates its files there; the error if refused.
std::optional<std::string> probeDirectory(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / fmt::format(".tallybridge-check-{}", ::getpid());
  {
    // "x": created here or refused, never through an existing name or link.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(probe.c_str(), "wx"),
                                                         &std::fclose);
    if (file == nullptr) return std::string(std::strerror(errno));
  }
  ::unlink(probe.c_str());
  return std::nullopt;
}

void checkWorkingDirectory(Checks& checks) {
  std::error_code ec;
  const std::string dir = std::filesystem::current_path(ec).string();
  // The downloads are created in the working directory: try exactly that.
  if (auto refused = probeDirectory(".")) {
    checks.Fail(fmt::format("working directory {}: {}", OneLine(dir), *refused));
    return;
  }
  checks.Ok(fmt::format("working directory {} is writable", OneLine(dir)));
}

// The metrics file is replaced through a new file beside it, so its directory must take one.
void checkMetricsDirectory(const Settings& settings, Checks& checks) {
  if (settings.metricsFile.empty()) return;
  std::filesystem::path dir = std::filesystem::path(settings.metricsFile).parent_path();
  if (dir.empty()) dir = ".";
  if (auto refused = probeDirectory(dir)) {
    checks.Fail(fmt::format("metrics directory {}: {}", OneLine(dir.string()), *refused));
    return;
  }
  checks.Ok(fmt::format("metrics directory {} is writable", OneLine(dir.string())));
}

// Taken and released at once: a run started now would get it.
void checkRunLock(Checks& checks) {
  auto lock = RunLock::Acquire(".");
  if (!lock) {
    checks.Fail(lock.error().Payload<LockHeld>() != nullptr
                    ? fmt::format("run lock {}: held by another tallybridge run", kLockFileName)
                    : "run lock: " + OneLine(lock.error().message()));
    return;
  }
  checks.Ok(fmt::format("run lock {} is free", kLockFileName));
}

// The first client account, for the portal check; empty when there is none.
struct FirstAccount {
  std::string id;
  std::string sageID;
};

// The org's allocation as its answers report it, against the reserve a run keeps.
void checkAPIUsage(const Settings& settings, const crmlink::Client& client, Checks& checks) {
  const std::optional<crmlink::APIUsage> usage = client.LastAPIUsage();
  if (!usage) {
    checks.Warn(
        "Salesforce API usage: not reported (no Sforce-Limit-Info header), so no reserve is kept");
    return;
  }
  const std::string reading = fmt::format("Salesforce API usage {}/{} ({}%)", usage->used,
                                          usage->limit, usage->used * 100 / usage->limit);
  if (settings.apiReserve == 0) {
    checks.Ok(reading + ", no reserve kept (TALLYBRIDGE_API_RESERVE=0)");
  } else if (!salesforce::WithinAPIReserve()) {
    checks.Warn(fmt::format("{} reaches the reserve of {}%: a run now would import nothing",
                            reading, settings.apiReserve));
  } else {
    checks.Ok(fmt::format("{}, reserve {}% kept for the org's other integrations", reading,
                          settings.apiReserve));
  }
}

std::optional<FirstAccount> checkSalesforce(const Settings& settings, Checks& checks) {
  const std::string who =
      settings.auth == AuthMode::kClientCredentials ? "client " + settings.clientID : settings.user;
  if (settings.auth == AuthMode::kPassword) {
    checks.Warn(
        "Salesforce SOAP login (SALESFORCE_AUTH=password): Salesforce retires it in Summer '27; "
        "move to client_credentials or jwt_bearer");
  }
  if (auto login = Login(settings); !login) {
    checks.Fail(
        fmt::format("Salesforce login as {}: {}", OneLine(who), OneLine(login.error().message())));
    return std::nullopt;
  }
  crmlink::Client* client = salesforce::client();
  checks.Ok(fmt::format("Salesforce login as {} ({})", OneLine(who),
                        OneLine(http::SchemeAndHost(client->instanceURL()))));

  // One row per object the job uses: what it needs of it, or each thing to fix.
  const salesforce::SetUp setUp =
      salesforce::CheckSetUp(*client, OneLine(SalesforceUser(settings)));
  const std::string user = OneLine(SalesforceUser(settings));
  for (const salesforce::ObjectSetUp& o : setUp.objects) {
    if (o.unknown && RetiredVersionLine(*o.unknown)) {
      // A run stops there on a retired version: so does the check.
      checks.Fail(
          fmt::format("Salesforce {}: {}", o.object, OneLine(*RetiredVersionLine(*o.unknown))));
    } else if (o.unknown) {
      // As a run does: it would warn and go on.
      checks.Warn(fmt::format("Salesforce {}: set-up not checked, a run would go on: {}", o.object,
                              OneLine(o.unknown->message())));
    } else if (!o.problems.empty()) {
      checks.Fail(fmt::format("Salesforce {}: {}", o.object, fmt::join(o.problems, "; ")));
    } else if (o.object == "Account") {
      checks.Ok(fmt::format("Salesforce Account: {} may read the client accounts' fields", user));
    } else if (o.object == "ContentVersion") {
      checks.Ok(
          fmt::format("Salesforce ContentVersion: {} may upload the PDFs and mark them "
                      "(temp__c)",
                      user));
    } else {
      checks.Ok(
          fmt::format("Salesforce {}: {} may create its records with every field the "
                      "job writes",
                      o.object, user));
    }
  }

  // The run's two queries, cut down to one record each: same objects, fields and rights.
  const salesforce::Store store(*client);
  std::optional<FirstAccount> first;
  auto accounts = store.ProbeAccounts();
  if (!accounts) {
    checks.Fail("Salesforce query of the client accounts: " + OneLine(accounts.error().message()));
  } else {
    checks.Ok("Salesforce query of the client accounts");
    first = FirstAccount{};
    if (*accounts) {
      first->id = (*accounts)->ID;
      first->sageID = (*accounts)->SageID;
    }
  }
  auto stored = store.ProbeFactures();
  if (!stored) {
    checks.Fail("Salesforce query of the stored invoices: " + OneLine(stored.error().message()));
  } else {
    checks.Ok("Salesforce query of the stored invoices");
  }
  const GuardReading guard =
      setUp.factureIdUnique
          ? GuardReading{*setUp.factureIdUnique ? DuplicateGuard::kOn : DuplicateGuard::kOff, "",
                         std::nullopt}
          : GuardReading{DuplicateGuard::kUnknown, setUp.uniqueError, std::nullopt};
  switch (guard.guard) {
    case DuplicateGuard::kOn:
      checks.Ok("Salesforce refuses duplicate invoices (Vadudo_Facture_Id__c is unique)");
      break;
    case DuplicateGuard::kOff:
      checks.Warn(
          "Vadudo_Facture_Id__c is not unique in Salesforce: only one host at a time may run "
          "the job");
      break;
    case DuplicateGuard::kUnknown:
      // A run stops there on a retired version: so does the check.
      if (guard.retiredVersion) {
        checks.Fail("Salesforce duplicate guard: " + OneLine(*guard.retiredVersion));
      } else {
        checks.Warn("Salesforce duplicate guard: " + OneLine(guard.error));
      }
      break;
  }
  checkAPIUsage(settings, *client, checks);
  return first;
}

void checkPortal(const FirstAccount& account, Checks& checks) {
  if (account.id.empty()) {
    checks.Ok("portal: not asked, Salesforce holds no client account");
    return;
  }
  auto factures = vadudo::GetFactures(account.sageID);
  if (!factures) {
    checks.Fail(fmt::format("portal: {} for account {}", OneLine(factures.error().message()),
                            OneLine(account.id)));
    return;
  }
  checks.Ok(fmt::format("portal: {} invoices listed for account {}", factures->size(),
                        OneLine(account.id)));
}

void checkTeams(const Settings& settings, Checks& checks) {
  // The address's path and query are the webhook's secret: only scheme and host are shown.
  const std::string host = http::SchemeAndHost(settings.teamsURL);
  const char* kind = notifs::Kind == notifs::WebhookKind::kWorkflow ? "workflow" : "connector";
  if (host.empty()) {
    checks.Fail("Teams address: not an address");
    return;
  }
  const size_t pathStart = settings.teamsURL.find('/', settings.teamsURL.find("://") + 3);
  if (pathStart == std::string::npos || pathStart + 1 >= settings.teamsURL.size()) {
    checks.Fail(fmt::format("Teams address {}: no webhook path after the host", host));
    return;
  }
  checks.Ok(fmt::format("Teams address {} ({}), not posted to", host, kind));
  if (notifs::Kind == notifs::WebhookKind::kConnector) {
    checks.Warn(
        "Teams connector webhook (TEAMS_WEBHOOK_KIND=connector): Microsoft retired the Office "
        "365 connectors; move to a Workflows webhook (workflow)");
  }
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return logging::Outside(flat);
}

int RunCheck(const Settings& settings, std::ostream& out) {
  Checks checks(out);
  if (!settings.settingsFileError.empty()) {
    // The environment made up for it this time; the file is still broken.
    checks.Fail("settings file: " + OneLine(settings.settingsFileError));
  } else {
    checks.Ok(settings.settingsFile.empty() ? std::string("settings from the environment")
                                            : "settings from " + OneLine(settings.settingsFile));
  }
  checkWorkingDirectory(checks);
  checkRunLock(checks);
  checkMetricsDirectory(settings, checks);
  if (auto account = checkSalesforce(settings, checks)) checkPortal(*account, checks);
  checkTeams(settings, checks);
  return checks.failed() ? 1 : 0;
}

}  // namespace tallybridge
