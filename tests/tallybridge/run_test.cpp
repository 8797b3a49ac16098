#include "tallybridge/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "binary.h"

#include "logging/log.h"
#include "test_support.h"

namespace tallybridge {
namespace {

using namespace std::chrono_literals;

// Records every call and fails the steps it is told to fail, keyed by the argument it receives.
class FakeOperations : public Operations {
 public:
  errors::Result<std::vector<salesforce::Account>> accounts = std::vector<salesforce::Account>{};
  errors::Result<salesforce::StoredFactures> stored = salesforce::StoredFactures{};
  std::map<std::string, errors::Result<vadudo::Factures>> portal;  // by SageID
  std::set<std::string> failURL;                                   // by NumFacture
  std::set<std::string> failDownload;                              // by path
  std::set<std::string> failExtract;                               // by path
  std::set<std::string> failCreate;                                // by VadudoFactureId
  std::set<std::string> failPost;                                  // by path
  std::map<std::string, std::string> createdID;  // by VadudoFactureId, else "SF-" + id
  std::set<std::string> foundWithFile;           // Create finds a stored record with its file
  std::map<std::string, errors::Error> createError, postError;  // by VadudoFactureId, by path
  // How the store settles a write that does not fail, by VadudoFactureId; else kWritten.
  std::map<std::string, salesforce::Written> settled;
  // Stored records too young to complete, with their age; by record id.
  std::map<std::string, std::chrono::seconds> young;
  std::map<std::string, errors::Error> ageError;  // by record id
  // The signal that arrives while the invoice with this id is being created.
  std::pair<std::string, int> signalDuringCreate;
  int signal = 0;
  bool reportAccepted = true;
  // Set: the report cannot be sent at all.
  std::optional<errors::Error> reportError;
  std::chrono::steady_clock::duration reportTakes{};

  std::vector<std::string> calls;
  std::vector<std::string> downloads;
  std::vector<salesforce::Facture> created;
  std::vector<std::pair<std::string, std::string>> posted;
  std::vector<std::vector<std::string>> cleaned;
  std::vector<std::vector<std::string>> noted;
  std::optional<notifs::Report> sent;
  notifs::Instant clock{std::chrono::system_clock::time_point(1710489600s),
                        std::chrono::steady_clock::time_point(1000s)};

  errors::Result<std::vector<salesforce::Account>> GetAccounts() override {
    calls.push_back("GetAccounts");
    return accounts;
  }
  errors::Result<salesforce::StoredFactures> GetSalesforceFactures() override {
    calls.push_back("GetSalesforceFactures");
    return stored;
  }
  errors::Result<vadudo::Factures> GetVadudoFactures(const std::string& sageID) override {
    calls.push_back("GetVadudoFactures " + sageID);
    auto it = portal.find(sageID);
    return it == portal.end() ? vadudo::Factures{} : it->second;
  }
  errors::Result<vadudo::FactureURL> GetFactureURL(const std::string& numFacture) override {
    calls.push_back("GetFactureURL " + numFacture);
    if (failURL.contains(numFacture)) return errors::Fail("url refused");
    return vadudo::FactureURL{.URL = "https://pdf.example/" + numFacture};
  }
  errors::Status DownloadPDF(const vadudo::FactureURL& url, const std::string& path) override {
    calls.push_back("DownloadPDF " + url.URL + " " + path);
    downloads.push_back(path);
    if (failDownload.contains(path)) return errors::Fail("download refused");
    return {};
  }
  errors::Result<vadudo::Totals> ExtractTotalFromPDF(const std::string& filename) override {
    calls.push_back("ExtractTotalFromPDF " + filename);
    if (failExtract.contains(filename)) return errors::Fail("no totals");
    return vadudo::Totals{.ttc = 120, .ht = 100};
  }
  // The steps form: the create (skipped for a stored record), then the file.
  salesforce::Stored StoreFacture(const salesforce::Facture& facture,
                                  const std::string& filePath) override {
    auto failed = [](salesforce::StorePart part, errors::Error error) {
      return std::unexpected(salesforce::StoreFailure{part, std::move(error)});
    };
    if (auto it = settled.find(facture.VadudoFactureId); it != settled.end()) {
      calls.push_back("Store " + facture.VadudoFactureId);
      return it->second;
    }
    std::string recordID = facture.ID;
    if (recordID.empty()) {
      calls.push_back("Create " + facture.VadudoFactureId);
      created.push_back(facture);
      if (signalDuringCreate.first == facture.VadudoFactureId) signal = signalDuringCreate.second;
      if (failCreate.contains(facture.VadudoFactureId)) {
        return failed(salesforce::StorePart::kRecord,
                      errors::Error("failed to create facture '" + facture.VadudoFactureId +
                                    "' into salesforce"));
      }
      if (auto e = createError.find(facture.VadudoFactureId); e != createError.end()) {
        return failed(salesforce::StorePart::kRecord, e->second);
      }
      auto it = createdID.find(facture.VadudoFactureId);
      recordID = it == createdID.end() ? "SF-" + facture.VadudoFactureId : it->second;
      if (foundWithFile.contains(facture.VadudoFactureId)) return salesforce::Written{recordID};
    }
    calls.push_back("PostFile " + filePath + " " + recordID);
    posted.emplace_back(filePath, recordID);
    if (failPost.contains(filePath)) {
      return failed(salesforce::StorePart::kFile, errors::Error("upload refused"));
    }
    if (auto e = postError.find(filePath); e != postError.end()) {
      return failed(salesforce::StorePart::kFile, e->second);
    }
    return salesforce::Written{recordID};
  }
  errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) override {
    calls.push_back("Age " + recordID);
    if (auto e = ageError.find(recordID); e != ageError.end()) return std::unexpected(e->second);
    if (auto it = young.find(recordID); it != young.end()) return it->second;
    return std::nullopt;
  }
  void CleanFile(const std::vector<std::string>& paths) override {
    calls.push_back("CleanFile");
    cleaned.push_back(paths);
  }
  errors::Result<bool> SendTeamsReport(const notifs::Report& report) override {
    calls.push_back("SendTeamsReport");
    if (reportError) return std::unexpected(*reportError);
    sent = report;
    clock.mono += reportTakes;
    return reportAccepted;
  }
  notifs::Instant Now() override { return clock; }
  void NoteTempFiles(const std::vector<std::string>& paths) override { noted.push_back(paths); }
  int StopSignal() override { return signal; }
};

// Stored records with their documents, under these portal ids.
salesforce::StoredFactures Stored(std::initializer_list<std::string> ids) {
  salesforce::StoredFactures stored;
  for (const std::string& id : ids) {
    salesforce::Facture& f = stored.factures[id];
    f.ID = "a00" + id;
    f.VadudoFactureId = id;
    f.hasFile = true;
  }
  return stored;
}

vadudo::Facture Invoice(const std::string& id, const std::string& date = "2024-03-01",
                        const std::string& url = "tok") {
  vadudo::Facture f;
  f.IDFacture = id;
  f.NumFacture = "N" + id;
  f.DateFacture = date;
  f.URL = url;
  return f;
}

salesforce::Account Account(const std::string& id, const std::string& sageID) {
  salesforce::Account a;
  a.ID = id;
  a.SageID = sageID;
  a.Type = "Client";
  return a;
}

using tallybridge::testing::LogLines;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetLevel(logging::Level::kDebug); }
  void TearDown() override { logging::SetLevel(logging::Level::kInfo); }

  // Runs the driver and returns its log lines, less the summary line, which goes to `summary`.
  std::vector<std::string> RunLogged() {
    testsupport::CapturedStderr err;
    auto run = tallybridge::Run(ops, ops.clock);
    if (run) {
      result = std::move(*run);
    } else {
      fatal = run.error().message();
      if (const auto* done = run.error().Payload<RunResult>()) result = *done;
      carried = run.error().Payload<RunResult>() != nullptr;
    }
    std::vector<std::string> lines = LogLines(err.Finish());
    auto it = std::ranges::find_if(
        lines, [](const std::string& l) { return l.starts_with("INFO Run summary: "); });
    summary = it == lines.end() ? "" : *it;
    if (it != lines.end()) lines.erase(it);
    return lines;
  }

  RunResult result;
  std::string summary;
  // The error that ends the run, when one does.
  std::optional<std::string> fatal;
  // The error carried the run's result (the imports were done).
  bool carried = false;

  FakeOperations ops;
};

