// The real program against fakes that fail on the wire: after a faulty run and one clean run,
// every invoice is in Salesforce exactly once with exactly one linked file, and no PDF is left.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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
using e2e::RunJob;
using e2e::WaitForCalls;
namespace fs = std::filesystem;
namespace sfroute = fakes::sfroute;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

fakes::DataSet TwoInvoices() {
  fakes::DataSet data;
  data.accounts = {
      {kAccount, "Boulangerie Martin", "C001", false, {NewInvoice("F1"), NewInvoice("F2")}}};
  return data;
}

// Waits (bounded) until the route has been called `calls` times.

std::vector<std::string> PdfsIn(const fs::path& dir) {
  std::vector<std::string> pdfs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".pdf") pdfs.push_back(entry.path().filename());
  }
  return pdfs;
}

// Every downloaded or partly downloaded invoice file in `dir`.
std::vector<std::string> DownloadsIn(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".pdf") || name.ends_with(".pdf.part")) found.push_back(name);
  }
  return found;
}

// Waits (bounded) until a file of that name is in `dir`.
bool WaitForFile(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The metrics file's series and their values.
std::map<std::string, std::string> Metrics(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(testsupport::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#"))
      values[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  }
  return values;
}

void ExpectMetricsCounts(const fs::path& path, const std::string& attempted,
                         const std::string& imported, int status) {
  auto values = Metrics(path);
  EXPECT_EQ(values["tallybridge_last_run_invoices_attempted"], attempted);
  EXPECT_EQ(values["tallybridge_last_run_invoices_imported"], imported);
  EXPECT_EQ(values["tallybridge_last_run_invoices_failed"], "0");
  EXPECT_EQ(values["tallybridge_last_run_exit_status"], std::to_string(status));
}

class FaultsTest : public ::testing::Test {
 protected:
  testsupport::TempDir root;
};

struct OnceFault {
  const char* name;
  const char* route;
  fakes::Fault fault;
};

// The org refuses any create or update that names a field the call may not set, as Salesforce
// does: the default write mode must store and mark every file in one clean run.
TEST_F(FaultsTest, StepsModeStoresEachInvoiceOnceWithItsFileMarkedAndNoErrorLine) {
  fakes::DataSet data;
  data.accounts = {{kAccount,
                    "Boulangerie Martin",
                    "C001",
                    false,
                    {NewInvoice("F1"), NewInvoice("F2"), NewInvoice("F3")}}};
  fakes::Services fakes(data, fakes::Settings{});
  fakes.Start();
  auto [status, err] = RunJob(fakes, root / "steps", {"SALESFORCE_WRITE=steps"});
  EXPECT_EQ(status, 0) << err;
  EXPECT_THAT(err, Not(HasSubstr(" ERRO "))) << err;
  EXPECT_THAT(err, Not(HasSubstr("[crmlink]"))) << err;
  ExpectEachInvoiceOnceWithItsFile(fakes, "steps");
  const auto files = fakes.salesforce().Files();
  ASSERT_EQ(files.size(), 3u);
  for (const fakes::UploadedFile& file : files) EXPECT_TRUE(file.temp) << file.pathOnClient;
  // Upload, document id, link and the flag: no read-back before the update.
  EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kRead), 3u);
  EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kPatch), 3u);
}

TEST_F(FaultsTest, AFaultOnceThenACleanRunLeavesEachInvoiceOnceWithItsFile) {
  const OnceFault cases[] = {
      {"upload 503 once", sfroute::kUpload, fakes::Unavailable()},
      {"link 503 once", sfroute::kLink, fakes::Unavailable()},
      {"PATCH 503 once", sfroute::kPatch, fakes::Unavailable()},
      {"create stored, then 500", sfroute::kCreate, fakes::ErrorAfterStoring()},
  };
  for (const OnceFault& c : cases) {
    fakes::Services fakes(TwoInvoices(), fakes::Settings{});
    fakes.Start();
    fakes.Fail(c.route, 1, c.fault);
    const fs::path dir = root / c.name;
    fs::create_directories(dir);
    auto [faulty, faultyErr] = RunJob(fakes, dir);
    EXPECT_NE(faulty, 1) << c.name << "\n" << faultyErr;
    auto [clean, cleanErr] = RunJob(fakes, dir);
    EXPECT_EQ(clean, 0) << c.name << "\n" << cleanErr;
    ExpectEachInvoiceOnceWithItsFile(fakes, c.name);
    EXPECT_TRUE(PdfsIn(dir).empty()) << c.name;
  }
}

