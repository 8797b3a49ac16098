// The real program against an org set up otherwise than the shipped metadata says: --check
// names what to fix, and a run stops at start-up with that text, before it reads or writes
// anything, and tells its monitors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/services.h"
#include "job.h"
#include "test_support.h"

namespace {

using fakes::MetadataChange;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUser = "integration@sandbox.example";

fakes::DataSet OneInvoice() {
  fakes::DataSet data;
  data.accounts = {{e2e::kAccount, "Boulangerie Martin", "C001", false, {e2e::NewInvoice("F1")}}};
  return data;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A monitor that takes the run's pings.
struct Monitor {
  Monitor() {
    host.Get("/ping/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("OK", "text/plain");
    });
    host.Start();
  }
  std::vector<std::string> Pings() const {
    std::vector<std::string> out;
    for (const auto& r : host.Requests()) out.push_back(r.path);
    return out;
  }
  fakes::Host host;
};

struct SetUpCase {
  const char* name;
  MetadataChange change;
  std::string object;   // the object whose row fails
  std::string problem;  // what that row and the fatal line say
};

void PrintTo(const SetUpCase& c, std::ostream* os) { *os << c.name; }

class SetUpTest : public ::testing::TestWithParam<SetUpCase> {};

TEST_P(SetUpTest, CheckNamesTheFixAndTheRunStopsBeforeReadingAnything) {
  const SetUpCase& c = GetParam();
  fakes::Settings settings;
  settings.orgChanges = {c.change};
  fakes::Services fakes(OneInvoice(), settings);
  fakes.Start();
  testsupport::TempDir dir, metricsDir;

  auto check =
      testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge", "--check"},
                              dir.path(), e2e::JobEnv(fakes));
  EXPECT_EQ(check.exitStatus, 1) << check.out << check.err;
  const std::string row = "FAIL Salesforce " + c.object + ": " + c.problem;
  int objectRows = 0, failed = 0;
  for (const std::string& line : Lines(check.out)) {
    for (const char* object : {"Account", "Facture_Vadudo__c", "ContentVersion"}) {
      if (line.find(std::string(" Salesforce ") + object + ": ") == std::string::npos) continue;
      ++objectRows;
      if (line.starts_with("FAIL")) {
        ++failed;
        EXPECT_EQ(line, row);
      }
    }
  }
  EXPECT_EQ(objectRows, 3) << check.out;
  EXPECT_EQ(failed, 1) << check.out;

  fakes.salesforce().host().ClearRequests();
  const std::size_t describes = fakes.salesforce().host().Calls(fakes::sfroute::kDescribe);
  const std::size_t portalRequests = fakes.portal().portal_host().Requests().size();
  Monitor monitor;
  const std::string metrics = (metricsDir / "tallybridge.prom").string();
  auto run = e2e::RunJob(
      fakes, dir.path(),
      {"HEALTHCHECK_URL=" + monitor.host.BaseUrl() + "/ping/run-uuid", "METRICS_FILE=" + metrics});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr(" FATA Salesforce is not set up for the job: " + c.object + ": " +
                                 c.problem));
  EXPECT_THAT(monitor.Pings(),
              ::testing::ElementsAre("/ping/run-uuid/start", "/ping/run-uuid/fail"));
  EXPECT_THAT(testsupport::ReadFile(metrics), HasSubstr("tallybridge_last_run_exit_status 1"));
  // Nothing read but the three describes, nothing written.
  for (const std::string& call : fakes.salesforce().RestCalls()) {
    EXPECT_THAT(call, HasSubstr("/describe")) << call;
  }
  EXPECT_EQ(fakes.salesforce().host().Calls(fakes::sfroute::kDescribe), describes + 3);
  EXPECT_TRUE(fakes.salesforce().Created().empty());
  EXPECT_TRUE(fakes.received().files.empty());
  EXPECT_TRUE(fakes.received().links.empty());
  EXPECT_TRUE(fakes.received().teams.empty());
  EXPECT_EQ(fakes.portal().portal_host().Requests().size(), portalRequests);

  // A dry run stops the same way.
  auto dry =
      testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge", "--dry-run"},
                              dir.path(), e2e::JobEnv(fakes));
  EXPECT_EQ(dry.exitStatus, 1) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr(" FATA Salesforce is not set up for the job: "));
}