TEST_F(RunTest, NoAccountsSendsAnEmptyReportWithoutAskingThePortal) {
  auto lines = RunLogged();
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{"GetAccounts", "GetSalesforceFactures", "SendTeamsReport"}));
  ASSERT_TRUE(ops.sent);
  EXPECT_EQ(ops.sent->AppName, "tallybridge");
  EXPECT_EQ(ops.sent->FacturesTotal, 0);
  EXPECT_EQ(ops.sent->FacturesSuccess, 0);
  EXPECT_EQ(ops.sent->FacturesErrors, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO tallybridge done in 0s"}));
}

TEST_F(RunTest, NewInvoiceGoesThroughEveryStepInOrder) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "2024-03-01")};
  auto lines = RunLogged();

  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{
                "GetAccounts", "GetSalesforceFactures", "GetVadudoFactures C1", "GetFactureURL NF1",
                "DownloadPDF https://pdf.example/NF1 F1_2024-03-01.pdf",
                "ExtractTotalFromPDF F1_2024-03-01.pdf", "Create F1",
                "PostFile F1_2024-03-01.pdf SF-F1", "CleanFile", "SendTeamsReport"}));
  ASSERT_EQ(ops.created.size(), 1u);
  const salesforce::Facture& f = ops.created[0];
  EXPECT_EQ(f.ID, "");
  EXPECT_EQ(f.Name, "");
  EXPECT_EQ(f.Compte, "001A");
  EXPECT_EQ(f.VadudoFactureId, "F1");
  EXPECT_EQ(f.DateFacture, "2024-03-01");
  EXPECT_EQ(f.TotalTTC, 120);
  EXPECT_EQ(f.TotalHT, 100);
  EXPECT_EQ(ops.cleaned, (std::vector<std::vector<std::string>>{{"F1_2024-03-01.pdf"}}));
  EXPECT_EQ(ops.sent->FacturesTotal, 1);
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO tallybridge done in 0s"}));
}

// Another run's record: the invoice is in Salesforce, so it counts as imported, with no failure.
// A record too young to complete: this run neither imported nor failed it, so it is not counted,
// and its PDF is not even downloaded.
TEST_F(RunTest, InvoicesSettledByAnotherRunCountAsImportedAndYoungRecordsNotAtAll) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({});
  salesforce::Facture& withoutFile = ops.stored->factures["F3"];
  withoutFile.ID = "a00F3";
  withoutFile.VadudoFactureId = "F3";
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F2"), Invoice("F3"), Invoice("F4")};
  ops.settled["F2"] = salesforce::Written{.id = "", .how = salesforce::Settled::kByAnotherRun};
  ops.young["a00F3"] = 125s;
  ops.failCreate = {"F4"};
  auto lines = RunLogged();

  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "WARN Facture F2 was stored in Salesforce by another run during this one, leaving "
          "it to that run.",
          "DEBU Facture F3 was stored without its PDF 2m5s ago by Salesforce's clock, "
          "leaving it to a later run.",
          "ERRO failed to create facture 'F4' into salesforce", "INFO tallybridge done in 0s"}));
  EXPECT_EQ(ops.downloads, (std::vector<std::string>{"F1_2024-03-01.pdf", "F2_2024-03-01.pdf",
                                                     "F4_2024-03-01.pdf"}));
  EXPECT_EQ(summary,
            "INFO Run summary: 3 invoices attempted, 2 imported, 1 failed, 0 accounts unreadable");
  ASSERT_TRUE(ops.sent);
  EXPECT_EQ(ops.sent->FacturesTotal, 3);
  EXPECT_EQ(ops.sent->FacturesSuccess, 2);
  EXPECT_EQ(ops.sent->FacturesErrors, 1);
  ASSERT_EQ(ops.sent->failedFactures.size(), 1u);
  EXPECT_EQ(ops.sent->failedFactures[0].IDFacture, "F4");
  // Each PDF downloaded is still deleted with the account's others.
  EXPECT_EQ(ops.cleaned.size(), 1u);
  EXPECT_EQ(ops.cleaned[0].size(), 3u);
}

