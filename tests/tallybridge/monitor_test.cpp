// What monitoring sees of a run of the real executable: the health-check pings, the metrics
// file, and the syslog priorities under journald.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "binary.h"
#include "fakes/host.h"
#include "fakes/salesforce.h"
#include "test_support.h"

namespace tallybridge {
namespace {

// An org with no client account and a webhook that accepts: the shortest complete run.
struct QuietOrg {
  explicit QuietOrg(bool loginRefused = false)
      : sf(fakes::SalesforceOptions{.user = "user@example.com",
                                    .password = "sf-password",
                                    .securityToken = "sf-token",
                                    .clientId = "tallybridge"}) {
    sf.host().Post("/hook/teams-secret-path", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("1", "text/plain");
    });
    if (loginRefused) {
      sf.Fail(fakes::sfroute::kLogin, 0,
              fakes::Answer(500, fakes::SoapFault("sf:INVALID_LOGIN", "refused")));
    }
    sf.Start();
  }
  testing::Env Env() const {
    return {{"VADUDO_ID", "vid"},
            {"VADUDO_SECRET", "vsecret"},
            {"TEAMS_URL", sf.BaseUrl() + "/hook/teams-secret-path"},
            {"SALESFORCE_USER", "user@example.com"},
            {"SALESFORCE_PWD", "sf-password"},
            {"SALESFORCE_CLIENT_ID", "tallybridge"},
            {"SALESFORCE_SECURITY_TOKEN", "sf-token"},
            {"SALESFORCE_LOGIN_URL", sf.BaseUrl()}};
  }
  fakes::Salesforce sf;
};

// A cron monitor whose check address carries its secret in the path.
struct Monitor {
  explicit Monitor(int status = 200) {
    server.Get(R"(/ping/.*)", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("OK", "text/plain");
    });
    server.Start();
  }
  std::string Url() const { return server.BaseUrl() + "/ping/hc-secret-uuid"; }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const auto& r : server.Requests()) paths.push_back(r.method + " " + r.target);
    return paths;
  }
  fakes::Host server;
};

std::map<std::string, std::string> ParseMetrics(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    values[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  return values;
}

struct PingCase {
  const char* name;
  bool loginRefused;
  std::vector<std::string> wantPings;
  int wantStatus;
};

TEST(MonitorTest, PingsAndMetricsFollowTheRunsEnd) {
  const PingCase cases[] = {
      {"success", false, {"GET /ping/hc-secret-uuid/start", "GET /ping/hc-secret-uuid"}, 0},
      {"fatal", true, {"GET /ping/hc-secret-uuid/start", "GET /ping/hc-secret-uuid/fail"}, 1},
  };
  for (const PingCase& c : cases) {
    QuietOrg org(c.loginRefused);
    Monitor monitor;
    testsupport::TempDir dir, metricsDir;
    const std::string metrics = (metricsDir / "tallybridge.prom").string();
    testing::Env env = org.Env();
    env["HEALTHCHECK_URL"] = monitor.Url();
    env["METRICS_FILE"] = metrics;
    auto r = testing::RunBinary(dir, env);

    EXPECT_EQ(r.exitStatus, c.wantStatus) << c.name << "\n" << r.err;
    EXPECT_EQ(monitor.Paths(), c.wantPings) << c.name;
    auto values = ParseMetrics(testsupport::ReadFile(metrics));
    EXPECT_EQ(values["tallybridge_last_run_exit_status"], std::to_string(c.wantStatus)) << c.name;
    EXPECT_EQ(values["tallybridge_last_run_invoices_attempted"], "0") << c.name;
    // The login, then (after a successful one) the describes of the three objects, the two
    // queries and the look for uploads never marked.
    EXPECT_EQ(values["tallybridge_last_run_salesforce_api_calls"], c.loginRefused ? "1" : "7")
        << c.name;
    // Always there, 0 until a run succeeds, so an alert on its age fires after a failed first run.
    ASSERT_TRUE(values.contains("tallybridge_last_success_timestamp_seconds")) << c.name;
    EXPECT_EQ(values["tallybridge_last_success_timestamp_seconds"] == "0", c.wantStatus != 0)
        << c.name;
    // The fatal run ends before any report is sent.
    EXPECT_EQ(values["tallybridge_last_run_report_delivered"], c.wantStatus == 0 ? "1" : "0")
        << c.name;
    EXPECT_EQ(r.err.find("hc-secret-uuid"), std::string::npos) << c.name;
  }
}

// A metrics file that cannot be written is an error line, but the run's status and pings stay
// those of the import.
TEST(MonitorTest, AnUnwritableMetricsFileIsAnErrorLineAndKeepsTheRunsStatus) {
  QuietOrg org;
  Monitor monitor;
  testsupport::TempDir dir;
  testing::Env env = org.Env();
  env["HEALTHCHECK_URL"] = monitor.Url();
  env["METRICS_FILE"] = (dir / "no-such-directory" / "tallybridge.prom").string();
  auto r = testing::RunBinary(dir, env);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(monitor.Paths(), (std::vector<std::string>{"GET /ping/hc-secret-uuid/start",
                                                       "GET /ping/hc-secret-uuid"}));
  const auto lines = testing::LogLines(r.err);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("ERRO Metrics file not written: open ") &&
           line.ends_with(": No such file or directory");
  })) << r.err;
}

