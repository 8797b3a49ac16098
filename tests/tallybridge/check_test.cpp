// `tallybridge --check` against a fake portal, Salesforce org and Teams webhook on one loopback
// server: one line per check, nothing written, nothing posted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "binary.h"
#include "fakes/salesforce.h"
#include "test_support.h"

namespace tallybridge {
namespace {

namespace route = fakes::sfroute;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// An org with one client account, a portal that lists two invoices for it, a webhook.
struct CheckTest {
  explicit CheckTest(bool uniqueFactureId = true)
      : sf(fakes::SalesforceOptions{.user = "user@example.com",
                                    .password = "sf-password",
                                    .securityToken = "sf-token",
                                    .clientId = "tallybridge",
                                    .uniqueFactureId = uniqueFactureId}) {
    fakes::Account account;
    account.id = "001A";
    account.sageId = "C1";
    sf.AddAccount(account);
    fakes::FactureRecord stored;
    stored.id = "a0B";
    stored.vadudoId = "F0";
    sf.AddRecord(stored);
    auto& s = sf.host();
    s.Get("/api/public/Factures/C1", [this](const httplib::Request&, httplib::Response& res) {
      res.status = portalStatus;
      res.set_content(R"([{"id_facture":"F1","token":"t"},{"id_facture":"F2","token":""}])",
                      "application/json");
    });
    s.Post("/hook/teams-secret-path", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("1", "text/plain");
    });
    sf.Start();
    env = {{"VADUDO_ID", "vid"},
           {"VADUDO_SECRET", "vsecret"},
           {"VADUDO_BASE_URL", sf.BaseUrl() + "/api/public/"},
           {"TEAMS_URL", sf.BaseUrl() + "/hook/teams-secret-path?sig=teams-secret-query"},
           {"SALESFORCE_USER", "user@example.com"},
           {"SALESFORCE_PWD", "sf-password"},
           {"SALESFORCE_CLIENT_ID", "tallybridge"},
           {"SALESFORCE_SECURITY_TOKEN", "sf-token"},
           {"SALESFORCE_LOGIN_URL", sf.BaseUrl()}};
  }

  testsupport::ProcessResult Check(const std::filesystem::path& where) {
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    auto r = testsupport::RunProcess({testing::kBinary, "--check"}, where, vars);
    std::vector<std::string> secrets = {"vsecret", "sf-password", "sf-token", "teams-secret"};
    for (const std::string& session : sf.Sessions()) secrets.push_back(session);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in:\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in:\n" << r.err;
    }
    // Nothing is ever written or posted.
    for (const auto& request : sf.host().Requests()) {
      EXPECT_TRUE(request.method == "GET" || request.path == "/services/Soap/u/51.0")
          << request.method << " " << request.path;
    }
    return r;
  }

  std::string Dir() const { return std::filesystem::canonical(dir.path()).string(); }

  fakes::Salesforce sf;
  testsupport::TempDir dir;
  testing::Env env;
  int portalStatus = 200;
};

TEST(CheckTest, EveryCheckPasses) {
  CheckTest t;
  auto& sf = t.sf;
  auto r = t.Check(t.dir.path());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "ok   settings from the environment",
                              "ok   working directory " + t.Dir() + " is writable",
                              "ok   run lock .tallybridge.lock is free",
                              "warn Salesforce SOAP login (SALESFORCE_AUTH=password): Salesforce "
                              "retires it in Summer '27; move to client_credentials or jwt_bearer",
                              "ok   Salesforce login as user@example.com (" + sf.BaseUrl() + ")",
                              "ok   Salesforce Account: user@example.com may read the client "
                              "accounts' fields",
                              "ok   Salesforce Facture_Vadudo__c: user@example.com may create its "
                              "records with every field the job writes",
                              "ok   Salesforce ContentVersion: user@example.com may upload the "
                              "PDFs and mark them (temp__c)",
                              "ok   Salesforce query of the client accounts",
                              "ok   Salesforce query of the stored invoices",
                              "ok   Salesforce refuses duplicate invoices "
                              "(Vadudo_Facture_Id__c is unique)",
                              "ok   Salesforce API usage 5/100000 (0%), reserve 10% kept for the "
                              "org's other integrations",
                              "ok   portal: 2 invoices listed for account 001A",
                              "ok   Teams address " + sf.BaseUrl() + " (connector), not posted to",
                              "warn Teams connector webhook (TEAMS_WEBHOOK_KIND=connector): "
                              "Microsoft retired the Office 365 connectors; move to a Workflows "
                              "webhook (workflow)",
                          }));
  // Only the lock file stays, as after any run.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(t.dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{".tallybridge.lock"});
}