// A record old enough is completed; one whose age cannot be read fails at its file, before any
// download.
TEST_F(RunTest, AStoredRecordIsCompletedOnlyWhenItsAgeIsKnownAndOldEnough) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({});
  for (const char* id : {"F1", "F2"}) {
    salesforce::Facture& withoutFile = ops.stored->factures[id];
    withoutFile.ID = std::string("a00") + id;
    withoutFile.VadudoFactureId = id;
  }
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F2")};
  ops.ageError.emplace("a00F2", errors::Error("failed to read when record 'a00F2' was created"));
  auto lines = RunLogged();

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO Facture F1 is stored in Salesforce without its PDF, attaching it "
                       "to a00F1.",
                       "ERRO While posting file 'F2_2024-03-01.pdf' to facture id 'F2': failed "
                       "to read when record 'a00F2' was created",
                       "INFO tallybridge done in 0s"}));
  EXPECT_EQ(ops.downloads, (std::vector<std::string>{"F1_2024-03-01.pdf"}));
  EXPECT_EQ(ops.posted,
            (std::vector<std::pair<std::string, std::string>>{{"F1_2024-03-01.pdf", "a00F1"}}));
  ASSERT_TRUE(ops.sent);
  EXPECT_EQ(ops.sent->FacturesTotal, 2);
  EXPECT_EQ(ops.sent->FacturesErrors, 1);
  ASSERT_EQ(ops.sent->failedFactures.size(), 1u);
  EXPECT_EQ(ops.sent->failedFactures[0].step, notifs::FailedStep::kFile);
}

TEST_F(RunTest, EmptyInvoiceListStillCleansWithAnEmptyList) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{};
  RunLogged();
  EXPECT_EQ(ops.cleaned, (std::vector<std::vector<std::string>>{{}}));
}

TEST_F(RunTest, UnreadableInvoiceListWarnsAndGoesToTheNextAccount) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = std::unexpected(errors::Error("clientID vide"));
  ops.portal["C2"] = vadudo::Factures{Invoice("F2")};
  auto lines = RunLogged();
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN Error while getting factures: clientID vide",
                                             "INFO tallybridge done in 0s"}));
  // No clean-up for the account that failed, one for the other.
  EXPECT_EQ(ops.cleaned.size(), 1u);
  EXPECT_EQ(ops.sent->FacturesTotal, 1);
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(ops.sent->FacturesErrors, 0);
}

TEST_F(RunTest, SkipRulesLogAndCountNothing) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({"F1", "F2"});
  ops.portal["C1"] =
      vadudo::Factures{Invoice("F1"), Invoice("F2", "d", ""), Invoice("F3", "d", "")};
  auto lines = RunLogged();
  // An invoice without a link is reported as such even when it is stored.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBU Facture F1 already exists in Salesforce, skipping it.",
                       "WARN Facture F2 has no URL, skipping it.",
                       "WARN Facture F3 has no URL, skipping it.", "INFO tallybridge done in 0s"}));
  EXPECT_EQ(ops.sent->FacturesTotal, 0);
  EXPECT_EQ(ops.sent->FacturesErrors, 0);
  EXPECT_TRUE(ops.downloads.empty());
}

TEST_F(RunTest, InvoiceListedTwiceIsImportedTwice) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F1")};
  ops.portal["C2"] = vadudo::Factures{Invoice("F1")};
  RunLogged();
  EXPECT_EQ(ops.created.size(), 3u);
  EXPECT_EQ(ops.sent->FacturesTotal, 3);
  EXPECT_EQ(ops.sent->FacturesSuccess, 3);
}

TEST_F(RunTest, EachFailingStepIsLoggedCountedAndLeavesTheRightFilesToClean) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("U", "d"), Invoice("D", "d"), Invoice("E", "d"),
                                      Invoice("C", "d"), Invoice("P", "d"), Invoice("OK", "d")};
  ops.failURL = {"NU"};
  ops.failDownload = {"D_d.pdf"};
  ops.failExtract = {"E_d.pdf"};
  ops.failCreate = {"C"};
  ops.failPost = {"P_d.pdf"};
  auto lines = RunLogged();

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ERRO Error while getting facture URL: url refused",
                       "ERRO While downloading facture id 'D': download refused",
                       "ERRO While extracting total from facture id 'E': no totals",
                       "ERRO failed to create facture 'C' into salesforce",
                       "ERRO While posting file 'P_d.pdf' to facture id 'P': upload refused",
                       "INFO tallybridge done in 0s"}));
  // A failed download is not remembered; every file that was written is.
  EXPECT_EQ(ops.cleaned,
            (std::vector<std::vector<std::string>>{{"E_d.pdf", "C_d.pdf", "P_d.pdf", "OK_d.pdf"}}));
  EXPECT_EQ(ops.sent->FacturesTotal, 6);
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(ops.sent->FacturesErrors, 5);
  // Every import stops at its first failing step.
  EXPECT_EQ(ops.created.size(), 3u);
  EXPECT_EQ(ops.posted.size(), 2u);
}

// "id (account) : step number", for readable failures.
std::vector<std::string> Failed(const notifs::Report& report) {
  std::vector<std::string> out;
  for (const notifs::FailedFacture& f : report.failedFactures) {
    out.push_back(f.IDFacture + " (" + f.accountName +
                  ") : " + std::to_string(static_cast<int>(f.step)));
  }
  return out;
}

