#include <gtest/gtest.h>
#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/host.h"
#include "fakes/teams.h"
#include "notifs/notifs.h"
#include "retry_settings.h"
#include "test_support.h"

namespace {

using namespace std::chrono;
using testsupport::CapturedStderr;
using testsupport::ScopedEnv;

// The log with each line's timestamp replaced by "TS", so expectations can be exact.
std::string WithoutTimestamps(std::string log) {
  static const RE2 stamp(R"((?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  RE2::GlobalReplace(&log, stamp, "TS ");
  return log;
}

// 15 March 2024 at `hh:mm:ss` UTC, with a monotonic reading that many seconds past an origin.
notifs::Instant At(int hh, int mm, int ss, milliseconds extra = 0ms) {
  seconds since_midnight = hours(hh) + minutes(mm) + seconds(ss);
  notifs::Instant t;
  t.wall = sys_days{year(2024) / March / 15} + since_midnight + extra;
  t.mono = steady_clock::time_point{} + since_midnight + extra;
  return t;
}

class TeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Post("/webhook/tok3n", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/plain");
    });
    server.Start();
    notifs::URL = server.BaseUrl() + "/webhook/tok3n?sig=s3cret";
    notifs::Kind = notifs::WebhookKind::kConnector;
    ::tzset();
  }
  void TearDown() override {
    notifs::URL.clear();
    notifs::Kind = notifs::WebhookKind::kConnector;
  }

  notifs::Report SampleReport(std::string app = "tallybridge") const {
    return notifs::Report{std::move(app), 3, 2, 1, At(8, 0, 0), At(8, 4, 5)};
  }

  // Sends `report` and returns its result with the log it wrote.
  std::pair<bool, std::string> Send(const notifs::Report& report) {
    CapturedStderr err;
    auto sent = report.SendTeamsReport();
    EXPECT_TRUE(sent.has_value()) << sent.error().message();
    return {sent.value_or(false), WithoutTimestamps(err.Finish())};
  }

  ScopedEnv tz{"TZ", "UTC"};
  fakes::Host server;
  int status = 200;
  std::string body = "1";
};

TEST_F(TeamsTest, ConnectorMessageBytesAndHeaders) {
  auto [ok, log] = Send(SampleReport());
  EXPECT_TRUE(ok);
  EXPECT_EQ(log, "");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/webhook/tok3n?sig=s3cret");
  EXPECT_EQ(
      r.body,
      "{\"title\":\"Résumé pour la tâche tallybridge\",\"text\":\"\\u003cb\\u003e⚠️ 1 "
      "facture "
      "en "
      "erreur\\u003c/b\\u003e\\u003cbr /\\u003eFactures au total dans Vadudo "
      ": \\u003cb\\u003e3\\u003c/b\\u003e\\u003cbr /\\u003eFactures en succès dans Salesforce "
      ": \\u003cb\\u003e2\\u003c/b\\u003e\\u003cbr /\\u003eFactures en erreur dans Salesforce "
      ": \\u003cb\\u003e1\\u003c/b\\u003e\\u003cbr /\\u003e-------------------\\u003cbr "
      "/\\u003eDate de début : \\u003ci\\u003e15-03-2024 08:00:00\\u003c/i\\u003e\\u003cbr "
      "/\\u003eDate de fin : \\u003ci\\u003e15-03-2024 08:04:05\\u003c/i\\u003e\\u003cbr "
      "/\\u003eDurée : \\u003ci\\u003e4m5s\\u003c/i\\u003e\"}");
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) {
    // The server's own notes on the peer, not sent headers.
    if (name.find('_') == std::string::npos) names.push_back(name);
  }
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
}

TEST_F(TeamsTest, DatesFollowTheLocalZone) {
  ScopedEnv paris("TZ", "Europe/Paris");
  ::tzset();
  notifs::Report report = SampleReport();
  report.EndAt = At(8, 4, 5, 1500ms);
  auto [ok, log] = Send(report);
  ::tzset();
  EXPECT_TRUE(ok) << log;
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto text = nlohmann::json::parse(requests[0].body)["text"].get<std::string>();
  EXPECT_NE(text.find("Date de début : <i>15-03-2024 09:00:00</i>"), std::string::npos) << text;
  EXPECT_NE(text.find("Date de fin : <i>15-03-2024 09:04:06</i>"), std::string::npos) << text;
  EXPECT_NE(text.find("Durée : <i>4m7s</i>"), std::string::npos) << text;
}

