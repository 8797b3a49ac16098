#include <fmt/format.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/host.h"
#include "notifs/message.h"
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

// What a reader sees of a card, element by element: a text block's text, a fact as
// "title : value", a rich text block's runs end to end, an action as "title -> url".
void CardLines(const nlohmann::json& node, std::vector<std::string>& out) {
  if (node.is_array()) {
    for (const auto& item : node) CardLines(item, out);
    return;
  }
  if (!node.is_object()) return;
  const std::string type = node.value("type", "");
  if (type == "TextBlock") {
    out.push_back(node["text"]);
  } else if (type == "FactSet") {
    for (const auto& fact : node["facts"]) {
      out.push_back(fact["title"].get<std::string>() + " : " + fact["value"].get<std::string>());
    }
  } else if (type == "RichTextBlock") {
    std::string line;
    for (const auto& run : node["inlines"]) line += run["text"].get<std::string>();
    out.push_back(line);
  } else if (type == "Action.OpenUrl") {
    out.push_back(node["title"].get<std::string>() + " -> " + node["url"].get<std::string>());
  } else {
    for (const char* key : {"items", "body", "actions"}) {
      if (node.contains(key)) CardLines(node[key], out);
    }
  }
}

// The report's lines, in both webhook kinds, with the lines that show a run's trouble.
class ReportLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::tzset();
    server.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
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
    notifs::OrgURL.clear();
    notifs::Kind = notifs::WebhookKind::kConnector;
    ::tzset();
  }

  // The connector text's lines, or what the card shows, in order.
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
      CardLines(Card(), lines);
    }
    return lines;
  }
  const nlohmann::json& Card() const { return received.at(0)["attachments"][0]["content"]; }

  testsupport::ScopedEnv tz{"TZ", "UTC"};
  fakes::Host server;
  std::vector<std::string> raw;  // the last post's body as sent
  std::vector<nlohmann::json> received;
};

constexpr auto kConnector = notifs::WebhookKind::kConnector;
constexpr auto kWorkflow = notifs::WebhookKind::kWorkflow;
const std::string J = "\u2060";  // the word joiner that breaks links and card dates

// Where the lines of trouble go: after the counters in the text; in the card, a stop is the
// header's outcome line and the list of unreadable accounts follows the facts.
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
    std::string outcome;
    std::vector<std::string> connector;  // the text's lines after the third counter
    std::vector<std::string> workflow;   // the card's lines after the facts
  } cases[] = {
      {0, false, false, "⚠️ 1 facture en erreur", {"-------------------"}, {}},
      {2,
       false,
       false,
       "⚠️ 1 facture en erreur · 2 comptes Vadudo en erreur",
       {"Comptes Vadudo en erreur : <b>2</b>", "-------------------"},
       {"Comptes Vadudo en erreur : 2"}},
      {0,
       true,
       false,
       "⛔ Arrêt anticipé : limite d'API Salesforce atteinte · 1 facture en erreur",
       {"Arrêt anticipé : limite d'API Salesforce atteinte", "-------------------"},
       {}},
      {1,
       true,
       false,
       "⛔ Arrêt anticipé : limite d'API Salesforce atteinte · 1 facture en erreur · 1 compte "
       "Vadudo en erreur",
       {"Comptes Vadudo en erreur : <b>1</b>", "Arrêt anticipé : limite d'API Salesforce atteinte",
        "-------------------"},
       {"Comptes Vadudo en erreur : 1"}},
      {0,
       false,
       true,
       "⏹️ Arrêt anticipé : arrêt demandé · 1 facture en erreur",
       {"Arrêt anticipé : arrêt demandé", "-------------------"},
       {}},
      {1,
       false,
       true,
       "⏹️ Arrêt anticipé : arrêt demandé · 1 facture en erreur · 1 compte Vadudo en "
       "erreur",
       {"Comptes Vadudo en erreur : <b>1</b>", "Arrêt anticipé : arrêt demandé",
        "-------------------"},
       {"Comptes Vadudo en erreur : 1"}},
  };
  for (const Case& c : cases) {
    report.accountsErrors = c.accountsErrors;
    report.stoppedOnAPILimit = c.apiLimit;
    report.stoppedOnRequest = c.stopped;
    SCOPED_TRACE(c.outcome);
    std::vector<std::string> lines = Lines(report, kConnector);
    ASSERT_EQ(lines.size(), 7 + c.connector.size());
    EXPECT_EQ(lines[0], "<b>" + c.outcome + "</b>");
    EXPECT_EQ(lines[3], "Factures en erreur dans Salesforce : <b>1</b>");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end() - 3), c.connector);
    EXPECT_TRUE(lines.back().starts_with("Durée : ")) << lines.back();

    lines = Lines(report, kWorkflow);
    ASSERT_EQ(lines.size(), 8 + c.workflow.size());
    EXPECT_EQ(lines[1], c.outcome);
    EXPECT_EQ(lines[4], "Factures en erreur dans Salesforce : 1");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end() - 3), c.workflow);
    EXPECT_TRUE(lines.back().starts_with("Durée : ")) << lines.back();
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
  report.unreadableAccounts = {{"Pharmacie Centrale", "C003", "HTTP 401 : identifiants refusés ?"}};
  report.failedFactures = {
      {"F2001", "Garage Dupont & Fils", notifs::FailedStep::kDownload, "HTTP 404"},
      {"F2002", "Garage Dupont & Fils", notifs::FailedStep::kTotals, "aucun total trouvé"}};
  return report;
}