TEST_F(RunTest, EachFailedInvoiceIsRecordedWithItsAccountAndStepInRunOrder) {
  using notifs::FailedStep;
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2"),
                                                  Account("001C", "C3")};
  (*ops.accounts)[0].Name = "Boulangerie Martin";
  (*ops.accounts)[1].Name = "Garage Dupont";
  (*ops.accounts)[2].Name = "Pharmacie";
  ops.stored = Stored({"S"});
  ops.stored->factures["S"].hasFile = false;  // only its file is sent again
  ops.portal["C1"] = vadudo::Factures{Invoice("P", "d"), Invoice("OK", "d"), Invoice("U", "d")};
  ops.portal["C2"] = std::unexpected(errors::Error("portal down"));
  ops.portal["C3"] =
      vadudo::Factures{Invoice("C", "d"), Invoice("S", "d"), Invoice("D", "d"), Invoice("E", "d")};
  ops.failURL = {"NU"};
  ops.failDownload = {"D_d.pdf"};
  ops.failExtract = {"E_d.pdf"};
  ops.failCreate = {"C"};
  ops.failPost = {"P_d.pdf", "S_d.pdf"};
  RunLogged();
  EXPECT_EQ(Failed(*ops.sent),
            (std::vector<std::string>{
                "P (Boulangerie Martin) : " + std::to_string(int(FailedStep::kFile)),
                "U (Boulangerie Martin) : " + std::to_string(int(FailedStep::kFactureURL)),
                "C (Pharmacie) : " + std::to_string(int(FailedStep::kCreate)),
                "S (Pharmacie) : " + std::to_string(int(FailedStep::kFile)),
                "D (Pharmacie) : " + std::to_string(int(FailedStep::kDownload)),
                "E (Pharmacie) : " + std::to_string(int(FailedStep::kTotals)),
            }));
  EXPECT_EQ(ops.sent->FacturesErrors, 6);
  ASSERT_EQ(ops.sent->unreadableAccounts.size(), 1u);
  EXPECT_EQ(ops.sent->unreadableAccounts[0].Name, "Garage Dupont");
  EXPECT_EQ(ops.sent->unreadableAccounts[0].SageID, "C2");
}

TEST_F(RunTest, ARunWithoutFailuresRecordsNone) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
  RunLogged();
  EXPECT_EQ(ops.sent->FacturesSuccess, 2);
  EXPECT_TRUE(ops.sent->failedFactures.empty());
  EXPECT_TRUE(ops.sent->unreadableAccounts.empty());
}

TEST_F(RunTest, TempFilesStartEmptyForEachAccount) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d")};
  ops.portal["C2"] = vadudo::Factures{Invoice("F2", "d")};
  RunLogged();
  EXPECT_EQ(ops.cleaned, (std::vector<std::vector<std::string>>{{"F1_d.pdf"}, {"F2_d.pdf"}}));
}

TEST_F(RunTest, EmptyCreatedIdIsStillPosted) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
  ops.createdID = {{"F1", ""}, {"F2", ""}};
  ops.failPost = {"F2_d.pdf"};
  RunLogged();
  EXPECT_EQ(ops.posted,
            (std::vector<std::pair<std::string, std::string>>{{"F1_d.pdf", ""}, {"F2_d.pdf", ""}}));
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(ops.sent->FacturesErrors, 1);
}

TEST(FactureFileNameTest, SlashesBecomeUnderscores) {
  struct Case {
    const char* id;
    const char* date;
    const char* want;
  } cases[] = {
      {"F1", "2024-03-01", "F1_2024-03-01.pdf"},
      {"F1", "01/03/2024", "F1_01_03_2024.pdf"},
      {"A/B", "01/03/2024", "A_B_01_03_2024.pdf"},
      {"../x", "/", ".._x__.pdf"},
      {"", "", "_.pdf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FactureFileName(c.id, c.date), c.want) << c.id << " " << c.date;
  }
}

TEST_F(RunTest, DateWithSlashesDownloadsIntoTheWorkingDirectory) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "01/03/2024")};
  RunLogged();
  EXPECT_EQ(ops.downloads, (std::vector<std::string>{"F1_01_03_2024.pdf"}));
  // The record keeps the portal's date unchanged.
  EXPECT_EQ(ops.created.at(0).DateFacture, "01/03/2024");
}

TEST_F(RunTest, SevenInvoicesWithTwoFailuresCountSevenFiveTwo) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = vadudo::Factures{Invoice("1", "d"), Invoice("2", "d"), Invoice("3", "d")};
  ops.portal["C2"] =
      vadudo::Factures{Invoice("4", "d"), Invoice("5", "d"), Invoice("6", "d"), Invoice("7", "d")};
  ops.failExtract = {"2_d.pdf"};
  ops.failPost = {"6_d.pdf"};
  RunLogged();
  EXPECT_EQ(ops.sent->FacturesTotal, 7);
  EXPECT_EQ(ops.sent->FacturesSuccess, 5);
  EXPECT_EQ(ops.sent->FacturesErrors, 2);
}

TEST_F(RunTest, RefusedReportIsLoggedAndTheRunEnds) {
  ops.reportAccepted = false;
  auto lines = RunLogged();
  EXPECT_EQ(lines, (std::vector<std::string>{"ERRO Error while sending teams report",
                                             "INFO tallybridge done in 0s"}));
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(RunTest, FinalDurationIsMeasuredAfterTheReport) {
  ops.reportTakes = 90s;
  const notifs::Instant start = ops.clock;
  ops.clock.mono += 2500ms;  // start-up took 2.5 s before the driver ran
  testsupport::CapturedStderr err;
  notifs::Report report = tallybridge::Run(ops, start)->report;
  auto lines = LogLines(err.Finish());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO Run summary: 0 invoices attempted, 0 imported, 0 failed, 0 accounts "
                       "unreadable",
                       "INFO tallybridge done in 1m33s"}));
  // The report's own times: it begins at start and ends when the loop is over.
  EXPECT_EQ(ops.sent->BeginAt.mono, start.mono);
  EXPECT_EQ(ops.sent->EndAt.mono - start.mono, 2500ms);
  EXPECT_EQ(report.FacturesTotal, 0);
}

TEST_F(RunTest, DebugLinesAreDroppedAboveDebugLevel) {
  logging::SetLevel(logging::Level::kInfo);
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({"F1"});
  ops.portal["C1"] = vadudo::Factures{Invoice("F1")};
  EXPECT_EQ(RunLogged(), (std::vector<std::string>{"INFO tallybridge done in 0s"}));
}

