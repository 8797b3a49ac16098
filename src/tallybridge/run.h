// The run driver: one complete import run, from the client accounts to the Teams report.
#pragma once

#include <optional>
#include <string>

#include "notifs/notifs.h"
#include "tallybridge/seams.h"

namespace tallybridge {

inline constexpr const char* appName = "tallybridge";

// The local file an invoice's PDF is downloaded to: "<IDFacture>_<DateFacture>.pdf", with every
// "/" of either replaced by "_" so the name never leaves the working directory.
std::string FactureFileName(const std::string& idFacture, const std::string& dateFacture);

struct RunOptions {
  // Invoice lists read and invoices imported at once, from 1.
  int inflight = 1;
  // Nothing is written: the log says what would have been imported.
  bool dryRun = false;
};

struct RunResult {
  notifs::Report report;
  // 0; 3 when accounts exist and none's invoice list could be read, or when Salesforce's API
  // limit stopped the run; 128 + the signal when SIGTERM or SIGINT stopped it; 1 when the report
  // could not be sent.
  int exitStatus = 0;
  // The recipient accepted the report.
  bool reportDelivered = false;
  // The report could not be sent at all: the fatal line's text. The imports are done.
  std::optional<std::string> fatal;
};

// Performs the run and returns its report, its exit status and the report's fate. The error,
// whose text is the fatal line, when the accounts or the stored invoices cannot be read for
// another cause than the API limit: nothing is imported then and no report is sent.
errors::Result<RunResult> Run(const Seams& seams, const notifs::Instant& start,
                              const RunOptions& options = {});

// The run that Salesforce's API limit stops before it can read anything (at the login): its
// line, the report saying so, status 3.
RunResult StopOnAPILimitAtStart(const Seams& seams, const notifs::Instant& start,
                                const RunOptions& options = {});

}  // namespace tallybridge
