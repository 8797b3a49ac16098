// A complete run of the real executable against the shared fakes of the portal, its PDF
// host, the Salesforce org and the Teams webhook.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "binary.h"
#include "fakes/services.h"
#include "test_support.h"

namespace tallybridge {
namespace {

using nlohmann::json;
using testing::LogLines;

// One client whose invoices are: one stored, one without a document, one that the portal
// cannot link, and one new; an org that accepts everything; a webhook that accepts.
fakes::DataSet OneClient() {
  auto invoice = [](std::string id, std::string num, std::string date) {
    fakes::Invoice i;
    i.id = std::move(id);
    i.num = std::move(num);
    i.date = std::move(date);
    i.periode = i.date.substr(3);
    i.htCents = 100000;
    i.ttcCents = 120000;
    return i;
  };
  fakes::Account acme{"001A", "Acme", "C1", false, {}};
  acme.invoices = {invoice("F1", "N1", "01/02/2024"), invoice("F2", "N2", "01/02/2024"),
                   invoice("F3", "N3", "01/03/2024"), invoice("F4", "N4", "01/03/2024")};
  acme.invoices[1].hasDocument = false;
  acme.invoices[2].fault = fakes::InvoiceFault::kLinkRefused;
  fakes::DataSet data;
  data.accounts = {acme};
  data.stored = {{"a00OLD", "FV-1", "001A", "F1", "01/02/2024", 1.0, 1.2, true}};
  return data;
}

class CompleteRunTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes.Start(); }

  testsupport::ProcessResult RunWithLevel(const std::string& level) {
    testing::Env env = {{"LOG_LEVEL", level}};
    for (const auto& [key, value] : fakes.JobSettings()) env[key] = value;
    return testing::RunBinary(dir, env);
  }

  fakes::Services fakes{OneClient(), fakes::Settings{}};
  testsupport::TempDir dir;
};

TEST_F(CompleteRunTest, ImportsTheNewInvoiceAndReportsTheRun) {
  auto r = RunWithLevel("debug");

  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  fakes::Received received = fakes.received();
  ASSERT_EQ(received.files.size(), 1u);
  auto lines = LogLines(r.err);
  ASSERT_EQ(lines.size(), 8u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("INFO Loading .env file: ")) << lines[0];
  EXPECT_EQ(lines[1],
            "INFO Salesforce refuses duplicate invoices (Vadudo_Facture_Id__c is unique).");
  EXPECT_EQ(lines[2], "DEBU Facture F1 already exists in Salesforce, skipping it.");
  EXPECT_EQ(lines[3], "WARN Facture F2 has no URL, skipping it.");
  EXPECT_EQ(lines[4], "ERRO Error while getting facture URL: request failed with status code 500");
  EXPECT_EQ(lines[5], "DEBU File F4_01_03_2024.pdf uploaded with id " + received.files[0].id);
  EXPECT_EQ(lines[6],
            "INFO Run summary: 2 invoices attempted, 1 imported, 1 failed, 0 accounts unreadable");
  EXPECT_TRUE(lines[7].starts_with("INFO tallybridge done in ")) << lines[7];
  const fakes::Settings& s = fakes.settings();
  std::vector<std::string> secrets = {s.vadudoSecret, s.sfPassword, s.sfSecurityToken,
                                      "IncomingWebhook"};
  for (const std::string& session : received.sessions) secrets.push_back(session);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }

  // The new record carries the account, the portal's id and date, and both totals.
  std::vector<fakes::Recorded> creates;
  for (const auto& req : fakes.salesforce().host().Requests()) {
    if (req.route == fakes::sfroute::kCreate) creates.push_back(req);
  }
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(json::parse(creates[0].body), json({{"Compte__c", "001A"},
                                                {"DateFacture__c", "01/03/2024"},
                                                {"Total_HT__c", 1000.0},
                                                {"Total_TTC__c", 1200.0},
                                                {"Vadudo_Facture_Id__c", "F4"}}));
  EXPECT_EQ(received.files[0].title, "F4_01_03_2024");
  EXPECT_EQ(received.files[0].pathOnClient, "F4_01_03_2024.pdf");
  EXPECT_EQ(received.files[0].bytes, fakes.PdfFor("F4"));
  auto records = fakes.salesforce().RecordsFor("F4");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(fakes.salesforce().LinkedDocuments(records[0].id).size(), 1u);

  ASSERT_EQ(received.teams.size(), 1u);
  json report = json::parse(received.teams[0].body);
  EXPECT_EQ(report["title"], "Résumé pour la tâche tallybridge");
  EXPECT_NE(report["text"].get<std::string>().find(
                "Factures au total dans Vadudo : <b>2</b><br />Factures en succès dans "
                "Salesforce : <b>1</b><br />Factures en erreur dans Salesforce : <b>1</b>"),
            std::string::npos)
      << report["text"];
  EXPECT_TRUE(received.unexpected.empty());

  // The downloaded PDF is gone once its account is done; only the run lock stays.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{".tallybridge.lock"});
}

struct LevelCase {
  const char* level;
  bool debug;  // the debug lines are written
  bool info;   // the final info line is written
};

TEST_F(CompleteRunTest, LogLevelSettingFiltersTheRunLines) {
  const LevelCase cases[] = {
      {"DEBUG", true, true},    {"Debug", true, true},  {"", false, true},
      {"warning", false, true}, {"trace", false, true}, {" debug", false, true},
      {"error", false, false},
  };
  for (const LevelCase& c : cases) {
    auto r = RunWithLevel(c.level);
    EXPECT_EQ(r.exitStatus, 0) << c.level;
    const std::string err = r.err;
    EXPECT_EQ(err.find(" DEBU Facture F1 already exists") != std::string::npos, c.debug)
        << c.level << "\n"
        << err;
    EXPECT_EQ(err.find(" INFO tallybridge done in ") != std::string::npos, c.info)
        << c.level << "\n"
        << err;
    // Written before the level is applied, so always there.
    EXPECT_NE(err.find(" INFO Loading .env file: "), std::string::npos) << c.level;
    // An error line stays at every level.
    EXPECT_NE(err.find(" ERRO Error while getting facture URL: "), std::string::npos) << c.level;
  }
}

}  // namespace
}  // namespace tallybridge
