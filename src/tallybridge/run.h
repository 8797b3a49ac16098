// The run driver: one complete import run, from the client accounts to the Teams report.
#pragma once

#include <string>

#include "notifs/notifs.h"
#include "tallybridge/operations.h"

namespace tallybridge {

inline constexpr const char* appName = "tallybridge";

// The local file an invoice's PDF is downloaded to: "<IDFacture>_<DateFacture>.pdf", with every
// "/" of either replaced by "_" so the name never leaves the working directory.
std::string FactureFileName(const std::string& idFacture, const std::string& dateFacture);

struct RunResult {
  notifs::Report report;
  // 0; 3 when accounts exist and none's invoice list could be read, or when Salesforce's API
  // limit stopped the import; 128 + the signal when SIGTERM or SIGINT stopped the run.
  int exitStatus = 0;
};

// Performs the run and returns the filled report and the process's exit status. The error, whose
// text is the fatal line, when the accounts or the stored invoices cannot be read or the report
// cannot be sent; when the report cannot be sent, the error carries the run's RunResult as its
// payload, the imports being done. With `inflight` above 1, that many invoice lists are read at
// once and that many invoices are in progress at once, on as many threads; `ops` must then be
// safe to call from them all.
errors::Result<RunResult> Run(Operations& ops, const notifs::Instant& start, int inflight = 1);

}  // namespace tallybridge
