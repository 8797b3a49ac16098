// The run driver on in-memory fakes of every seam, with one invoice in flight and with four:
// each behaviour holds in both, the order of requests and lines aside (exact with one).
#include "tallybridge/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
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

// One fake for every seam. It records every call, fails the steps it is told to fail, keyed by
// the argument it receives, and makes every call under one lock, so that several workers may
// use it. It checks what must hold however many are in flight: each download's file is in the
// ledger before its first byte, and no more PDFs are on disk at once than the run's setting.
class FakeWorld final : public Portal,
                        public Store,
                        public Reporter,
                        public Clock,
                        public StopRequest,
                        public FileLedger {
 public:
  StoreResult<std::vector<salesforce::Account>> accounts = std::vector<salesforce::Account>{};
  StoreResult<salesforce::StoredFactures> stored = salesforce::StoredFactures{};
  std::map<std::string, errors::Result<vadudo::Factures>> portal;  // by SageID
  std::set<std::string> failURL;                                   // by NumFacture
  std::set<std::string> failDownload;                              // by path
  std::set<std::string> failExtract;                               // by path
  std::set<std::string> failCreate;                                // by VadudoFactureId
  std::set<std::string> failPost;                                  // by path
  std::map<std::string, std::string> createdID;  // by VadudoFactureId, else "SF-" + id
  std::set<std::string> foundWithFile;           // Create finds a stored record with its file
  std::map<std::string, StoreError> createError, postError;  // by VadudoFactureId, by path
  // How the store settles a write that does not fail, by VadudoFactureId; else kWritten.
  std::map<std::string, salesforce::Written> settled;
  // The org refuses a second record of an invoice id (its guard), as another run's.
  bool guard = false;
  // Stored records too young to complete, with their age; by record id.
  std::map<std::string, std::chrono::seconds> young;
  std::map<std::string, StoreError> ageError;  // by record id
  int signal = 0;
  bool reportAccepted = true;
  // Set: the report cannot be sent at all.
  std::optional<errors::Error> reportError;
  std::chrono::steady_clock::duration reportTakes{};
  // How long each write takes by the clock.
  std::chrono::steady_clock::duration writeTakes{};
  // With several in flight: the link requests of these invoice numbers wait until that many
  // invoices are stored, so that they finish after later ones; the store of this id waits a
  // little for a second one of the same id; the signal comes once this many invoices are being
  // stored.
  std::set<std::string> holdURLs;
  int holdUntilStores = 2;
  std::string holdStoreOf;
  int stopWhenStoring = 0;
  int stopWith = SIGTERM;

  std::vector<std::string> calls;
  std::vector<std::string> downloads;
  std::vector<salesforce::Facture> created;
  std::vector<std::pair<std::string, std::string>> posted;
  std::vector<std::string> deleted;
  // "add NAME", then "delete NAME" once written or "forget NAME" when never written.
  std::vector<std::string> ledger;
  std::optional<notifs::Report> sent;
  notifs::Instant clock{std::chrono::system_clock::time_point(1710489600s),
                        std::chrono::steady_clock::time_point(1000s)};
  std::vector<std::string> unledgeredDownloads;
  std::size_t mostOnDisk = 0;
  int mostStoring = 0;
  bool sameIDAtOnce = false;
  bool heldPastOthers = false;

  Seams seams() { return {*this, *this, *this, *this, *this, *this}; }

  StoreResult<std::vector<salesforce::Account>> Accounts() override {
    std::lock_guard lock(sync_->mutex);
    calls.push_back("GetAccounts");
    return accounts;
  }
  StoreResult<salesforce::StoredFactures> Stored() override {
    std::lock_guard lock(sync_->mutex);
    calls.push_back("GetSalesforceFactures");
    return stored;
  }
  errors::Result<vadudo::Factures> Factures(const std::string& sageID) override {
    std::lock_guard lock(sync_->mutex);
    calls.push_back("GetVadudoFactures " + sageID);
    auto it = portal.find(sageID);
    return it == portal.end() ? vadudo::Factures{} : it->second;
  }
  errors::Result<vadudo::FactureURL> FactureURL(const std::string& numFacture) override {
    std::unique_lock lock(sync_->mutex);
    calls.push_back("GetFactureURL " + numFacture);
    if (holdURLs.contains(numFacture)) {
      sync_->changed.wait_for(lock, 5s, [&] { return stores_ >= holdUntilStores; });
      heldPastOthers = stores_ >= holdUntilStores;
    }
    if (failURL.contains(numFacture)) return errors::Fail("url refused");
    return vadudo::FactureURL{.URL = "https://pdf.example/" + numFacture};
  }
  errors::Status Download(const vadudo::FactureURL& url, const std::string& path) override {
    std::lock_guard lock(sync_->mutex);
    calls.push_back("DownloadPDF " + url.URL + " " + path);
    downloads.push_back(path);
    if (!inLedger_.contains(path)) unledgeredDownloads.push_back(path);
    if (failDownload.contains(path)) return errors::Fail("download refused");
    onDisk_.insert(path);
    mostOnDisk = std::max(mostOnDisk, onDisk_.size());
    return {};
  }
  errors::Result<vadudo::Totals> Totals(const std::string& path) override {
    std::lock_guard lock(sync_->mutex);
    calls.push_back("ExtractTotalFromPDF " + path);
    if (failExtract.contains(path)) return errors::Fail("no totals");
    return vadudo::Totals{.ttc = 120, .ht = 100};
  }
  StoreResult<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) override {
    std::lock_guard lock(sync_->mutex);
    calls.push_back("Age " + recordID);
    if (auto e = ageError.find(recordID); e != ageError.end()) return std::unexpected(e->second);
    if (auto it = young.find(recordID); it != young.end()) return it->second;
    return std::nullopt;
  }
  // The steps form: the create (skipped for a stored record), then the file.
  WriteResult Write(const salesforce::Facture& facture, const std::string& path) override {
    std::unique_lock lock(sync_->mutex);
    ++storing_;
    ++storingIDs_[facture.VadudoFactureId];
    if (facture.VadudoFactureId == holdStoreOf) {
      // A second invoice of the same id would come in meanwhile if it were let start.
      sync_->changed.wait_for(lock, 200ms,
                              [&] { return storingIDs_[facture.VadudoFactureId] > 1; });
    }
    if (storingIDs_[facture.VadudoFactureId] > 1) sameIDAtOnce = true;
    if (stopWhenStoring > 0) {
      if (storing_ == stopWhenStoring) signal = stopWith;
      sync_->changed.wait_for(lock, 5s, [&] { return signal != 0; });
      mostStoring = std::max(mostStoring, storing_);
    }
    clock.mono += writeTakes;
    WriteResult written = write(facture, path);
    --storing_;
    --storingIDs_[facture.VadudoFactureId];
    ++stores_;
    sync_->changed.notify_all();
    return written;
  }
  errors::Result<bool> Send(const notifs::Report& report) override {
    std::lock_guard lock(sync_->mutex);
    calls.push_back("SendTeamsReport");
    if (reportError) return std::unexpected(*reportError);
    sent = report;
    clock.mono += reportTakes;
    return reportAccepted;
  }
  notifs::Instant Now() override {
    std::lock_guard lock(sync_->mutex);
    return clock;
  }
  int Signal() override {
    std::lock_guard lock(sync_->mutex);
    return signal;
  }
  void Add(const std::string& name) override {
    std::lock_guard lock(sync_->mutex);
    ledger.push_back("add " + name);
    inLedger_.insert(name);
  }
  void Done(const std::string& name, bool written) override {
    std::lock_guard lock(sync_->mutex);
    if (written) {
      calls.push_back("Delete " + name);
      deleted.push_back(name);
      onDisk_.erase(name);
    }
    ledger.push_back((written ? "delete " : "forget ") + name);
    if (auto it = inLedger_.find(name); it != inLedger_.end()) inLedger_.erase(it);
  }

 private:
  WriteResult write(const salesforce::Facture& facture, const std::string& path) {
    auto failed = [](salesforce::StorePart part, StoreError error) {
      return std::unexpected(WriteFailure{part, std::move(error)});
    };
    if (auto it = settled.find(facture.VadudoFactureId); it != settled.end()) {
      calls.push_back("Store " + facture.VadudoFactureId);
      return it->second;
    }
    std::string recordID = facture.ID;
    if (recordID.empty() && guard &&
        std::ranges::any_of(created, [&](const salesforce::Facture& f) {
          return f.VadudoFactureId == facture.VadudoFactureId;
        })) {
      calls.push_back("Refused " + facture.VadudoFactureId);
      return salesforce::Written{.id = "", .how = salesforce::Settled::kByAnotherRun};
    }
    if (recordID.empty()) {
      calls.push_back("Create " + facture.VadudoFactureId);
      created.push_back(facture);
      if (failCreate.contains(facture.VadudoFactureId)) {
        return failed(salesforce::StorePart::kRecord,
                      {errors::Error("failed to create facture '" + facture.VadudoFactureId +
                                     "' into salesforce")});
      }
      if (auto e = createError.find(facture.VadudoFactureId); e != createError.end()) {
        return failed(salesforce::StorePart::kRecord, e->second);
      }
      auto it = createdID.find(facture.VadudoFactureId);
      recordID = it == createdID.end() ? "SF-" + facture.VadudoFactureId : it->second;
      if (foundWithFile.contains(facture.VadudoFactureId)) return salesforce::Written{recordID};
    }
    calls.push_back("PostFile " + path + " " + recordID);
    posted.emplace_back(path, recordID);
    if (failPost.contains(path)) {
      return failed(salesforce::StorePart::kFile, {errors::Error("upload refused")});
    }
    if (auto e = postError.find(path); e != postError.end()) {
      return failed(salesforce::StorePart::kFile, e->second);
    }
    return salesforce::Written{recordID};
  }

  // Apart, so that a fresh fake can be assigned over a used one.
  struct Sync {
    std::mutex mutex;
    std::condition_variable changed;
  };
  std::unique_ptr<Sync> sync_ = std::make_unique<Sync>();
  std::multiset<std::string> inLedger_;
  std::set<std::string> onDisk_;
  std::map<std::string, int> storingIDs_;
  int storing_ = 0;
  int stores_ = 0;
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

