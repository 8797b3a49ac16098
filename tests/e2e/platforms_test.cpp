// Whole runs on the logins and limits that outlive 2027: the JWT bearer login, the API version
// on every path, Salesforce's answers once a login or a version is retired, and the org's API
// allocation kept for its other integrations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fakes/jwt_keys.h"
#include "fakes/services.h"
#include "job.h"
#include "test_support.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

fakes::DataSet OneAccount(int invoices) {
  fakes::DataSet data;
  fakes::Account account;
  account.id = e2e::kAccount;
  account.name = "Martin SARL";
  account.sageId = "C001";
  for (int i = 1; i <= invoices; ++i)
    account.invoices.push_back(e2e::NewInvoice("F" + std::to_string(i)));
  data.accounts.push_back(std::move(account));
  return data;
}

// The org of a JWT bearer login and the job's key file, mode `mode`.
struct JwtSetup {
  explicit JwtSetup(const testsupport::TempDir& dir, mode_t mode = 0600) {
    fakes::KeyPair pair = fakes::MakeKeyPair();
    keyFile = (dir / "salesforce.key").string();
    EXPECT_TRUE(fakes::WritePrivateKey(keyFile, pair.privateKeyPem));
    ::chmod(keyFile.c_str(), mode);
    keyPem = pair.privateKeyPem;
    settings.auth = fakes::Auth::kJwtBearer;
    settings.sfCertificate = pair.certificatePem;
    settings.sfPrivateKeyFile = keyFile;
  }
  fakes::Settings settings;
  std::string keyFile, keyPem;
};

TEST(JwtRun, ImportsWithTheKeyAndNeverLogsItOrTheAssertion) {
  testsupport::TempDir dir;
  JwtSetup jwt(dir, 0644);
  fakes::Services fakes(OneAccount(2), jwt.settings);
  fakes.Start();
  fakes.salesforce().Fail(fakes::sfroute::kQuery, 2, fakes::FaultNamed("401").value());
  auto run = e2e::RunJob(fakes, dir / "work", {"LOG_LEVEL=debug"});
  EXPECT_EQ(run.status, 0) << run.err;
  e2e::ExpectEachInvoiceOnceWithItsFile(fakes, "jwt");
  // The session expired once: a second assertion renewed it.
  EXPECT_EQ(fakes.received().logins, (std::vector<std::string>{"jwt_bearer", "jwt_bearer"}));
  EXPECT_THAT(run.err, HasSubstr(jwt.keyFile + " is readable by other users; fix its permissions"));
  EXPECT_THAT(run.err, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(run.err, Not(HasSubstr(jwt.keyPem.substr(40, 40))));
  for (const auto& r : fakes.salesforce().host().Requests()) {
    if (r.path != "/services/oauth2/token") continue;
    const std::string assertion = r.body.substr(r.body.find("assertion=") + 10);
    EXPECT_THAT(run.err, Not(HasSubstr(assertion.substr(0, 30))));
    EXPECT_THAT(run.err, Not(HasSubstr(assertion.substr(assertion.size() - 30))));
  }
}

TEST(JwtRun, CheckShowsTheLoginAndTheKeyTakenFromSystemdsCredentials) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "creds");
  JwtSetup jwt(dir);
  std::filesystem::rename(jwt.keyFile, dir / "creds" / "salesforce.key");
  jwt.settings.teams = fakes::TeamsKind::kWorkflow;
  fakes::Services fakes(OneAccount(1), jwt.settings);
  fakes.Start();
  std::vector<std::string> env =
      e2e::JobEnv(fakes, {"CREDENTIALS_DIRECTORY=" + (dir / "creds").string()});
  std::erase_if(env,
                [](const std::string& e) { return e.starts_with("SALESFORCE_PRIVATE_KEY_FILE="); });
  std::filesystem::create_directories(dir / "work");
  auto check = testsupport::RunProcess(
      {std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge", "--check"}, dir / "work", env);
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("ok   Salesforce login as integration@sandbox.example ("));
  EXPECT_THAT(check.out, HasSubstr("ok   Salesforce API usage "));
  EXPECT_THAT(check.out, Not(HasSubstr("warn")));
}

// The legacy login and webhook pass the check, each with its warning.
TEST(CheckRows, RetiredLoginAndConnectorWebhookAreWarnedAbout) {
  testsupport::TempDir dir;
  fakes::Services fakes(OneAccount(1), fakes::Settings{});
  fakes.Start();
  std::filesystem::create_directories(dir / "work");
  auto check =
      testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge", "--check"},
                              dir / "work", e2e::JobEnv(fakes));
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  EXPECT_THAT(check.out,
              HasSubstr("warn Salesforce SOAP login (SALESFORCE_AUTH=password): Salesforce "
                        "retires it in Summer '27; move to client_credentials or jwt_bearer\n"));
  EXPECT_THAT(check.out, HasSubstr("warn Teams connector webhook (TEAMS_WEBHOOK_KIND=connector): "
                                   "Microsoft retired the Office 365 connectors; move to a "
                                   "Workflows webhook (workflow)\n"));
}