notifs::Report CleanRun() { return {"tallybridge", 3, 3, 0, At(8, 0, 0), At(8, 4, 5)}; }

notifs::Report StoppedOnTheAPILimit() {
  notifs::Report report{"tallybridge", 5, 4, 1, At(8, 0, 0), At(8, 4, 5)};
  report.stoppedOnAPILimit = true;
  report.failedFactures = {
      {"F3001", "Boulangerie Martin", notifs::FailedStep::kCreate, "REQUEST_LIMIT_EXCEEDED"}};
  return report;
}

notifs::Report StoppedOnASignal() {
  notifs::Report report{"tallybridge", 2, 2, 0, At(8, 0, 0), At(8, 4, 5)};
  report.stoppedOnRequest = true;
  return report;
}

// The connector message as the webhook receives it: <, > and & as JSON escapes.
std::string ConnectorBody(const std::string& title, const std::string& text) {
  std::string escaped;
  for (char c : text) {
    escaped += c == '<'   ? "\\u003c"
               : c == '>' ? "\\u003e"
               : c == '&' ? "\\u0026"
               : c == '"' ? "\\\""
                          : std::string(1, c);
  }
  return "{\"title\":\"" + title + "\",\"text\":\"" + escaped + "\"}";
}

// The card's parts that every run has: the header, the facts, then `middle`, then the times.
std::string CardJSON(std::string_view style, std::string_view outcome, int total, int success,
                     int errors, std::string_view middle, std::string_view actions = "") {
  return fmt::format(
      R"({{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json","type":"AdaptiveCard",)"
      R"("version":"1.4","body":[)"
      R"({{"type":"Container","style":"{}","bleed":true,"items":[)"
      R"({{"type":"TextBlock","text":"Résumé pour la tâche tallybridge","wrap":true,)"
      R"("weight":"Bolder","size":"Medium"}},)"
      R"({{"type":"TextBlock","text":"{}","wrap":true,"weight":"Bolder","spacing":"Small"}}]}},)"
      R"({{"type":"FactSet","facts":[)"
      R"({{"title":"Factures au total dans Vadudo","value":"{}"}},)"
      R"({{"title":"Factures en succès dans Salesforce","value":"{}"}},)"
      R"({{"title":"Factures en erreur dans Salesforce","value":"{}"}}]}},{})"
      R"({{"type":"TextBlock","text":"Date de début : 15-03-2024 08:00:00 UTC","wrap":true,)"
      R"("isSubtle":true,"separator":true}},)"
      R"({{"type":"TextBlock","text":"Date de fin : 15-03-2024 08:04:05 UTC","wrap":true,)"
      R"("isSubtle":true,"spacing":"None"}},)"
      R"({{"type":"TextBlock","text":"Durée : 4m5s","wrap":true,"isSubtle":true,)"
      R"("spacing":"None"}}]{}}})",
      style, outcome, total, success, errors, middle, actions);
}

// One line of a list: the first value in bold, then the rest.
std::string Entry(std::string_view first, std::string_view rest) {
  return fmt::format(
      R"({{"type":"RichTextBlock","inlines":[{{"type":"TextRun","text":"• {}","weight":"Bolder"}},)"
      R"({{"type":"TextRun","text":"{}"}}],"spacing":"None"}},)",
      first, rest);
}

std::string Heading(std::string_view text) {
  return fmt::format(R"({{"type":"TextBlock","text":"{}","wrap":true,"weight":"Bolder"}},)", text);
}

constexpr char kTimes[] =
    "-------------------<br />"
    "Date de début : <i>15-03-2024 08:00:00</i><br />"
    "Date de fin : <i>15-03-2024 08:04:05</i><br />"
    "Durée : <i>4m5s</i>";
constexpr char kOrg[] = "https://acme.my.salesforce.com";
constexpr char kList[] = "https://acme.my.salesforce.com/lightning/o/Facture_Vadudo__c/list";

struct ExactCase {
  const char* name;
  notifs::Report (*report)();
  const char* orgURL;
  std::string text;
  std::string card;
};