// The number is the id with an N in front, so the tests can tell which of the two a call received.
// The link only has to be non-empty for the invoice to be imported; an empty one makes the driver
// skip it.
vadudo::Facture Invoice(const std::string& id, const std::string& date = "2024-03-01",
                        const std::string& url = "tok") {
  vadudo::Facture f;
  f.IDFacture = id;
  f.NumFacture = "N" + id;
  f.DateFacture = date;
  f.URL = url;
  return f;
}

// The two ids have separate uses: SageID selects the portal's invoice list, and ID ends up in the
// created record's Compte. Name is left empty, so failures of such an account print as "F2 ()".
salesforce::Account Account(const std::string& id, const std::string& sageID) {
  salesforce::Account a;
  a.ID = id;
  a.SageID = sageID;
  a.Type = "Client";
  return a;
}

StoreError APILimit(const std::string& text = "failed to create facture 'F2' into salesforce") {
  return {errors::Error(text), true};
}

using tallybridge::testing::LogLines;

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::ranges::sort(lines);
  return lines;
}

// The parameter: how many invoices are in flight.
class RunTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { logging::SetLevel(logging::Level::kDebug); }
  void TearDown() override { logging::SetLevel(logging::Level::kInfo); }

  bool InOrder() const { return GetParam() == 1; }

  // Runs the driver and returns its log lines, less the summary line, which goes to `summary`.
  std::vector<std::string> RunLogged(RunOptions options = {}) {
    options.inflight = GetParam();
    testsupport::CapturedStderr err;
    const notifs::Instant start = ops.clock;
    auto run = tallybridge::Run(ops.seams(), start, options);
    if (run) {
      result = std::move(*run);
      fatal = result.fatal;
    } else {
      fatal = run.error().message();
      ended = true;
    }
    std::vector<std::string> lines = LogLines(err.Finish());
    auto it = std::ranges::find_if(
        lines, [](const std::string& l) { return l.starts_with("INFO Run summary: "); });
    summary = it == lines.end() ? "" : *it;
    if (it != lines.end()) lines.erase(it);
    return lines;
  }

  // With one in flight, `want` as it is; with more, only the order may differ.
  std::vector<std::string> Want(std::vector<std::string> want) const {
    return InOrder() ? want : Sorted(std::move(want));
  }
  std::vector<std::string> Got(std::vector<std::string> got) const {
    return InOrder() ? got : Sorted(std::move(got));
  }

  RunResult result;
  std::string summary;
  // The fatal line, when the run has one.
  std::optional<std::string> fatal;
  // The run ended before its imports (no result).
  bool ended = false;

  FakeWorld ops;
};