TEST_F(FaultsTest, ACreateWhoseAnswerIsLostIsLookedUpNotSentAgain) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  // The second create goes over the connection the first one used.
  fakes.Fail(sfroute::kCreate, 2, fakes::DropAfterStoring());
  const fs::path dir = root / "drop";
  fs::create_directories(dir);
  auto [faulty, faultyErr] = RunJob(fakes, dir);
  EXPECT_EQ(faulty, 0) << faultyErr;
  auto [clean, cleanErr] = RunJob(fakes, dir);
  EXPECT_EQ(clean, 0) << cleanErr;
  ExpectEachInvoiceOnceWithItsFile(fakes, "drop");
  EXPECT_TRUE(PdfsIn(dir).empty());
}

TEST_F(FaultsTest, AKillRightAfterTheCreateIsMendedByTheNextRun) {
  for (int signal : {SIGTERM, SIGKILL}) {
    fakes::Services fakes(TwoInvoices(), fakes::Settings{});
    fakes.Start();
    // The record is stored, its answer held back while the signal arrives.
    fakes.Fail(sfroute::kCreate, 1, fakes::Delay(400ms));
    const fs::path dir = root / ("kill-" + std::to_string(signal));
    fs::create_directories(dir);
    {
      Job job(dir, JobEnv(fakes));
      ASSERT_TRUE(WaitForCalls(fakes.salesforce(), sfroute::kCreate, 1));
      job.Signal(signal);
      int status = job.Wait();
      EXPECT_EQ(status, 128 + signal) << job.Err();
      if (signal == SIGTERM) {
        // The invoice under way finished; no other started; the report went out.
        EXPECT_EQ(fakes.salesforce().Created().size(), 1u) << job.Err();
        EXPECT_EQ(fakes.teams().Posts().size(), 1u);
        EXPECT_TRUE(PdfsIn(dir).empty());
      }
    }
    // The timer's next run, once the record without its PDF is old enough to complete.
    fakes.salesforce().ShiftClock(16min);
    auto [clean, cleanErr] = RunJob(fakes, dir);
    EXPECT_EQ(clean, 0) << cleanErr;
    ExpectEachInvoiceOnceWithItsFile(fakes, "signal " + std::to_string(signal));
    EXPECT_TRUE(PdfsIn(dir).empty()) << signal;
  }
}

TEST_F(FaultsTest, AKillDuringADownloadLeavesNoPartialFileAfterTheNextRun) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  // The first PDF comes a byte every 20 ms, so the kill finds it half written.
  fakes.Fail(fakes::portalroute::kPdf, 1, fakes::Trickle(20ms));
  const fs::path dir = root / "kill-download";
  fs::create_directories(dir);
  {
    Job job(dir, JobEnv(fakes));
    ASSERT_TRUE(WaitForFile(dir / "F1_15_03_2024.pdf.part")) << job.Err();
    job.Signal(SIGKILL);
    EXPECT_EQ(job.Wait(), 128 + SIGKILL);
  }
  EXPECT_THAT(DownloadsIn(dir), ::testing::ElementsAre("F1_15_03_2024.pdf.part"));
  auto [clean, cleanErr] = RunJob(fakes, dir);
  EXPECT_EQ(clean, 0) << cleanErr;
  ExpectEachInvoiceOnceWithItsFile(fakes, "kill during a download");
  EXPECT_THAT(DownloadsIn(dir), ::testing::IsEmpty());
}

