// The session over a run: renewal when Salesforce drops it, the faults Salesforce names as
// passing, the count of calls, and the logins' refusals to hand a secret to the wrong place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"
#include "fakes/host.h"
#include "org.h"
#include "retry_settings.h"

namespace crmlink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoginAnswer;
using testing::LogLines;
using ::testing::Not;

constexpr char kExpired[] =
    R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])";
constexpr char kEmptyPage[] = R"({"totalSize":0,"done":true,"records":[]})";

// An org whose logins hand out SESSION-1, SESSION-2, ... and whose query answers as `query`
// decides from the session it is given.
class Session : public ::testing::TestWithParam<bool /*client credentials*/> {
 protected:
  void SetUp() override {
    fake_.Answer("GET", "/services/data/v52.0/query",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::string session = req.get_header_value("Authorization").substr(7);
                   if (sessionOk_(session)) {
                     res.set_content(kEmptyPage, "application/json");
                   } else {
                     res.status = status_;
                     res.set_content(answer_, "application/json");
                   }
                 });
    fake_.Start();
    client_ = NewClient(fake_.BaseUrl(), "tests", "52.0");
    ASSERT_TRUE(Login().has_value());
  }

  errors::Status Login() {
    return GetParam() ? client_->LoginClientCredentials("id", "SECRET-CLIENT")
                      : client_->LoginPassword("jo", "SECRET-PW", "TOKEN");
  }
  int LoginsSeen() const {
    int n = 0;
    for (const auto& r : fake_.host().Requests()) n += r.method == "POST";
    return n;
  }

  static fakes::SalesforceOptions Options() {
    fakes::SalesforceOptions o = testing::OrgOptions();
    o.user = "jo";
    o.password = "SECRET-PW";
    o.clientId = "id";
    return o;
  }

  fakes::Salesforce fake_{Options()};
  std::unique_ptr<Client> client_;
  std::function<bool(const std::string&)> sessionOk_ = [](const std::string&) { return true; };
  int status_ = 401;
  std::string answer_ = kExpired;
};

TEST_P(Session, ExpiredSessionIsRenewedOnceByTheSameLogin) {
  sessionOk_ = [](const std::string& s) { return s != "SESSION-1"; };
  testsupport::CapturedStderr err;
  auto page = client_->Query("SELECT Id FROM Account");
  std::string log = err.Finish();
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(client_->sessionID(), "SESSION-2");
  EXPECT_EQ(LoginsSeen(), 2);
  auto requests = fake_.host().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].Header("Authorization"), "Bearer SESSION-2");
  EXPECT_EQ(requests[1].target, requests[3].target);
  EXPECT_THAT(LogLines(log), ElementsAre("INFO Salesforce session expired, logging in again."));
  EXPECT_THAT(log, Not(HasSubstr("SECRET")));
  EXPECT_EQ(client_->APICalls(), 4u);
}

TEST_P(Session, ASessionExpiredUnderFourThreadsIsRenewedByOneLogin) {
  // The four calls all reach the org with the first session before any is answered.
  std::mutex mutex;
  std::condition_variable arrived;
  int withFirst = 0;
  sessionOk_ = [&](const std::string& s) {
    if (s != "SESSION-1") return true;
    std::unique_lock lock(mutex);
    ++withFirst;
    arrived.notify_all();
    arrived.wait_for(lock, std::chrono::seconds(5), [&] { return withFirst >= 4; });
    return false;
  };
  testsupport::CapturedStderr err;
  std::atomic<int> succeeded{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (client_->Query("SELECT Id FROM Account")) ++succeeded;
      });
    }
  }
  std::string log = err.Finish();
  EXPECT_EQ(withFirst, 4);
  EXPECT_EQ(succeeded.load(), 4);
  EXPECT_EQ(LoginsSeen(), 2);
  EXPECT_EQ(client_->sessionID(), "SESSION-2");
  int withSecond = 0;
  for (const auto& r : fake_.host().Requests()) {
    withSecond += r.method == "GET" && r.Header("Authorization") == "Bearer SESSION-2";
  }
  EXPECT_EQ(withSecond, 4);
  EXPECT_THAT(LogLines(log), ElementsAre("INFO Salesforce session expired, logging in again."));
  EXPECT_EQ(client_->APICalls(), 10u);
}