INSTANTIATE_TEST_SUITE_P(InFlight, RunTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Inflight" + std::to_string(info.param);
                         });

TEST_P(RunTest, NoAccountsSendsAnEmptyReportWithoutAskingThePortal) {
  auto lines = RunLogged();
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{"GetAccounts", "GetSalesforceFactures", "SendTeamsReport"}));
  ASSERT_TRUE(ops.sent);
  EXPECT_EQ(ops.sent->AppName, "tallybridge");
  EXPECT_EQ(ops.sent->FacturesTotal, 0);
  EXPECT_EQ(ops.sent->FacturesSuccess, 0);
  EXPECT_EQ(ops.sent->FacturesErrors, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO tallybridge done in 0s"}));
  EXPECT_TRUE(result.reportDelivered);
}

// Each invoice's PDF is deleted as soon as that invoice is done.
TEST_P(RunTest, NewInvoiceGoesThroughEveryStepInOrder) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "2024-03-01")};
  auto lines = RunLogged();

  EXPECT_EQ(
      Got(ops.calls),
      Want({"GetAccounts", "GetSalesforceFactures", "GetVadudoFactures C1", "GetFactureURL NF1",
            "DownloadPDF https://pdf.example/NF1 F1_2024-03-01.pdf",
            "ExtractTotalFromPDF F1_2024-03-01.pdf", "Create F1",
            "PostFile F1_2024-03-01.pdf SF-F1", "Delete F1_2024-03-01.pdf", "SendTeamsReport"}));
  // The invoice's own steps, in their order whatever else runs.
  std::vector<std::string> own;
  for (const std::string& c : ops.calls) {
    if (c.find("F1") != std::string::npos) own.push_back(c);
  }
  EXPECT_EQ(own, (std::vector<std::string>{
                     "GetFactureURL NF1", "DownloadPDF https://pdf.example/NF1 F1_2024-03-01.pdf",
                     "ExtractTotalFromPDF F1_2024-03-01.pdf", "Create F1",
                     "PostFile F1_2024-03-01.pdf SF-F1", "Delete F1_2024-03-01.pdf"}));
  ASSERT_EQ(ops.created.size(), 1u);
  const salesforce::Facture& f = ops.created[0];
  EXPECT_EQ(f.ID, "");
  EXPECT_EQ(f.Name, "");
  EXPECT_EQ(f.Compte, "001A");
  EXPECT_EQ(f.VadudoFactureId, "F1");
  EXPECT_EQ(f.DateFacture, "2024-03-01");
  EXPECT_EQ(f.TotalTTC, 120);
  EXPECT_EQ(f.TotalHT, 100);
  EXPECT_EQ(ops.deleted, (std::vector<std::string>{"F1_2024-03-01.pdf"}));
  EXPECT_EQ(ops.sent->FacturesTotal, 1);
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO tallybridge done in 0s"}));
}

// Another run's record: the invoice is in Salesforce, so it counts as imported, with no failure.
// A record too young to complete: this run neither imported nor failed it, so it is not counted,
// and its PDF is not even downloaded.
TEST_P(RunTest, InvoicesSettledByAnotherRunCountAsImportedAndYoungRecordsNotAtAll) {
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
      Got(lines),
      Want({"WARN Facture F2 was stored in Salesforce by another run during this one, leaving "
            "it to that run.",
            "DEBU Facture F3 was stored without its PDF 2m5s ago by Salesforce's clock, "
            "leaving it to a later run.",
            "ERRO failed to create facture 'F4' into salesforce", "INFO tallybridge done in 0s"}));
  EXPECT_EQ(Got(ops.downloads),
            Want({"F1_2024-03-01.pdf", "F2_2024-03-01.pdf", "F4_2024-03-01.pdf"}));
  EXPECT_EQ(summary,
            "INFO Run summary: 3 invoices attempted, 2 imported, 1 failed, 0 accounts unreadable");
  ASSERT_TRUE(ops.sent);
  EXPECT_EQ(ops.sent->FacturesTotal, 3);
  EXPECT_EQ(ops.sent->FacturesSuccess, 2);
  EXPECT_EQ(ops.sent->FacturesErrors, 1);
  ASSERT_EQ(ops.sent->failedFactures.size(), 1u);
  EXPECT_EQ(ops.sent->failedFactures[0].IDFacture, "F4");
  // Each PDF downloaded is still deleted.
  EXPECT_EQ(ops.deleted.size(), 3u);
}