// The job's log lines as journald would take them: standard error on a file that JOURNAL_STREAM
// names, as systemd does for a service.
std::vector<std::string> JournalLines(fakes::Services& fakes, const fs::path& dir, int& status) {
  fs::create_directories(dir);
  const std::string script =
      "exec 2>log; JOURNAL_STREAM=$(stat -c %d:%i log); export JOURNAL_STREAM; exec \"$0\"";
  std::vector<std::string> env = JobEnv(fakes);
  env.push_back("PATH=/usr/bin:/bin");
  status =
      testsupport::RunProcess(
          {"/bin/sh", "-c", script, std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, dir, env)
          .exitStatus;
  std::ifstream in(dir / "log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> WithPriority(const std::vector<std::string>& lines, const char* prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

TEST_F(FaultsTest, UnderJournaldARefusedCreateShowsWithItsCauseAtErrorPriority) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.salesforce().RefuseRecord("F1");
  fakes.Start();
  int status = -1;
  std::vector<std::string> errorLines =
      WithPriority(JournalLines(fakes, root / "journal", status), "<3>");
  // `journalctl -p err` shows Salesforce's refusal, then the job's line about the invoice.
  ASSERT_EQ(errorLines.size(), 2u) << ::testing::PrintToString(errorLines);
  EXPECT_THAT(errorLines[0], HasSubstr("[crmlink] failed to process http request,"));
  EXPECT_THAT(errorLines[0], HasSubstr("FIELD_CUSTOM_VALIDATION_EXCEPTION"));
  EXPECT_THAT(errorLines[1], HasSubstr("<3>ERRO failed to create facture 'F1' into salesforce"));
}

// Faults the job gets past (a create answered 500 after storing, a link whose answer is lost, a
// query answered 503) leave the client's lines at the warning priority: `journalctl -p err` of a
// run that imported everything shows nothing.
TEST_F(FaultsTest, UnderJournaldFaultsTheJobGetsPastAreNoErrors) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  fakes.Fail(sfroute::kCreate, 1, fakes::ErrorAfterStoring());
  fakes.Fail(sfroute::kLink, 2, fakes::DropAfterStoring());
  fakes.Fail(sfroute::kQuery, 1, fakes::Unavailable());
  int status = -1;
  std::vector<std::string> lines = JournalLines(fakes, root / "journal-handled", status);
  EXPECT_EQ(status, 0) << ::testing::PrintToString(lines);
  EXPECT_THAT(WithPriority(lines, "<3>"), ::testing::IsEmpty());
  EXPECT_THAT(WithPriority(lines, "<2>"), ::testing::IsEmpty());
  std::vector<std::string> client = WithPriority(lines, "<4>[crmlink]");
  EXPECT_GE(client.size(), 2u) << ::testing::PrintToString(lines);
  ExpectEachInvoiceOnceWithItsFile(fakes, "handled faults under journald");
}

TEST_F(FaultsTest, AnOverlappingRunStopsWithSeventyFiveAndMakesNoDuplicate) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  fakes.Fail(sfroute::kCreate, 1, fakes::Delay(400ms));
  const fs::path dir = root / "overlap";
  fs::create_directories(dir);
  Job first(dir, JobEnv(fakes));
  ASSERT_TRUE(WaitForCalls(fakes.salesforce(), sfroute::kCreate, 1));
  const size_t requestsBefore = fakes.salesforce().host().Requests().size();
  auto [second, secondErr] = RunJob(fakes, dir);
  EXPECT_EQ(second, 75);
  EXPECT_THAT(secondErr, HasSubstr("ERRO Another tallybridge run holds .tallybridge.lock in this "
                                   "directory, stopping.\n"));
  EXPECT_EQ(first.Wait(), 0) << first.Err();
  // The second run sent nothing to the org; the first made each record once.
  EXPECT_GE(requestsBefore, 1u);
  ExpectEachInvoiceOnceWithItsFile(fakes, "overlap");
  EXPECT_EQ(fakes.salesforce().Sessions().size(), 1u);
}

TEST_F(FaultsTest, TheAPILimitStopsAfterTheFirstRefusalWithStatusThree) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  fakes.Fail(sfroute::kCreate, 0, fakes::RequestLimit());
  const fs::path dir = root / "limit";
  fs::create_directories(dir);
  auto [status, err] = RunJob(fakes, dir);
  EXPECT_EQ(status, 3) << err;
  EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kCreate), 1u);
  EXPECT_THAT(err, HasSubstr("ERRO Salesforce API request limit reached, no further invoice is "
                             "imported in this run.\n"));
  ASSERT_EQ(fakes.teams().Posts().size(), 1u);
  EXPECT_THAT(fakes.teams().Posts()[0].body,
              HasSubstr("Arr\u00eat anticip\u00e9 : limite d'API Salesforce atteinte"));
  EXPECT_TRUE(PdfsIn(dir).empty());
}

