// The real program in composite write mode against the fakes, side by side with the same run in
// the default mode: one Salesforce call per new invoice, the same log lines and counters, and a
// refused upload that leaves no record behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

const std::string kAccount = "001SBX000000000001";

fakes::Invoice MakeInvoice(const std::string& id, fakes::InvoiceFault fault) {
  fakes::Invoice invoice;
  invoice.id = id;
  invoice.num = "N-" + id;
  invoice.date = "15/03/2024";
  invoice.periode = "03/2024";
  invoice.htCents = 10000;
  invoice.ttcCents = 12000;
  invoice.fault = fault;
  return invoice;
}

// F6 as an earlier run stored it: its record without its PDF.
fakes::FactureRecord StoredWithoutItsPdf() {
  fakes::FactureRecord incomplete;
  incomplete.id = "a0BSBX000000000006";
  incomplete.compte = kAccount;
  incomplete.vadudoId = "F6";
  incomplete.date = "15/03/2024";
  incomplete.withFile = false;
  return incomplete;
}

fakes::DataSet Data() {
  using F = fakes::InvoiceFault;
  fakes::DataSet data;
  data.accounts = {{kAccount,
                    "Boulangerie Martin",
                    "C001",
                    false,
                    {MakeInvoice("F1", F::kNone), MakeInvoice("F2", F::kRecordRefused),
                     MakeInvoice("F3", F::kUploadRefused), MakeInvoice("F4", F::kNone),
                     MakeInvoice("F5", F::kNoTotals), MakeInvoice("F6", F::kNone)}}};
  // Stored by an earlier run without its PDF: completed, not created.
  data.stored.push_back(StoredWithoutItsPdf());
  return data;
}

struct Outcome {
  int exitStatus = -1;
  std::vector<std::string> log;  // without date and time
  std::vector<std::string> restCalls;
  fakes::Received received;
};

Outcome RunInMode(const std::string& mode) {
  fakes::Services fakes(Data(), fakes::Settings{});
  fakes.Start();
  // The earlier run stored F6's record long enough ago for this one to complete it.
  fakes.salesforce().ShiftClock(std::chrono::minutes(16));
  std::vector<std::string> env = {"LOG_LEVEL=debug", "TZ=UTC", "SALESFORCE_WRITE=" + mode};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  testsupport::TempDir dir;
  testsupport::ProcessResult run = testsupport::RunProcess(
      {std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, dir.path(), env);
  Outcome out;
  out.exitStatus = run.exitStatus;
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    out.log.push_back(std::regex_replace(line, stamp, ""));
  }
  out.restCalls = fakes.salesforce().RestCalls();
  out.received = fakes.received();
  return out;
}

TEST(CompositeRun, OneCallPerInvoiceWithTheStepsModesLines) {
  Outcome steps = RunInMode("steps");
  Outcome composite = RunInMode("composite");
  ASSERT_EQ(steps.exitStatus, 0);
  ASSERT_EQ(composite.exitStatus, 0);

  // Four new invoices reach Salesforce (F1 and F4 are imported, F2's record is refused, F3's
  // upload is refused) and F6's record gets its file: one call each.
  std::vector<std::string> writes;
  for (const std::string& call : composite.restCalls) {
    if (!call.starts_with("GET ")) writes.push_back(call);
  }
  EXPECT_EQ(writes, std::vector<std::string>(5, "POST /services/data/v51.0/composite"));

  // The same lines, but for the upload's own debug line, which a composite call has no
  // equivalent for, the answer's member order in the refused upload, and the run's duration.
  auto normalise = [](std::vector<std::string> log, bool dropUploadLines) {
    std::vector<std::string> out;
    static const std::regex uploaded(R"(^DEBU File .* uploaded with id .*$)");
    static const std::regex body(R"(body: \[.*\]$)");
    static const std::regex done(R"(^INFO tallybridge done in .*$)");
    for (std::string& line : log) {
      if (dropUploadLines && std::regex_match(line, uploaded)) continue;
      line = std::regex_replace(line, body, "body: [...]");
      line = std::regex_replace(line, done, "INFO tallybridge done in ...");
      out.push_back(line);
    }
    return out;
  };
  EXPECT_EQ(normalise(composite.log, false), normalise(steps.log, true));
  EXPECT_EQ(composite.received.teams.size(), 1u);
  ASSERT_EQ(steps.received.teams.size(), 1u);
  EXPECT_EQ(composite.received.teams[0].body.substr(0, 300),
            steps.received.teams[0].body.substr(0, 300));

  // All or nothing: the refused upload left no record, while the separate calls left one.
  auto ids = [](const fakes::Received& r) {
    std::vector<std::string> v;
    for (const auto& record : r.created) v.push_back(record.vadudoId);
    return v;
  };
  EXPECT_THAT(ids(composite.received), ElementsAre("F1", "F4"));
  EXPECT_THAT(ids(steps.received), ElementsAre("F1", "F3", "F4"));
  ASSERT_EQ(composite.received.links.size(), 3u);
  EXPECT_EQ(composite.received.links[2].linkedEntityId, "a0BSBX000000000006");
  for (const auto& link : composite.received.links) {
    EXPECT_EQ(link.shareType, "V");
    EXPECT_EQ(link.visibility, "AllUsers");
  }
  for (const auto& file : composite.received.files) EXPECT_TRUE(file.temp);
}