MetadataChange Revoke(const char* target, const char* right) {
  return {MetadataChange::Kind::kRevoke, target, right};
}
MetadataChange Retype(const char* target, const char* type) {
  return {MetadataChange::Kind::kRetype, target, type};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetUpTest,
    ::testing::Values(
        SetUpCase{"ReadFieldHidden", Revoke("Facture_Vadudo__c.Total_TTC__c", "read"),
                  "Facture_Vadudo__c",
                  "Total_TTC__c is missing or hidden from " + kUser +
                      ": deploy the org metadata (salesforce-org) and assign the permission set "
                      "Tallybridge_Integration"},
        SetUpCase{"AccountFieldHidden", Revoke("Account.Sage_Id_Compte_Client__c", "read"),
                  "Account",
                  "Sage_Id_Compte_Client__c is missing or hidden from " + kUser +
                      ": deploy the org metadata (salesforce-org) and assign the permission set "
                      "Tallybridge_Integration"},
        SetUpCase{"WrittenFieldReadOnly", Revoke("Facture_Vadudo__c.Total_HT__c", "edit"),
                  "Facture_Vadudo__c",
                  "Total_HT__c is read-only for " + kUser +
                      ": assign the permission set Tallybridge_Integration"},
        SetUpCase{"FlagReadOnly", Revoke("ContentVersion.temp__c", "edit"), "ContentVersion",
                  "temp__c is read-only for " + kUser +
                      ": assign the permission set Tallybridge_Integration"},
        SetUpCase{"DateFieldForThePortalsDate", Retype("Facture_Vadudo__c.DateFacture__c", "Date"),
                  "Facture_Vadudo__c",
                  "DateFacture__c is a date field and the job writes the portal's date as text "
                  "(15/03/2024): make it a Text field"},
        SetUpCase{"TotalAsText", Retype("Facture_Vadudo__c.Total_HT__c", "Text"),
                  "Facture_Vadudo__c",
                  "Total_HT__c is a string field and the job writes a number with decimals: make "
                  "it a Number field with 2 decimals"},
        SetUpCase{"SageIdALongText", Retype("Account.Sage_Id_Compte_Client__c", "TextArea"),
                  "Account",
                  "Sage_Id_Compte_Client__c is a textarea field and the job compares it as text: "
                  "make it a Text field"},
        SetUpCase{"RequiredTextName", Retype("Facture_Vadudo__c.Name", "Text"), "Facture_Vadudo__c",
                  "Name is a required Text field and the job sends none: make the name field an "
                  "Auto Number"},
        SetUpCase{"NoCreateRight", Revoke("Facture_Vadudo__c", "create"), "Facture_Vadudo__c",
                  kUser + " may not create Facture_Vadudo__c records: assign the permission set "
                          "Tallybridge_Integration"},
        SetUpCase{"ObjectHidden", Revoke("Facture_Vadudo__c", "read"), "Facture_Vadudo__c",
                  "the object does not exist for " + kUser +
                      ": deploy the org metadata (salesforce-org) and assign the permission set "
                      "Tallybridge_Integration"}),
    [](const ::testing::TestParamInfo<SetUpCase>& info) { return std::string(info.param.name); });

// Everything granted: the run imports as before, with two more describes after the login, and
// before the first query.
TEST(SetUpGrantedTest, TheRunImportsWithTheThreeDescribesFirst) {
  fakes::Services fakes(OneInvoice(), fakes::Settings{});
  fakes.Start();
  testsupport::TempDir dir;
  auto run = e2e::RunJob(fakes, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("INFO Run summary: 1 invoices attempted, 1 imported, 0 failed"));
  EXPECT_THAT(run.err, Not(HasSubstr(" WARN ")));
  std::vector<std::string> calls = fakes.salesforce().RestCalls();
  ASSERT_GE(calls.size(), 4u);
  const std::string data = "GET /services/data/v51.0/sobjects/";
  EXPECT_EQ(calls[0], data + "Account/describe");
  EXPECT_EQ(calls[1], data + "Facture_Vadudo__c/describe");
  EXPECT_EQ(calls[2], data + "ContentVersion/describe");
  EXPECT_THAT(calls[3], HasSubstr("/query?q=SELECT"));
  EXPECT_EQ(fakes.salesforce().host().Calls(fakes::sfroute::kDescribe), 3u);
  e2e::ExpectEachInvoiceOnceWithItsFile(fakes, "granted");
}

// A describe that fails for a reason that passes: a warning, and the run goes on.
TEST(SetUpGrantedTest, ADescribeThatFailsWarnsAndTheRunGoesOn) {
  fakes::Services fakes(OneInvoice(), fakes::Settings{});
  fakes.salesforce().Fail(fakes::sfroute::kDescribe, 3, fakes::Unavailable());
  fakes.Start();
  testsupport::TempDir dir;
  auto run = e2e::RunJob(fakes, dir.path(), {"TALLYBRIDGE_RETRIES=0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr(" WARN Cannot check the Salesforce set-up of ContentVersion, "
                                 "going on: HTTP GET request ("));
  e2e::ExpectEachInvoiceOnceWithItsFile(fakes, "after a failed describe");
}

}  // namespace