const ExactCase kExactCases[] = {
    {"clean run with the org's link", CleanRun, kOrg,
     std::string("<b>✅ 3 factures importées</b><br />"
                 "Factures au total dans Vadudo : <b>3</b><br />"
                 "Factures en succès dans Salesforce : <b>3</b><br />"
                 "Factures en erreur dans Salesforce : <b>0</b><br />") +
         kTimes + "<br /><a href=\"" + kList + "\">Voir les factures dans Salesforce</a>",
     CardJSON("good", "✅ 3 factures importées", 3, 3, 0, "",
              fmt::format(R"(,"actions":[{{"type":"Action.OpenUrl","title":"Voir les factures )"
                          R"(dans Salesforce","url":"{}"}}])",
                          kList))},
    {"failures with their causes", TwoFailuresAndAnUnreadableAccount, "",
     std::string(
         "<b>⚠️ 2 factures en erreur · 1 compte Vadudo en erreur</b><br />"
         "Factures au total dans Vadudo : <b>3</b><br />"
         "Factures en succès dans Salesforce : <b>1</b><br />"
         "Factures en erreur dans Salesforce : <b>2</b><br />"
         "Comptes Vadudo en erreur : <b>1</b><br />"
         "• Pharmacie Centrale (C003) : liste des factures illisible (HTTP 401 : identifiants "
         "refusés ?)<br />"
         "Détail des factures en erreur :<br />"
         "• F2001 (Garage Dupont &amp; Fils) : téléchargement du PDF (HTTP 404)<br />"
         "• F2002 (Garage Dupont &amp; Fils) : lecture des totaux (aucun total trouvé)<br />") +
         kTimes,
     CardJSON(
         "attention", "⚠️ 2 factures en erreur · 1 compte Vadudo en erreur", 3, 1, 2,
         Heading("Comptes Vadudo en erreur : 1") +
             Entry("Pharmacie Centrale",
                   " (C003) : liste des factures illisible (HTTP 401 : identifiants refusés ?)") +
             Heading("Détail des factures en erreur :") +
             Entry("F2001", " (Garage Dupont & Fils) : téléchargement du PDF (HTTP 404)") +
             Entry("F2002", " (Garage Dupont & Fils) : lecture des totaux (aucun total trouvé)"))},
    {"stop on the API limit", StoppedOnTheAPILimit, "",
     std::string(
         "<b>⛔ Arrêt anticipé : limite d'API Salesforce atteinte · 1 facture en erreur</b><br />"
         "Factures au total dans Vadudo : <b>5</b><br />"
         "Factures en succès dans Salesforce : <b>4</b><br />"
         "Factures en erreur dans Salesforce : <b>1</b><br />"
         "Arrêt anticipé : limite d'API Salesforce atteinte<br />"
         "Détail des factures en erreur :<br />"
         "• F3001 (Boulangerie Martin) : création dans Salesforce (REQUEST_LIMIT_EXCEEDED)<br />") +
         kTimes,
     CardJSON(
         "attention", "⛔ Arrêt anticipé : limite d'API Salesforce atteinte · 1 facture en erreur",
         5, 4, 1,
         Heading("Détail des factures en erreur :") +
             Entry("F3001",
                   " (Boulangerie Martin) : création dans Salesforce (REQUEST_LIMIT_EXCEEDED)"))},
    {"stop on a signal", StoppedOnASignal, "",
     std::string("<b>⏹️ Arrêt anticipé : arrêt demandé</b><br />"
                 "Factures au total dans Vadudo : <b>2</b><br />"
                 "Factures en succès dans Salesforce : <b>2</b><br />"
                 "Factures en erreur dans Salesforce : <b>0</b><br />"
                 "Arrêt anticipé : arrêt demandé<br />") +
         kTimes,
     CardJSON("warning", "⏹️ Arrêt anticipé : arrêt demandé", 2, 2, 0, "")},
};

TEST_F(ReportLinesTest, ExactMessagesOfACleanRunFailuresAndBothStops) {
  for (const ExactCase& c : kExactCases) {
    SCOPED_TRACE(c.name);
    notifs::OrgURL = c.orgURL;
    Lines(c.report(), kConnector);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0], ConnectorBody("Résumé pour la tâche tallybridge", c.text));

    Lines(c.report(), kWorkflow);
    ASSERT_EQ(raw.size(), 1u);
    const auto card = nlohmann::ordered_json::parse(c.card);
    const auto sent = nlohmann::ordered_json::parse(raw[0]);
    EXPECT_EQ(sent["attachments"][0]["content"], card)
        << sent["attachments"][0]["content"].dump() << "\n"
        << card.dump();
  }
}