// A record old enough is completed; one whose age cannot be read fails at its file, before any
// download.
TEST_P(RunTest, AStoredRecordIsCompletedOnlyWhenItsAgeIsKnownAndOldEnough) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({});
  for (const char* id : {"F1", "F2"}) {
    salesforce::Facture& withoutFile = ops.stored->factures[id];
    withoutFile.ID = std::string("a00") + id;
    withoutFile.VadudoFactureId = id;
  }
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F2")};
  ops.ageError.emplace("a00F2",
                       StoreError{errors::Error("failed to read when record 'a00F2' was created")});
  auto lines = RunLogged();

  EXPECT_EQ(Got(lines), Want({"INFO Facture F1 is stored in Salesforce without its PDF, "
                              "attaching it to a00F1.",
                              "ERRO While posting file 'F2_2024-03-01.pdf' to facture id 'F2': "
                              "failed to read when record 'a00F2' was created",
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

TEST_P(RunTest, UnreadableInvoiceListWarnsAndGoesToTheNextAccount) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = std::unexpected(errors::Error("clientID vide"));
  ops.portal["C2"] = vadudo::Factures{Invoice("F2")};
  auto lines = RunLogged();
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN Error while getting factures: clientID vide",
                                             "INFO tallybridge done in 0s"}));
  EXPECT_EQ(ops.deleted, (std::vector<std::string>{"F2_2024-03-01.pdf"}));
  EXPECT_EQ(ops.sent->FacturesTotal, 1);
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(ops.sent->FacturesErrors, 0);
}

TEST_P(RunTest, SkipRulesLogAndCountNothing) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({"F1", "F2"});
  ops.portal["C1"] =
      vadudo::Factures{Invoice("F1"), Invoice("F2", "d", ""), Invoice("F3", "d", "")};
  auto lines = RunLogged();
  // An invoice without a link is reported as such even when it is stored; the skip lines come in
  // run order whatever the setting.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBU Facture F1 already exists in Salesforce, skipping it.",
                       "WARN Facture F2 has no URL, skipping it.",
                       "WARN Facture F3 has no URL, skipping it.", "INFO tallybridge done in 0s"}));
  EXPECT_EQ(ops.sent->FacturesTotal, 0);
  EXPECT_EQ(ops.sent->FacturesErrors, 0);
  EXPECT_TRUE(ops.downloads.empty());
  EXPECT_TRUE(ops.ledger.empty());
}

TEST_P(RunTest, InvoiceListedTwiceIsImportedTwice) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F1")};
  ops.portal["C2"] = vadudo::Factures{Invoice("F1")};
  RunLogged();
  EXPECT_EQ(ops.created.size(), 3u);
  EXPECT_EQ(ops.sent->FacturesTotal, 3);
  EXPECT_EQ(ops.sent->FacturesSuccess, 3);
  EXPECT_FALSE(ops.sameIDAtOnce);
}

// With the org's guard the second record of an invoice listed twice is refused: this run stored
// the first, and says so rather than blaming another run. Another run's record keeps its line.
TEST_P(RunTest, InvoiceListedTwiceUnderTheGuardIsNotBlamedOnAnotherRun) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F2"), Invoice("F1")};
  ops.portal["C2"] = vadudo::Factures{Invoice("F1")};
  ops.settled["F2"] = salesforce::Written{.id = "", .how = salesforce::Settled::kByAnotherRun};
  ops.guard = true;
  auto lines = RunLogged();
  EXPECT_EQ(
      Got(lines),
      Want({"WARN Facture F2 was stored in Salesforce by another run during this one, leaving "
            "it to that run.",
            "WARN Facture F1 is listed more than once by the portal and was already stored by "
            "this run.",
            "WARN Facture F1 is listed more than once by the portal and was already stored by "
            "this run.",
            "INFO tallybridge done in 0s"}));
  EXPECT_EQ(ops.created.size(), 1u);
  EXPECT_EQ(ops.sent->FacturesTotal, 4);
  EXPECT_EQ(ops.sent->FacturesSuccess, 4);
  EXPECT_FALSE(ops.sameIDAtOnce);
}

// A failed download leaves nothing to delete; every file that was written is deleted.
TEST_P(RunTest, EachFailingStepIsLoggedCountedAndDeletesTheRightFiles) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("U", "d"), Invoice("D", "d"), Invoice("E", "d"),
                                      Invoice("C", "d"), Invoice("P", "d"), Invoice("OK", "d")};
  ops.failURL = {"NU"};
  ops.failDownload = {"D_d.pdf"};
  ops.failExtract = {"E_d.pdf"};
  ops.failCreate = {"C"};
  ops.failPost = {"P_d.pdf"};
  auto lines = RunLogged();

  EXPECT_EQ(Got(lines), Want({"ERRO Error while getting facture URL: url refused",
                              "ERRO While downloading facture id 'D': download refused",
                              "ERRO While extracting total from facture id 'E': no totals",
                              "ERRO failed to create facture 'C' into salesforce",
                              "ERRO While posting file 'P_d.pdf' to facture id 'P': upload refused",
                              "INFO tallybridge done in 0s"}));
  EXPECT_EQ(Got(ops.deleted), Want({"E_d.pdf", "C_d.pdf", "P_d.pdf", "OK_d.pdf"}));
  EXPECT_EQ(Got(ops.ledger), Want({"add D_d.pdf", "forget D_d.pdf", "add E_d.pdf", "delete E_d.pdf",
                                   "add C_d.pdf", "delete C_d.pdf", "add P_d.pdf", "delete P_d.pdf",
                                   "add OK_d.pdf", "delete OK_d.pdf"}));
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

// In run order whatever order the workers finished in.
TEST_P(RunTest, EachFailedInvoiceIsRecordedWithItsAccountAndStepInRunOrder) {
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
  // Each with the cause of its step's error.
  EXPECT_EQ(ops.sent->failedFactures[0].cause, notifs::Cause(errors::Error("upload refused")));
  EXPECT_EQ(ops.sent->failedFactures[4].cause, notifs::Cause(errors::Error("download refused")));
  EXPECT_EQ(ops.sent->unreadableAccounts[0].cause, notifs::Cause(errors::Error("portal down")));
}

TEST_P(RunTest, ARunWithoutFailuresRecordsNone) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
  RunLogged();
  EXPECT_EQ(ops.sent->FacturesSuccess, 2);
  EXPECT_TRUE(ops.sent->failedFactures.empty());
  EXPECT_TRUE(ops.sent->unreadableAccounts.empty());
}