TEST_F(TeamsTest, ConnectorAnswerDecidesResultAndLog) {
  enum Log { kNone, kStatusAndBody, kBody };
  struct Case {
    int status;
    std::string body;
    bool want;
    Log log;
    std::string logged;  // the body as its line shows it
  } cases[] = {
      {200, "1", true, kNone, ""},
      {200, "", false, kNone, ""},
      // A 2xx that is no delivery says why in its body.
      {200, "1\n", false, kBody, "1\\n"},
      {202, "", false, kNone, ""},
      {200, "ok", false, kBody, "ok"},
      {400, "Bad payload", false, kStatusAndBody, "Bad payload"},
      {500, "1", true, kStatusAndBody, "1"},
      {404, "", false, kStatusAndBody, ""},
  };
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    auto [ok, log] = Send(SampleReport());
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(ok, c.want);
    switch (c.log) {
      case kNone:
        EXPECT_EQ(log, "");
        break;
      case kStatusAndBody:
        EXPECT_EQ(log, "TS ERRO Erreur pour la requete POST vers '" + server.BaseUrl() +
                           "' code de retour HTTP : " + std::to_string(c.status) + "\n\nTS ERRO " +
                           c.logged + "\n");
        break;
      case kBody:
        EXPECT_EQ(log, "TS ERRO " + c.logged + "\n");
        break;
    }
  }
}

// The connector reports throttling and its own faults inside a 200, as the real one answers.
TEST(ConnectorFailureIn200, IsLoggedEscapedAndCutAndIsNoDelivery) {
  struct Case {
    const char* name;
    fakes::Fault answer;
    std::string line;
  } cases[] = {
      {"throttled", fakes::ConnectorThrottled(), fakes::kConnectorThrottledBody},
      {"response dump", fakes::ConnectorResponseDump(), fakes::kConnectorResponseDumpBody},
      {"hostile text",
       fakes::Answer(
           200, "Webhook message delivery failed\nTS FATA forged\x1b[2J" + std::string(3000, 'x')),
       "Webhook message delivery failed\\nTS FATA forged\\x1b[2J" + std::string(1950, 'x') +
           "...[cut at 2000 of 3050 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedRetries once(0);
    fakes::Teams teams;
    teams.Fail(1, c.answer);
    teams.Start();
    notifs::URL = teams.Url(fakes::TeamsKind::kConnector);
    notifs::Kind = notifs::WebhookKind::kConnector;
    notifs::Report report{"tallybridge", 0, 0, 0, At(8, 0, 0), At(8, 0, 1)};
    CapturedStderr err;
    auto sent = report.SendTeamsReport();
    std::string log = WithoutTimestamps(err.Finish());
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_FALSE(*sent);
    EXPECT_EQ(log, "TS ERRO " + c.line + "\n");
    EXPECT_EQ(teams.host().Calls(fakes::kTeamsRoute), 1u);
    EXPECT_TRUE(teams.Posts().empty());  // nothing reached the channel
  }
  notifs::URL.clear();
}

TEST_F(TeamsTest, BodyBrokenOffPartWayIsJudgedOnWhatArrived) {
  server.Post("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(10, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset == 0) sink.write("1", 1);
      return offset == 0;  // then the connection closes with 9 bytes missing
    });
  });
  notifs::URL = server.BaseUrl() + "/broken";
  auto [ok, log] = Send(SampleReport());
  EXPECT_TRUE(ok);
  EXPECT_EQ(log, "");
}

TEST_F(TeamsTest, WorkflowMessageCarriesOneCardWithTheTitleFirst) {
  notifs::Kind = notifs::WebhookKind::kWorkflow;
  status = 202;
  body = "";
  auto [ok, log] = Send(SampleReport("tally<&>bridge"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(log, "");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0].body;
  EXPECT_NE(raw.find("tally\\u003c\\u0026\\u003ebridge"), std::string::npos) << raw;
  EXPECT_EQ(raw.find_first_of("<>&\n "), raw.find(' '));  // spaces only inside texts
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");

  auto message = nlohmann::ordered_json::parse(raw);
  EXPECT_EQ(message["type"], "message");
  ASSERT_EQ(message["attachments"].size(), 1u);
  const auto& attachment = message["attachments"][0];
  EXPECT_EQ(attachment["contentType"], "application/vnd.microsoft.card.adaptive");
  EXPECT_TRUE(attachment.contains("contentUrl") && attachment["contentUrl"].is_null());
  const auto& card = attachment["content"];
  EXPECT_EQ(card["$schema"], "http://adaptivecards.io/schemas/adaptive-card.json");
  EXPECT_EQ(card["type"], "AdaptiveCard");
  EXPECT_EQ(card["version"], "1.4");
  const auto& header = card["body"][0];
  EXPECT_EQ(header["type"], "Container");
  EXPECT_EQ(header["items"][0]["type"], "TextBlock");
  EXPECT_EQ(header["items"][0]["text"], "Résumé pour la tâche tally<&>bridge");
  EXPECT_EQ(header["items"][0]["weight"], "Bolder");
  EXPECT_EQ(header["items"][1]["text"], "⚠️ 1 facture en erreur");
  EXPECT_EQ(card["body"][1]["type"], "FactSet");
}

TEST_F(TeamsTest, WorkflowAcceptsAny2xxAndRefusesOthers) {
  notifs::Kind = notifs::WebhookKind::kWorkflow;
  struct Case {
    int status;
    std::string body;
    bool want;
    bool logged;
  } cases[] = {
      {202, "", true, false},
      {200, "whatever", true, false},
      {500, "1", false, true},
      {429, "slow down", false, true},
  };
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    auto [ok, log] = Send(SampleReport());
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    EXPECT_EQ(ok, c.want);
    EXPECT_EQ(log.empty(), !c.logged) << log;
    if (c.logged) {
      EXPECT_NE(log.find("code de retour HTTP : " + std::to_string(c.status) + "\n\nTS ERRO " +
                         c.body + "\n"),
                std::string::npos)
          << log;
    }
  }
}

