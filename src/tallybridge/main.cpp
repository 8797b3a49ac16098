// tallybridge: imports the Vadudo invoices into Salesforce and reports the run to Teams.
#include <unistd.h>

#include <iostream>
#include <span>
#include <string>

#include "crmlink/crmlink.h"
#include "logging/log.h"
#include "notifs/notifs.h"
#include "salesforce/salesforce.h"
#include "tallybridge/check.h"
#include "tallybridge/cli.h"
#include "tallybridge/dry_run.h"
#include "tallybridge/health.h"
#include "tallybridge/metrics.h"
#include "tallybridge/operations.h"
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
        m.accountsUnreadable = report->AccountsErrors;
      }
      // Known once the session exists, also when the login itself failed.
      if (const crmlink::Client* client = salesforce::client()) m.apiCalls = client->APICalls();
      m.exitStatus = exitStatus;
      m.reportDelivered = reportDelivered;
      if (auto written = tallybridge::WriteMetrics(metricsFile_, m); !written) {
        logging::Warn("Metrics file not written: " + written.error().message());
      }
    }
    health_.Finish(exitStatus);
  }

 private:
  tallybridge::HealthCheck health_;
  std::string metricsFile_;
  notifs::Instant start_;
};

// Written straight to the descriptor: a fatal line ends the process without flushing streams.
void writeOut(const std::string& text) {
  std::cout.flush();
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

int run(const tallybridge::Options& options, const notifs::Instant& start) {
  tallybridge::StartupOptions startup{options.envFile};
  if (options.mode == Mode::Check) {
    // A setting that stops start-up is a failed check too.
    logging::SetFatalHook([](std::string_view message) {
      writeOut("FAIL settings: " + tallybridge::OneLine(message) + "\n");
    });
    const tallybridge::Settings settings = tallybridge::LoadSettings(startup);
    logging::SetFatalHook(nullptr);
    return tallybridge::RunCheck(settings, std::cout);
  }

  const tallybridge::Settings settings = tallybridge::LoadSettings(startup);
  if (options.mode == Mode::DryRun) {
    // A dry run downloads into the working directory too.
    tallybridge::RunLock lock = tallybridge::AcquireRunLockOrExit();
    if (auto login = tallybridge::Login(settings); !login) {
      logging::Fatal("Error while initializing salesforce client: " + login.error().message());
    }
    tallybridge::ProductionOperations production(&lock);
    tallybridge::DryRunOperations ops(production, std::cout);
    tallybridge::Run(ops, start);
    return 0;
  }

  // A run that finds another one at work does nothing, so it tells the monitors nothing either.
  tallybridge::RunLock lock = tallybridge::AcquireRunLockOrExit();
  static Monitor* monitor = nullptr;
  Monitor runMonitor(settings, start);
  monitor = &runMonitor;
  logging::SetFatalHook([](std::string_view) { monitor->Finish(1, nullptr); });
  runMonitor.Start();
  tallybridge::InstallStopSignals();
  if (auto login = tallybridge::Login(settings); !login) {
    logging::Fatal("Error while initializing salesforce client: " + login.error().message());
  }
  tallybridge::ProductionOperations ops(&lock);
  const tallybridge::RunResult result = tallybridge::Run(ops, start);
  const int status = result.exit_status;
  logging::SetFatalHook(nullptr);
  runMonitor.Finish(status, &result.report, ops.ReportDelivered());
  return status;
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
    case Mode::Help:
      std::cout << tallybridge::Usage();
      return 0;
    case Mode::Version:
      std::cout << tallybridge::VersionLine() << "\n";
      return 0;
    default:
      break;
  }
  logging::DetectJournal();
  return run(*options, start);
}