TEST_P(RunTest, EmptyCreatedIdIsStillPosted) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
  ops.createdID = {{"F1", ""}, {"F2", ""}};
  ops.failPost = {"F2_d.pdf"};
  RunLogged();
  auto pair = [](const std::pair<std::string, std::string>& p) { return p.first + " " + p.second; };
  std::vector<std::string> posted;
  for (const auto& p : ops.posted) posted.push_back(pair(p));
  EXPECT_EQ(Got(posted), Want({"F1_d.pdf ", "F2_d.pdf "}));
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(ops.sent->FacturesErrors, 1);
}

// The name is id, underscore, date and .pdf, with each slash turned into an underscore and dots
// kept. For "../x" and "/" that gives ".._x", "_", "_" and ".pdf", so ".._x__.pdf"; two empty
// values leave just the separator.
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

TEST_P(RunTest, DateWithSlashesDownloadsIntoTheWorkingDirectory) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "01/03/2024")};
  RunLogged();
  EXPECT_EQ(ops.downloads, (std::vector<std::string>{"F1_01_03_2024.pdf"}));
  // The record keeps the portal's date unchanged.
  EXPECT_EQ(ops.created.at(0).DateFacture, "01/03/2024");
}

TEST_P(RunTest, SevenInvoicesWithTwoFailuresCountSevenFiveTwo) {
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

TEST_P(RunTest, RefusedReportIsLoggedAndTheRunEnds) {
  ops.reportAccepted = false;
  auto lines = RunLogged();
  EXPECT_EQ(lines, (std::vector<std::string>{"ERRO Error while sending teams report",
                                             "INFO tallybridge done in 0s"}));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_FALSE(result.reportDelivered);
  EXPECT_FALSE(fatal);
}

TEST_P(RunTest, FinalDurationIsMeasuredAfterTheReport) {
  ops.reportTakes = 90s;
  const notifs::Instant start = ops.clock;
  ops.clock.mono += 2500ms;  // start-up took 2.5 s before the driver ran
  testsupport::CapturedStderr err;
  notifs::Report report = tallybridge::Run(ops.seams(), start, {.inflight = GetParam()})->report;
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

TEST_P(RunTest, DebugLinesAreDroppedAboveDebugLevel) {
  logging::SetLevel(logging::Level::kInfo);
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({"F1"});
  ops.portal["C1"] = vadudo::Factures{Invoice("F1")};
  EXPECT_EQ(RunLogged(), (std::vector<std::string>{"INFO tallybridge done in 0s"}));
}

// What ends the run before its imports comes back as an error, with the fatal line's text, and
// nothing is logged: the caller writes that line and ends the process.
TEST_P(RunTest, UnreadableAccountsOrStoredInvoicesEndTheRunBeforeAnyImport) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> fault;
    std::string wantError;
    std::vector<std::string> wantCalls;  // with one in flight; more may read lists meanwhile
  };
  const Case cases[] = {
      {"accounts",
       [](FakeWorld& o) { o.accounts = std::unexpected(StoreError{errors::Error("boom")}); },
       "Error while getting accounts: boom",
       {"GetAccounts"}},
      {"stored invoices",
       [](FakeWorld& o) {
         o.accounts =
             std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
         o.portal["C1"] = vadudo::Factures{Invoice("F1", "d")};
         o.stored = std::unexpected(StoreError{errors::Error("failed querying")});
       },
       "Error while getting factures: failed querying",
       {"GetAccounts", "GetSalesforceFactures"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops = FakeWorld{};
    c.fault(ops);
    EXPECT_TRUE(RunLogged().empty());
    EXPECT_EQ(fatal, c.wantError);
    EXPECT_TRUE(ended);
    EXPECT_EQ(summary, "");
    if (InOrder()) {
      EXPECT_EQ(ops.calls, c.wantCalls);
    } else {
      // The lists may have been read meanwhile; nothing else was done.
      EXPECT_TRUE(std::ranges::none_of(ops.calls, [](const std::string& call) {
        return call.starts_with("GetFactureURL") || call == "SendTeamsReport";
      }));
    }
    EXPECT_TRUE(ops.ledger.empty());
  }
}

// A report that cannot be sent comes after the imports: the summary line is already written and
// the result keeps the run's counts for the monitors.
TEST_P(RunTest, AnUnsendableReportStillGivesTheSummaryAndTheCounts) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F2")};
  ops.failCreate = {"F2"};
  ops.reportError = errors::Error("Couldn't connect to server");
  EXPECT_EQ(RunLogged().size(), 1u);  // the failed create's line
  EXPECT_EQ(fatal, "Couldn't connect to server");
  EXPECT_FALSE(ended);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_FALSE(result.reportDelivered);
  EXPECT_EQ(summary,
            "INFO Run summary: 2 invoices attempted, 1 imported, 1 failed, 0 accounts unreadable");
  EXPECT_EQ(result.report.FacturesTotal, 2);
  EXPECT_EQ(result.report.FacturesSuccess, 1);
  EXPECT_EQ(result.report.FacturesErrors, 1);
  EXPECT_EQ(ops.calls.back(), "SendTeamsReport");
}

// A dry run's log says what its standard output says: nothing was imported.
TEST_P(RunTest, ADryRunLogsWhatWouldBeImported) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F2")};
  ops.failCreate = {"F2"};
  RunLogged({.dryRun = true});
  EXPECT_EQ(summary,
            "INFO Run summary: 2 invoices attempted, 1 would be imported, 1 failed, 0 accounts "
            "unreadable");
}