// Every path the job builds carries the version: the login, queries and their next pages,
// reads, creates, uploads, links, updates, the describe and the composite call.
TEST(APIVersion, SetVersionReachesEveryPath) {
  for (const char* write : {"steps", "composite"}) {
    testsupport::TempDir dir;
    fakes::Settings settings;
    settings.pageSize = 1;
    fakes::DataSet data = OneAccount(2);
    fakes::FactureRecord stored;
    stored.vadudoId = "F1";
    stored.compte = e2e::kAccount;
    stored.withFile = false;  // completed, so its age is read first
    fakes::FactureRecord other = stored;
    other.vadudoId = "F9";
    other.withFile = true;
    data.stored = {stored, other};  // two pages of one
    fakes::Services fakes(std::move(data), settings);
    fakes.Start();
    auto run =
        e2e::RunJob(fakes, dir / "work",
                    {"SALESFORCE_API_VERSION=62.0", std::string("SALESFORCE_WRITE=") + write});
    EXPECT_EQ(run.status, 0) << write << run.err;
    EXPECT_THAT(fakes.received().unexpected, IsEmpty()) << write;
    std::set<std::string> routes;
    for (const auto& r : fakes.salesforce().host().Requests()) {
      routes.insert(r.route);
      EXPECT_TRUE(r.path.starts_with("/services/data/v62.0/") || r.path == "/services/Soap/u/62.0")
          << write << ": " << r.method << " " << r.path;
    }
    for (const char* route :
         {fakes::sfroute::kLogin, fakes::sfroute::kDescribe, fakes::sfroute::kQuery,
          fakes::sfroute::kQueryMore, fakes::sfroute::kRead}) {
      EXPECT_TRUE(routes.contains(route)) << write << ": " << route;
    }
    if (std::string(write) == "steps") {
      for (const char* route : {fakes::sfroute::kCreate, fakes::sfroute::kUpload,
                                fakes::sfroute::kLink, fakes::sfroute::kPatch}) {
        EXPECT_TRUE(routes.contains(route)) << write << ": " << route;
      }
    } else {
      EXPECT_TRUE(routes.contains(fakes::sfroute::kComposite));
    }
  }
}

TEST(APIVersion, InvalidVersionStopsStartUp) {
  testsupport::TempDir dir;
  fakes::Services fakes(OneAccount(1), fakes::Settings{});
  fakes.Start();
  for (const char* bad : {"62", "v62.0", "62.1", "062.0", "sixty"}) {
    auto run = e2e::RunJob(fakes, dir / "work", {std::string("SALESFORCE_API_VERSION=") + bad});
    EXPECT_EQ(run.status, 1) << bad;
    EXPECT_THAT(run.err, HasSubstr(std::string("FATA Invalid SALESFORCE_API_VERSION: \"") + bad +
                                   "\" (accepted: a version such as 62.0)"));
  }
  EXPECT_THAT(fakes.salesforce().host().Requests(), IsEmpty());
}

