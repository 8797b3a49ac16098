// Start-up, observed from outside: the real executable with a controlled environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binary.h"
#include "fake_salesforce.h"
#include "test_support.h"

namespace tallybridge {
namespace {

using testing::Env;
using testing::LogLines;
using testing::RunBinary;

const char* const kRequired[] = {"VADUDO_ID",
                                 "VADUDO_SECRET",
                                 "TEAMS_URL",
                                 "SALESFORCE_USER",
                                 "SALESFORCE_PWD",
                                 "SALESFORCE_CLIENT_ID",
                                 "SALESFORCE_SECURITY_TOKEN"};

// Every required setting, pointing at addresses nothing listens on.
Env FullEnv() {
  return Env{{"VADUDO_ID", "vid"},
             {"VADUDO_SECRET", "vsecret"},
             {"TEAMS_URL", "http://127.0.0.1:9/hook/teams-secret-path?sig=teams-secret-query"},
             {"SALESFORCE_USER", "user@example.com"},
             {"SALESFORCE_PWD", "sf-password"},
             {"SALESFORCE_CLIENT_ID", "tallybridge"},
             {"SALESFORCE_SECURITY_TOKEN", "sf-token"},
             {"SALESFORCE_LOGIN_URL", "http://127.0.0.1:9"}};
}

void ExpectNoSecret(const std::string& err) {
  for (const char* secret : {"vsecret", "sf-password", "sf-token", "teams-secret",
                             "consumer-secret", fakesf::kSessionID}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " leaked in:\n" << err;
  }
}

TEST(StartupTest, NothingConfiguredNamesEveryMissingSettingThenEndsOnTheFirst) {
  testsupport::TempDir dir;
  auto r = RunBinary(dir, {});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LogLines(r.err),
            (std::vector<std::string>{
                "INFO Loading .env file: open .env: No such file or directory",
                "ERRO Other required settings also missing: VADUDO_SECRET, TEAMS_URL, "
                "SALESFORCE_USER, SALESFORCE_PWD, SALESFORCE_CLIENT_ID, SALESFORCE_SECURITY_TOKEN",
                "FATA Missing environment variable: VADUDO_ID"}));
}

TEST(StartupTest, RequiredVariablesAreCheckedInOrder) {
  for (size_t missing = 0; missing < std::size(kRequired); ++missing) {
    Env env = FullEnv();
    for (size_t i = missing; i < std::size(kRequired); ++i) env.erase(kRequired[i]);
    // Empty counts as unset.
    env[kRequired[missing]] = "";
    testsupport::TempDir dir;
    auto r = RunBinary(dir, env);
    EXPECT_EQ(r.exit_status, 1) << kRequired[missing];
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << kRequired[missing];
    EXPECT_EQ(lines.back(),
              std::string("FATA Missing environment variable: ") + kRequired[missing]);
    ExpectNoSecret(r.err);
  }
}

TEST(StartupTest, ExportedEmptyValueWinsOverDotEnv) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / ".env", "VADUDO_ID=from-file\n");
  auto r = RunBinary(dir, {{"VADUDO_ID", ""}});
  EXPECT_EQ(r.exit_status, 1);
  auto lines = LogLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[1], "FATA Missing environment variable: VADUDO_ID");
}

TEST(StartupTest, DotEnvSuppliesTheSettings) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / ".env", "VADUDO_ID=from-file\nVADUDO_SECRET=s\n");
  auto r = RunBinary(dir, {});
  auto lines = LogLines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("ERRO Other required settings also missing: SALESFORCE_USER"))
      << lines[0];
  EXPECT_EQ(lines[1], "FATA Missing environment variable: TEAMS_URL");
}

TEST(StartupTest, DotEnvLineIsWrittenBeforeTheLevelApplies) {
  testsupport::TempDir dir;
  auto r = RunBinary(dir, {{"LOG_LEVEL", "error"}});
  auto lines = LogLines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("INFO Loading .env file: ")) << lines[0];
}