// Every line of the text of old keeps its words in both kinds: the text's lines as they were,
// the card's labels with their values.
TEST_F(ReportLinesTest, TheLinesOfOldKeepTheirWordsInBothKinds) {
  notifs::Report report = TwoFailuresAndAnUnreadableAccount();
  report.stoppedOnAPILimit = true;
  std::vector<std::string> text = Lines(report, kConnector);
  std::vector<std::string> card = Lines(report, kWorkflow);
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  const std::pair<std::string, std::string> kept[] = {
      {"Factures au total dans Vadudo : <b>3</b>", "Factures au total dans Vadudo : 3"},
      {"Factures en succès dans Salesforce : <b>1</b>", "Factures en succès dans Salesforce : 1"},
      {"Factures en erreur dans Salesforce : <b>2</b>", "Factures en erreur dans Salesforce : 2"},
      {"Comptes Vadudo en erreur : <b>1</b>", "Comptes Vadudo en erreur : 1"},
      {"Détail des factures en erreur :", "Détail des factures en erreur :"},
      {"Date de début : <i>15-03-2024 08:00:00</i>", "Date de début : 15-03-2024 08:00:00 UTC"},
      {"Date de fin : <i>15-03-2024 08:04:05</i>", "Date de fin : 15-03-2024 08:04:05 UTC"},
      {"Durée : <i>4m5s</i>", "Durée : 4m5s"},
      {"Arrêt anticipé : limite d'API Salesforce atteinte", ""},
  };
  for (const auto& [inText, inCard] : kept) {
    EXPECT_TRUE(has(text, inText)) << inText;
    if (!inCard.empty()) {
      EXPECT_TRUE(has(card, inCard)) << inCard;
    }
  }
  EXPECT_TRUE(has(text, "-------------------"));
  // The stop is the card's outcome line, word for word after its sign.
  EXPECT_EQ(card[1],
            "⛔ Arrêt anticipé : limite d'API Salesforce atteinte · 2 factures en erreur · "
            "1 compte Vadudo en erreur");
  EXPECT_EQ(card[0], "Résumé pour la tâche tallybridge");
  for (const auto& block : Card()["body"]) {
    if (block.value("text", "").starts_with("Date de début")) {
      EXPECT_EQ(block["separator"], true);
    }
  }
}

TEST_F(ReportLinesTest, TheHeaderStyleSaysTheOutcome) {
  struct Case {
    const char* name;
    std::int64_t errors, accounts, success;
    bool apiLimit, signal;
    const char* style;
    const char* outcome;
  } cases[] = {
      {"nothing new", 0, 0, 0, false, false, "good", "✅ Aucune nouvelle facture"},
      {"one imported", 0, 0, 1, false, false, "good", "✅ 1 facture importée"},
      {"an unreadable account", 0, 1, 4, false, false, "attention",
       "⚠️ 1 compte Vadudo en erreur"},
      {"a failure", 1, 0, 4, false, false, "attention", "⚠️ 1 facture en erreur"},
      {"the API limit", 0, 0, 4, true, false, "attention",
       "⛔ Arrêt anticipé : limite d'API Salesforce atteinte"},
      {"a signal", 0, 0, 4, false, true, "warning", "⏹️ Arrêt anticipé : arrêt demandé"},
      {"a signal after a failure", 2, 0, 4, false, true, "attention",
       "⏹️ Arrêt anticipé : arrêt demandé · 2 factures en erreur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifs::Report report{"tallybridge", c.errors + c.success, c.success,
                          c.errors,      At(8, 0, 0),          At(8, 0, 1)};
    report.accountsErrors = c.accounts;
    report.stoppedOnAPILimit = c.apiLimit;
    report.stoppedOnRequest = c.signal;
    std::vector<std::string> lines = Lines(report, kWorkflow);
    EXPECT_EQ(Card()["body"][0]["style"], c.style);
    EXPECT_EQ(lines.at(1), c.outcome);
    EXPECT_EQ(Lines(report, kConnector).at(0), std::string("<b>") + c.outcome + "</b>");
  }
}