// What ends the run before its imports comes back as an error, with the fatal line's text, and
// nothing is logged: the caller writes that line and ends the process.
TEST_F(RunTest, UnreadableAccountsStoredInvoicesOrAnUnsendableReportEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(FakeOperations&)> fault;
    std::string wantError;
    std::vector<std::string> wantCalls;
  };
  const Case cases[] = {
      {"accounts",
       [](FakeOperations& o) { o.accounts = std::unexpected(errors::Error("boom")); },
       "Error while getting accounts: boom",
       {"GetAccounts"}},
      {"stored invoices",
       [](FakeOperations& o) {
         o.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
         o.stored = std::unexpected(errors::Error("failed querying"));
       },
       "Error while getting factures: failed querying",
       {"GetAccounts", "GetSalesforceFactures"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops = FakeOperations{};
    c.fault(ops);
    EXPECT_TRUE(RunLogged().empty());
    EXPECT_EQ(fatal, c.wantError);
    EXPECT_EQ(summary, "");
    EXPECT_FALSE(carried);
    EXPECT_EQ(ops.calls, c.wantCalls);
  }
}

// A report that cannot be sent comes after the imports: the summary line is already written and
// the error carries the run's counts for the monitors.
TEST_F(RunTest, AnUnsendableReportStillGivesTheSummaryAndTheCounts) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F2")};
  ops.failCreate = {"F2"};
  ops.reportError = errors::Error("Couldn't connect to server");
  EXPECT_EQ(RunLogged().size(), 1u);  // the failed create's line
  EXPECT_EQ(fatal, "Couldn't connect to server");
  EXPECT_EQ(summary,
            "INFO Run summary: 2 invoices attempted, 1 imported, 1 failed, 0 accounts unreadable");
  ASSERT_TRUE(carried);
  EXPECT_EQ(result.report.FacturesTotal, 2);
  EXPECT_EQ(result.report.FacturesSuccess, 1);
  EXPECT_EQ(result.report.FacturesErrors, 1);
  EXPECT_EQ(ops.calls.back(), "SendTeamsReport");
}

}  // namespace
}  // namespace tallybridge

namespace tallybridge {
namespace {

class ExactlyOnceRunTest : public RunTest {};

TEST_F(ExactlyOnceRunTest, DuplicatesAreWarnedInOrderAndNothingIsDeleted) {
  ops.stored = Stored({"A"});
  ops.stored->duplicates = {{"B\n", {"a01", "a05"}}, {"A", {"a02", "a04", "a06"}}};
  auto lines = RunLogged();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN Facture B\\n is stored 2 times in Salesforce: a01, a05",
                       "WARN Facture A is stored 3 times in Salesforce: a02, a04, a06",
                       "INFO tallybridge done in 0s"}));
}

TEST_F(ExactlyOnceRunTest, AStoredInvoiceWithoutItsFileGetsItOnTheLastRecord) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({"F1"});
  ops.stored->factures["F1"].hasFile = false;
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
  ops.failPost = {"F2_d.pdf"};
  auto lines = RunLogged();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "INFO Facture F1 is stored in Salesforce without its PDF, attaching it to a00F1.",
                "ERRO While posting file 'F2_d.pdf' to facture id 'F2': upload refused",
                "INFO tallybridge done in 0s"}));
  // Its age asked first; no new record and no totals for the stored one; the file still goes
  // with the account's.
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{
                "GetAccounts", "GetSalesforceFactures", "GetVadudoFactures C1", "Age a00F1",
                "GetFactureURL NF1", "DownloadPDF https://pdf.example/NF1 F1_d.pdf",
                "PostFile F1_d.pdf a00F1", "GetFactureURL NF2",
                "DownloadPDF https://pdf.example/NF2 F2_d.pdf", "ExtractTotalFromPDF F2_d.pdf",
                "Create F2", "PostFile F2_d.pdf SF-F2", "CleanFile", "SendTeamsReport"}));
  EXPECT_EQ(ops.sent->FacturesTotal, 2);
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(ops.sent->FacturesErrors, 1);
  EXPECT_EQ(summary,
            "INFO Run summary: 2 invoices attempted, 1 imported, 1 failed, 0 accounts unreadable");
}

TEST_F(ExactlyOnceRunTest, ARecordFoundWithItsFileAfterAnUncertainCreateIsImported) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d")};
  ops.foundWithFile = {"F1"};
  RunLogged();
  EXPECT_TRUE(ops.posted.empty());
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
}

TEST_F(ExactlyOnceRunTest, TheFilesInFlightAreNotedBeforeEachDownloadAndForgottenAfterCleaning) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
  ops.portal["C2"] = vadudo::Factures{Invoice("F3", "d")};
  ops.failDownload = {"F1_d.pdf"};
  RunLogged();
  EXPECT_EQ(ops.noted, (std::vector<std::vector<std::string>>{
                           {"F1_d.pdf"}, {"F2_d.pdf"}, {}, {"F3_d.pdf"}, {}}));
}

errors::Error APILimit() {
  return errors::Error::WithPayload("failed to create facture 'F2' into salesforce",
                                    crmlink::SalesforceError{"TotalRequests Limit exceeded.",
                                                             403,
                                                             "REQUEST_LIMIT_EXCEEDED",
                                                             "TotalRequests Limit exceeded.",
                                                             {},
                                                             {}});
}

TEST_F(ExactlyOnceRunTest, TheAPILimitStopsTheImportAndStillCleansAndReports) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d"), Invoice("F3", "d")};
  ops.portal["C2"] = vadudo::Factures{Invoice("F4", "d")};
  for (bool onPost : {false, true}) {
    auto accounts = ops.accounts;
    auto portal = ops.portal;
    ops = FakeOperations{};
    ops.accounts = accounts;
    ops.portal = portal;
    if (onPost) {
      ops.postError.emplace("F2_d.pdf", APILimit());
    } else {
      ops.createError.emplace("F2", APILimit());
    }
    auto lines = RunLogged();
    ASSERT_EQ(lines.size(), 3u) << onPost;
    EXPECT_EQ(lines[1],
              "ERRO Salesforce API request limit reached, no further invoice is imported in this "
              "run.");
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_TRUE(ops.sent->stoppedOnAPILimit);
    EXPECT_EQ(ops.sent->FacturesTotal, 2);
    EXPECT_EQ(ops.sent->FacturesErrors, 1);
    EXPECT_EQ(Failed(*ops.sent),
              (std::vector<std::string>{
                  "F2 () : " + std::to_string(int(onPost ? notifs::FailedStep::kFile
                                                         : notifs::FailedStep::kCreate))}));
    // Nothing of F3 or of the second account is asked for; the files are still deleted.
    EXPECT_EQ(std::ranges::count(ops.calls, std::string("GetFactureURL NF3")), 0);
    EXPECT_EQ(std::ranges::count(ops.calls, std::string("GetVadudoFactures C2")), 0);
    EXPECT_EQ(ops.cleaned, (std::vector<std::vector<std::string>>{{"F1_d.pdf", "F2_d.pdf"}}));
  }
}