// The org's daily allocation already spent as the run starts (another integration used it up):
// wherever the job meets the limit first, it ends as it does during the imports, with its line,
// the report saying so, nothing imported, the metrics and status 3.
TEST_F(FaultsTest, TheAPILimitMetBeforeTheImportsEndsTheRunAsDuringThem) {
  struct Case {
    const char* name;
    const char* route;
    int call;
    fakes::Fault fault;
    std::string cause;  // the line that names where it was met
  };
  const Case cases[] = {
      {"login", sfroute::kLogin, 0,
       fakes::Answer(500,
                     fakes::SoapFault("sf:REQUEST_LIMIT_EXCEEDED",
                                      "REQUEST_LIMIT_EXCEEDED: TotalRequests Limit exceeded."),
                     {{"Content-Type", "text/xml;charset=utf-8"}}),
       "ERRO Error while initializing salesforce client: "},
      {"account query", sfroute::kQuery, 1, fakes::RequestLimit(),
       "ERRO Error while getting accounts: "},
      {"stored-invoice query", sfroute::kQuery, 2, fakes::RequestLimit(),
       "ERRO Error while getting factures: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Services fakes(TwoInvoices(), fakes::Settings{});
    fakes.Start();
    fakes.Fail(c.route, c.call, c.fault);
    const fs::path dir = root / c.name;
    const fs::path metrics = root / (std::string(c.name) + ".prom");
    auto [status, err] = RunJob(fakes, dir, {"METRICS_FILE=" + metrics.string()});
    EXPECT_EQ(status, 3) << err;
    EXPECT_THAT(err, HasSubstr(c.cause));
    EXPECT_THAT(err, HasSubstr("TotalRequests Limit exceeded."));
    EXPECT_THAT(err, HasSubstr("ERRO Salesforce API request limit reached, no further invoice is "
                               "imported in this run.\n"));
    EXPECT_THAT(err, HasSubstr("INFO Run summary: 0 invoices attempted, 0 imported, 0 failed, 0 "
                               "accounts unreadable\n"));
    EXPECT_THAT(err, Not(HasSubstr("FATA ")));
    ASSERT_EQ(fakes.teams().Posts().size(), 1u);
    EXPECT_THAT(fakes.teams().Posts()[0].body,
                HasSubstr("Arr\u00eat anticip\u00e9 : limite d'API Salesforce atteinte"));
    EXPECT_THAT(fakes.teams().Posts()[0].body,
                HasSubstr("Factures au total dans Vadudo : \\u003cb\\u003e0\\u003c/b\\u003e"));
    EXPECT_TRUE(fakes.salesforce().Created().empty());
    EXPECT_EQ(fakes.portal().portal_host().Calls(fakes::portalroute::kInvoice), 0u);
    ExpectMetricsCounts(metrics, "0", "0", 3);
    EXPECT_EQ(Metrics(metrics)["tallybridge_last_run_report_delivered"], "1");
  }
}

// The report cannot be sent at all: the run fails, but its summary line and its metrics keep
// what was imported.
TEST_F(FaultsTest, AReportThatCannotBeSentKeepsTheRunsCountsInTheLogAndTheMetrics) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  fakes.Fail(fakes::kTeamsRoute, 0, fakes::DropAfterStoring());
  const fs::path dir = root / "teams-dropped";
  const fs::path metrics = root / "teams-dropped.prom";
  auto [status, err] =
      RunJob(fakes, dir, {"TALLYBRIDGE_RETRIES=0", "METRICS_FILE=" + metrics.string()});
  EXPECT_EQ(status, 1) << err;
  EXPECT_EQ(fakes.salesforce().Created().size(), 2u) << err;
  const std::string summary =
      "INFO Run summary: 2 invoices attempted, 2 imported, 0 failed, 0 accounts unreadable\n";
  ASSERT_THAT(err, HasSubstr(summary));
  // Written before the post, so it comes before the fatal line of the failed post.
  EXPECT_LT(err.find(summary), err.find("FATA ")) << err;
  ExpectMetricsCounts(metrics, "2", "2", 1);
  EXPECT_EQ(Metrics(metrics)["tallybridge_last_run_report_delivered"], "0");
}