struct FailingCheck {
  const char* name;
  std::function<void(CheckTest&)> breakIt;
  std::function<std::string(const CheckTest&)> wantLine;
  bool sent;  // whether any request reaches the fakes
};

// Without the org's guard a run still works (one host at a time), so the row only warns.
TEST(CheckTest, TheDuplicateGuardRowWarnsWithoutFailingTheCheck) {
  struct Case {
    const char* name;
    bool unique;
    bool describeFails;
    std::string want;
  } cases[] = {
      {"unique", true, false,
       "ok   Salesforce refuses duplicate invoices (Vadudo_Facture_Id__c is unique)"},
      {"not unique", false, false,
       "warn Vadudo_Facture_Id__c is not unique in Salesforce: only one host at a time may run "
       "the job"},
      {"describe refused", true, true, "warn Salesforce duplicate guard: HTTP GET request ("},
  };
  for (const Case& c : cases) {
    CheckTest t(c.unique);
    if (c.describeFails) {
      t.sf.Fail(route::kDescribe, 0,
                fakes::Answer(403, R"([{"message":"insufficient access rights on object id",)"
                                   R"("errorCode":"INSUFFICIENT_ACCESS"}])"));
    }
    auto r = t.Check(t.dir.path());
    EXPECT_EQ(r.exitStatus, 0) << c.name << "\n" << r.out << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 15u) << c.name << "\n" << r.out;
    EXPECT_TRUE(lines[10].starts_with(c.want)) << c.name << "\n" << lines[10];
    if (c.describeFails) {
      EXPECT_NE(lines[10].find("INSUFFICIENT_ACCESS"), std::string::npos) << lines[10];
      // The objects' rows say that the set-up could not be checked, as a run would warn.
      EXPECT_TRUE(
          lines[6].starts_with("warn Salesforce Facture_Vadudo__c: set-up not checked, "
                               "a run would go on: HTTP GET request ("))
          << lines[6];
    }
    // One describe per object, the guard's included.
    EXPECT_EQ(t.sf.host().Calls(route::kDescribe), 3u) << c.name;
  }
}

TEST(CheckTest, EachFailingCheckIsOneFailLineAndStatusOne) {
  const FailingCheck cases[] = {
      {"missing setting", [](CheckTest& t) { t.env.erase("VADUDO_ID"); },
       [](const CheckTest&) {
         return std::string("FAIL settings: Missing environment variable: VADUDO_ID");
       },
       false},
      {"non-https address",
       [](CheckTest& t) { t.env["TEAMS_URL"] = "http://teams.example.com/hook/teams-secret"; },
       [](const CheckTest&) {
         return std::string(
             "FAIL settings: Invalid TEAMS_URL: http://teams.example.com is not https (only "
             "loopback addresses may use http)");
       },
       false},
      {"requests in flight out of range",
       [](CheckTest& t) { t.env["TALLYBRIDGE_INFLIGHT"] = "32"; },
       [](const CheckTest&) {
         return std::string(
             "FAIL settings: Invalid TALLYBRIDGE_INFLIGHT: \"32\" (accepted: a whole number from 1 "
             "to 16)");
       },
       false},
      {"broken settings file",
       [](CheckTest& t) { testsupport::WriteFile(t.dir / ".env", "VADUDO_ID=x\nnonsense\n"); },
       [](const CheckTest&) {
         return std::string("FAIL settings file: .env line 2: Can't separate key from value");
       },
       true},
      {"login refused",
       [](CheckTest& t) {
         t.sf.Fail(route::kLogin, 0,
                   fakes::Answer(500, fakes::SoapFault("sf:INVALID_LOGIN", "refused")));
       },
       [](const CheckTest&) {
         return std::string(
             "FAIL Salesforce login as user@example.com: connexion impossible à salesforce : "
             "[crmlink] Error. http code: 500 Error Message:  refused Error Code: "
             "sf:INVALID_LOGIN");
       },
       true},
      {"accounts query refused",
       [](CheckTest& t) {
         // The accounts are probed first.
         t.sf.Fail(
             route::kQuery, 1,
             fakes::Answer(400, R"([{"message":"No such column","errorCode":"INVALID_FIELD"}])"));
       },
       [](const CheckTest&) {
         return std::string("FAIL Salesforce query of the client accounts: ");
       },
       true},
      {"invoices query refused",
       [](CheckTest& t) {
         t.sf.Fail(
             route::kQuery, 2,
             fakes::Answer(403, R"([{"message":"no access","errorCode":"INSUFFICIENT_ACCESS"}])"));
       },
       [](const CheckTest&) {
         return std::string("FAIL Salesforce query of the stored invoices: ");
       },
       true},
      {"portal refuses", [](CheckTest& t) { t.portalStatus = 401; },
       [](const CheckTest&) {
         return std::string("FAIL portal: request failed with status code 401 for account 001A");
       },
       true},
      {"webhook address without path", [](CheckTest& t) { t.env["TEAMS_URL"] = t.sf.BaseUrl(); },
       [](const CheckTest& t) {
         return "FAIL Teams address " + t.sf.BaseUrl() + ": no webhook path after the host";
       },
       true},
  };
  for (const FailingCheck& c : cases) {
    CheckTest t;
    c.breakIt(t);
    auto r = t.Check(t.dir.path());
    EXPECT_EQ(r.exitStatus, 1) << c.name << "\n" << r.out << r.err;
    std::vector<std::string> fails;
    for (const std::string& line : Lines(r.out)) {
      if (line.starts_with("FAIL")) fails.push_back(line);
    }
    ASSERT_EQ(fails.size(), 1u) << c.name << "\n" << r.out;
    EXPECT_TRUE(fails[0].starts_with(c.wantLine(t))) << c.name << "\n" << fails[0];
    EXPECT_EQ(!t.sf.host().Requests().empty(), c.sent) << c.name;
  }
}

