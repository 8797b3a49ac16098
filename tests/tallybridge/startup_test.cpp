// Start-up, observed from outside: the real executable with a controlled environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "binary.h"
#include "fakes/salesforce.h"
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
  for (const char* secret :
       {"vsecret", "sf-password", "sf-token", "teams-secret", "consumer-secret", "SBX.session"}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " leaked in:\n" << err;
  }
}

TEST(StartupTest, NothingConfiguredNamesEveryMissingSettingThenEndsOnTheFirst) {
  testsupport::TempDir dir;
  auto r = RunBinary(dir, {});
  EXPECT_EQ(r.exitStatus, 1);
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
    EXPECT_EQ(r.exitStatus, 1) << kRequired[missing];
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
  EXPECT_EQ(r.exitStatus, 1);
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
  fakes::Salesforce sf;
  sf.Fail(fakes::sfroute::kLogin, 0,
          fakes::Answer(500, fakes::SoapFault("sf:INVALID_LOGIN",
                                              "INVALID_LOGIN: Invalid username, password, "
                                              "security token; or user locked out.")));
  sf.Start();
  Env env = FullEnv();
  env["SALESFORCE_LOGIN_URL"] = sf.BaseUrl();
  env["TEAMS_URL"] = sf.BaseUrl() + "/teams-secret-path";
  env["SALESFORCE_PWD"] = "sf-password&<";
  env["SALESFORCE_CLIENT_ID"] = " ";  // a single space is a value like any other
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / ".env", "# nothing here\n");
  auto r = RunBinary(dir, env);

  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LogLines(r.err),
            (std::vector<std::string>{
                "FATA Error while initializing salesforce client: connexion impossible à "
                "salesforce :",
                "[crmlink] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid username, "
                "password, security token; or user locked out. Error Code: sf:INVALID_LOGIN"}));
  auto requests = sf.host().Requests();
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
       R"(FATA Invalid SALESFORCE_AUTH: "oauth" (accepted: password, client_credentials, jwt_bearer))"},
      {"auth case",
       {{"SALESFORCE_AUTH", "Password"}},
       R"(FATA Invalid SALESFORCE_AUTH: "Password" (accepted: password, client_credentials, jwt_bearer))"},
      {"webhook kind",
       {{"TEAMS_WEBHOOK_KIND", "x"}},
       R"(FATA Invalid TEAMS_WEBHOOK_KIND: "x" (accepted: connector, workflow))"},
      {"client credentials without id",
       {{"SALESFORCE_AUTH", "client_credentials"}, {"SALESFORCE_CLIENT_ID", ""}},
       "FATA Missing environment variable: SALESFORCE_CLIENT_ID"},
      {"client credentials without secret",
       {{"SALESFORCE_AUTH", "client_credentials"}},
       "FATA Missing environment variable: SALESFORCE_CLIENT_SECRET"},
      {"jwt bearer without a key",
       {{"SALESFORCE_AUTH", "jwt_bearer"}},
       "FATA Missing environment variable: SALESFORCE_PRIVATE_KEY_FILE"},
      {"jwt bearer with a key file that is not there",
       {{"SALESFORCE_AUTH", "jwt_bearer"}, {"SALESFORCE_PRIVATE_KEY_FILE", "/nonexistent/sf.key"}},
       "FATA Invalid SALESFORCE_PRIVATE_KEY_FILE: /nonexistent/sf.key: No such file or directory"},
      {"jwt bearer without a user",
       {{"SALESFORCE_AUTH", "jwt_bearer"}, {"SALESFORCE_USER", ""}},
       "FATA Missing environment variable: SALESFORCE_USER"},
      {"retries not a number",
       {{"TALLYBRIDGE_RETRIES", "three"}},
       R"(FATA Invalid TALLYBRIDGE_RETRIES: "three" (accepted: a whole number from 0 to 10))"},
      {"retries negative",
       {{"TALLYBRIDGE_RETRIES", "-1"}},
       R"(FATA Invalid TALLYBRIDGE_RETRIES: "-1" (accepted: a whole number from 0 to 10))"},
      {"retries above the most",
       {{"TALLYBRIDGE_RETRIES", "11"}},
       R"(FATA Invalid TALLYBRIDGE_RETRIES: "11" (accepted: a whole number from 0 to 10))"},
      {"retries beyond any integer",
       {{"TALLYBRIDGE_RETRIES", "99999999999999999999"}},
       R"(FATA Invalid TALLYBRIDGE_RETRIES: "99999999999999999999" (accepted: a whole number from 0 to 10))"},
      {"in flight zero",
       {{"TALLYBRIDGE_INFLIGHT", "0"}},
       R"(FATA Invalid TALLYBRIDGE_INFLIGHT: "0" (accepted: a whole number from 1 to 16))"},
      {"in flight above the most",
       {{"TALLYBRIDGE_INFLIGHT", "17"}},
       R"(FATA Invalid TALLYBRIDGE_INFLIGHT: "17" (accepted: a whole number from 1 to 16))"},
      {"in flight not a number",
       {{"TALLYBRIDGE_INFLIGHT", "4 "}},
       R"(FATA Invalid TALLYBRIDGE_INFLIGHT: "4 " (accepted: a whole number from 1 to 16))"},
      {"write mode",
       {{"SALESFORCE_WRITE", "bulk"}},
       R"(FATA Invalid SALESFORCE_WRITE: "bulk" (accepted: steps, composite))"},
      // Only the scheme and host of an address are shown: its path may be a secret.
      {"plain http webhook",
       {{"TEAMS_URL", "http://teams.example.com/hook/teams-secret-path"}},
       "FATA Invalid TEAMS_URL: http://teams.example.com is not https (only loopback addresses "
       "may use http)"},
      {"plain http portal",
       {{"VADUDO_BASE_URL", "http://extranet.example.com:8080/api/"}},
       "FATA Invalid VADUDO_BASE_URL: http://extranet.example.com:8080 is not https (only "
       "loopback addresses may use http)"},
      // Every request path is appended to it, so without its final "/" none would be right.
      {"portal address without its final slash",
       {{"VADUDO_BASE_URL", "https://extranet.example.com/api/public"}},
       R"(FATA Invalid VADUDO_BASE_URL: the address must end with "/")"},
      {"plain http login",
       {{"SALESFORCE_LOGIN_URL", "http://login.example.com"}},
       "FATA Invalid SALESFORCE_LOGIN_URL: http://login.example.com is not https (only loopback "
       "addresses may use http)"},
      {"plain http health check",
       {{"HEALTHCHECK_URL", "http://hc.example.com/ping/hc-secret"}},
       "FATA Invalid HEALTHCHECK_URL: http://hc.example.com is not https (only loopback "
       "addresses may use http)"},
      {"unparsable webhook",
       {{"TEAMS_URL", "teams-secret"}},
       "FATA Invalid TEAMS_URL: not an address"},
  };
  for (const InvalidSetting& c : cases) {
    fakes::Salesforce sf;
    sf.Start();
    Env env = FullEnv();
    env["SALESFORCE_LOGIN_URL"] = sf.BaseUrl();
    for (const auto& [k, v] : c.set) env[k] = v;
    testsupport::TempDir dir;
    auto r = RunBinary(dir, env);
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), c.wantFatal) << c.name;
    EXPECT_TRUE(sf.host().Requests().empty()) << c.name;
    ExpectNoSecret(r.err);
    EXPECT_EQ(r.err.find("hc-secret"), std::string::npos) << c.name;
  }
}

