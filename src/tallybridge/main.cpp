// tallybridge: imports the Vadudo invoices into Salesforce and reports the run to Teams.
#include <optional>

#include "notifs/notifs.h"
#include "tallybridge/operations.h"
#include "tallybridge/run.h"
#include "tallybridge/run_lock.h"
#include "tallybridge/startup.h"
#include "tallybridge/stop.h"

int main() {
  // Taken first, so the run's durations include loading the settings and the login.
  const notifs::Instant start = notifs::Instant::Now();
  std::optional<tallybridge::RunLock> lock;
  tallybridge::Init([&] { lock = tallybridge::AcquireRunLockOrExit(); });
  tallybridge::InstallStopSignals();
  tallybridge::ProductionOperations ops(&*lock);
  return tallybridge::Run(ops, start).exit_status;
}