TEST(CheckTest, LockHeldByAnotherRunFails) {
  CheckTest t;
  const std::string path = (t.dir / ".tallybridge.lock").string();
  // Another run: this process holds the lock for the whole check.
  struct Held {
    int fd;
    ~Held() { ::close(fd); }
  } held{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  ASSERT_GE(held.fd, 0);
  ASSERT_EQ(::flock(held.fd, LOCK_EX | LOCK_NB), 0);
  auto r = t.Check(t.dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("\nFAIL run lock .tallybridge.lock: held by another tallybridge run\n"),
            std::string::npos)
      << r.out;
  // The other checks still ran.
  EXPECT_NE(r.out.find("ok   Teams address "), std::string::npos) << r.out;
}

TEST(CheckTest, UnwritableWorkingDirectoryFails) {
  // Nothing can create a file in /proc, not even root.
  CheckTest t;
  auto r = t.Check("/proc");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("FAIL working directory /proc: "), std::string::npos) << r.out;
}

struct MetricsRowCase {
  const char* name;
  std::function<std::string(const CheckTest&)> metricsFile;
  std::function<std::string(const CheckTest&)> wantLine;
};

// The row appears only with METRICS_FILE, and fails when the file's directory takes no new file
// (the run would only log a warning at its end).
TEST(CheckTest, MetricsRowFollowsTheMetricsDirectory) {
  testsupport::TempDir metrics;
  const std::string metricsDir = std::filesystem::canonical(metrics.path()).string();
  const MetricsRowCase cases[] = {
      {"writable", [&](const CheckTest&) { return metricsDir + "/tallybridge.prom"; },
       [&](const CheckTest&) { return "ok   metrics directory " + metricsDir + " is writable"; }},
      {"missing directory",
       [&](const CheckTest&) { return metricsDir + "/missing/tallybridge.prom"; },
       [&](const CheckTest&) {
         return "FAIL metrics directory " + metricsDir + "/missing: No such file or directory";
       }},
      // Nothing can create a file in /proc, not even root.
      {"read-only directory",
       [](const CheckTest&) { return std::string("/proc/tallybridge.prom"); },
       [](const CheckTest&) { return std::string("FAIL metrics directory /proc: "); }},
      {"bare file name: the working directory",
       [](const CheckTest&) { return std::string("tallybridge.prom"); },
       [](const CheckTest&) { return std::string("ok   metrics directory . is writable"); }},
  };
  for (const MetricsRowCase& c : cases) {
    CheckTest t;
    t.env["METRICS_FILE"] = c.metricsFile(t);
    auto r = t.Check(t.dir.path());
    const std::string want = c.wantLine(t);
    EXPECT_EQ(r.exitStatus, want.starts_with("ok") ? 0 : 1) << c.name << "\n" << r.out << r.err;
    // Right after the run lock's row.
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_GE(lines.size(), 4u) << c.name << "\n" << r.out;
    EXPECT_TRUE(lines[3].starts_with(want)) << c.name << "\n" << r.out;
    EXPECT_TRUE(lines[2].starts_with("ok   run lock")) << c.name << "\n" << r.out;
  }
  // The probe is gone and no metrics file was written.
  EXPECT_TRUE(std::filesystem::is_empty(metrics.path()));
}

}  // namespace
}  // namespace tallybridge