// The card's times carry their zone, each its own: a run may cross a change of time.
TEST_F(ReportLinesTest, CardTimesCarryTheirZone) {
  using namespace std::chrono;
  const sys_days march{year(2024) / March / 15};
  const sys_days july{year(2024) / July / 15};
  struct Case {
    const char* tz;
    sys_days day;
    const char* begin;
  } cases[] = {
      {"UTC", march, "Date de début : 15-03-2024 08:00:00 UTC"},
      {"Europe/Paris", march, "Date de début : 15-03-2024 09:00:00 CET"},
      {"Europe/Paris", july, "Date de début : 15-07-2024 10:00:00 CEST"},
      {"<+04>-4", march, "Date de début : 15-03-2024 12:00:00 +04"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv zone("TZ", c.tz);
    ::tzset();
    notifs::Report report{"tallybridge", 0, 0, 0, At(8, 0, 0), At(8, 0, 1)};
    report.BeginAt.wall = c.day + 8h;
    std::vector<std::string> lines = Lines(report, kWorkflow);
    EXPECT_EQ(lines.at(lines.size() - 3), c.begin) << c.tz;
  }
  ::tzset();
}

TEST_F(ReportLinesTest, EachFailedStepHasItsFrenchNameAndItsCause) {
  const std::pair<notifs::FailedStep, const char*> steps[] = {
      {notifs::FailedStep::kFactureURL, "adresse du PDF"},
      {notifs::FailedStep::kDownload, "téléchargement du PDF"},
      {notifs::FailedStep::kTotals, "lecture des totaux"},
      {notifs::FailedStep::kCreate, "création dans Salesforce"},
      {notifs::FailedStep::kFile, "fichier dans Salesforce"},
  };
  notifs::Report report{"tallybridge", 10, 0, 10, At(8, 0, 0), At(8, 0, 1)};
  for (const auto& [step, name] : steps) report.failedFactures.push_back({"F", "A", step});
  for (const auto& [step, name] : steps) {
    report.failedFactures.push_back({"F", "A", step, "délai dépassé"});
  }
  for (auto kind : {kConnector, kWorkflow}) {
    std::vector<std::string> lines = Lines(report, kind);
    const size_t heading = kind == kConnector ? 4 : 5;
    ASSERT_EQ(lines.size(), heading + 1 + 10 + (kind == kConnector ? 4 : 3));
    EXPECT_EQ(lines[heading], "Détail des factures en erreur :");
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(lines[heading + 1 + i], std::string("• F (A) : ") + steps[i].second);
      EXPECT_EQ(lines[heading + 6 + i],
                std::string("• F (A) : ") + steps[i].second + " (délai dépassé)");
    }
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
  for (auto kind : {kConnector, kWorkflow}) {
    const bool connector = kind == kConnector;
    std::vector<std::string> want = {connector ? "Comptes Vadudo en erreur : <b>13</b>"
                                               : "Comptes Vadudo en erreur : 13"};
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
    std::vector<std::string> lines = Lines(report, kind);
    const size_t first = connector ? 4 : 5;
    const size_t after = connector ? 4 : 3;
    ASSERT_EQ(lines.size(), first + want.size() + after) << connector;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + first, lines.end() - after), want);
  }
}