// What Salesforce answers once a login or a version is retired, and the one fatal line of each.
TEST(RetiredAnswers, EachGivesItsFatalLine) {
  const std::string kAdvice =
      "Salesforce no longer offers the SOAP login (SALESFORCE_AUTH=password) here: move to "
      "SALESFORCE_AUTH=client_credentials or jwt_bearer (see \"Moving off the retired platforms\" "
      "in the documentation).";
  const struct {
    const char* name;
    const char* faultCode;  // a SOAP login fault, or none
    const char* faultString;
    bool rest410 = false;
    std::vector<std::string> extra;
    std::string expected;
  } cases[] = {
      {"disabled in the org",
       "sf:INVALID_OPERATION",
       "INVALID_OPERATION: SOAP API login() is disabled by default in this org and can be enabled "
       "by an administrator.",
       false,
       {},
       "FATA Error while initializing salesforce client: connexion impossible à salesforce :\n"
       "[crmlink] Error. http code: 500 Error Message:  INVALID_OPERATION: SOAP API login() is "
       "disabled by default in this org and can be enabled by an administrator. Error Code: "
       "sf:INVALID_OPERATION\n" +
           kAdvice},
      {"absent from the version",
       "sf:INVALID_OPERATION",
       "INVALID_OPERATION: The SOAP Login operation is not available in the API version "
       "specified (65.0)",
       false,
       {"SALESFORCE_API_VERSION=65.0"},
       "Error Code: sf:INVALID_OPERATION\n" + kAdvice},
      {"endpoint deactivated",
       "sf:UNKNOWN_EXCEPTION",
       "UNKNOWN_EXCEPTION: The SOAP API login() endpoint has been deactivated.",
       false,
       {},
       "Error Code: sf:UNKNOWN_EXCEPTION\n" + kAdvice},
      {"version retired at the login",
       "sf:UNSUPPORTED_API_VERSION",
       "UNSUPPORTED_API_VERSION: Invalid Api version specified on URL",
       false,
       {"SALESFORCE_API_VERSION=30.0"},
       "FATA Error while initializing salesforce client: Salesforce API version 30.0 is retired "
       "(UNSUPPORTED_API_VERSION): set SALESFORCE_API_VERSION to a version Salesforce "
       "supports.\n"},
      {"version retired on REST",
       nullptr,
       nullptr,
       true,
       {"SALESFORCE_AUTH=client_credentials", "SALESFORCE_CLIENT_SECRET=sbx-client-secret-52c8",
        "SALESFORCE_API_VERSION=40.0"},
       "FATA Salesforce API version 40.0 is retired (410 Gone): set SALESFORCE_API_VERSION to a "
       "version Salesforce supports.\n"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    fakes::Services fakes(OneAccount(1), fakes::Settings{});
    if (c.rest410) {
      fakes.salesforce().Answer(
          "GET", "/services/data/v40\\.0/.*", [](const httplib::Request&, httplib::Response& res) {
            res.status = 410;
            res.set_content(
                R"([{"errorCode":"NOT_FOUND","message":"The requested resource does not exist"}])",
                "application/json");
          });
    }
    fakes.Start();
    if (c.faultCode != nullptr) {
      fakes.salesforce().Script(fakes::sfroute::kLogin,
                                {fakes::Answer(500, fakes::SoapFault(c.faultCode, c.faultString),
                                               {{"Content-Type", "text/xml"}})});
    }
    auto run = e2e::RunJob(fakes, dir / "work", c.extra);
    EXPECT_EQ(run.status, 1) << c.name << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.expected)) << c.name;
    EXPECT_EQ(fakes.received().created.size(), 0u) << c.name;
    if (c.rest410) {
      // The check fails where the run would stop: at the describe, the run's first REST call.
      auto check =
          testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge", "--check"},
                                  dir / "work", e2e::JobEnv(fakes, c.extra));
      EXPECT_EQ(check.exitStatus, 1) << check.out;
      const std::string line =
          "Salesforce API version 40.0 is retired (410 Gone): set SALESFORCE_API_VERSION to a "
          "version Salesforce supports.\n";
      EXPECT_THAT(check.out, HasSubstr("FAIL Salesforce Account: " + line));
    }
  }
}

// 6 calls per invoice in steps after the run's 6 (three describes, accounts, stored invoices,
// the look for uploads never marked): from 882 of 1,000 counted, the first two invoices bring
// the org to 900, 90 %.
TEST(APIReserve, RunStopsOnceUsageReachesTheReserve) {
  testsupport::TempDir dir;
  fakes::Settings settings;
  settings.apiUsed = 882;
  settings.apiAllocation = 1000;
  fakes::Services fakes(OneAccount(4), settings);
  fakes.Start();
  auto run =
      e2e::RunJob(fakes, dir / "work", {"METRICS_FILE=" + (dir / "tallybridge.prom").string()});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_THAT(run.err,
              HasSubstr("ERRO Salesforce API usage 900/1000 reaches the reserve of 10%: no more "
                        "imports in this run.\n"));
  EXPECT_THAT(run.err, HasSubstr("ERRO Salesforce API request limit reached, no further invoice is "
                                 "imported in this run.\n"));
  EXPECT_THAT(run.err, HasSubstr("Run summary: 3 invoices attempted, 2 imported, 1 failed"));
  EXPECT_EQ(fakes.received().created.size(), 2u);
  EXPECT_EQ(fakes.salesforce().APIUsed(), 900) << "nothing sent once the reserve was reached";
  ASSERT_EQ(fakes.received().teams.size(), 1u);
  EXPECT_THAT(fakes.received().teams[0].body,
              HasSubstr("Arrêt anticipé : limite d'API Salesforce atteinte"));
  const std::string metrics = testsupport::ReadFile(dir / "tallybridge.prom");
  EXPECT_THAT(metrics, AllOf(HasSubstr("\ntallybridge_salesforce_api_usage 900\n"),
                             HasSubstr("\ntallybridge_salesforce_api_limit 1000\n"),
                             HasSubstr("\ntallybridge_last_run_exit_status 3\n")));
}