TEST(StartupTest, WrongPasswordIsFatalAndSendsNoReport) {
  fakesf::FakeSalesforce sf;
  sf.On("POST login", {fakesf::Answer{500, fakesf::SoapFault("sf:INVALID_LOGIN",
                                                             "INVALID_LOGIN: Invalid username, "
                                                             "password, security token; or user "
                                                             "locked out.")}});
  Env env = FullEnv();
  env["SALESFORCE_LOGIN_URL"] = sf.BaseUrl();
  env["TEAMS_URL"] = sf.BaseUrl() + "/teams-secret-path";
  env["SALESFORCE_PWD"] = "sf-password&<";
  env["SALESFORCE_CLIENT_ID"] = " ";  // a single space is a value like any other
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / ".env", "# nothing here\n");
  auto r = RunBinary(dir, env);

  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LogLines(r.err),
            (std::vector<std::string>{
                "FATA Error while initializing salesforce client: connexion impossible à "
                "salesforce :",
                "[crmlink] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid username, "
                "password, security token; or user locked out. Error Code: sf:INVALID_LOGIN"}));
  auto requests = sf.server().Requests();
  ASSERT_EQ(requests.size(), 1u);  // the login, and no report
  EXPECT_EQ(requests[0].path, "/services/Soap/u/51.0");
  // The settings reach the login in their order: user, password with token, client id.
  EXPECT_NE(requests[0].body.find("<n1:username>user@example.com</n1:username>"),
            std::string::npos);
  EXPECT_NE(requests[0].body.find("<n1:password>sf-password&amp;&lt;sf-token</n1:password>"),
            std::string::npos);
  EXPECT_NE(requests[0].body.find("<urn:client> </urn:client>"), std::string::npos);
  ExpectNoSecret(r.err);
}

struct InvalidSetting {
  const char* name;
  Env set;
  std::string wantFatal;
};

TEST(StartupTest, InvalidChoicesAreFatalBeforeAnyRequest) {
  const InvalidSetting cases[] = {
      {"auth",
       {{"SALESFORCE_AUTH", "oauth"}},
       R"(FATA Invalid SALESFORCE_AUTH: "oauth" (accepted: password, client_credentials))"},
      {"auth case",
       {{"SALESFORCE_AUTH", "Password"}},
       R"(FATA Invalid SALESFORCE_AUTH: "Password" (accepted: password, client_credentials))"},
      {"webhook kind",
       {{"TEAMS_WEBHOOK_KIND", "x"}},
       R"(FATA Invalid TEAMS_WEBHOOK_KIND: "x" (accepted: connector, workflow))"},
      {"client credentials without id",
       {{"SALESFORCE_AUTH", "client_credentials"}, {"SALESFORCE_CLIENT_ID", ""}},
       "FATA Missing environment variable: SALESFORCE_CLIENT_ID"},
      {"client credentials without secret",
       {{"SALESFORCE_AUTH", "client_credentials"}},
       "FATA Missing environment variable: SALESFORCE_CLIENT_SECRET"},
  };
  for (const InvalidSetting& c : cases) {
    fakesf::FakeSalesforce sf;
    Env env = FullEnv();
    env["SALESFORCE_LOGIN_URL"] = sf.BaseUrl();
    for (const auto& [k, v] : c.set) env[k] = v;
    testsupport::TempDir dir;
    auto r = RunBinary(dir, env);
    EXPECT_EQ(r.exit_status, 1) << c.name;
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), c.wantFatal) << c.name;
    EXPECT_TRUE(sf.server().Requests().empty()) << c.name;
  }
}

TEST(StartupTest, ClientCredentialsNeedNoUserPasswordOrToken) {
  fakesf::FakeSalesforce sf;
  sf.On("POST token",
        {fakesf::Answer{400, R"({"error":"invalid_client",)"
                             R"("error_description":"invalid client credentials"})"}});
  Env env = {{"VADUDO_ID", "vid"},
             {"VADUDO_SECRET", "vsecret"},
             {"TEAMS_URL", "http://127.0.0.1:9/hook/teams-secret-path"},
             {"SALESFORCE_AUTH", "client_credentials"},
             {"SALESFORCE_CLIENT_ID", "consumer-key"},
             {"SALESFORCE_CLIENT_SECRET", "consumer-secret"},
             {"SALESFORCE_LOGIN_URL", sf.BaseUrl()}};
  testsupport::TempDir dir;
  auto r = RunBinary(dir, env);
  EXPECT_EQ(r.exit_status, 1);
  auto lines = LogLines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[1],
            "FATA Error while initializing salesforce client: connexion impossible à salesforce :");
  auto requests = sf.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/services/oauth2/token");
  EXPECT_NE(requests[0].body.find("client_id=consumer-key"), std::string::npos);
  ExpectNoSecret(r.err);
}

}  // namespace
}  // namespace tallybridge