// Ids and names come from the portal and the CRM: whatever they hold shows as typed, on its
// own line, and adds no line, link, date or formatting, with no backslash.
TEST_F(ReportLinesTest, OutsideValuesShowAsTypedInBothKinds) {
  const std::string y300(300, 'y');
  std::string e150;
  for (int i = 0; i < 150; ++i) e150 += "é";
  std::string e100;
  for (int i = 0; i < 100; ++i) e100 += "é";
  struct Case {
    std::string value;
    std::string connector;  // as the connector's HTML and markdown text holds it
    std::string card;       // as the card's text run holds it
  } cases[] = {
      {"Dupont & Fils", "Dupont &amp; Fils", "Dupont & Fils"},
      {"<b>", "&lt;b&gt;", "<b>"},
      {"<br />x", "&lt;br /&gt;x", "<br />x"},
      {"&", "&amp;", "&"},
      {"&lt;", "&amp;lt;", "&lt;"},
      {"*x*", "&#42;x&#42;", "*x*"},
      {"**x**", "&#42;&#42;x&#42;&#42;", "**x**"},
      {"_x_", "&#95;x&#95;", "_x_"},
      {"~~x~~", "&#126;&#126;x&#126;&#126;", "~~x~~"},
      {"`x`", "&#96;x&#96;", "`x`"},
      {"# x", "&#35; x", "# x"},
      {"> x", "&gt; x", "> x"},
      {"![i](x)", "&#33;&#91;i&#93;&#40;x&#41;", "![i](x)"},
      {"a|b\\c", "a&#124;b&#92;c", "a|b\\c"},
      {"[a](http://x)", "&#91;a&#93;&#40;http:" + J + "//x&#41;", "[a](http:" + J + "//x)"},
      {"*Dupont* [site](https://evil.example)",
       "&#42;Dupont&#42; &#91;site&#93;&#40;https:" + J + "//evil." + J + "example&#41;",
       "*Dupont* [site](https:" + J + "//evil." + J + "example)"},
      {"www.evil.fr", "www." + J + "evil." + J + "fr", "www." + J + "evil." + J + "fr"},
      {"a@b.fr", "a" + J + "@" + J + "b." + J + "fr", "a" + J + "@" + J + "b." + J + "fr"},
      {"S.A. Dupont", "S." + J + "A. Dupont", "S." + J + "A. Dupont"},
      {"{{DATE(2017-02-14T06:00:00Z, SHORT)}}",
       "{" + J + "{DATE&#40;2017-02-14T06:00:00Z, SHORT&#41;}}",
       "{" + J + "{DATE(2017-02-14T06:00:00Z, SHORT)}}"},
      {"${x}", "$" + J + "{x}", "$" + J + "{x}"},
      {"a\nb", "a&#92;nb", "a\\nb"},
      {"a\r\n- b", "a&#92;r&#92;n- b", "a\\r\\n- b"},
      {"a\tb\x1b[31m", "a    b&#92;x1b&#91;31m", "a    b\\x1b[31m"},
      {"F1\u202e fdp.exe", "F1&#92;u202e fdp." + J + "exe", "F1\\u202e fdp." + J + "exe"},
      {"\u2066x\u2069\u2028y\u2029", "&#92;u2066x&#92;u2069&#92;u2028y&#92;u2029",
       "\\u2066x\\u2069\\u2028y\\u2029"},
      {y300, std::string(100, 'y') + "…", std::string(100, 'y') + "…"},
      {e150, e100 + "…", e100 + "…"},  // characters, not bytes
      {std::string(100, 'z'), std::string(100, 'z'), std::string(100, 'z')},
  };
  for (const Case& c : cases) {
    notifs::Report report{"tallybridge", 1, 0, 1, At(8, 0, 0), At(8, 0, 1)};
    report.accountsErrors = 1;
    report.unreadableAccounts = {{c.value, c.value}};
    report.failedFactures = {{c.value, c.value, notifs::FailedStep::kCreate}};
    for (auto kind : {kConnector, kWorkflow}) {
      const std::string& shown = kind == kConnector ? c.connector : c.card;
      std::vector<std::string> lines = Lines(report, kind);
      SCOPED_TRACE(c.value + (kind == kConnector ? " connector" : " card"));
      const size_t first = kind == kConnector ? 5 : 6;
      ASSERT_EQ(lines.size(), first + 3 + (kind == kConnector ? 4 : 3));
      EXPECT_EQ(lines[first], "• " + shown + " (" + shown + ") : liste des factures illisible");
      EXPECT_EQ(lines[first + 2], "• " + shown + " (" + shown + ") : création dans Salesforce");
    }
    // In the card, outside values are only ever in text runs.
    for (const auto& block : Card()["body"]) {
      if (block["type"] == "TextBlock") {
        EXPECT_EQ(block["text"].get<std::string>().find(c.value), std::string::npos) << block;
      }
    }
  }
}

// The org's list of invoices, only from an address that is a plain http(s) origin.
TEST_F(ReportLinesTest, TheLinkToTheOrgsInvoicesNeedsAPlainOrigin) {
  struct Case {
    std::string orgURL;
    std::string link;  // empty: none
  } cases[] = {
      {"https://acme.my.salesforce.com", kList},
      {"https://acme.my.salesforce.com/services/Soap/u/59.0/00D?x=1#y", kList},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443/lightning/o/Facture_Vadudo__c/list"},
      {"", ""},
      {"javascript:alert(1)", ""},
      {"ftp://acme.example", ""},
      {"https://acme\".example", ""},
      {"not an address", ""},
  };
  notifs::Report report = CleanRun();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orgURL);
    notifs::OrgURL = c.orgURL;
    std::vector<std::string> text = Lines(report, kConnector);
    const std::string a = "<a href=\"" + c.link + "\">Voir les factures dans Salesforce</a>";
    EXPECT_EQ(text.back(), c.link.empty() ? "Durée : <i>4m5s</i>" : a);
    Lines(report, kWorkflow);
    if (c.link.empty()) {
      EXPECT_FALSE(Card().contains("actions"));
    } else {
      ASSERT_EQ(Card()["actions"].size(), 1u);
      EXPECT_EQ(Card()["actions"][0]["type"], "Action.OpenUrl");
      EXPECT_EQ(Card()["actions"][0]["url"], c.link);
    }
  }
}

// The largest report there can be: every list full, every value as long and as costly to
// encode as it can be, the org's link.
notifs::Report Worst(const std::string& unit) {
  notifs::Report report{"tallybridge", 1'000'000, 0, 1'000'000, At(8, 0, 0), At(8, 0, 1)};
  report.accountsErrors = 1'000'000;
  report.stoppedOnAPILimit = report.stoppedOnRequest = true;
  std::string value;
  for (int i = 0; i < 300; ++i) value += unit;
  for (int i = 0; i < 1000; ++i) {
    report.failedFactures.push_back(
        {value, value, notifs::FailedStep::kFactureURL, "HTTP 401 : identifiants refusés ?"});
    report.unreadableAccounts.push_back({value, value, "HTTP 401 : identifiants refusés ?"});
  }
  return report;
}