TEST_P(Session, ASecondRefusalInARowIsTheCallsFailure) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
    int wantLogins;
  };
  const Case cases[] = {
      {"expired again after the new login", 401, kExpired, 2},
      {"another 401 is no expiry", 401, R"([{"message":"no","errorCode":"INVALID_AUTH_HEADER"}])",
       1},
      {"a refusal is no expiry", 403, R"([{"message":"no","errorCode":"INVALID_SESSION_ID"}])", 1},
  };
  sessionOk_ = [](const std::string&) { return false; };
  int logins_before = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    answer_ = c.answer;
    testsupport::CapturedStderr err;
    auto page = client_->Query("SELECT Id FROM Account");
    err.Finish();
    ASSERT_FALSE(page.has_value());
    EXPECT_THAT(page.error().message(), HasSubstr("http code: " + std::to_string(c.status)));
    EXPECT_EQ(LoginsSeen() - logins_before, c.wantLogins - 1);
    logins_before = LoginsSeen();
  }
}

INSTANTIATE_TEST_SUITE_P(BothLogins, Session, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OAuth" : "Soap"; });

// Salesforce's maintenance and row-lock answers are retried for a read; a create is not.
TEST(SalesforceFaults, NamedTransientAnswersAreRetriedForReadsOnly) {
  testsupport::ScopedRetries retries(3);
  fakes::Salesforce fake{testing::OrgOptions()};
  std::atomic<int> calls = 0;
  auto busy_once = [&calls](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) {
      res.status = 503;
      res.set_content(R"([{"message":"down","errorCode":"SERVER_UNAVAILABLE"}])",
                      "application/json");
    } else {
      res.set_content(R"({"id":"a01","success":true,"errors":[]})", "application/json");
    }
  };
  fake.Answer("GET", "/services/data/v51.0/query", busy_once);
  fake.Answer("POST", "/services/data/v51.0/sobjects/Facture/", busy_once);
  fake.Answer("PATCH", "/services/data/v51.0/sobjects/Facture/a01",
              [&calls](const httplib::Request&, httplib::Response& res) {
                if (calls++ == 0) {
                  res.status = 400;
                  res.set_content(R"([{"message":"locked","errorCode":"UNABLE_TO_LOCK_ROW"}])",
                                  "application/json");
                } else {
                  res.status = 204;
                }
              });
  fake.Start();
  auto client = testing::LoggedIn(fake);
  struct Case {
    const char* method;
    std::string path;
    int wantRequests;
    std::string wantLine;
  };
  const Case cases[] = {
      {"GET", "query?q=x", 2,
       "WARN Retrying GET " + fake.BaseUrl() + " in 1s (503 Service Unavailable), attempt 2 of 4"},
      {"PATCH", "sobjects/Facture/a01", 2,
       "WARN Retrying PATCH " + fake.BaseUrl() + " in 1s (400 UNABLE_TO_LOCK_ROW), attempt 2 of 4"},
      {"POST", "sobjects/Facture/", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    calls = 0;
    size_t before = fake.host().Requests().size();
    testsupport::CapturedStderr err;
    std::optional<std::string> body;
    if (c.method != std::string("GET")) body = "{}";
    auto answer =
        internal::httpRequest(*client, c.method, internal::makeURL(*client, c.path), body);
    std::string log = err.Finish();
    EXPECT_EQ(answer.has_value(), c.wantRequests == 2);
    EXPECT_EQ(static_cast<int>(fake.host().Requests().size() - before), c.wantRequests);
    if (c.wantLine.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(LogLines(log), ElementsAre(c.wantLine));
    }
  }
}

TEST(LoginSafety, TheInstanceAddressMustKeepTheSessionSecret) {
  fakes::Salesforce fake{testing::OrgOptions()};
  fake.Answer(
      "POST", "/services/oauth2/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"T","instance_url":"http://eu12.example.com/x"})",
                        "application/json");
      });
  testing::CannedLogin(fake, 200, LoginAnswer("http://eu12.example.com", "S"));
  fake.Start();
  auto client = NewClient(fake.BaseUrl(), "c", "51.0");
  for (bool oauth : {false, true}) {
    SCOPED_TRACE(oauth);
    errors::Status s = oauth ? client->LoginClientCredentials("id", "secret")
                             : client->LoginPassword("u", "p", "t");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(),
              "error occurred parsing login response: instance address http://eu12.example.com "
              "is neither https nor loopback");
    EXPECT_EQ(client->sessionID(), "");
    EXPECT_EQ(client->instanceURL(), "");
  }
}