// At info level a long run says now and then that it is alive: when an account is done, once a
// minute has passed since the run began or since the line before.
TEST_P(RunTest, ALongRunLogsItsProgressPerAccountAtMostOnceAMinute) {
  logging::SetLevel(logging::Level::kInfo);
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2"),
                                                  Account("001C", "C3")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1"), Invoice("F2"), Invoice("F3")};
  ops.portal["C2"] = vadudo::Factures{Invoice("F4")};
  ops.portal["C3"] = vadudo::Factures{Invoice("F5")};
  ops.failPost = {"F2_2024-03-01.pdf"};
  ops.writeTakes = 35s;
  auto lines = RunLogged();
  std::vector<std::string> progress;
  for (const std::string& l : lines) {
    if (l.starts_with("INFO Progress: ")) progress.push_back(l);
  }
  if (InOrder()) {
    // C1 is done at 105 s, C2 at 140 s (too soon after), C3 at 175 s.
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "INFO Progress: 1 of 3 accounts done, 3 invoices attempted, 2 "
                            "imported, 1 failed, 0 accounts unreadable",
                            "INFO Progress: 3 of 3 accounts done, 5 invoices attempted, 4 "
                            "imported, 1 failed, 0 accounts unreadable"}));
  } else {
    // Done in whatever order the workers finish: never more than one line per account, and
    // at least one, as more than a minute passes.
    EXPECT_GE(progress.size(), 1u);
    EXPECT_LE(progress.size(), 3u);
  }
  EXPECT_EQ(lines.back(), "INFO tallybridge done in 2m55s");
}

}  // namespace
}  // namespace tallybridge

namespace tallybridge {
namespace {

using ExactlyOnceRunTest = RunTest;

INSTANTIATE_TEST_SUITE_P(InFlight, ExactlyOnceRunTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Inflight" + std::to_string(info.param);
                         });

TEST_P(ExactlyOnceRunTest, DuplicatesAreWarnedInOrderAndNothingIsDeleted) {
  ops.stored = Stored({"A"});
  ops.stored->duplicates = {{"B\n", {"a01", "a05"}}, {"A", {"a02", "a04", "a06"}}};
  auto lines = RunLogged();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN Facture B\\n is stored 2 times in Salesforce: a01, a05",
                       "WARN Facture A is stored 3 times in Salesforce: a02, a04, a06",
                       "INFO tallybridge done in 0s"}));
}

TEST_P(ExactlyOnceRunTest, AStoredInvoiceWithoutItsFileGetsItOnTheLastRecord) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.stored = Stored({"F1"});
  ops.stored->factures["F1"].hasFile = false;
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
  ops.failPost = {"F2_d.pdf"};
  auto lines = RunLogged();
  EXPECT_EQ(Got(lines),
            Want({"INFO Facture F1 is stored in Salesforce without its PDF, attaching it to a00F1.",
                  "ERRO While posting file 'F2_d.pdf' to facture id 'F2': upload refused",
                  "INFO tallybridge done in 0s"}));
  // Its age asked first; no new record and no totals for the stored one.
  EXPECT_EQ(Got(ops.calls),
            Want({"GetAccounts", "GetSalesforceFactures", "GetVadudoFactures C1", "Age a00F1",
                  "GetFactureURL NF1", "DownloadPDF https://pdf.example/NF1 F1_d.pdf",
                  "PostFile F1_d.pdf a00F1", "Delete F1_d.pdf", "GetFactureURL NF2",
                  "DownloadPDF https://pdf.example/NF2 F2_d.pdf", "ExtractTotalFromPDF F2_d.pdf",
                  "Create F2", "PostFile F2_d.pdf SF-F2", "Delete F2_d.pdf", "SendTeamsReport"}));
  EXPECT_EQ(ops.sent->FacturesTotal, 2);
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(ops.sent->FacturesErrors, 1);
  EXPECT_EQ(summary,
            "INFO Run summary: 2 invoices attempted, 1 imported, 1 failed, 0 accounts unreadable");
}

TEST_P(ExactlyOnceRunTest, ARecordFoundWithItsFileAfterAnUncertainCreateIsImported) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d")};
  ops.foundWithFile = {"F1"};
  RunLogged();
  EXPECT_TRUE(ops.posted.empty());
  EXPECT_EQ(ops.sent->FacturesSuccess, 1);
  EXPECT_EQ(ops.deleted, (std::vector<std::string>{"F1_d.pdf"}));
}

// Each file is in the ledger before its download starts, and done with once its invoice is.
TEST_P(ExactlyOnceRunTest, EachFileIsInTheLedgerFromBeforeItsDownloadUntilItsInvoiceIsDone) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d")};
  ops.portal["C2"] = vadudo::Factures{Invoice("F3", "d")};
  ops.failDownload = {"F1_d.pdf"};
  RunLogged();
  EXPECT_EQ(Got(ops.ledger), Want({"add F1_d.pdf", "forget F1_d.pdf", "add F2_d.pdf",
                                   "delete F2_d.pdf", "add F3_d.pdf", "delete F3_d.pdf"}));
  EXPECT_TRUE(ops.unledgeredDownloads.empty());
}

TEST_P(ExactlyOnceRunTest, TheAPILimitStopsTheImportAndStillDeletesAndReports) {
  for (bool onPost : {false, true}) {
    SCOPED_TRACE(onPost ? "on the file" : "on the record");
    ops = FakeWorld{};
    ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
    ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d"), Invoice("F2", "d"), Invoice("F3", "d")};
    ops.portal["C2"] = vadudo::Factures{Invoice("F4", "d")};
    if (onPost) {
      ops.postError.emplace("F2_d.pdf", APILimit());
    } else {
      ops.createError.emplace("F2", APILimit());
    }
    auto lines = RunLogged();
    EXPECT_EQ(std::ranges::count(lines, std::string("ERRO Salesforce API request limit reached, "
                                                    "no further invoice is imported in this "
                                                    "run.")),
              1);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_TRUE(ops.sent->stoppedOnAPILimit);
    EXPECT_EQ(ops.sent->FacturesErrors, 1);
    if (InOrder()) {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[1],
                "ERRO Salesforce API request limit reached, no further invoice is imported in "
                "this run.");
      EXPECT_EQ(ops.sent->FacturesTotal, 2);
      EXPECT_EQ(Failed(*ops.sent),
                (std::vector<std::string>{
                    "F2 () : " + std::to_string(int(onPost ? notifs::FailedStep::kFile
                                                           : notifs::FailedStep::kCreate))}));
      // Nothing of F3 or of the second account is asked for.
      EXPECT_EQ(std::ranges::count(ops.calls, std::string("GetFactureURL NF3")), 0);
      EXPECT_EQ(std::ranges::count(ops.calls, std::string("GetVadudoFactures C2")), 0);
    }
    // Every file written is deleted.
    EXPECT_EQ(ops.deleted.size(), ops.downloads.size());
  }
}