TEST_F(ExactlyOnceRunTest, ExitStatusIsThreeOnlyWhenNoAccountListCouldBeRead) {
  struct Case {
    const char* name;
    std::vector<bool> readable;  // one account per entry
    int want;
    std::int64_t wantErrors;
  } cases[] = {
      {"no account", {}, 0, 0},
      {"one of two unreadable", {false, true}, 0, 1},
      {"all unreadable", {false, false}, 3, 2},
  };
  for (const Case& c : cases) {
    ops = FakeOperations{};
    std::vector<salesforce::Account> accounts;
    for (size_t i = 0; i < c.readable.size(); ++i) {
      const std::string sage = "C" + std::to_string(i);
      accounts.push_back(Account("001" + std::to_string(i), sage));
      if (!c.readable[i]) ops.portal[sage] = std::unexpected(errors::Error("portal down"));
    }
    ops.accounts = accounts;
    RunLogged();
    EXPECT_EQ(result.exitStatus, c.want) << c.name;
    EXPECT_EQ(ops.sent->accountsErrors, c.wantErrors) << c.name;
    EXPECT_EQ(summary, "INFO Run summary: 0 invoices attempted, 0 imported, 0 failed, " +
                           std::to_string(c.wantErrors) + " accounts unreadable")
        << c.name;
  }
}

TEST_F(ExactlyOnceRunTest, AStopSignalLetsTheCurrentInvoiceFinishThenCleansAndReports) {
  for (int signal : {SIGTERM, SIGINT}) {
    ops = FakeOperations{};
    ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
    ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
    ops.portal["C2"] = vadudo::Factures{Invoice("F3", "d")};
    ops.signalDuringCreate = {"F1", signal};
    RunLogged();
    EXPECT_EQ(result.exitStatus, 128 + signal);
    EXPECT_EQ(ops.posted.size(), 1u);   // F1 finished
    EXPECT_EQ(ops.created.size(), 1u);  // F2 and F3 never started
    EXPECT_EQ(ops.cleaned, (std::vector<std::vector<std::string>>{{"F1_d.pdf"}}));
    ASSERT_TRUE(ops.sent);
    EXPECT_EQ(ops.sent->FacturesSuccess, 1);
    EXPECT_TRUE(ops.sent->stoppedOnRequest);
    EXPECT_FALSE(ops.sent->stoppedOnAPILimit);
  }
}

TEST_F(ExactlyOnceRunTest, OutsideValuesAreEscapedInTheDriverLines) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F\n1", "d", ""), Invoice("F\x1b[2", "d")};
  ops.failExtract = {"F\x1b[2_d.pdf"};
  auto lines = RunLogged();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN Facture F\\n1 has no URL, skipping it.",
                       "ERRO While extracting total from facture id 'F\\x1b[2': no totals",
                       "INFO tallybridge done in 0s"}));
}

}  // namespace
}  // namespace tallybridge

namespace tallybridge {
namespace {

// The same fake, safe from several workers: every call is made under one lock. It checks what
// must hold with several invoices in flight: each download's file is in the noted list before
// its first byte, and no more PDFs are on disk at once than the run's setting.
class SharedOperations final : public Operations {
 public:
  explicit SharedOperations(FakeOperations& fake) : fake_(fake) {}

  errors::Result<std::vector<salesforce::Account>> GetAccounts() override {
    std::lock_guard lock(mutex_);
    return fake_.GetAccounts();
  }
  errors::Result<salesforce::StoredFactures> GetSalesforceFactures() override {
    std::lock_guard lock(mutex_);
    return fake_.GetSalesforceFactures();
  }
  errors::Result<vadudo::Factures> GetVadudoFactures(const std::string& sageID) override {
    std::lock_guard lock(mutex_);
    return fake_.GetVadudoFactures(sageID);
  }
  errors::Result<vadudo::FactureURL> GetFactureURL(const std::string& numFacture) override {
    std::unique_lock lock(mutex_);
    // The first invoice finishes after later ones, so results must be kept by position.
    if (numFacture == holdURL) {
      changed_.wait_for(lock, 5s, [&] { return stores_ >= 2; });
      heldPastOthers = stores_ >= 2;
    }
    return fake_.GetFactureURL(numFacture);
  }
  errors::Status DownloadPDF(const vadudo::FactureURL& url, const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (fake_.noted.empty() || std::ranges::count(fake_.noted.back(), path) == 0) {
      unnotedDownloads.push_back(path);
    }
    auto downloaded = fake_.DownloadPDF(url, path);
    if (downloaded) {
      onDisk_.insert(path);
      mostOnDisk = std::max(mostOnDisk, onDisk_.size());
    }
    return downloaded;
  }
  errors::Result<vadudo::Totals> ExtractTotalFromPDF(const std::string& filename) override {
    std::lock_guard lock(mutex_);
    return fake_.ExtractTotalFromPDF(filename);
  }
  salesforce::Stored StoreFacture(const salesforce::Facture& facture,
                                  const std::string& filePath) override {
    std::unique_lock lock(mutex_);
    ++storing_;
    ++storingIDs_[facture.VadudoFactureId];
    if (facture.VadudoFactureId == holdStoreOf) {
      // A second invoice of the same id would come in meanwhile if it were let start.
      changed_.wait_for(lock, 200ms, [&] { return storingIDs_[facture.VadudoFactureId] > 1; });
    }
    if (storingIDs_[facture.VadudoFactureId] > 1) sameIDAtOnce = true;
    if (stopWhenStoring > 0) {
      // The signal comes once that many invoices are being stored at once.
      if (storing_ == stopWhenStoring) fake_.signal = SIGTERM;
      changed_.wait_for(lock, 5s, [&] { return fake_.signal != 0; });
      mostStoring = std::max(mostStoring, storing_);
    }
    auto stored = fake_.StoreFacture(facture, filePath);
    --storing_;
    --storingIDs_[facture.VadudoFactureId];
    ++stores_;
    changed_.notify_all();
    return stored;
  }
  errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) override {
    std::lock_guard lock(mutex_);
    return fake_.TooYoungToComplete(recordID);
  }
  void CleanFile(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mutex_);
    for (const std::string& p : paths) onDisk_.erase(p);
    fake_.CleanFile(paths);
  }
  errors::Result<bool> SendTeamsReport(const notifs::Report& report) override {
    std::lock_guard lock(mutex_);
    return fake_.SendTeamsReport(report);
  }
  notifs::Instant Now() override {
    std::lock_guard lock(mutex_);
    return fake_.Now();
  }
  void NoteTempFiles(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mutex_);
    fake_.NoteTempFiles(paths);
  }
  int StopSignal() override {
    std::lock_guard lock(mutex_);
    return fake_.StopSignal();
  }

  std::string holdURL;
  std::string holdStoreOf;
  int stopWhenStoring = 0;
  bool sameIDAtOnce = false;
  bool heldPastOthers = false;
  std::vector<std::string> unnotedDownloads;
  std::size_t mostOnDisk = 0;
  int mostStoring = 0;

 private:
  FakeOperations& fake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> onDisk_;
  std::map<std::string, int> storingIDs_;
  int storing_ = 0;
  int stores_ = 0;
};