TEST(LoginSafety, OAuthRefusalShowsItsCodeAndDescriptionOnly) {
  struct Case {
    const char* name;
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {"control characters escaped",
       R"({"error":"invalid\nclient","error_description":"bad\u001b[31m"})",
       "[crmlink] Error. http code: 400 Error Message:  bad\\x1b[31m Error Code: invalid\\nclient"},
      {"an echo of the request is not shown",
       "grant_type=client_credentials&client_id=app&client_secret=SECRET-CLIENT",
       "[crmlink] Error. http code: 400 Error Message:   Error Code: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Salesforce fake{testing::OrgOptions()};
    fake.Answer("POST", "/services/oauth2/token",
                [&c](const httplib::Request&, httplib::Response& res) {
                  res.status = 400;
                  res.set_content(c.answer, "application/json");
                });
    fake.Start();
    auto client = NewClient(fake.BaseUrl(), "app", "51.0");
    errors::Status s = client->LoginClientCredentials("app", "SECRET-CLIENT");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(LoginSafety, LoginsFollowNoRedirect) {
  fakes::Host elsewhere;
  elsewhere.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("stolen", "text/plain");
  });
  elsewhere.Start();
  // An org whose two login endpoints both send the caller elsewhere, body and all.
  fakes::Host org;
  org.Post("/services/oauth2/token", [&elsewhere](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.BaseUrl() + "/token", 307);
  });
  org.Post("/services/Soap/u/51.0", [&elsewhere](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.BaseUrl() + "/soap", 308);
  });
  org.Start();
  auto client = NewClient(org.BaseUrl(), "app", "51.0");
  EXPECT_FALSE(client->LoginPassword("u", "SECRET-PW", "t").has_value());
  EXPECT_FALSE(client->LoginClientCredentials("app", "SECRET-CLIENT").has_value());
  EXPECT_EQ(org.Requests().size(), 2u);
  EXPECT_EQ(elsewhere.Requests().size(), 0u);
}

TEST(APIUsage, LimitInfoHeaderIsRead) {
  const struct {
    const char* header;
    std::optional<std::pair<std::int64_t, std::int64_t>> usage;
  } cases[] = {
      {"api-usage=18/5000", std::pair<std::int64_t, std::int64_t>{18, 5000}},
      {"api-usage=25/15000, per-app-api-usage=17/250(appName=sample)",
       std::pair<std::int64_t, std::int64_t>{25, 15000}},
      {"per-app-api-usage=17/250(appName=sample), api-usage=9/10",
       std::pair<std::int64_t, std::int64_t>{9, 10}},
      {"per-app-api-usage=17/250(appName=sample)", std::nullopt},
      {"api-usage=18", std::nullopt},
      {"api-usage=18/0", std::nullopt},
      {"api-usage=x/5000", std::nullopt},
      {"api-usage=18/5000x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto usage = ParseLimitInfo(c.header);
    ASSERT_EQ(usage.has_value(), c.usage.has_value()) << c.header;
    if (usage) {
      EXPECT_EQ(usage->used, c.usage->first) << c.header;
      EXPECT_EQ(usage->limit, c.usage->second) << c.header;
    }
  }
}

// The org's own answers carry its count; a canned answer without the header changes nothing.
TEST(APIUsage, LatestReadingWinsAndAnAnswerWithoutItChangesNothing) {
  fakes::SalesforceOptions options = testing::OrgOptions();
  options.apiUsed = 41;
  options.apiAllocation = 15000;
  fakes::Salesforce org(options);
  org.Answer("GET", "/services/data/v51.0/sobjects/Account/describe",
             [](const httplib::Request&, httplib::Response& res) {
               res.set_content(R"({"name":"Account","fields":[]})", "application/json");
             });
  org.Start();
  auto client = testing::LoggedIn(org);
  EXPECT_FALSE(client->LastAPIUsage().has_value()) << "the SOAP login reports no usage";
  ASSERT_TRUE(client->Query("SELECT Id FROM Facture_Vadudo__c LIMIT 1").has_value());
  ASSERT_TRUE(client->Query("SELECT Id FROM Facture_Vadudo__c LIMIT 1").has_value());
  ASSERT_TRUE(client->LastAPIUsage().has_value());
  EXPECT_EQ(client->LastAPIUsage()->used, 43);
  EXPECT_EQ(client->LastAPIUsage()->limit, 15000);
  ASSERT_TRUE(client->Describe("Account").has_value());
  EXPECT_EQ(client->LastAPIUsage()->used, 43);
}

}  // namespace
}  // namespace crmlink