// SIGTERM between two invoices, with each webhook kind: the report says the run was stopped, and
// the metrics keep the invoice that was imported and the signal's status.
TEST_F(FaultsTest, AStoppedRunSaysSoInTheReportOfEitherKind) {
  for (fakes::TeamsKind kind : {fakes::TeamsKind::kConnector, fakes::TeamsKind::kWorkflow}) {
    const bool workflow = kind == fakes::TeamsKind::kWorkflow;
    fakes::Services fakes(TwoInvoices(), fakes::Settings{.teams = kind});
    fakes.Start();
    // The first record is stored, its answer held back while the signal arrives.
    fakes.Fail(sfroute::kCreate, 1, fakes::Delay(400ms));
    const fs::path dir = root / (workflow ? "stop-workflow" : "stop-connector");
    const fs::path metrics = root / (workflow ? "stop-workflow.prom" : "stop-connector.prom");
    fs::create_directories(dir);
    Job job(dir, JobEnv(fakes, {"METRICS_FILE=" + metrics.string()}));
    ASSERT_TRUE(WaitForCalls(fakes.salesforce(), sfroute::kCreate, 1));
    job.Signal(SIGTERM);
    EXPECT_EQ(job.Wait(), 128 + SIGTERM) << job.Err();
    const auto posts = fakes.teams().Posts();
    ASSERT_EQ(posts.size(), 1u) << job.Err();
    EXPECT_EQ(posts[0].workflow, workflow);
    EXPECT_THAT(posts[0].body, HasSubstr("Arr\u00eat anticip\u00e9 : arr\u00eat demand\u00e9"))
        << posts[0].body;
    EXPECT_THAT(job.Err(), HasSubstr("INFO Run summary: 1 invoices attempted, 1 imported, 0 "
                                     "failed, 0 accounts unreadable\n"));
    ExpectMetricsCounts(metrics, "1", "1", 128 + SIGTERM);
  }
}

// A complete run says nothing of a stop.
TEST_F(FaultsTest, ACompleteRunsReportHasNoStopLine) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  auto [status, err] = RunJob(fakes, root / "complete");
  EXPECT_EQ(status, 0) << err;
  ASSERT_EQ(fakes.teams().Posts().size(), 1u);
  EXPECT_THAT(fakes.teams().Posts()[0].body, Not(HasSubstr("Arr\u00eat anticip\u00e9")));
}

TEST_F(FaultsTest, AllAccountsUnreadableGiveStatusThreeAndTheReportLine) {
  fakes::DataSet data = TwoInvoices();
  data.accounts[0].portalFails = true;
  fakes::Services fakes(data, fakes::Settings{});
  fakes.Start();
  const fs::path dir = root / "unreadable";
  fs::create_directories(dir);
  auto [status, err] = RunJob(fakes, dir, {"TALLYBRIDGE_RETRIES=0"});
  EXPECT_EQ(status, 3) << err;
  ASSERT_EQ(fakes.teams().Posts().size(), 1u);
  EXPECT_THAT(fakes.teams().Posts()[0].body,
              HasSubstr("Comptes Vadudo en erreur : \\u003cb\\u003e1"));
  EXPECT_THAT(err, HasSubstr("INFO Run summary: 0 invoices attempted, 0 imported, 0 failed, 1 "
                             "accounts unreadable\n"));
}

TEST_F(FaultsTest, WithNoRetriesAServerFaultFailsTheInvoiceWithoutASecondCreate) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  fakes.Fail(sfroute::kCreate, 1, fakes::Unavailable());
  const fs::path dir = root / "no-retries";
  fs::create_directories(dir);
  auto [status, err] = RunJob(fakes, dir, {"TALLYBRIDGE_RETRIES=0"});
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kCreate), 2u);
  EXPECT_THAT(err, HasSubstr("ERRO failed to create facture 'F1' into salesforce\n"));
  EXPECT_THAT(err, Not(HasSubstr("Retrying")));
  EXPECT_TRUE(fakes.salesforce().RecordsFor("F1").empty());
  EXPECT_EQ(fakes.salesforce().RecordsFor("F2").size(), 1u);
}

