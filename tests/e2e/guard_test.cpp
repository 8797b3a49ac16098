// The real program, twice at once in two working directories on one org: their locks cannot see
// each other, so only Salesforce's refusal of a second record of an invoice, and the age a
// record must reach before another run completes it, keep each invoice once with one file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/services.h"
#include "job.h"
#include "test_support.h"

namespace {

using e2e::ExpectEachInvoiceOnceWithItsFile;
using e2e::Job;
using e2e::JobEnv;
using e2e::kAccount;
using e2e::NewInvoice;
using e2e::WaitForCalls;
namespace fs = std::filesystem;
namespace sfroute = fakes::sfroute;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const char kGuardOn[] =
    " INFO Salesforce refuses duplicate invoices (Vadudo_Facture_Id__c is unique).\n";
const char kGuardOff[] =
    " WARN Vadudo_Facture_Id__c is not unique in Salesforce: two runs on two hosts at once would "
    "store invoices twice.\n";

fakes::DataSet FiveInvoices() {
  fakes::DataSet data;
  data.accounts = {
      {kAccount,
       "Boulangerie Martin",
       "C001",
       false,
       {NewInvoice("F1"), NewInvoice("F2"), NewInvoice("F3"), NewInvoice("F4"), NewInvoice("F5")}}};
  return data;
}

fakes::Settings WithGuard(bool unique) {
  fakes::Settings settings;
  settings.uniqueFactureId = unique;
  return settings;
}

// Waits (bounded) until the route has been called `calls` times.

struct TwoRuns {
  int first = -1, second = -1;
  std::string firstErr, secondErr;
};

// Two runs started together in two directories. Every query's answer is held back a little, so
// both read the stored invoices before either creates one: the overlap of a forgotten old
// server and a new one.
TwoRuns RunTwoAtOnce(fakes::Services& fakes, const fs::path& root, const std::string& mode,
                     const std::string& inflight = "1") {
  fakes.Fail(sfroute::kQuery, 0, fakes::Delay(300ms));
  const std::vector<std::string> env =
      JobEnv(fakes, {"SALESFORCE_WRITE=" + mode, "TALLYBRIDGE_INFLIGHT=" + inflight});
  fs::create_directories(root / "old" / "work");
  fs::create_directories(root / "new" / "work");
  Job first(root / "old" / "work", env);
  Job second(root / "new" / "work", env);
  TwoRuns runs;
  runs.first = first.Wait();
  runs.second = second.Wait();
  runs.firstErr = first.Err();
  runs.secondErr = second.Err();
  return runs;
}

// Both runs end well, each invoice has one record with its file, and each was left by one run to
// the other, which both count as imported.
void ExpectEachInvoiceStoredOnceByOneOfTwoRuns(fakes::Services& fakes, const TwoRuns& runs,
                                               const std::string& mode) {
  EXPECT_EQ(runs.first, 0) << runs.firstErr;
  EXPECT_EQ(runs.second, 0) << runs.secondErr;
  ExpectEachInvoiceOnceWithItsFile(fakes, mode);
  EXPECT_EQ(fakes.salesforce().Records().size(), 5u);
  EXPECT_EQ(fakes.salesforce().Files().size(), 5u);
  for (const std::string& err : {runs.firstErr, runs.secondErr}) {
    EXPECT_THAT(err, HasSubstr(kGuardOn));
    EXPECT_THAT(err, Not(HasSubstr(" ERRO ")));
  }
  // Every invoice one run stored is one the other left to it, and both count it imported.
  const std::string both = runs.firstErr + runs.secondErr;
  for (const char* id : {"F1", "F2", "F3", "F4", "F5"}) {
    EXPECT_THAT(both, HasSubstr(std::string(" WARN Facture ") + id +
                                " was stored in Salesforce by another run during this one, "
                                "leaving it to that run.\n"));
  }
  ASSERT_EQ(fakes.teams().Posts().size(), 2u);
  for (const std::string& err : {runs.firstErr, runs.secondErr}) {
    EXPECT_THAT(err, HasSubstr("INFO Run summary: 5 invoices attempted, 5 imported, 0 failed"));
  }
}

class GuardTest : public ::testing::TestWithParam<const char*> {
 protected:
  testsupport::TempDir root;
};

INSTANTIATE_TEST_SUITE_P(BothWriteModes, GuardTest, ::testing::Values("steps", "composite"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuardTest, TwoRunsAtOnceInTwoDirectoriesStoreEachInvoiceOnceWithOneFile) {
  for (const char* inflight : {"1", "4"}) {
    SCOPED_TRACE(std::string("in flight: ") + inflight);
    fakes::Services fakes(FiveInvoices(), WithGuard(true));
    fakes.Start();
    TwoRuns runs = RunTwoAtOnce(fakes, root.path() / inflight, GetParam(), inflight);
    ExpectEachInvoiceStoredOnceByOneOfTwoRuns(fakes, runs, GetParam());
  }
}

// Without the guard nothing can keep the two runs apart: the warn line says so at start-up, and
// the org shows what it costs.
TEST_P(GuardTest, WithoutTheGuardBothRunsWarnAtStartUpAndStoreEveryInvoiceTwice) {
  fakes::Services fakes(FiveInvoices(), WithGuard(false));
  fakes.Start();
  TwoRuns runs = RunTwoAtOnce(fakes, root.path(), GetParam());

  EXPECT_EQ(runs.first, 0) << runs.firstErr;
  EXPECT_EQ(runs.second, 0) << runs.secondErr;
  for (const std::string& err : {runs.firstErr, runs.secondErr}) {
    EXPECT_THAT(err, HasSubstr(kGuardOff));
    EXPECT_THAT(err, Not(HasSubstr(kGuardOn)));
    // Said once, at start-up: before the run's summary of the invoices.
    EXPECT_EQ(err.find(kGuardOff), err.rfind(kGuardOff));
    EXPECT_LT(err.find(kGuardOff), err.find("INFO Run summary: 5 invoices attempted, 5 imported"))
        << err;
  }
  for (const char* id : {"F1", "F2", "F3", "F4", "F5"}) {
    auto records = fakes.salesforce().RecordsFor(id);
    EXPECT_EQ(records.size(), 2u) << id;
    for (const auto& record : records) {
      EXPECT_EQ(fakes.salesforce().LinkedDocuments(record.id).size(), 1u) << id;
    }
  }
}

// The second run starts while the first holds a record without its file: it reads that record
// as stored without its PDF, and leaves it to the run that is attaching it.
TEST_P(GuardTest, ARecordStillGettingItsFileIsLeftToItsRun) {
  fakes::Services fakes(FiveInvoices(), WithGuard(true));
  fakes.Start();
  const bool steps = std::string(GetParam()) == "steps";
  // Steps: F1's upload is slow, its record stored without a file meanwhile. Composite: a
  // composite call cannot leave one, so F1's record is stored without it, as after a kill.
  if (steps) {
    fakes.Fail(sfroute::kUpload, 1, fakes::Delay(1500ms));
  } else {
    fakes::FactureRecord record;
    record.compte = kAccount;
    record.vadudoId = "F1";
    record.date = "15/03/2024";
    record.withFile = false;
    fakes.salesforce().AddRecord(record);
  }
  const std::vector<std::string> env =
      JobEnv(fakes, {"SALESFORCE_WRITE=" + std::string(GetParam()), "LOG_LEVEL=debug"});
  fs::create_directories(root / "old" / "work");
  fs::create_directories(root / "new" / "work");
  std::optional<Job> first;
  if (steps) {
    first.emplace(root / "old" / "work", env);
    ASSERT_TRUE(WaitForCalls(fakes.salesforce(), sfroute::kUpload, 1));
  }
  Job second(root / "new" / "work", env);
  const int secondStatus = second.Wait();
  const std::string secondErr = second.Err();
  EXPECT_EQ(secondStatus, 0) << secondErr;
  // Left before any download, and without a word of attaching it.
  EXPECT_THAT(secondErr, Not(HasSubstr("Facture F1 is stored in Salesforce without its PDF")));
  EXPECT_THAT(secondErr, HasSubstr(" DEBU Facture F1 was stored without its PDF "));
  EXPECT_THAT(secondErr, HasSubstr("ago by Salesforce's clock, leaving it to a later run.\n"));
  if (steps) {
    ASSERT_EQ(first->Wait(), 0) << first->Err();
    // Five by the first run, F2 to F5 by the second.
    EXPECT_EQ(fakes.portal().pdf_host().Calls(fakes::portalroute::kPdf), 9u);
    ExpectEachInvoiceOnceWithItsFile(fakes, GetParam());
    EXPECT_EQ(fakes.salesforce().Files().size(), 5u);
  } else {
    // Not attempted by this run, nor downloaded: F2 to F5 only.
    EXPECT_THAT(secondErr, HasSubstr("INFO Run summary: 4 invoices attempted, 4 imported"));
    EXPECT_EQ(fakes.portal().pdf_host().Calls(fakes::portalroute::kPdf), 4u);
    EXPECT_TRUE(
        fakes.salesforce().LinkedDocuments(fakes.salesforce().RecordsFor("F1")[0].id).empty());
    // Once the record is old enough, the next run completes it.
    fakes.salesforce().ShiftClock(16min);
    auto [later, laterErr] = e2e::RunJob(fakes, root / "new" / "work");
    EXPECT_EQ(later, 0) << laterErr;
    ExpectEachInvoiceOnceWithItsFile(fakes, GetParam());
  }
}

// A describe that fails is no reason to stop: the run goes on as one without the guard.
TEST(GuardStartUpTest, AFailedDescribeWarnsWithItsCauseAndTheRunGoesOn) {
  fakes::Services fakes(FiveInvoices(), WithGuard(true));
  fakes.Start();
  fakes.Fail(
      sfroute::kDescribe, 0,
      fakes::Answer(403, R"([{"message":"insufficient access rights on cross-reference )"
                         R"(id","errorCode":"INSUFFICIENT_ACCESS_ON_CROSS_REFERENCE_ENTITY"}])"));
  testsupport::TempDir dir;
  auto [status, err] = e2e::RunJob(fakes, dir.path());
  EXPECT_EQ(status, 0) << err;
  EXPECT_THAT(err, HasSubstr(" WARN Cannot tell whether Vadudo_Facture_Id__c is unique in "
                             "Salesforce, going on as if it were not: HTTP GET request ("));
  EXPECT_THAT(err, HasSubstr("INSUFFICIENT_ACCESS_ON_CROSS_REFERENCE_ENTITY"));
  EXPECT_THAT(err, Not(HasSubstr(kGuardOn)));
  // The set-up of each object could not be checked either: a warning each, and on.
  for (const char* object : {"Account", "Facture_Vadudo__c", "ContentVersion"}) {
    EXPECT_THAT(err, HasSubstr(std::string(" WARN Cannot check the Salesforce set-up of ") +
                               object + ", going on: HTTP GET request ("));
  }
  ExpectEachInvoiceOnceWithItsFile(fakes, "after a failed describe");
  EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kDescribe), 3u);
}

}  // namespace
