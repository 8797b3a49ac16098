// The dry run of the real executable against the sandbox's fakes: everything is read and
// downloaded, nothing is written to Salesforce or posted to Teams.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace {

std::vector<std::string> JobEnv(const fakes::Services& fakes) {
  std::vector<std::string> env = {"TZ=UTC"};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  return env;
}

TEST(DryRunTest, PrintsWhatItWouldImportAndWritesNothing) {
  fakes::DataSet data = fakes::DemoData();
  // F1002 is stored without its PDF: a run would attach the PDF to that record.
  for (fakes::FactureRecord& record : data.stored) {
    if (record.vadudoId == "F1002") record.withFile = false;
  }
  fakes::Services fakes(data, fakes::Settings{});
  fakes.Start();
  testsupport::TempDir workdir;
  auto r =
      testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge", "--dry-run"},
                              workdir.path(), JobEnv(fakes));

  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            "guard on: Salesforce refuses duplicate invoices (Vadudo_Facture_Id__c is unique)\n"
            "import F1001 account 001SBX000000000001 date 15/03/2024 HT 1028.80 TTC 1234.56\n"
            "attach F1002 to a0BSBX000000000003\n"
            "import F2001 account 001SBX000000000002 date 31/03/2024 HT 250.00 TTC 300.00\n"
            "import F3001 account 001SBX000000000003 date 05/04/2024 HT 45.90 TTC 55.08\n"
            "summary: 6 invoices attempted, 4 would be imported, 2 failed, 0 accounts "
            "unreadable\n");
  const fakes::Received received = fakes.received();
  EXPECT_TRUE(received.created.empty());
  EXPECT_TRUE(received.files.empty());
  EXPECT_TRUE(received.links.empty());
  EXPECT_TRUE(received.teams.empty());
  EXPECT_TRUE(received.unexpected.empty());
  // The log says what standard output says: nothing was imported.
  EXPECT_NE(r.err.find(" INFO Run summary: 6 invoices attempted, 4 would be imported, 2 failed, 0 "
                       "accounts unreadable\n"),
            std::string::npos)
      << r.err;
  // The failures are logged as in a real run, and the downloads are gone.
  EXPECT_NE(r.err.find(" ERRO While downloading facture id 'F2002': "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" ERRO While extracting total from facture id 'F3002': "), std::string::npos)
      << r.err;
  // Only the run lock stays, as after any run.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(workdir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{".tallybridge.lock"});
}

TEST(DryRunTest, SaysWhenTheOrgDoesNotRefuseDuplicates) {
  fakes::Settings settings;
  settings.uniqueFactureId = false;
  fakes::Services fakes(fakes::DemoData(), settings);
  fakes.Start();
  testsupport::TempDir workdir;
  auto r =
      testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge", "--dry-run"},
                              workdir.path(), JobEnv(fakes));
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("guard off: Vadudo_Facture_Id__c is not unique in Salesforce\n"))
      << r.out;
  EXPECT_NE(r.err.find(" WARN Vadudo_Facture_Id__c is not unique in Salesforce: two runs on two "
                       "hosts at once would store invoices twice.\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