// Met while reading the accounts or the stored invoices, the limit ends the run as it does
// during the imports: its line, a report that says so, status 3.
TEST_P(ExactlyOnceRunTest, TheAPILimitBeforeTheImportsEndsTheRunWithItsReport) {
  struct Case {
    const char* name;
    std::function<void(FakeWorld&)> fault;
    std::string wantLine;
  };
  const Case cases[] = {
      {"accounts",
       [](FakeWorld& o) {
         o.accounts = std::unexpected(APILimit("TotalRequests Limit exceeded."));
       },
       "ERRO Error while getting accounts: TotalRequests Limit exceeded."},
      {"stored invoices",
       [](FakeWorld& o) { o.stored = std::unexpected(APILimit("TotalRequests Limit exceeded.")); },
       "ERRO Error while getting factures: TotalRequests Limit exceeded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops = FakeWorld{};
    ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
    ops.portal["C1"] = vadudo::Factures{Invoice("F1", "d")};
    c.fault(ops);
    auto lines = RunLogged();
    EXPECT_FALSE(fatal);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         c.wantLine,
                         "ERRO Salesforce API request limit reached, no further invoice is "
                         "imported in this run.",
                         "INFO tallybridge done in 0s"}));
    EXPECT_EQ(summary,
              "INFO Run summary: 0 invoices attempted, 0 imported, 0 failed, 0 accounts "
              "unreadable");
    EXPECT_EQ(result.exitStatus, 3);
    ASSERT_TRUE(ops.sent);
    EXPECT_TRUE(ops.sent->stoppedOnAPILimit);
    EXPECT_TRUE(result.reportDelivered);
    EXPECT_TRUE(ops.created.empty());
    EXPECT_TRUE(ops.downloads.empty());
  }
}

TEST_P(ExactlyOnceRunTest, TheAPILimitAtTheLoginEndsTheRunWithItsReport) {
  testsupport::CapturedStderr err;
  RunResult r = StopOnAPILimitAtStart(ops.seams(), ops.clock, {.inflight = GetParam()});
  EXPECT_EQ(LogLines(err.Finish()),
            (std::vector<std::string>{
                "ERRO Salesforce API request limit reached, no further invoice is imported in "
                "this run.",
                "INFO Run summary: 0 invoices attempted, 0 imported, 0 failed, 0 accounts "
                "unreadable",
                "INFO tallybridge done in 0s"}));
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_TRUE(r.reportDelivered);
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"SendTeamsReport"}));
  ASSERT_TRUE(ops.sent);
  EXPECT_TRUE(ops.sent->stoppedOnAPILimit);
  EXPECT_EQ(ops.sent->FacturesTotal, 0);
}

TEST_P(ExactlyOnceRunTest, TheAPILimitStartsNoInvoiceOnceAWorkerMeetsIt) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  vadudo::Factures ten;
  for (int i = 1; i <= 10; ++i) {
    ten.push_back(Invoice("F" + std::to_string(i), "d"));
    ops.createError.emplace("F" + std::to_string(i), APILimit());
  }
  ops.portal["C1"] = ten;
  ops.portal["C2"] = vadudo::Factures{Invoice("G1", "d")};
  auto lines = RunLogged();

  EXPECT_EQ(result.exitStatus, 3);
  ASSERT_TRUE(ops.sent);
  EXPECT_TRUE(ops.sent->stoppedOnAPILimit);
  // At most those in flight when the first met it.
  EXPECT_GE(ops.sent->FacturesTotal, 1);
  EXPECT_LE(ops.sent->FacturesTotal, GetParam());
  EXPECT_EQ(ops.sent->FacturesErrors, ops.sent->FacturesTotal);
  EXPECT_EQ(std::ranges::count(lines, std::string("ERRO Salesforce API request limit reached, "
                                                  "no further invoice is imported in this "
                                                  "run.")),
            1);
  EXPECT_EQ(std::ranges::count(ops.calls, std::string("GetFactureURL NG1")), 0);
}

TEST_P(ExactlyOnceRunTest, ExitStatusIsThreeOnlyWhenNoAccountListCouldBeRead) {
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
    ops = FakeWorld{};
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

// The signal comes once as many invoices as may be in flight are being stored: they all finish
// and their files are deleted, no further one starts, and the report says why.
TEST_P(ExactlyOnceRunTest, AStopSignalLetsEveryInvoiceInFlightFinishAndStartsNoMore) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ops = FakeWorld{};
    ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
    vadudo::Factures ten;
    for (int i = 1; i <= 10; ++i) ten.push_back(Invoice("F" + std::to_string(i), "d"));
    ops.portal["C1"] = ten;
    ops.portal["C2"] = vadudo::Factures{Invoice("G1", "d")};
    ops.stopWhenStoring = GetParam();
    ops.stopWith = signal;
    RunLogged();

    const auto n = static_cast<std::size_t>(GetParam());
    EXPECT_EQ(ops.mostStoring, GetParam());
    EXPECT_EQ(result.exitStatus, 128 + signal);
    EXPECT_EQ(ops.created.size(), n);
    EXPECT_EQ(ops.posted.size(), n);
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::count_if(
                  ops.calls, [](const std::string& c) { return c.starts_with("GetFactureURL"); })),
              n);
    EXPECT_EQ(std::ranges::count(ops.calls, std::string("GetFactureURL NG1")), 0);
    ASSERT_TRUE(ops.sent);
    EXPECT_EQ(ops.sent->FacturesTotal, GetParam());
    EXPECT_EQ(ops.sent->FacturesSuccess, GetParam());
    EXPECT_TRUE(ops.sent->stoppedOnRequest);
    EXPECT_FALSE(ops.sent->stoppedOnAPILimit);
    EXPECT_EQ(ops.deleted.size(), n);
  }
}

