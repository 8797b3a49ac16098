// The real program on the schedules that once left an invoice with two files, with a file never
// marked or with an upload linked to nothing: after them, each invoice has one linked file whose
// bytes are its PDF and whose temp__c is true, and the org holds no other file of the job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/services.h"
#include "job.h"
#include "test_support.h"

namespace {

using e2e::Job;
using e2e::JobEnv;
using e2e::kAccount;
using e2e::NewInvoice;
using e2e::RunJob;
using e2e::WaitForCalls;
namespace fs = std::filesystem;
namespace sfroute = fakes::sfroute;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Every invoice of the data set: one record, one linked file holding its PDF, marked; no file of
// the org linked to nothing.
void ExpectOneMarkedFileEach(fakes::Services& fakes) {
  const auto files = fakes.salesforce().Files();
  std::map<std::string, const fakes::UploadedFile*> byDocument;
  for (const auto& f : files) byDocument[f.documentId] = &f;
  std::size_t linked = 0;
  for (const fakes::Account& account : fakes.data().accounts) {
    for (const fakes::Invoice& invoice : account.invoices) {
      auto records = fakes.salesforce().RecordsFor(invoice.id);
      ASSERT_EQ(records.size(), 1u) << invoice.id;
      auto documents = fakes.salesforce().LinkedDocuments(records[0].id);
      ASSERT_EQ(documents.size(), 1u) << invoice.id;
      ASSERT_TRUE(byDocument.contains(documents[0])) << invoice.id;
      EXPECT_EQ(byDocument[documents[0]]->bytes, fakes.PdfFor(invoice.id)) << invoice.id;
      EXPECT_TRUE(byDocument[documents[0]]->temp) << invoice.id;
      ++linked;
    }
  }
  EXPECT_EQ(files.size(), linked) << "files linked to nothing";
}

bool NoDownloadsIn(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".pdf") || name.ends_with(".part")) return false;
  }
  return true;
}

fakes::DataSet Invoices(int count, bool storedWithoutFile) {
  fakes::DataSet data;
  fakes::Account account{kAccount, "Boulangerie Martin", "C001", false, {}};
  for (int i = 1; i <= count; ++i) {
    fakes::Invoice invoice = NewInvoice("F" + std::to_string(i));
    account.invoices.push_back(invoice);
    if (storedWithoutFile) {
      fakes::FactureRecord record;
      record.compte = kAccount;
      record.vadudoId = invoice.id;
      record.date = invoice.date;
      record.withFile = false;
      data.stored.push_back(record);
    }
  }
  data.accounts = {account};
  return data;
}

class OnceTest : public ::testing::TestWithParam<const char*> {
 protected:
  testsupport::TempDir root;
};

INSTANTIATE_TEST_SUITE_P(BothWriteModes, OnceTest, ::testing::Values("steps", "composite"),
                         [](const auto& info) { return std::string(info.param); });

// Records stored a day ago without their files, two runs at once in two directories: both find
// them old enough and attach a file; the one linked second goes.
TEST_P(OnceTest, TwoDirectoriesCompletingOneRecordAtOnceLeaveOneFile) {
  for (const char* inflight : {"1", "4"}) {
    SCOPED_TRACE(std::string("in flight: ") + inflight);
    fakes::Services fakes(Invoices(4, true), fakes::Settings{});
    fakes.Start();
    // The accounts and the stored invoices, of both runs: both read them before either attaches
    // anything.
    for (int call = 1; call <= 4; ++call) fakes.Fail(sfroute::kQuery, call, fakes::Delay(300ms));
    const auto env = JobEnv(fakes, {"SALESFORCE_WRITE=" + std::string(GetParam()),
                                    "TALLYBRIDGE_INFLIGHT=" + std::string(inflight)});
    const fs::path a = root / inflight / "a" / "work", b = root / inflight / "b" / "work";
    fs::create_directories(a);
    fs::create_directories(b);
    Job first(a, env, root / inflight / "a.err");
    Job second(b, env, root / inflight / "b.err");
    EXPECT_EQ(first.Wait(), 0) << first.Err();
    EXPECT_EQ(second.Wait(), 0) << second.Err();
    ExpectOneMarkedFileEach(fakes);
    EXPECT_TRUE(NoDownloadsIn(a));
    EXPECT_TRUE(NoDownloadsIn(b));
  }
}

