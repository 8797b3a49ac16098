// The run's figures as a Prometheus text file for node_exporter's textfile collector, replaced
// atomically so that a scrape never reads half a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "crmlink/crmlink.h"
#include "errors/error.h"

namespace tallybridge {

struct RunMetrics {
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::chrono::steady_clock::duration duration{};
  std::int64_t attempted = 0;
  std::int64_t imported = 0;
  std::int64_t failed = 0;
  std::int64_t accountsUnreadable = 0;
  std::int64_t filesMended = 0;           // files of earlier or racing runs set, linked or deleted
  std::optional<std::uint64_t> apiCalls;  // unknown: the line is left out
  // The org's last reported use of its daily API allocation; none reported: left out.
  std::optional<crmlink::APIUsage> apiUsage;
  int exitStatus = 0;
  bool reportDelivered = false;  // the Teams webhook accepted the run's report
};

// The file's text. `lastSuccess` is the end of the last run that exited 0; without one the
// series is 0, so that an alert on its age fires after a first run that failed too.
std::string MetricsText(const RunMetrics& metrics,
                        std::optional<std::chrono::system_clock::time_point> lastSuccess);

// Writes the file at `path` through a temporary file in the same directory and a rename, readable
// by all (0644) whatever the umask, for a node exporter running as another user. A failed run
// keeps the last success time that the previous file held.
errors::Status WriteMetrics(const std::string& path, const RunMetrics& metrics);

}  // namespace tallybridge
