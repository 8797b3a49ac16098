// Start-up pieces without a process: the https rule and the metrics file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tallybridge/metrics.h"
#include "tallybridge/startup.h"
#include "test_support.h"

namespace tallybridge {
namespace {

TEST(HttpsRuleTest, HttpsOrLoopbackOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://login.salesforce.com", true},
      {"HTTPS://Example.COM/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.10.20.30/", true},
      {"http://localhost:9", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:9/hook", true},
      {"http://example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://[::2]/", false},
      {"http://user@10.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHttpsOrLoopback(c.url), c.allowed) << c.url;
}

// name -> value of every sample line of a Prometheus text file; comment lines checked for form.
std::map<std::string, std::string> ParseMetrics(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    const size_t blank = line.find(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    EXPECT_EQ(line.find(' ', blank + 1), std::string::npos) << line;
    values[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return values;
}

RunMetrics Sample(int exitStatus, std::int64_t startSeconds) {
  RunMetrics m;
  m.start = std::chrono::system_clock::time_point(std::chrono::seconds(startSeconds));
  m.end = m.start + std::chrono::seconds(65);
  m.duration = std::chrono::milliseconds(64500);
  m.attempted = 7;
  m.imported = 5;
  m.failed = 2;
  m.accountsUnreadable = 1;
  m.filesMended = 3;
  m.apiCalls = 42;
  m.exitStatus = exitStatus;
  return m;
}

TEST(MetricsFileTest, WrittenAtomicallyAndParsedBack) {
  testsupport::TempDir dir;
  const std::string path = (dir / "tallybridge.prom").string();
  ASSERT_TRUE(WriteMetrics(path, Sample(0, 1700000000)).has_value());
  auto values = ParseMetrics(testsupport::ReadFile(path));
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"tallybridge_last_run_start_timestamp_seconds", "1700000000.000"},
                        {"tallybridge_last_success_timestamp_seconds", "1700000065.000"},
                        {"tallybridge_last_run_duration_seconds", "64.500"},
                        {"tallybridge_last_run_invoices_attempted", "7"},
                        {"tallybridge_last_run_invoices_imported", "5"},
                        {"tallybridge_last_run_invoices_failed", "2"},
                        {"tallybridge_last_run_accounts_unreadable", "1"},
                        {"tallybridge_last_run_files_mended", "3"},
                        {"tallybridge_last_run_salesforce_api_calls", "42"},
                        {"tallybridge_last_run_exit_status", "0"},
                        {"tallybridge_last_run_report_delivered", "0"}}));
  // Readable by the collector, and no temporary file left beside it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A failed run keeps the last success of the run before it.
  ASSERT_TRUE(WriteMetrics(path, Sample(3, 1700086400)).has_value());
  values = ParseMetrics(testsupport::ReadFile(path));
  EXPECT_EQ(values["tallybridge_last_run_start_timestamp_seconds"], "1700086400.000");
  EXPECT_EQ(values["tallybridge_last_success_timestamp_seconds"], "1700000065.000");
  EXPECT_EQ(values["tallybridge_last_run_exit_status"], "3");

  // A failed first run has a success time of 0, so that an alert on its age fires.
  std::filesystem::remove(path);
  ASSERT_TRUE(WriteMetrics(path, Sample(1, 1700000000)).has_value());
  EXPECT_EQ(ParseMetrics(testsupport::ReadFile(path))["tallybridge_last_success_timestamp_seconds"],
            "0");
}

TEST(MetricsFileTest, UnwritableDirectoryIsAnErrorAndLeavesNothing) {
  testsupport::TempDir dir;
  const std::string path = (dir / "missing" / "tallybridge.prom").string();
  auto written = WriteMetrics(path, Sample(0, 1700000000));
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message().find("No such file or directory"), std::string::npos)
      << written.error().message();
}

}  // namespace
}  // namespace tallybridge
