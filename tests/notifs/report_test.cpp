#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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
    ::tzset();
    server.server().Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      raw.push_back(req.body);
      received.push_back(nlohmann::json::parse(req.body));
      res.status = 200;
      res.set_content("1", "text/plain");
    });
    server.Start();
    notifs::URL = server.BaseUrl() + "/hook";
  }
  void TearDown() override {
    notifs::URL.clear();
    notifs::Kind = notifs::WebhookKind::kConnector;
    ::tzset();
  }

  // The connector text's lines, or the card's text blocks after its title.
  std::vector<std::string> Lines(const notifs::Report& report, notifs::WebhookKind kind) {
    notifs::Kind = kind;
    received.clear();
    raw.clear();
    EXPECT_TRUE(report.SendTeamsReport().value_or(false));
    EXPECT_EQ(received.size(), 1u);
    std::vector<std::string> lines;
    if (kind == notifs::WebhookKind::kConnector) {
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

  testsupport::ScopedEnv tz{"TZ", "UTC"};
  testsupport::LoopbackServer server;
  std::vector<std::string> raw;  // the last post's body as sent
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
    bool stopped;
    std::vector<std::string> connector;  // lines 4 and 5 of the text, or the separator
    std::vector<std::string> workflow;
  } cases[] = {
      {0, false, false, {"-------------------"}, {"-------------------"}},
      {2,
       false,
       false,
       {"Comptes Vadudo en erreur : <b>2</b>", "-------------------"},
       {"Comptes Vadudo en erreur : **2**", "-------------------"}},
      {0,
       true,
       false,
       {"Arrêt anticipé : limite d'API Salesforce atteinte", "-------------------"},
       {"Arrêt anticipé : limite d'API Salesforce atteinte", "-------------------"}},
      {1,
       true,
       false,
       {"Comptes Vadudo en erreur : <b>1</b>", "Arrêt anticipé : limite d'API Salesforce atteinte",
        "-------------------"},
       {"Comptes Vadudo en erreur : **1**", "Arrêt anticipé : limite d'API Salesforce atteinte",
        "-------------------"}},
      {0,
       false,
       true,
       {"Arrêt anticipé : arrêt demandé", "-------------------"},
       {"Arrêt anticipé : arrêt demandé", "-------------------"}},
      {1,
       false,
       true,
       {"Comptes Vadudo en erreur : <b>1</b>", "Arrêt anticipé : arrêt demandé",
        "-------------------"},
       {"Comptes Vadudo en erreur : **1**", "Arrêt anticipé : arrêt demandé",
        "-------------------"}},
  };
  for (const Case& c : cases) {
    report.accountsErrors = c.accountsErrors;
    report.stoppedOnAPILimit = c.apiLimit;
    report.stoppedOnRequest = c.stopped;
    for (auto kind : {notifs::WebhookKind::kConnector, notifs::WebhookKind::kWorkflow}) {
      const bool connector = kind == notifs::WebhookKind::kConnector;
      std::vector<std::string> lines = Lines(report, kind);
      const std::vector<std::string>& want = connector ? c.connector : c.workflow;
      ASSERT_EQ(lines.size(), 6 + want.size()) << c.accountsErrors << c.apiLimit << c.stopped;
      EXPECT_EQ(lines[2], connector ? "Factures en erreur dans Salesforce : <b>1</b>"
                                    : "Factures en erreur dans Salesforce : **1**");
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 3 + want.size()), want)
          << c.accountsErrors << c.apiLimit << c.stopped << connector;
      EXPECT_TRUE(lines.back().starts_with("Durée : ")) << lines.back();
    }
  }
}

// 15 March 2024 at `hh:mm:ss` UTC, with a monotonic reading as many seconds past an origin.
notifs::Instant At(int hh, int mm, int ss) {
  using namespace std::chrono;
  seconds since_midnight = hours(hh) + minutes(mm) + seconds(ss);
  return {sys_days{year(2024) / March / 15} + since_midnight,
          steady_clock::time_point{} + since_midnight};
}