struct Logged {
  RunResult result;
  std::vector<std::string> lines;  // sorted: only their order may differ between settings
};

Logged RunWith(Operations& ops, const notifs::Instant& start, int inflight) {
  testsupport::CapturedStderr err;
  auto run = tallybridge::Run(ops, start, inflight);
  Logged logged;
  logged.lines = LogLines(err.Finish());
  std::ranges::sort(logged.lines);
  EXPECT_TRUE(run.has_value());
  if (run) logged.result = std::move(*run);
  return logged;
}

template <typename T, typename F>
std::vector<std::string> SortedBy(const std::vector<T>& items, F key) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(key(item));
  std::ranges::sort(out);
  return out;
}

class InflightRunTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetLevel(logging::Level::kDebug); }
  void TearDown() override { logging::SetLevel(logging::Level::kInfo); }

  // Every outcome: imported, no URL, stored, stored without its file, each failing step, an
  // unreadable account, an empty one, an id listed twice in one account and across two.
  static void FillEveryOutcome(FakeOperations& ops) {
    ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2"),
                                                    Account("001C", "C3"), Account("001D", "C4"),
                                                    Account("001E", "C5")};
    for (auto& a : *ops.accounts) a.Name = "Client " + a.SageID;
    ops.stored = Stored({"S3", "S4"});
    ops.stored->factures["S4"].hasFile = false;
    ops.portal["C1"] = vadudo::Factures{
        Invoice("F1", "d"), Invoice("N2", "d", ""), Invoice("S3", "d"), Invoice("S4", "d"),
        Invoice("U5", "d"), Invoice("D6", "d"),     Invoice("E7", "d"), Invoice("C8", "d"),
        Invoice("P9", "d"), Invoice("F10", "d")};
    ops.portal["C2"] = std::unexpected(errors::Error("portal down"));
    ops.portal["C3"] = vadudo::Factures{Invoice("F11", "d"), Invoice("F1", "d"),
                                        Invoice("F12", "d"), Invoice("F12", "d")};
    ops.portal["C4"] = vadudo::Factures{};
    // F16 twice under two dates: two files, one id.
    ops.portal["C5"] =
        vadudo::Factures{Invoice("F13", "d"), Invoice("U14", "d"), Invoice("F15", "d"),
                         Invoice("F16", "d1"), Invoice("F16", "d2")};
    ops.failURL = {"NU5", "NU14"};
    ops.failDownload = {"D6_d.pdf"};
    ops.failExtract = {"E7_d.pdf"};
    ops.failCreate = {"C8"};
    ops.failPost = {"P9_d.pdf"};
  }
};

TEST_F(InflightRunTest, FourInFlightGiveTheRecordsFilesCountersAndReportOfOne) {
  FakeOperations one;
  FillEveryOutcome(one);
  Logged inOrder = RunWith(one, one.clock, 1);

  FakeOperations four;
  FillEveryOutcome(four);
  SharedOperations shared(four);
  shared.holdURL = "NF1";
  shared.holdStoreOf = "F16";
  Logged atOnce = RunWith(shared, four.clock, 4);
  EXPECT_TRUE(shared.heldPastOthers);

  auto record = [](const salesforce::Facture& f) {
    return f.VadudoFactureId + " " + f.Compte + " " + f.ID + " " + std::to_string(f.TotalHT);
  };
  auto pair = [](const std::pair<std::string, std::string>& p) { return p.first + " " + p.second; };
  auto same = [](const std::string& s) { return s; };
  EXPECT_EQ(SortedBy(four.created, record), SortedBy(one.created, record));
  EXPECT_EQ(SortedBy(four.posted, pair), SortedBy(one.posted, pair));
  EXPECT_EQ(SortedBy(four.downloads, same), SortedBy(one.downloads, same));
  std::vector<std::string> cleanedOne, cleanedFour;
  for (const auto& paths : one.cleaned)
    cleanedOne.insert(cleanedOne.end(), paths.begin(), paths.end());
  for (const auto& paths : four.cleaned) {
    cleanedFour.insert(cleanedFour.end(), paths.begin(), paths.end());
  }
  EXPECT_EQ(SortedBy(cleanedFour, same), SortedBy(cleanedOne, same));

  ASSERT_TRUE(one.sent);
  ASSERT_TRUE(four.sent);
  EXPECT_EQ(four.sent->FacturesTotal, 17);
  EXPECT_EQ(four.sent->FacturesSuccess, 11);
  EXPECT_FALSE(shared.sameIDAtOnce);
  EXPECT_EQ(four.sent->FacturesTotal, one.sent->FacturesTotal);
  EXPECT_EQ(four.sent->FacturesSuccess, one.sent->FacturesSuccess);
  EXPECT_EQ(four.sent->FacturesErrors, one.sent->FacturesErrors);
  EXPECT_EQ(four.sent->accountsErrors, one.sent->accountsErrors);
  // The report's lines in run order, whatever order the workers finished in.
  EXPECT_EQ(Failed(*four.sent), Failed(*one.sent));
  EXPECT_EQ(Failed(*four.sent),
            (std::vector<std::string>{"U5 (Client C1) : 0", "D6 (Client C1) : 1",
                                      "E7 (Client C1) : 2", "C8 (Client C1) : 3",
                                      "P9 (Client C1) : 4", "U14 (Client C5) : 0"}));
  ASSERT_EQ(four.sent->unreadableAccounts.size(), 1u);
  EXPECT_EQ(four.sent->unreadableAccounts[0].SageID, "C2");
  EXPECT_EQ(atOnce.result.exitStatus, inOrder.result.exitStatus);
  // The same lines, the summary among them; only their order may differ.
  EXPECT_EQ(atOnce.lines, inOrder.lines);

  EXPECT_TRUE(shared.unnotedDownloads.empty()) << shared.unnotedDownloads.front();
  EXPECT_LE(shared.mostOnDisk, 4u);
  ASSERT_FALSE(four.noted.empty());
  EXPECT_TRUE(four.noted.back().empty());
}