// Each worker asks before its invoice's first write: the ones already writing finish, so every
// record stored has its file, and no more than one invoice per worker passes the reserve.
TEST(APIReserve, RunStopsOnTheReserveWithFourInFlight) {
  testsupport::TempDir dir;
  fakes::Settings settings;
  settings.apiUsed = 885;
  settings.apiAllocation = 1000;
  fakes::Services fakes(OneAccount(20), settings);
  fakes.Start();
  auto run = e2e::RunJob(fakes, dir / "work", {"TALLYBRIDGE_INFLIGHT=4"});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_THAT(run.err, HasSubstr("reaches the reserve of 10%: no more imports in this run.\n"));
  const auto created = fakes.received().created;
  EXPECT_GE(created.size(), 2u);
  EXPECT_LE(created.size(), 2u + 4u);
  for (const auto& record : created) {
    EXPECT_EQ(fakes.salesforce().LinkedDocuments(record.id).size(), 1u) << record.vadudoId;
  }
  EXPECT_LE(fakes.salesforce().APIUsed(), 900 + 4 * 5);
}

TEST(APIReserve, ReserveOfZeroImportsUntilSalesforceRefuses) {
  testsupport::TempDir dir;
  fakes::Settings settings;
  settings.apiUsed = 885;
  settings.apiAllocation = 1000;
  fakes::Services fakes(OneAccount(4), settings);
  fakes.Start();
  auto run = e2e::RunJob(fakes, dir / "work", {"TALLYBRIDGE_API_RESERVE=0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("reserve")));
  EXPECT_EQ(fakes.received().created.size(), 4u);
}

TEST(APIReserve, CheckShowsTheReadingAgainstTheReserve) {
  const struct {
    std::int64_t used;
    const char* reserve;
    std::string row;
  } cases[] = {
      {1200, "10",
       "ok   Salesforce API usage 1205/100000 (1%), reserve 10% kept for the org's "
       "other integrations\n"},
      {94000, "10",
       "warn Salesforce API usage 94005/100000 (94%) reaches the reserve of 10%: a "
       "run now would import nothing\n"},
      {94000, "0",
       "ok   Salesforce API usage 94005/100000 (94%), no reserve kept "
       "(TALLYBRIDGE_API_RESERVE=0)\n"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    fakes::Settings settings;
    settings.apiUsed = c.used;
    fakes::Services fakes(OneAccount(1), settings);
    fakes.Start();
    std::filesystem::create_directories(dir / "work");
    auto check = testsupport::RunProcess(
        {std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge", "--check"}, dir / "work",
        e2e::JobEnv(fakes, {std::string("TALLYBRIDGE_API_RESERVE=") + c.reserve}));
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    EXPECT_THAT(check.out, HasSubstr(c.row));
  }
}

TEST(APIReserve, InvalidReserveStopsStartUp) {
  testsupport::TempDir dir;
  fakes::Services fakes(OneAccount(1), fakes::Settings{});
  fakes.Start();
  for (const char* bad : {"51", "-1", "10%", "x"}) {
    auto run = e2e::RunJob(fakes, dir / "work", {std::string("TALLYBRIDGE_API_RESERVE=") + bad});
    EXPECT_EQ(run.status, 1) << bad;
    EXPECT_THAT(run.err, HasSubstr(std::string("FATA Invalid TALLYBRIDGE_API_RESERVE: \"") + bad +
                                   "\" (accepted: a whole number from 0 to 50)"));
  }
}

// The sandbox makes its own key pair and serves the JWT bearer login, and can start the org
// near the reserve: the job run from its settings stops there.
TEST(Sandbox, ServesTheJwtLoginAndStartsNearTheReserve) {
  testsupport::TempDir dir;
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const std::string env = (dir / ".env").string();
  pid_t sandbox = ::fork();
  if (sandbox == 0) {
    ::dup2(input[0], 0);
    ::close(input[1]);
    const std::string binary = std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge-sandbox";
    ::execl(binary.c_str(), binary.c_str(), "--env", env.c_str(), "--auth", "jwt_bearer",
            "--api-usage", "89990/100000", "--until-eof", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);
  for (int i = 0; i < 200 && !std::filesystem::exists(env); ++i) ::usleep(20000);
  ASSERT_TRUE(std::filesystem::exists(env));
  const std::string key = (dir / "tallybridge-sandbox.key").string();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto run = testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"},
                                     dir.path(), {"TZ=UTC", "PATH=/usr/bin:/bin"});
  ::close(input[1]);
  int raw = 0;
  ::waitpid(sandbox, &raw, 0);
  EXPECT_EQ(run.exitStatus, 3) << run.err;
  EXPECT_THAT(run.err, HasSubstr("reaches the reserve of 10%: no more imports in this run."));
  EXPECT_THAT(testsupport::ReadFile(env),
              AllOf(HasSubstr("SALESFORCE_AUTH='jwt_bearer'"),
                    HasSubstr("SALESFORCE_PRIVATE_KEY_FILE='" + key + "'")));
}

}  // namespace