const char* const kCostlyUnits[] = {"<", "*", "\x01", "\u202e", "\"", ".a", "{", "😀", "é"};

// Teams refuses a message over 28672 bytes: whatever the run met, the report stays below, with
// its values cut and all its lines while that is enough.
TEST_F(ReportLinesTest, TheWorstReportStaysDeliverable) {
  notifs::OrgURL = std::string(kOrg);
  for (const char* unit : kCostlyUnits) {
    SCOPED_TRACE(unit);
    notifs::Report report = Worst(unit);
    for (auto kind : {kConnector, kWorkflow}) {
      std::vector<std::string> lines = Lines(report, kind);
      ASSERT_EQ(raw.size(), 1u);
      EXPECT_LE(raw[0].size(), 24u * 1024);
      EXPECT_LT(raw[0].size(), 28672u);
      size_t cut = 0;
      for (const std::string& line : lines) cut += line.find("…) : ") != std::string::npos;
      EXPECT_EQ(cut, 20u);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "• … et 990 autres"), 2);
    }
  }
}

// Past cutting the values, lines go into the count of the rest until the message fits.
TEST(ReportFitTest, LinesAreDroppedOnceValuesAreCutShort) {
  notifs::Report report = ThirteenFailuresAndThirteenUnreadableAccounts();
  for (auto& f : report.failedFactures) f.accountName = std::string(300, '<');
  // With 6000 bytes, cutting the values is enough.
  for (auto [budget, allLines] :
       {std::pair{6000u, true}, {4000u, false}, {3000u, false}, {2500u, false}}) {
    SCOPED_TRACE(budget);
    const notifs::msftTeamsMessage connector = notifs::connectorMessage(report, budget);
    const notifs::workflowMessage card = notifs::workflowCard(report, budget);
    EXPECT_LE(notifs::encode(notifs::connectorBody(connector.Title, connector.Text))->size(),
              budget);
    EXPECT_LE(notifs::encode(card.body())->size(), budget);
    // Every item is either shown or counted in the line of the rest.
    std::vector<std::string> lines;
    CardLines(card.card, lines);
    size_t shown = 0, rest = 0;
    for (const std::string& line : lines) {
      shown += line.starts_with("• F") || line.starts_with("• Compte");
      if (unsigned n = 0; std::sscanf(line.c_str(), "• … et %u autres", &n) == 1) rest += n;
    }
    EXPECT_EQ(shown + rest, 26u) << card.card.dump();
    if (allLines) {
      EXPECT_EQ(shown, 10u + 10u) << card.card.dump();
    } else {
      EXPECT_LT(shown, 10u + 10u) << card.card.dump();
    }
    EXPECT_NE(card.card.dump().find("<<<…"), std::string::npos);
  }
  // Too small for anything: the smallest layout, still sent.
  const notifs::workflowMessage tiny = notifs::workflowCard(report, 10);
  std::vector<std::string> lines;
  CardLines(tiny.card, lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "• … et 13 autres"), 2);
}

