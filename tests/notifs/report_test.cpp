#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "notifs/notifs.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(DurationTextTest, RoundsHalvesAwayFromZeroAndDropsLeadingZeroUnits) {
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {400ms, "0s"},
      {499999999ns, "0s"},
      {500ms, "1s"},
      {1500ms, "2s"},
      {2500ms, "3s"},
      {45s, "45s"},
      {59500ms, "1m0s"},
      {4min + 5s, "4m5s"},
      {1h + 5s, "1h0m5s"},
      {1h + 2min + 3s, "1h2m3s"},
      {3599500ms, "1h0m0s"},
      {30h, "30h0m0s"},
      {-1500ms, "-2s"},
      {-400ms, "0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifs::DurationText(c.elapsed), c.want)
        << std::chrono::duration_cast<std::chrono::nanoseconds>(c.elapsed).count() << "ns";
  }
}

TEST(InstantTest, NowCarriesBothClocks) {
  notifs::Instant before = notifs::Instant::Now();
  notifs::Instant after = notifs::Instant::Now();
  EXPECT_LE(before.mono, after.mono);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - after.wall), 5s);
}

// The report's lines, in both webhook kinds, with the two lines that show a run's trouble.
class ReportLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      received.push_back(nlohmann::json::parse(req.body));
      res.status = 200;
      res.set_content("1", "text/plain");
    });
    server.Start();
    notifs::URL = server.BaseUrl() + "/hook";
  }
  void TearDown() override {
    notifs::URL.clear();
    notifs::Kind = notifs::WebhookKind::Connector;
  }

  // The connector text's lines, or the card's text blocks after its title.
  std::vector<std::string> Lines(const notifs::Report& report, notifs::WebhookKind kind) {
    notifs::Kind = kind;
    received.clear();
    EXPECT_TRUE(report.SendTeamsReport().value_or(false));
    EXPECT_EQ(received.size(), 1u);
    std::vector<std::string> lines;
    if (kind == notifs::WebhookKind::Connector) {
      std::string text = received.at(0).at("text");
      for (size_t begin = 0;;) {
        size_t end = text.find("<br />", begin);
        lines.push_back(text.substr(begin, end - begin));
        if (end == std::string::npos) break;
        begin = end + 6;
      }
    } else {
      const auto& body = received.at(0)["attachments"][0]["content"]["body"];
      for (size_t i = 1; i < body.size(); ++i) lines.push_back(body[i]["text"]);
    }
    return lines;
  }

  testsupport::LoopbackServer server;
  std::vector<nlohmann::json> received;
};

TEST_F(ReportLinesTest, TroubleLinesFollowTheThirdLineOnlyWhenThereIsTrouble) {
  notifs::Report report;
  report.AppName = "tallybridge";
  report.FacturesTotal = 3;
  report.FacturesSuccess = 2;
  report.FacturesErrors = 1;

  struct Case {
    std::int64_t accountsErrors;
    bool apiLimit;
    std::vector<std::string> connector;  // lines 4 and 5 of the text, or the separator
    std::vector<std::string> workflow;
  } cases[] = {
      {0, false, {"-------------------"}, {"-------------------"}},
      {2,
       false,
       {"Comptes Vadudo en erreur : <b>2</b>", "-------------------"},
       {"Comptes Vadudo en erreur : **2**", "-------------------"}},
      {0,
       true,
       {"Arrêt anticipé : limite d'API Salesforce atteinte", "-------------------"},
       {"Arrêt anticipé : limite d'API Salesforce atteinte", "-------------------"}},
      {1,
       true,
       {"Comptes Vadudo en erreur : <b>1</b>", "Arrêt anticipé : limite d'API Salesforce atteinte",
        "-------------------"},
       {"Comptes Vadudo en erreur : **1**", "Arrêt anticipé : limite d'API Salesforce atteinte",
        "-------------------"}},
  };
  for (const Case& c : cases) {
    report.AccountsErrors = c.accountsErrors;
    report.StoppedOnAPILimit = c.apiLimit;
    for (auto kind : {notifs::WebhookKind::Connector, notifs::WebhookKind::Workflow}) {
      const bool connector = kind == notifs::WebhookKind::Connector;
      std::vector<std::string> lines = Lines(report, kind);
      const std::vector<std::string>& want = connector ? c.connector : c.workflow;
      ASSERT_EQ(lines.size(), 6 + want.size()) << c.accountsErrors << c.apiLimit;
      EXPECT_EQ(lines[2], connector ? "Factures en erreur dans Salesforce : <b>1</b>"
                                    : "Factures en erreur dans Salesforce : **1**");
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 3 + want.size()), want)
          << c.accountsErrors << c.apiLimit << connector;
      EXPECT_TRUE(lines.back().starts_with("Durée : ")) << lines.back();
    }
  }
}

}  // namespace