class HalfDoneTest : public ::testing::Test {
 protected:
  testsupport::TempDir root;
};

// The flag's update fails after its retries: the invoice counts as failed with its file linked
// but not marked; the next run marks it, and says so.
TEST_F(HalfDoneTest, AFlagThatFailedAfterItsRetriesIsSetByTheNextRun) {
  fakes::Services fakes(Invoices(2, false), fakes::Settings{});
  fakes.Start();
  fakes.Fail(sfroute::kPatch, 1, fakes::Unavailable());
  fakes.Fail(sfroute::kPatch, 2, fakes::Unavailable());
  const fs::path dir = root / "work";
  const auto env = std::vector<std::string>{"TALLYBRIDGE_RETRIES=1",
                                            "METRICS_FILE=" + (root / "job.prom").string()};
  auto [faulty, faultyErr] = RunJob(fakes, dir, env);
  EXPECT_EQ(faulty, 0) << faultyErr;
  EXPECT_THAT(faultyErr, HasSubstr("INFO Run summary: 2 invoices attempted, 1 imported, 1 failed"));
  auto [clean, cleanErr] = RunJob(fakes, dir, env);
  EXPECT_EQ(clean, 0) << cleanErr;
  EXPECT_THAT(cleanErr, HasSubstr("was attached without temp__c, setting it to true.\n"));
  EXPECT_THAT(cleanErr, HasSubstr("INFO Run summary: 0 invoices attempted, 0 imported, 0 failed, 0 "
                                  "accounts unreadable, 1 files mended\n"));
  EXPECT_THAT(testsupport::ReadFile(root / "job.prom"),
              HasSubstr("\ntallybridge_last_run_files_mended 1\n"));
  ExpectOneMarkedFileEach(fakes);
}

// A kill between the upload and the link leaves the record without its file and the upload
// linked to nothing: the run that completes the record links that upload instead of a new one.
// A file another tool left unlinked stays as it is.
TEST_F(HalfDoneTest, AKillBetweenUploadAndLinkLeavesNoOrphan) {
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    fakes::Services fakes(Invoices(1, false), fakes::Settings{});
    fakes::UploadedFile scan;
    scan.pathOnClient = "scan.pdf";
    scan.title = "scan";
    scan.bytes = "%PDF-1.4\n%scan\n";
    fakes.salesforce().AddFile(scan, "", 1h);
    fakes.Start();
    // Stored, its answer held back while the signal arrives.
    fakes.Fail(sfroute::kUpload, 1, fakes::Delay(1500ms));
    const fs::path dir = root / std::to_string(signal);
    fs::create_directories(dir);
    {
      Job job(dir, JobEnv(fakes));
      ASSERT_TRUE(WaitForCalls(fakes.salesforce(), sfroute::kUpload, 1));
      // A second signal would end it at once: one, and the upload's answer arrives after it.
      job.Signal(signal);
      job.Wait();
    }
    // SIGTERM lets the invoice finish: only a kill leaves the upload linked to nothing.
    if (signal == SIGKILL) {
      ASSERT_EQ(fakes.salesforce().Links().size(), 0u);
      ASSERT_EQ(fakes.salesforce().Files().size(), 2u);
    }
    fakes.salesforce().ShiftClock(16min);
    auto [clean, cleanErr] = RunJob(fakes, dir);
    EXPECT_EQ(clean, 0) << cleanErr;
    if (signal == SIGKILL) {
      EXPECT_THAT(cleanErr, HasSubstr("was uploaded by an earlier run and linked to nothing, "
                                      "linking it to "));
      EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kUpload), 1u);
    }
    auto files = fakes.salesforce().Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].pathOnClient, "scan.pdf");
    EXPECT_FALSE(files[0].temp);
    auto records = fakes.salesforce().RecordsFor("F1");
    ASSERT_EQ(records.size(), 1u);
    auto documents = fakes.salesforce().LinkedDocuments(records[0].id);
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0], files[1].documentId);
    EXPECT_EQ(files[1].bytes, fakes.PdfFor("F1"));
    EXPECT_TRUE(files[1].temp);
    EXPECT_TRUE(NoDownloadsIn(dir));
  }
}

}  // namespace
