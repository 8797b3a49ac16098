// Stopping on SIGTERM and SIGINT: the first lets the current invoice finish and the run end
// with its report; the second ends the process at once.
#pragma once

namespace tallybridge {

// Installs the handlers for SIGTERM and SIGINT.
void InstallStopSignals();

// The first stop signal received (SIGTERM or SIGINT), or 0.
int StopSignal();

// The exit status of a run stopped by `signal`: 128 + its number (143, 130).
inline int StopStatus(int signal) { return 128 + signal; }

}  // namespace tallybridge