// The record's part of a write refused is the record's step, the file's part the file's, as in
// the steps mode.
TEST(CompositeRun, TheReportNamesEachFailedStepAsTheStepsModeDoes) {
  // Each line goes on with the failure's cause.
  const std::string want =
      "Détail des factures en erreur :\n"
      "  • F2 (Boulangerie Martin) : création dans Salesforce (FIELD_CUSTOM_VALIDATION_EXCEPTION)\n"
      "  • F3 (Boulangerie Martin) : fichier dans Salesforce";
  const std::string thenTotals =
      "\n  • F5 (Boulangerie Martin) : lecture des totaux (aucun total trouvé)\n"
      "  -------------------";
  for (const std::string mode : {"composite", "steps"}) {
    Outcome run = RunInMode(mode);
    ASSERT_EQ(run.exitStatus, 0) << mode;
    ASSERT_EQ(run.received.teams.size(), 1u) << mode;
    const std::string text = fakes::TeamsText(run.received.teams[0]);
    const size_t at = text.find(want);
    EXPECT_NE(at, std::string::npos) << mode << "\n" << text;
    EXPECT_NE(text.find(thenTotals, at), std::string::npos) << mode << "\n" << text;
  }
}

// The file of a stored record attached by a call whose answer was a server fault: the look-up
// of the record by its id finds the file linked, and the invoice counts as imported, once.
TEST(CompositeRun, AFileAttachedBehindAnUncertainAnswerIsSettledByTheRecordsLinks) {
  fakes::DataSet data;
  data.accounts = {{kAccount,
                    "Boulangerie Martin",
                    "C001",
                    false,
                    {MakeInvoice("F6", fakes::InvoiceFault::kNone)}}};
  const fakes::FactureRecord incomplete = StoredWithoutItsPdf();
  data.stored.push_back(incomplete);
  fakes::Services fakes(data, fakes::Settings{});
  fakes.salesforce().Fail(fakes::sfroute::kComposite, 1, fakes::ErrorAfterStoring());
  fakes.Start();
  fakes.salesforce().ShiftClock(std::chrono::minutes(16));
  std::vector<std::string> env = {"TZ=UTC", "SALESFORCE_WRITE=composite", "TALLYBRIDGE_RETRIES=1"};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  testsupport::TempDir dir;
  testsupport::ProcessResult run = testsupport::RunProcess(
      {std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, dir.path(), env);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("INFO Run summary: 1 invoices attempted, 1 imported, 0 failed"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(fakes.received().unexpected.empty());
  EXPECT_EQ(fakes.salesforce().LinkedDocuments(incomplete.id).size(), 1u);
  EXPECT_EQ(fakes.received().files.size(), 1u);
}

}  // namespace