struct SettingsFileCase {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::vector<std::pair<std::string, std::string>> files;  // relative to the working directory
  std::vector<std::string> wantFirstLines;                 // the log's first lines, exactly
};

// Each case's file supplies VADUDO_ID only (or nothing), so the run stops at the next setting.
TEST(StartupTest, SettingsFileErrorsSayWhatToFix) {
  const std::string kAfterSecret =
      "ERRO Other required settings also missing: SALESFORCE_USER, SALESFORCE_PWD, "
      "SALESFORCE_CLIENT_ID, SALESFORCE_SECURITY_TOKEN";
  const SettingsFileCase cases[] = {
      {"bad line numbered",
       {},
       {},
       {{".env", "# settings\nVADUDO_ID=x\n\nVADUDO_SECRET\n"}},
       {"ERRO .env line 4: Can't separate key from value",
        "ERRO Other required settings also "
        "missing: VADUDO_SECRET, TEAMS_URL, "
        "SALESFORCE_USER, SALESFORCE_PWD, "
        "SALESFORCE_CLIENT_ID, "
        "SALESFORCE_SECURITY_TOKEN",
        "FATA Missing environment variable: VADUDO_ID"}},
      {"unreadable .env",
       {},
       {},
       {{".env/", ""}},
       {"ERRO Loading .env file: read .env: Is a directory"}},
      {"env file read instead of .env",
       {"--env-file", "conf/job.env"},
       {},
       {{".env", "broken\n"}, {"conf/job.env", "VADUDO_ID=x\nVADUDO_SECRET=y\n"}},
       {kAfterSecret, "FATA Missing environment variable: TEAMS_URL"}},
      {"env file bad line names that file",
       {"--env-file=job.env"},
       {},
       {{"job.env", "VADUDO_ID=x\nnonsense\n"}},
       {"ERRO job.env line 2: Can't separate key from value"}},
      {"missing env file is an error",
       {"--env-file", "nope.env"},
       {},
       {},
       {"ERRO Loading settings file: open nope.env: No such file or directory"}},
      {"credentials directory",
       {},
       {{"CREDENTIALS_DIRECTORY", "CREDS"}},
       {{".env", "broken\n"}, {"creds/tallybridge.env", "VADUDO_ID=x\nVADUDO_SECRET=y\n"}},
       {kAfterSecret, "FATA Missing environment variable: TEAMS_URL"}},
      {"credentials directory without our file falls back to .env",
       {},
       {{"CREDENTIALS_DIRECTORY", "CREDS"}},
       {{"creds/other", "x"}, {".env", "VADUDO_ID=x\nVADUDO_SECRET=y\nTEAMS_URL=z\n"}},
       {"ERRO Other required settings also missing: SALESFORCE_PWD, SALESFORCE_CLIENT_ID, "
        "SALESFORCE_SECURITY_TOKEN",
        "FATA Missing environment variable: SALESFORCE_USER"}},
      {"unknown log level",
       {},
       {{"LOG_LEVEL", "trace\x1b"}, {"VADUDO_ID", "x"}, {"VADUDO_SECRET", "y"}},
       {{".env", "TEAMS_URL=z\n"}},
       {"WARN Unknown LOG_LEVEL \"trace\\x1b\", using info (accepted: debug, info, warn, error, "
        "fatal)"}},
  };
  for (const SettingsFileCase& c : cases) {
    testsupport::TempDir dir;
    Env env = c.env;
    if (env.contains("CREDENTIALS_DIRECTORY"))
      env["CREDENTIALS_DIRECTORY"] = (dir / "creds").string();
    for (const auto& [name, text] : c.files) {
      if (name.ends_with("/")) {
        std::filesystem::create_directories(dir / name);
        continue;
      }
      std::filesystem::create_directories((dir / name).parent_path());
      testsupport::WriteFile(dir / name, text);
    }
    auto r = RunBinary(dir, env, c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    auto lines = LogLines(r.err);
    ASSERT_GE(lines.size(), c.wantFirstLines.size()) << c.name << "\n" << r.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.wantFirstLines.size()),
              c.wantFirstLines)
        << c.name << "\n"
        << r.err;
  }
}