// Unmounts the tmpfs that stands for a full disk.
struct Unmount {
  fs::path dir;
  ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
};

TEST_F(FaultsTest, AFullDiskOnTheDownloadLeavesNothingTheNextRunDoesNotClean) {
  fakes::Services fakes(TwoInvoices(), fakes::Settings{});
  fakes.Start();
  const fs::path dir = root / "full";
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  Unmount unmount{dir};
  // Everything taken but one page, which the lock file's list of downloads uses.
  const fs::path filler = dir / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && out.write(block.data(), block.size()); ++i) {
    }
  }
  fs::resize_file(filler, fs::file_size(filler) / 4096 * 4096 - 4096);

  auto [faulty, faultyErr] = RunJob(fakes, dir);
  EXPECT_THAT(faultyErr, HasSubstr("ERRO While downloading facture id 'F1': "));
  fs::remove(filler);
  auto [clean, cleanErr] = RunJob(fakes, dir);
  EXPECT_EQ(clean, 0) << cleanErr;
  ExpectEachInvoiceOnceWithItsFile(fakes, "full disk");
  EXPECT_TRUE(PdfsIn(dir).empty());
}

}  // namespace

namespace {

// Ten invoices over two accounts, so that four can be in flight at once.
fakes::DataSet TenInvoices() {
  fakes::DataSet data;
  data.accounts = {{kAccount, "Boulangerie Martin", "C001", false, {}},
                   {"001SBX000000000002", "Garage Petit", "C002", false, {}}};
  for (int i = 1; i <= 10; ++i) {
    data.accounts[i <= 5 ? 0 : 1].invoices.push_back(NewInvoice("F" + std::to_string(i)));
  }
  return data;
}

const std::string kFourInFlight = "TALLYBRIDGE_INFLIGHT=4";

TEST_F(FaultsTest, WithFourInFlightEitherWriteModeStoresEachInvoiceOnceWithItsFile) {
  for (const char* mode : {"steps", "composite"}) {
    fakes::Services fakes(TenInvoices(), fakes::Settings{});
    fakes.Start();
    const fs::path dir = root / ("four-" + std::string(mode));
    auto [status, err] =
        RunJob(fakes, dir, {kFourInFlight, "SALESFORCE_WRITE=" + std::string(mode)});
    EXPECT_EQ(status, 0) << mode << "\n" << err;
    EXPECT_THAT(err, Not(HasSubstr(" ERRO "))) << err;
    EXPECT_THAT(err, HasSubstr("INFO Run summary: 10 invoices attempted, 10 imported, 0 failed, 0 "
                               "accounts unreadable\n"));
    ExpectEachInvoiceOnceWithItsFile(fakes, mode);
    EXPECT_TRUE(PdfsIn(dir).empty()) << mode;
  }
}

TEST_F(FaultsTest, WithFourInFlightAFaultOnceThenACleanRunLeavesEachInvoiceOnceWithItsFile) {
  const OnceFault cases[] = {
      {"upload 503 once", sfroute::kUpload, fakes::Unavailable()},
      {"link 503 once", sfroute::kLink, fakes::Unavailable()},
      {"create stored, then 500", sfroute::kCreate, fakes::ErrorAfterStoring()},
      {"create answer lost", sfroute::kCreate, fakes::DropAfterStoring()},
  };
  for (const OnceFault& c : cases) {
    fakes::Services fakes(TenInvoices(), fakes::Settings{});
    fakes.Start();
    // Not the first call: three others are under way beside it.
    fakes.Fail(c.route, 3, c.fault);
    const fs::path dir = root / ("four " + std::string(c.name));
    fs::create_directories(dir);
    auto [faulty, faultyErr] = RunJob(fakes, dir, {kFourInFlight});
    EXPECT_NE(faulty, 1) << c.name << "\n" << faultyErr;
    auto [clean, cleanErr] = RunJob(fakes, dir, {kFourInFlight});
    EXPECT_EQ(clean, 0) << c.name << "\n" << cleanErr;
    ExpectEachInvoiceOnceWithItsFile(fakes, c.name);
    EXPECT_TRUE(PdfsIn(dir).empty()) << c.name;
    // One session for the whole of both runs' workers.
    EXPECT_EQ(fakes.salesforce().Sessions().size(), 2u) << c.name;
  }
}

TEST_F(FaultsTest, WithFourInFlightAKillWhileFourCreatesAreUnderWayIsMendedByTheNextRun) {
  for (int signal : {SIGTERM, SIGKILL}) {
    fakes::Services fakes(TenInvoices(), fakes::Settings{});
    fakes.Start();
    // The first four records are stored, their answers held back while the signal arrives.
    for (int call = 1; call <= 4; ++call) fakes.Fail(sfroute::kCreate, call, fakes::Delay(1s));
    const fs::path dir = root / ("four-kill-" + std::to_string(signal));
    fs::create_directories(dir);
    {
      Job job(dir, JobEnv(fakes, {kFourInFlight}));
      ASSERT_TRUE(WaitForCalls(fakes.salesforce(), sfroute::kCreate, 4));
      job.Signal(signal);
      EXPECT_EQ(job.Wait(), 128 + signal) << job.Err();
      if (signal == SIGTERM) {
        // The four under way finished with their files; no fifth started; the report went out.
        EXPECT_EQ(fakes.salesforce().Created().size(), 4u) << job.Err();
        EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kCreate), 4u);
        EXPECT_EQ(fakes.salesforce().Files().size(), 4u);
        EXPECT_EQ(fakes.teams().Posts().size(), 1u);
        EXPECT_THAT(job.Err(), HasSubstr("INFO Run summary: 4 invoices attempted, 4 imported, 0 "
                                         "failed, 0 accounts unreadable\n"));
        EXPECT_TRUE(DownloadsIn(dir).empty());
      }
      if (signal == SIGKILL) {
        // Killed, it leaves its four downloads, every one noted in the lock file.
        const std::string noted = testsupport::ReadFile(dir / ".tallybridge.lock");
        const std::vector<std::string> left = DownloadsIn(dir);
        EXPECT_EQ(left.size(), 4u);
        for (std::string name : left) {
          if (name.ends_with(".part")) name.resize(name.size() - 5);
          EXPECT_THAT(noted, HasSubstr(name + std::string(1, '\0'))) << name;
        }
      }
    }
    // The timer's next run: the records left without their files are old enough to complete.
    fakes.salesforce().ShiftClock(16min);
    auto [clean, cleanErr] = RunJob(fakes, dir, {kFourInFlight});
    EXPECT_EQ(clean, 0) << cleanErr;
    ExpectEachInvoiceOnceWithItsFile(fakes, "four in flight, signal " + std::to_string(signal));
    EXPECT_TRUE(DownloadsIn(dir).empty()) << signal;
  }
}

TEST_F(FaultsTest, WithFourInFlightAnOverlappingRunStopsWithSeventyFiveAndMakesNoDuplicate) {
  fakes::Services fakes(TenInvoices(), fakes::Settings{});
  fakes.Start();
  for (int call = 1; call <= 4; ++call) fakes.Fail(sfroute::kCreate, call, fakes::Delay(400ms));
  const fs::path dir = root / "four-overlap";
  fs::create_directories(dir);
  Job first(dir, JobEnv(fakes, {kFourInFlight}));
  ASSERT_TRUE(WaitForCalls(fakes.salesforce(), sfroute::kCreate, 1));
  auto [second, secondErr] = RunJob(fakes, dir, {kFourInFlight});
  EXPECT_EQ(second, 75);
  EXPECT_EQ(first.Wait(), 0) << first.Err();
  ExpectEachInvoiceOnceWithItsFile(fakes, "four in flight, overlap");
  EXPECT_EQ(fakes.salesforce().Sessions().size(), 1u);
  EXPECT_TRUE(PdfsIn(dir).empty());
}

}  // namespace