// Three invoices tried: the download of one failed, the totals of another; one account of two
// could not be listed.
notifs::Report TwoFailuresAndAnUnreadableAccount() {
  notifs::Report report{"tallybridge", 3, 1, 2, At(8, 0, 0), At(8, 4, 5)};
  report.accountsErrors = 1;
  report.unreadableAccounts = {{"Pharmacie Centrale", "C003"}};
  report.failedFactures = {{"F2001", "Garage Dupont & Fils", notifs::FailedStep::kDownload},
                           {"F2002", "Garage Dupont & Fils", notifs::FailedStep::kTotals}};
  return report;
}

// The connector message as the webhook receives it: <, > and & as JSON escapes.
std::string ConnectorBody(const std::string& title, const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c == '<'   ? "\\u003c"
               : c == '>' ? "\\u003e"
               : c == '&' ? "\\u0026"
                          : std::string(1, c);
  }
  return "{\"title\":\"" + title + "\",\"text\":\"" + escaped + "\"}";
}

nlohmann::ordered_json Card(const std::vector<std::string>& lines) {
  nlohmann::ordered_json body =
      nlohmann::ordered_json::array({{{"type", "TextBlock"},
                                      {"text", "Résumé pour la tâche tallybridge"},
                                      {"weight", "Bolder"},
                                      {"wrap", true}}});
  for (const std::string& line : lines) {
    body.push_back({{"type", "TextBlock"}, {"text", line}, {"wrap", true}});
  }
  return {{"type", "message"},
          {"attachments",
           {{{"contentType", "application/vnd.microsoft.card.adaptive"},
             {"contentUrl", nullptr},
             {"content",
              {{"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
               {"type", "AdaptiveCard"},
               {"version", "1.4"},
               {"body", std::move(body)}}}}}}};
}

TEST_F(ReportLinesTest, FailedInvoicesAndUnreadableAccountsAreListedInBothKinds) {
  notifs::Report report = TwoFailuresAndAnUnreadableAccount();

  Lines(report, notifs::WebhookKind::kConnector);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], ConnectorBody("Résumé pour la tâche tallybridge",
                                  "Factures au total dans Vadudo : <b>3</b><br />"
                                  "Factures en succès dans Salesforce : <b>1</b><br />"
                                  "Factures en erreur dans Salesforce : <b>2</b><br />"
                                  "Comptes Vadudo en erreur : <b>1</b><br />"
                                  "• Pharmacie Centrale (C003) : liste des factures illisible<br />"
                                  "Détail des factures en erreur :<br />"
                                  "• F2001 (Garage Dupont &amp; Fils) : téléchargement du PDF<br />"
                                  "• F2002 (Garage Dupont &amp; Fils) : lecture des totaux<br />"
                                  "-------------------<br />"
                                  "Date de début : <i>15-03-2024 08:00:00</i><br />"
                                  "Date de fin : <i>15-03-2024 08:04:05</i><br />"
                                  "Durée : <i>4m5s</i>"));

  Lines(report, notifs::WebhookKind::kWorkflow);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(
      nlohmann::ordered_json::parse(raw[0]),
      Card({"Factures au total dans Vadudo : **3**", "Factures en succès dans Salesforce : **1**",
            "Factures en erreur dans Salesforce : **2**", "Comptes Vadudo en erreur : **1**",
            "• Pharmacie Centrale (C003) : liste des factures illisible",
            "Détail des factures en erreur :",
            "• F2001 (Garage Dupont \\& Fils) : téléchargement du PDF",
            "• F2002 (Garage Dupont \\& Fils) : lecture des totaux", "-------------------",
            "Date de début : _15-03-2024 08:00:00_", "Date de fin : _15-03-2024 08:04:05_",
            "Durée : _4m5s_"}))
      << raw[0];
}