TEST_P(ExactlyOnceRunTest, OutsideValuesAreEscapedInTheDriverLines) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1")};
  ops.portal["C1"] = vadudo::Factures{Invoice("F\n1", "d", ""), Invoice("F\x1b[2", "d")};
  ops.failExtract = {"F\x1b[2_d.pdf"};
  auto lines = RunLogged();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WARN Facture F\\n1 has no URL, skipping it.",
                       "ERRO While extracting total from facture id 'F\\x1b[2': no totals",
                       "INFO tallybridge done in 0s"}));
}

// Every outcome: imported, no URL, stored, stored without its file, each failing step, an
// unreadable account, an empty one, an id listed twice in one account and across two.
void FillEveryOutcome(FakeWorld& ops) {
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
  ops.portal["C3"] = vadudo::Factures{Invoice("F11", "d"), Invoice("F1", "d"), Invoice("F12", "d"),
                                      Invoice("F12", "d")};
  ops.portal["C4"] = vadudo::Factures{};
  // F16 twice under two dates: two files, one id.
  ops.portal["C5"] = vadudo::Factures{Invoice("F13", "d"), Invoice("U14", "d"), Invoice("F15", "d"),
                                      Invoice("F16", "d1"), Invoice("F16", "d2")};
  ops.failURL = {"NU5", "NU14"};
  ops.failDownload = {"D6_d.pdf"};
  ops.failExtract = {"E7_d.pdf"};
  ops.failCreate = {"C8"};
  ops.failPost = {"P9_d.pdf"};
}

template <typename T, typename F>
std::vector<std::string> SortedBy(const std::vector<T>& items, F key) {
  std::vector<std::string> out;
  for (const T& item : items) out.push_back(key(item));
  std::ranges::sort(out);
  return out;
}

TEST_P(ExactlyOnceRunTest, EveryOutcomeGivesTheRecordsFilesCountersAndReportOfARunInOrder) {
  FakeWorld one;
  FillEveryOutcome(one);
  testsupport::CapturedStderr oneErr;
  RunResult inOrder = *tallybridge::Run(one.seams(), one.clock, {.inflight = 1});
  const std::vector<std::string> inOrderLines = Sorted(LogLines(oneErr.Finish()));

  FillEveryOutcome(ops);
  if (!InOrder()) {
    ops.holdURLs = {"NF1"};
    ops.holdStoreOf = "F16";
  }
  std::vector<std::string> lines = RunLogged();
  if (!InOrder()) {
    EXPECT_TRUE(ops.heldPastOthers);
  }

  auto record = [](const salesforce::Facture& f) {
    return f.VadudoFactureId + " " + f.Compte + " " + f.ID + " " + std::to_string(f.TotalHT);
  };
  auto pair = [](const std::pair<std::string, std::string>& p) { return p.first + " " + p.second; };
  auto same = [](const std::string& s) { return s; };
  EXPECT_EQ(SortedBy(ops.created, record), SortedBy(one.created, record));
  EXPECT_EQ(SortedBy(ops.posted, pair), SortedBy(one.posted, pair));
  EXPECT_EQ(SortedBy(ops.downloads, same), SortedBy(one.downloads, same));
  EXPECT_EQ(SortedBy(ops.deleted, same), SortedBy(one.deleted, same));

  ASSERT_TRUE(one.sent);
  ASSERT_TRUE(ops.sent);
  EXPECT_EQ(ops.sent->FacturesTotal, 17);
  EXPECT_EQ(ops.sent->FacturesSuccess, 11);
  EXPECT_FALSE(ops.sameIDAtOnce);
  EXPECT_EQ(ops.sent->FacturesTotal, one.sent->FacturesTotal);
  EXPECT_EQ(ops.sent->FacturesSuccess, one.sent->FacturesSuccess);
  EXPECT_EQ(ops.sent->FacturesErrors, one.sent->FacturesErrors);
  EXPECT_EQ(ops.sent->accountsErrors, one.sent->accountsErrors);
  // The report's lines in run order, whatever order the workers finished in.
  EXPECT_EQ(Failed(*ops.sent), Failed(*one.sent));
  EXPECT_EQ(Failed(*ops.sent),
            (std::vector<std::string>{"U5 (Client C1) : 0", "D6 (Client C1) : 1",
                                      "E7 (Client C1) : 2", "C8 (Client C1) : 3",
                                      "P9 (Client C1) : 4", "U14 (Client C5) : 0"}));
  ASSERT_EQ(ops.sent->unreadableAccounts.size(), 1u);
  EXPECT_EQ(ops.sent->unreadableAccounts[0].SageID, "C2");
  EXPECT_EQ(result.exitStatus, inOrder.exitStatus);
  // The same lines, the summary among them; only their order may differ.
  lines.push_back(summary);
  EXPECT_EQ(Sorted(lines), inOrderLines);

  EXPECT_TRUE(ops.unledgeredDownloads.empty()) << ops.unledgeredDownloads.front();
  EXPECT_LE(ops.mostOnDisk, static_cast<std::size_t>(GetParam()));
}

// Many invoices: each is in the ledger before its download, none is left there at the end, and
// never more PDFs on disk than in flight.
TEST_P(ExactlyOnceRunTest, ManyInvoicesLeaveNoFileAndNeverMoreOnDiskThanInFlight) {
  ops.accounts = std::vector<salesforce::Account>{Account("001A", "C1"), Account("001B", "C2")};
  vadudo::Factures many;
  for (int i = 1; i <= 300; ++i) many.push_back(Invoice("F" + std::to_string(i), "d"));
  ops.portal["C1"] = many;
  ops.portal["C2"] = many;
  RunLogged();

  ASSERT_TRUE(ops.sent);
  EXPECT_EQ(ops.sent->FacturesSuccess, 600);
  EXPECT_TRUE(ops.unledgeredDownloads.empty());
  EXPECT_LE(ops.mostOnDisk, static_cast<std::size_t>(GetParam()));
  EXPECT_EQ(ops.deleted.size(), 600u);
  EXPECT_FALSE(ops.sameIDAtOnce);
}

}  // namespace
}  // namespace tallybridge
