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

// Performs the run and returns the filled report. Ends the process (status 1) when the accounts
// or the stored invoices cannot be read.
notifs::Report Run(Operations& ops, const notifs::Instant& start);

}  // namespace tallybridge