TEST_F(ReportLinesTest, EachFailedStepHasItsFrenchName) {
  const std::pair<notifs::FailedStep, const char*> steps[] = {
      {notifs::FailedStep::kFactureURL, "adresse du PDF"},
      {notifs::FailedStep::kDownload, "téléchargement du PDF"},
      {notifs::FailedStep::kTotals, "lecture des totaux"},
      {notifs::FailedStep::kCreate, "création dans Salesforce"},
      {notifs::FailedStep::kFile, "fichier dans Salesforce"},
  };
  notifs::Report report{"tallybridge", 5, 0, 5, At(8, 0, 0), At(8, 0, 1)};
  for (const auto& [step, name] : steps) report.failedFactures.push_back({"F", "A", step});
  for (auto kind : {notifs::WebhookKind::kConnector, notifs::WebhookKind::kWorkflow}) {
    std::vector<std::string> lines = Lines(report, kind);
    ASSERT_EQ(lines.size(), 7u + 1 + 5);
    EXPECT_EQ(lines[3], "Détail des factures en erreur :");
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(lines[4 + i], std::string("• F (A) : ") + steps[i].second);
  }
}

notifs::Report ThirteenFailuresAndThirteenUnreadableAccounts() {
  notifs::Report report{"tallybridge", 13, 0, 13, At(8, 0, 0), At(8, 0, 1)};
  report.accountsErrors = 13;
  for (int i = 1; i <= 13; ++i) {
    report.failedFactures.push_back({"F" + std::to_string(i), "Client", notifs::FailedStep::kFile});
    report.unreadableAccounts.push_back({"Compte " + std::to_string(i), "C" + std::to_string(i)});
  }
  return report;
}

TEST_F(ReportLinesTest, PastTenItemsOneLineCountsTheRest) {
  notifs::Report report = ThirteenFailuresAndThirteenUnreadableAccounts();
  for (auto kind : {notifs::WebhookKind::kConnector, notifs::WebhookKind::kWorkflow}) {
    const bool connector = kind == notifs::WebhookKind::kConnector;
    std::vector<std::string> want = {
        connector ? "Factures en erreur dans Salesforce : <b>13</b>"
                  : "Factures en erreur dans Salesforce : **13**",
        connector ? "Comptes Vadudo en erreur : <b>13</b>" : "Comptes Vadudo en erreur : **13**"};
    for (int i = 1; i <= 10; ++i) {
      want.push_back("• Compte " + std::to_string(i) + " (C" + std::to_string(i) +
                     ") : liste des factures illisible");
    }
    want.push_back("• … et 3 autres");
    want.push_back("Détail des factures en erreur :");
    for (int i = 1; i <= 10; ++i) {
      want.push_back("• F" + std::to_string(i) + " (Client) : fichier dans Salesforce");
    }
    want.push_back("• … et 3 autres");
    want.push_back("-------------------");
    std::vector<std::string> lines = Lines(report, kind);
    ASSERT_EQ(lines.size(), 2 + want.size() + 3) << connector;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 3), want) << connector;
  }
}

// Ids and names come from the portal and the CRM: whatever they hold shows as typed, on its
// own line, and adds no line, link or formatting.
TEST_F(ReportLinesTest, OutsideValuesAreEscapedAndCutInBothKinds) {
  const std::string y300(300, 'y');
  std::string e150;
  for (int i = 0; i < 150; ++i) e150 += "é";
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "é";
  struct Case {
    std::string value;
    std::string connector;  // as the connector's HTML text holds it
    std::string card;       // as the card's markdown holds it
  } cases[] = {
      {"<b>", "&lt;b&gt;", "\\<b\\>"},
      {"<br />x", "&lt;br /&gt;x", "\\<br /\\>x"},
      {"&", "&amp;", "\\&"},
      {"&lt;", "&amp;lt;", "\\&lt;"},
      {"**x**", "**x**", "\\*\\*x\\*\\*"},
      {"_x_", "_x_", "\\_x\\_"},
      {"[a](http://x)", "[a](http://x)", "\\[a\\]\\(http://x\\)"},
      {"{{DATE(2017-02-14T06:00:00Z, SHORT)}}", "{{DATE(2017-02-14T06:00:00Z, SHORT)}}",
       "\\{\\{DATE\\(2017-02-14T06:00:00Z, SHORT\\)\\}\\}"},
      {"a\nb", "a\\nb", "a\\\\nb"},
      {"a\r\n- b", "a\\r\\n- b", "a\\\\r\\\\n- b"},
      {"a\tb\x1b[31m", "a    b\\x1b[31m", "a    b\\\\x1b\\[31m"},
      {y300, std::string(100, 'y') + "…", std::string(100, 'y') + "…"},
      {e150, e100 + "…", e100 + "…"},  // characters, not bytes
      {std::string(100, 'z'), std::string(100, 'z'), std::string(100, 'z')},
  };
  for (const Case& c : cases) {
    notifs::Report report{"tallybridge", 1, 0, 1, At(8, 0, 0), At(8, 0, 1)};
    report.accountsErrors = 1;
    report.unreadableAccounts = {{c.value, c.value}};
    report.failedFactures = {{c.value, c.value, notifs::FailedStep::kCreate}};
    for (auto kind : {notifs::WebhookKind::kConnector, notifs::WebhookKind::kWorkflow}) {
      const std::string& shown = kind == notifs::WebhookKind::kConnector ? c.connector : c.card;
      std::vector<std::string> lines = Lines(report, kind);
      SCOPED_TRACE(c.value + (kind == notifs::WebhookKind::kConnector ? " connector" : " card"));
      ASSERT_EQ(lines.size(), 7u + 1 + 1 + 2);
      EXPECT_EQ(lines[4], "• " + shown + " (" + shown + ") : liste des factures illisible");
      EXPECT_EQ(lines[6], "• " + shown + " (" + shown + ") : création dans Salesforce");
    }
  }
}

