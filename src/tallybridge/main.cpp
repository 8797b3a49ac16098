// tallybridge: imports the Vadudo invoices into Salesforce and reports the run to Teams.
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "crmlink/crmlink.h"
#include "logging/log.h"
#include "notifs/notifs.h"
#include "salesforce/salesforce.h"
#include "tallybridge/check.h"
#include "tallybridge/cli.h"
#include "tallybridge/dry_run.h"
#include "tallybridge/health.h"
#include "tallybridge/metrics.h"
#include "tallybridge/production.h"
#include "tallybridge/run.h"
#include "tallybridge/run_lock.h"
#include "tallybridge/startup.h"
#include "tallybridge/stop.h"

namespace {

using tallybridge::Mode;

// What the monitors learn at the end of a run, however it ends (a fatal line included).
class Monitor {
 public:
  Monitor(const tallybridge::Settings& settings, const notifs::Instant& start)
      : health_(settings.healthcheckURL), metricsFile_(settings.metricsFile), start_(start) {}

  void Start() { health_.Start(); }

  void Finish(int exitStatus, const notifs::Report* report, bool reportDelivered = false) {
    if (!metricsFile_.empty()) {
      const notifs::Instant end = notifs::Instant::Now();
      tallybridge::RunMetrics m;
      m.start = start_.wall;
      m.end = end.wall;
      m.duration = end.mono - start_.mono;
      if (report != nullptr) {
        m.attempted = report->FacturesTotal;
        m.imported = report->FacturesSuccess;
        m.failed = report->FacturesErrors;
        m.accountsUnreadable = report->accountsErrors;
      }
      // Known once the session exists, also when the login itself failed.
      if (const crmlink::Client* client = salesforce::client()) {
        m.apiCalls = client->APICalls();
        m.apiUsage = client->LastAPIUsage();
      }
      m.filesMended = salesforce::FilesMended();
      m.exitStatus = exitStatus;
      m.reportDelivered = reportDelivered;
      // An error, so that `journalctl -p err` shows monitoring going stale; the exit status
      // stays the import's own, and the stale file is what the metrics alert catches.
      if (auto written = tallybridge::WriteMetrics(metricsFile_, m); !written) {
        logging::Error("Metrics file not written: " + written.error().message());
      }
    }
    health_.Finish(exitStatus);
  }

 private:
  tallybridge::HealthCheck health_;
  std::string metricsFile_;
  notifs::Instant start_;
};

// The fatal line; returns the status of a fatal error.
int fatal(std::string_view message) {
  logging::Log(logging::Level::kFatal, message);
  return 1;
}

// A lock held by another run is no failure of this one: its line and status 75.
int lockRefused(const errors::Error& err) {
  if (err.Payload<tallybridge::LockHeld>() == nullptr) return fatal(err.message());
  logging::Error(err.message());
  return tallybridge::kLockHeldStatus;
}

int run(const tallybridge::Options& options, const notifs::Instant& start) {
  tallybridge::StartupOptions startup{options.envFile};
  auto settings = tallybridge::LoadSettings(startup);
  if (options.mode == Mode::kCheck) {
    if (!settings) {
      // A setting that stops start-up is a failed check too.
      fatal(settings.error().message());
      std::cout << "FAIL settings: " << tallybridge::OneLine(settings.error().message()) << "\n";
      return 1;
    }
    return tallybridge::RunCheck(*settings, std::cout);
  }
  if (!settings) {
    const int status = fatal(settings.error().message());
    // A dry run pings nobody; a run that cannot start is a failed run for its monitor.
    if (options.mode != Mode::kDryRun) {
      tallybridge::HealthCheck(tallybridge::HealthcheckURLAfterFailure()).Finish(status);
    }
    return status;
  }

  if (options.mode == Mode::kDryRun) {
    // A dry run downloads into the working directory too.
    auto lock = tallybridge::AcquireRunLock();
    if (!lock) return lockRefused(lock.error());
    if (auto login = tallybridge::Login(*settings); !login) {
      return fatal("Error while initializing salesforce client: " + login.error().message());
    }
    auto setUp = tallybridge::CheckSalesforceSetUp(*settings);
    if (!setUp) return fatal(setUp.error().message());
    const tallybridge::GuardReading guard = *setUp;
    tallybridge::LogDuplicateGuard(guard);
    tallybridge::PrintDuplicateGuard(guard, std::cout);
    tallybridge::Production production(*lock, tallybridge::OpenStore(*settings));
    production.store.LeaveHalfDone();
    tallybridge::DryRunStore store(production.store, std::cout);
    tallybridge::DryRunReporter reporter(std::cout);
    const tallybridge::Seams seams{production.portal, store,           reporter,
                                   production.clock,  production.stop, production.files};
    auto result = tallybridge::Run(seams, start, {.inflight = 1, .dryRun = true});
    if (!result) return fatal(result.error().message());
    if (result->fatal) return fatal(*result->fatal);
    return 0;
  }

  // A run that finds another one at work does nothing, so it tells the monitors nothing either.
  auto lock = tallybridge::AcquireRunLock();
  if (!lock) return lockRefused(lock.error());
  Monitor monitor(*settings, start);
  monitor.Start();
  tallybridge::InstallStopSignals();
  // After the fatal line, the monitors still learn that the run failed.
  auto failed = [&monitor](std::string_view message, const notifs::Report* report = nullptr) {
    const int status = fatal(message);
    monitor.Finish(status, report);
    return status;
  };
  const errors::Status login = tallybridge::Login(*settings);
  const std::string loginFailed =
      login ? std::string()
            : "Error while initializing salesforce client: " + login.error().message();
  if (!login && !tallybridge::SpentAPIAllocation(login.error())) return failed(loginFailed);
  // The store works on the session that the login opened: a refusal as the API limit came from
  // Salesforce, so the session exists.
  tallybridge::Production production(*lock, tallybridge::OpenStore(*settings));
  const tallybridge::Seams seams = production.seams();
  // The end of a run that got as far as its report.
  auto ended = [&](const tallybridge::RunResult& result) {
    if (result.fatal) return failed(*result.fatal, &result.report);
    monitor.Finish(result.exitStatus, &result.report, result.reportDelivered);
    return result.exitStatus;
  };
  if (!login) {
    logging::Error(loginFailed);
    return ended(tallybridge::StopOnAPILimitAtStart(seams, start));
  }
  if (const crmlink::Client* client = salesforce::client()) notifs::OrgURL = client->instanceURL();
  // A run that cannot succeed stops before it reads or writes anything.
  auto setUp = tallybridge::CheckSalesforceSetUp(*settings);
  if (!setUp) return failed(setUp.error().message());
  tallybridge::LogDuplicateGuard(*setUp);
  const auto result = tallybridge::Run(seams, start, {.inflight = settings->inflight});
  if (!result) return failed(result.error().message());
  return ended(*result);
}

}  // namespace

int main(int argc, char** argv) {
  // Taken first, so the run's durations include loading the settings and the login.
  const notifs::Instant start = notifs::Instant::Now();
  auto options =
      tallybridge::ParseArgs(std::span<const char* const>(argv + 1, static_cast<size_t>(argc - 1)));
  if (!options) {
    std::cerr << "tallybridge: " << options.error() << "\n" << tallybridge::Usage();
    return 2;
  }
  switch (options->mode) {
    case Mode::kHelp:
      std::cout << tallybridge::Usage();
      return 0;
    case Mode::kVersion:
      std::cout << tallybridge::VersionLine() << "\n";
      return 0;
    default:
      break;
  }
  logging::DetectJournal();
  return run(*options, start);
}