// The refusal's body is the webhook's own text: it cannot forge a line or flood the log.
TEST_F(TeamsTest, RefusalBodyIsEscapedAndCut) {
  status = 400;
  body = "bad\nTS FATA forged\x1b[31m" + std::string(5000, 'x');
  for (auto kind : {notifs::WebhookKind::kConnector, notifs::WebhookKind::kWorkflow}) {
    notifs::Kind = kind;
    auto [ok, log] = Send(SampleReport());
    EXPECT_FALSE(ok);
    size_t at = log.find("TS ERRO bad\\nTS FATA forged\\x1b[31m");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(line.size(), 2100u);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  }
}

// A post that got no answer at all is sent again; one that got any answer never is.
TEST(TeamsRetry, OnlyAnUnansweredPostIsSentAgain) {
  struct Case {
    const char* name;
    fakes::Fault first;
    size_t wantPosts;
    bool wantOk;
  };
  const Case cases[] = {
      {"closed without an answer", fakes::DropAfterStoring(), 2, true},
      {"answered 503", fakes::Answer(503, "busy"), 1, false},
      {"answer broken off", fakes::ResetMidBody(), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedRetries retries(3);
    fakes::Host webhook;
    webhook.Post(
        "/webhook/tok3n",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("1", "text/plain"); },
        "hook");
    webhook.Fail("hook", 1, c.first);
    webhook.Start();
    notifs::URL = webhook.BaseUrl() + "/webhook/tok3n?sig=s3cret";
    notifs::Kind = notifs::WebhookKind::kConnector;
    notifs::Report report{"tallybridge", 0, 0, 0, At(8, 0, 0), At(8, 0, 1)};
    CapturedStderr err;
    auto sent = report.SendTeamsReport();
    std::string log = err.Finish();
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(*sent, c.wantOk);
    EXPECT_EQ(webhook.Calls("hook"), c.wantPosts);
    EXPECT_EQ(log.find("tok3n"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    if (c.wantPosts == 2) {
      EXPECT_NE(log.find("WARN Retrying POST " + webhook.BaseUrl() +
                         " in 1s (no answer), attempt 2 of 4"),
                std::string::npos)
          << log;
    }
  }
  notifs::URL.clear();
}

// A closed loopback port: bind one, note it, let it go.
int ClosedPort() {
  fakes::Host s;
  s.Start();
  int port = s.port();
  s.Stop();
  return port;
}

// Every piece of the webhook's path and query holds a "~", which no line may show.
constexpr char kSecretTail[] = "/~hook~/~id~?~sig~=~s3cret~";

class TeamsUnusableAddressTest : public ::testing::TestWithParam<notifs::WebhookKind> {};

// The error becomes the program's fatal line: it names what failed, never the address's secret,
// and the post itself writes nothing.
TEST_P(TeamsUnusableAddressTest, IsAnErrorWithoutTheAddressSecret) {
  testsupport::ScopedRetries once(0);
  notifs::Kind = GetParam();
  const std::string addresses[] = {
      "http://127.0.0.1:" + std::to_string(ClosedPort()),  // refused connection
      "http://[bad host",                                  // does not parse
      "ftp://127.0.0.1",                                   // scheme not spoken
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    notifs::URL = address + kSecretTail;
    notifs::Report report{"tallybridge", 0, 0, 0, At(8, 0, 0), At(8, 0, 1)};
    CapturedStderr err;
    auto sent = report.SendTeamsReport();
    EXPECT_EQ(err.Finish(), "");
    ASSERT_FALSE(sent.has_value());
    EXPECT_FALSE(sent.error().message().empty());
    EXPECT_EQ(sent.error().message().find('~'), std::string::npos) << sent.error().message();
    EXPECT_EQ(sent.error().message().find('\n'), std::string::npos) << sent.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, TeamsUnusableAddressTest,
                         ::testing::Values(notifs::WebhookKind::kConnector,
                                           notifs::WebhookKind::kWorkflow));

}  // namespace