TEST(StartupTest, SettingsFileWritableByOthersIsWarned) {
  for (const char* name : {".env", "job.env"}) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / name, "VADUDO_ID=x\n");
    std::filesystem::permissions(dir / name, std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    const std::vector<std::string> args = std::string(name) == ".env"
                                              ? std::vector<std::string>{}
                                              : std::vector<std::string>{"--env-file", name};
    auto r = RunBinary(dir, {}, args);
    auto lines = LogLines(r.err);
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(lines[0],
              std::string("WARN ") + name + " is writable by other users; fix its permissions")
        << r.err;
  }
  // 0644 is fine.
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / ".env", "VADUDO_ID=x\n");
  std::filesystem::permissions(dir / ".env", std::filesystem::perms(0644));
  auto r = RunBinary(dir, {});
  EXPECT_EQ(r.err.find("writable"), std::string::npos) << r.err;
}

TEST(StartupTest, ClientCredentialsNeedNoUserPasswordOrToken) {
  fakes::Salesforce sf;
  sf.Fail(fakes::sfroute::kToken, 0,
          fakes::Answer(400, R"({"error":"invalid_client",)"
                             R"("error_description":"invalid client credentials"})"));
  sf.Start();
  Env env = {{"VADUDO_ID", "vid"},
             {"VADUDO_SECRET", "vsecret"},
             {"TEAMS_URL", "http://127.0.0.1:9/hook/teams-secret-path"},
             {"SALESFORCE_AUTH", "client_credentials"},
             {"SALESFORCE_CLIENT_ID", "consumer-key"},
             {"SALESFORCE_CLIENT_SECRET", "consumer-secret"},
             {"SALESFORCE_LOGIN_URL", sf.BaseUrl()}};
  testsupport::TempDir dir;
  auto r = RunBinary(dir, env);
  EXPECT_EQ(r.exitStatus, 1);
  auto lines = LogLines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[1],
            "FATA Error while initializing salesforce client: connexion impossible à salesforce :");
  auto requests = sf.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/services/oauth2/token");
  EXPECT_NE(requests[0].body.find("client_id=consumer-key"), std::string::npos);
  ExpectNoSecret(r.err);
}

}  // namespace
}  // namespace tallybridge