// The cards of every run above hold to the official schema of the version they declare; a
// card that breaks it is refused, so the check can fail.
TEST_F(ReportLinesTest, CardsValidateAgainstTheAdaptiveCardSchema) {
  notifs::Report hostile{"tallybridge", 3, 0, 3, At(8, 0, 0), At(8, 0, 1)};
  hostile.accountsErrors = 1;
  hostile.unreadableAccounts = {{"<b>\"x\"</b>\n", "[a](http://x)", "connexion refusée"}};
  hostile.failedFactures = {
      {"**x**", "&\x1b", notifs::FailedStep::kFactureURL},
      {"{{DATE(2017-02-14T06:00:00Z)}}", std::string(300, 'y'), notifs::FailedStep::kCreate},
      {"\xff\xfe", "\\\u202e", notifs::FailedStep::kFile}};
  testsupport::TempDir dir;
  std::vector<std::string> cards;
  nlohmann::json sent;
  std::vector<notifs::Report> reports = {ThirteenFailuresAndThirteenUnreadableAccounts(), hostile,
                                         Worst("<")};
  for (const ExactCase& c : kExactCases) reports.push_back(c.report());
  notifs::OrgURL = std::string(kOrg);
  for (const notifs::Report& report : reports) {
    Lines(report, kWorkflow);
    ASSERT_EQ(received.size(), 1u);
    sent = Card();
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
      {"wrap as a text", [](nlohmann::json& card) { card["body"][2]["wrap"] = "yes"; }},
      {"a block without text", [](nlohmann::json& card) { card["body"][2].erase("text"); }},
      {"an unknown member", [](nlohmann::json& card) { card["body"][2]["colour"] = "red"; }},
      {"an unknown style", [](nlohmann::json& card) { card["body"][0]["style"] = "danger"; }},
      {"a run with markdown's member",
       [](nlohmann::json& card) { card["body"][3]["inlines"][0]["wrap"] = true; }},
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

// As the official renderer and a markdown reader like Teams' show them in headless Chromium,
// hostile values add no formatting, link, list, heading or date. Needs the packages that
// scripts/render-report.sh installs: TALLYBRIDGE_RENDER_MODULES names their node_modules.
TEST_F(ReportLinesTest, HostileValuesRenderAsTyped) {
  const char* modules = std::getenv("TALLYBRIDGE_RENDER_MODULES");
  if (modules == nullptr || !std::filesystem::exists(modules) ||
      !std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node")) {
    GTEST_SKIP() << "TALLYBRIDGE_RENDER_MODULES, chromium or node missing";
  }
  const std::string hostile[] = {
      "*Dupont* [site](https://evil.example)",
      "**x** _y_ ~~z~~ `c`",
      "# Titre",
      "> cité",
      "- point",
      "1. un",
      "![i](https://evil.example/i.png)",
      "<b>gras</b> <a href=\"https://evil.example\">ici</a>",
      "&lt;b&gt; &amp;",
      "{{DATE(2017-02-14T06:00:00Z, SHORT)}} {{TIME(2017-02-14T06:00:00Z)}}",
      "www.evil.example evil.example a@evil.example https://evil.example",
      "www.evil.com evil.com evil.fr/x mailto:a@evil.com a@evil.com",
      "a\nb\r\n---\n***",
      "\\*x\\* \\[a\\](b)",
      "F1\u202e fdp.exe \u2066x\u2069",
      "| a | b |",
  };
  notifs::Report report{"tallybridge", 30, 0, 30, At(8, 0, 0), At(8, 0, 1)};
  for (const std::string& value : hostile) {
    report.failedFactures.push_back({value, value, notifs::FailedStep::kCreate, "HTTP 404"});
    report.unreadableAccounts.push_back({value, value, "délai dépassé"});
  }
  report.accountsErrors = std::ssize(hostile);
  testsupport::TempDir dir;
  std::vector<std::string> files;
  // All of them, past the ten lines of each list; then the first eight.
  for (size_t kept : {std::size(hostile), size_t{8}}) {
    notifs::Report part = report;
    part.failedFactures.resize(kept);
    part.unreadableAccounts.resize(kept);
    part.FacturesTotal = part.FacturesErrors = part.accountsErrors =
        static_cast<std::int64_t>(kept);
    notifs::OrgURL = std::string(kOrg);
    for (auto kind : {kConnector, kWorkflow}) {
      Lines(part, kind);
      files.push_back((dir / ("message" + std::to_string(files.size()) + ".json")).string());
      std::ofstream(files.back()) << raw.at(0);
    }
  }
  auto check = [&](const std::vector<std::string>& messages) {
    std::vector<std::string> argv = {
        "/usr/bin/node", std::string(TALLYBRIDGE_SOURCE_DIR) + "/scripts/render-report.mjs",
        "check", modules};
    argv.insert(argv.end(), messages.begin(), messages.end());
    return testsupport::RunProcess(argv, dir.path(),
                                   {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"});
  };
  testsupport::ProcessResult shown = check(files);
  EXPECT_EQ(shown.exitStatus, 0) << shown.err;
  EXPECT_EQ(shown.err, "");
  // scripts/render-report.sh pictures the shorter pair of messages.
  if (const char* out = std::getenv("TALLYBRIDGE_RENDER_OUT")) {
    std::filesystem::copy_file(files[2], std::filesystem::path(out) / "hostile-connector.json",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(files[3], std::filesystem::path(out) / "hostile.json",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The same values written as they come: the check sees what they would do.
  const std::string raw = (dir / "raw.json").string();
  std::ofstream(raw) << nlohmann::json{{"title", "t"},
                                       {"text", "*x* [a](https://evil.example) www.evil.example"}}
                            .dump();
  const std::string card = (dir / "card.json").string();
  nlohmann::json dated = received.at(0);
  dated["attachments"][0]["content"]["body"][3]["inlines"][0]["text"] =
      "{{DATE(2017-02-14T06:00:00Z)}}";
  std::ofstream(card) << dated.dump();
  testsupport::ProcessResult refused = check({raw, card});
  EXPECT_EQ(refused.exitStatus, 1) << refused.err;
  EXPECT_NE(refused.err.find("<em> x"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("links https://evil.example"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("run not shown as sent: {{DATE"), std::string::npos) << refused.err;
}

}  // namespace