// The cards of runs with failures hold to the official schema of the version they declare; a
// card that breaks it is refused, so the check can fail.
TEST_F(ReportLinesTest, FailureCardsValidateAgainstTheAdaptiveCardSchema) {
  notifs::Report hostile{"tallybridge", 3, 0, 3, At(8, 0, 0), At(8, 0, 1)};
  hostile.accountsErrors = 1;
  hostile.unreadableAccounts = {{"<b>\"x\"</b>\n", "[a](http://x)"}};
  hostile.failedFactures = {
      {"**x**", "&\x1b", notifs::FailedStep::kFactureURL},
      {"{{DATE(2017-02-14T06:00:00Z)}}", std::string(300, 'y'), notifs::FailedStep::kCreate},
      {"\xff\xfe", "\\", notifs::FailedStep::kFile}};
  testsupport::TempDir dir;
  std::vector<std::string> cards;
  nlohmann::json sent;
  for (const notifs::Report& report : {TwoFailuresAndAnUnreadableAccount(),
                                       ThirteenFailuresAndThirteenUnreadableAccounts(), hostile}) {
    Lines(report, notifs::WebhookKind::kWorkflow);
    ASSERT_EQ(received.size(), 1u);
    sent = received[0]["attachments"][0]["content"];
    cards.push_back((dir / ("card" + std::to_string(cards.size()) + ".json")).string());
    std::ofstream(cards.back()) << sent.dump();
  }
  auto validate = [&](const std::vector<std::string>& files) {
    const std::string schemas = std::string(TALLYBRIDGE_SOURCE_DIR) + "/tests/notifs/adaptivecards";
    std::vector<std::string> argv = {TALLYBRIDGE_PYTHON3, schemas + "/validate_card.py", schemas};
    argv.insert(argv.end(), files.begin(), files.end());
    return testsupport::RunProcess(argv, dir.path(), {});
  };
  testsupport::ProcessResult valid = validate(cards);
  EXPECT_EQ(valid.exitStatus, 0) << valid.err;
  EXPECT_EQ(valid.err, "");

  struct Broken {
    const char* name;
    void (*apply)(nlohmann::json& card);
  } broken[] = {
      {"wrap as a text", [](nlohmann::json& card) { card["body"][1]["wrap"] = "yes"; }},
      {"a block without text", [](nlohmann::json& card) { card["body"][1].erase("text"); }},
      {"an unknown member", [](nlohmann::json& card) { card["body"][1]["colour"] = "red"; }},
      {"a version without a schema", [](nlohmann::json& card) { card["version"] = "9.9"; }},
  };
  for (const Broken& b : broken) {
    nlohmann::json card = sent;
    b.apply(card);
    const std::string file = (dir / "broken.json").string();
    std::ofstream(file) << card.dump();
    testsupport::ProcessResult refused = validate({file});
    EXPECT_EQ(refused.exitStatus, 1) << b.name << ": " << refused.err;
  }
}

}  // namespace