TEST_F(InflightRunTest, AStopSignalLetsTheFourInFlightFinishAndStartsNoFifth) {
  FakeOperations fake;
  fake.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  vadudo::Factures ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(Invoice("F" + std::to_string(i), "d"));
  fake.portal["C1"] = ten;
  fake.portal["C2"] = vadudo::Factures{Invoice("G1", "d")};
  SharedOperations shared(fake);
  shared.stopWhenStoring = 4;
  Logged run = RunWith(shared, fake.clock, 4);

  EXPECT_EQ(shared.mostStoring, 4);
  EXPECT_EQ(run.result.exitStatus, 143);
  EXPECT_EQ(fake.created.size(), 4u);
  EXPECT_EQ(fake.posted.size(), 4u);
  EXPECT_EQ(std::ranges::count_if(
                fake.calls, [](const std::string& c) { return c.starts_with("GetFactureURL"); }),
            4);
  ASSERT_TRUE(fake.sent);
  EXPECT_EQ(fake.sent->FacturesTotal, 4);
  EXPECT_EQ(fake.sent->FacturesSuccess, 4);
  EXPECT_TRUE(fake.sent->stoppedOnRequest);
  std::size_t cleaned = 0;
  for (const auto& paths : fake.cleaned) cleaned += paths.size();
  EXPECT_EQ(cleaned, 4u);
}

TEST_F(InflightRunTest, TheNotedFilesOnlyGrowWhileAnyIsInFlightAndAreEmptiedAtLeastEvery256) {
  FakeOperations fake;
  fake.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  vadudo::Factures many;
  for (int i = 1; i <= 600; ++i) many.push_back(Invoice("F" + std::to_string(i), "d"));
  fake.portal["C1"] = many;
  SharedOperations shared(fake);
  RunWith(shared, fake.clock, 4);

  ASSERT_TRUE(fake.sent);
  EXPECT_EQ(fake.sent->FacturesSuccess, 600);
  EXPECT_TRUE(shared.unnotedDownloads.empty());
  std::size_t longest = 0, emptied = 0;
  for (std::size_t k = 0; k < fake.noted.size(); ++k) {
    longest = std::max(longest, fake.noted[k].size());
    if (fake.noted[k].empty()) {
      ++emptied;
    } else if (k > 0 && !fake.noted[k - 1].empty()) {
      // A shorter list would be written by emptying the lock file first.
      const auto& before = fake.noted[k - 1];
      EXPECT_TRUE(std::equal(before.begin(), before.end(), fake.noted[k].begin())) << k;
    }
  }
  EXPECT_LE(longest, 256u);
  EXPECT_GE(emptied, 3u);
  EXPECT_TRUE(fake.noted.back().empty());
}

TEST_F(InflightRunTest, StoredInvoicesThatCannotBeReadEndTheRunBeforeAnyImport) {
  FakeOperations fake;
  fake.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  fake.portal["C1"] = vadudo::Factures{Invoice("F1", "d")};
  fake.stored = std::unexpected(errors::Error("query refused"));
  SharedOperations shared(fake);
  testsupport::CapturedStderr err;
  auto run = tallybridge::Run(shared, fake.clock, 4);
  err.Finish();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "Error while getting factures: query refused");
  EXPECT_EQ(run.error().Payload<RunResult>(), nullptr);
  // The lists may have been read meanwhile; nothing else was done.
  EXPECT_TRUE(std::ranges::none_of(fake.calls, [](const std::string& c) {
    return c.starts_with("GetFactureURL") || c == "SendTeamsReport";
  }));
  EXPECT_TRUE(fake.noted.empty());
}

TEST_F(InflightRunTest, TheAPILimitStartsNoInvoiceOnceAWorkerMeetsIt) {
  FakeOperations fake;
  fake.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  vadudo::Factures ten;
  for (int i = 1; i <= 10; ++i) {
    ten.push_back(Invoice("F" + std::to_string(i), "d"));
    fake.createError.emplace("F" + std::to_string(i), APILimit());
  }
  fake.portal["C1"] = ten;
  fake.portal["C2"] = vadudo::Factures{Invoice("G1", "d")};
  SharedOperations shared(fake);
  Logged run = RunWith(shared, fake.clock, 4);

  EXPECT_EQ(run.result.exitStatus, 3);
  ASSERT_TRUE(fake.sent);
  EXPECT_TRUE(fake.sent->stoppedOnAPILimit);
  // At most the four in flight when the first met it.
  EXPECT_GE(fake.sent->FacturesTotal, 1);
  EXPECT_LE(fake.sent->FacturesTotal, 4);
  EXPECT_EQ(fake.sent->FacturesErrors, fake.sent->FacturesTotal);
  EXPECT_EQ(std::ranges::count(run.lines, std::string("ERRO Salesforce API request limit reached, "
                                                      "no further invoice is imported in this "
                                                      "run.")),
            1);
  EXPECT_EQ(std::ranges::count(fake.calls, std::string("GetFactureURL NG1")), 0);
}

}  // namespace
}  // namespace tallybridge
