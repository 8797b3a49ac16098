#include "tallybridge/stop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace tallybridge {
namespace {

std::atomic<int> received{0};

extern "C" void onStopSignal(int signal) {
  int expected = 0;
  if (!received.compare_exchange_strong(expected, signal)) {
    // Asked twice: the operator wants out now. The next run deletes what this one leaves.
    ::_exit(StopStatus(signal));
  }
}

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls: a request in flight is not cut short by the first signal.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

int StopSignal() { return received.load(); }

}  // namespace tallybridge
