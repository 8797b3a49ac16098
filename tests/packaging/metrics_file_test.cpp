// The metrics file a run leaves for the node exporter: its last success across failed runs, and
// a mode that lets an exporter running as another user read it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tallybridge/metrics.h"
#include "test_support.h"

namespace tallybridge {
namespace {

using Clock = std::chrono::system_clock;

RunMetrics Finished(int exitStatus, std::int64_t endSeconds, bool delivered = false) {
  RunMetrics m;
  m.end = Clock::time_point(std::chrono::seconds(endSeconds));
  m.start = m.end - std::chrono::seconds(60);
  m.duration = std::chrono::seconds(60);
  m.exitStatus = exitStatus;
  m.reportDelivered = delivered;
  return m;
}

std::map<std::string, std::string> Values(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(testsupport::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    values[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  return values;
}

// Restores the process's umask.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved); }
  mode_t saved;
};

struct PastRun {
  int exitStatus;
  std::int64_t end;
};

struct HistoryCase {
  const char* name;
  std::vector<PastRun> runs;
  std::string wantLastSuccess;
};

TEST(MetricsFileAcrossRunsTest, LastSuccessIsZeroBeforeTheFirstAndKeptAcrossFailedRuns) {
  const HistoryCase cases[] = {
      {"a failed first run", {{1, 1000}}, "0"},
      {"runs that never succeeded", {{1, 1000}, {3, 2000}}, "0"},
      {"a successful first run", {{0, 1000}}, "1000.000"},
      {"failures after a success", {{0, 1000}, {1, 2000}, {3, 3000}}, "1000.000"},
      {"a stopped run after a success", {{0, 1000}, {143, 2000}}, "1000.000"},
      {"a later success", {{0, 1000}, {1, 2000}, {0, 3000}}, "3000.000"},
  };
  for (const HistoryCase& c : cases) {
    testsupport::TempDir dir;
    const auto path = dir / "tallybridge.prom";
    for (const PastRun& run : c.runs) {
      ASSERT_TRUE(WriteMetrics(path.string(), Finished(run.exitStatus, run.end))) << c.name;
    }
    auto values = Values(path);
    EXPECT_EQ(values["tallybridge_last_success_timestamp_seconds"], c.wantLastSuccess) << c.name;
    EXPECT_EQ(values["tallybridge_last_run_exit_status"], std::to_string(c.runs.back().exitStatus))
        << c.name;
  }
}

TEST(MetricsFileAcrossRunsTest, ReportDeliveredIsOneOrZero) {
  for (bool delivered : {true, false}) {
    const std::string text = MetricsText(Finished(0, 1000, delivered), std::nullopt);
    EXPECT_NE(text.find("# TYPE tallybridge_last_run_report_delivered gauge\n"
                        "tallybridge_last_run_report_delivered " +
                        std::string(delivered ? "1" : "0") + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(MetricsFileAcrossRunsTest, ReadableByAllWhateverTheUmask) {
  for (mode_t mask : {mode_t{0077}, mode_t{0027}, mode_t{0022}, mode_t{0}}) {
    testsupport::TempDir dir;
    const auto path = dir / "tallybridge.prom";
    // A file left by an older version, readable by its owner alone, is replaced too.
    testsupport::WriteFile(path, "");
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    {
      ScopedUmask umask(mask);
      ASSERT_TRUE(WriteMetrics(path.string(), Finished(0, 1000)));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
    // Nothing but the file: the temporary one was renamed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

}  // namespace
}  // namespace tallybridge
