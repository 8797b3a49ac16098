// Pings for a cron-monitoring service: "<url>/start" when the run starts, "<url>" after a run
// that exits 0, "<url>/fail" otherwise. A failed ping is a warning, never the run's failure.
#pragma once

#include <string>

namespace tallybridge {

class HealthCheck {
 public:
  // An empty address makes every ping a no-op.
  explicit HealthCheck(std::string url);

  void Start();
  void Finish(int exitStatus);

 private:
  void ping(const std::string& url);

  std::string url_;
};

}  // namespace tallybridge
