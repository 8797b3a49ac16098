// tallybridge: imports the Vadudo invoices into Salesforce and reports the run to Teams.
#include "notifs/notifs.h"
#include "tallybridge/operations.h"
#include "tallybridge/run.h"
#include "tallybridge/startup.h"

int main() {
  // Taken first, so the run's durations include loading the settings and the login.
  const notifs::Instant start = notifs::Instant::Now();
  tallybridge::Init();
  tallybridge::ProductionOperations ops;
  tallybridge::Run(ops, start);
  return 0;
}