TEST(MonitorTest, FailedPingsAreWarningsOnly) {
  QuietOrg org;
  Monitor monitor(503);
  testsupport::TempDir dir;
  testing::Env env = org.Env();
  env["HEALTHCHECK_URL"] = monitor.Url();
  env["TALLYBRIDGE_RETRIES"] = "0";
  auto r = testing::RunBinary(dir, env);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string want =
      "WARN Health check ping to " + monitor.server.BaseUrl() + " failed: HTTP status 503";
  const auto lines = testing::LogLines(r.err);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 2) << r.err;
  EXPECT_EQ(r.err.find("hc-secret-uuid"), std::string::npos);
}

struct StartupCase {
  const char* name;
  std::string key, value;  // the setting changed in a complete environment; empty value: unset
  std::vector<std::string> args;
  std::string wantFatal;
  std::vector<std::string> wantPings;
};

// A run that cannot start is a failed run for the monitor, when the monitor's address is known.
TEST(MonitorTest, AFatalStartupErrorPingsFailWhenTheCheckAddressIsValid) {
  const std::vector<std::string> fail = {"GET /ping/hc-secret-uuid/fail"};
  const StartupCase cases[] = {
      {"invalid auth", "SALESFORCE_AUTH", "kerberos", {}, "FATA Invalid SALESFORCE_AUTH", fail},
      {"missing setting",
       "VADUDO_ID",
       "",
       {},
       "FATA Missing environment variable: VADUDO_ID",
       fail},
      {"base address without its slash",
       "VADUDO_BASE_URL",
       "http://127.0.0.1:9/api",
       {},
       "FATA Invalid VADUDO_BASE_URL: the address must end with \"/\"",
       fail},
      {"invalid check address",
       "HEALTHCHECK_URL",
       "ping-me",
       {},
       "FATA Invalid HEALTHCHECK_URL",
       {}},
      {"dry run", "SALESFORCE_AUTH", "kerberos", {"--dry-run"}, "FATA Invalid SALESFORCE_AUTH", {}},
  };
  for (const StartupCase& c : cases) {
    QuietOrg org;
    Monitor monitor;
    testsupport::TempDir dir;
    testing::Env env = org.Env();
    env["HEALTHCHECK_URL"] = monitor.Url();
    if (c.value.empty()) {
      env.erase(c.key);
    } else {
      env[c.key] = c.value;
    }
    auto r = testing::RunBinary(dir, env, c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.name << "\n" << r.err;
    const auto lines = testing::LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(lines.back().starts_with(c.wantFatal)) << c.name << "\n" << r.err;
    EXPECT_EQ(monitor.Paths(), c.wantPings) << c.name;
    // Nothing reached Salesforce: the run stopped before the login.
    EXPECT_EQ(org.sf.host().Calls(fakes::sfroute::kLogin), 0u) << c.name;
  }
}

// Runs the program with standard error on a file, JOURNAL_STREAM naming that file or another.
std::string RunUnderJournal(bool matching) {
  testsupport::TempDir dir;
  const std::string script =
      "exec 2>log; "
      "if [ \"$MATCH\" = 1 ]; then JOURNAL_STREAM=$(stat -c %d:%i log); "
      "else JOURNAL_STREAM=$(stat -c %d:%i .); fi; "
      "export JOURNAL_STREAM; exec \"$0\"";
  testsupport::RunProcess({"/bin/sh", "-c", script, testing::kBinary}, dir.path(),
                          {std::string("MATCH=") + (matching ? "1" : "0"), "PATH=/usr/bin:/bin"});
  return testsupport::ReadFile(dir / "log");
}

TEST(MonitorTest, JournalLinesCarryTheirPriority) {
  // Nothing configured: one line each at info, error and fatal.
  const std::string journal = RunUnderJournal(true);
  std::vector<std::string> prefixes;
  std::istringstream in(journal);
  for (std::string line; std::getline(in, line);) {
    prefixes.push_back(line.substr(0, 3));
    // The journal stamps each line: the job writes no time of its own there.
    EXPECT_FALSE(testing::HasTimestamp(line.substr(3))) << line;
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"<6>", "<3>", "<2>"})) << journal;
  EXPECT_NE(journal.find("\n<2>FATA Missing environment variable: VADUDO_ID"), std::string::npos)
      << journal;

  const std::string plain = RunUnderJournal(false);
  EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
  EXPECT_TRUE(testing::HasTimestamp(plain)) << plain;
}

}  // namespace
}  // namespace tallybridge
