// One file per invoice whoever attaches it and however a run ended, against the fake org: the
// look-up after an uncertain create tells this run's record from another run's, several files of
// this job on one record come down to the one linked first, and what an earlier run left half
// done (a file never marked, an upload linked to nothing) is mended, never a file another tool
// made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/salesforce.h"
#include "logging/log.h"
#include "org.h"
#include "salesforce/retry.h"
#include "salesforce/salesforce.h"
#include "test_support.h"

namespace salesforce {
namespace {

namespace route = fakes::sfroute;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFileName = "F1_01_03_2024.pdf";
const std::string kPdf = "%PDF-1.4\n%the invoice\n%%EOF\n";

class OnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetRetryPolicy(3, [](std::chrono::milliseconds) {});
    testsupport::WriteFile(dir / kFileName, kPdf);
  }

  void Start() { testing::StartAndLogIn(sf, testing::Acme()); }

  // F1's record, stored `age` ago without a file.
  std::string StoredWithoutFile(std::chrono::system_clock::duration age) {
    fakes::FactureRecord r;
    r.compte = "001A";
    r.vadudoId = "F1";
    r.date = "01/03/2024";
    r.withFile = false;
    return sf.AddRecord(r, age);
  }

  static Facture NewFacture() { return testing::SampleFacture(); }

  // An upload of this job for F1.
  static fakes::UploadedFile Ours(std::string bytes = kPdf) {
    fakes::UploadedFile f;
    f.title = kFileName;
    f.pathOnClient = kFileName;
    f.bytes = std::move(bytes);
    return f;
  }

  const fakes::UploadedFile* FileOf(const std::string& document) {
    files = sf.Files();
    for (const auto& f : files) {
      if (f.documentId == document) return &f;
    }
    return nullptr;
  }

  testsupport::TempDir dir;
  testsupport::ScopedChdir inDir{dir.path()};
  fakes::Salesforce sf;
  std::vector<fakes::UploadedFile> files;
};

struct LookUpCase {
  const char* name;
  WriteMode mode;
  const char* route;
  fakes::Fault fault;
  // Another run's record of the invoice, made this long before the create; none when negative.
  std::chrono::seconds otherRunsRecordAge;
  bool wantOurs;
};

// After a create whose outcome is unknown, the record found is taken as this run's only when the
// create can have made it; another run's is left to that run, which is attaching its file.
TEST_F(OnceTest, ALookUpAfterAnUncertainCreateKnowsItsOwnWrite) {
  const LookUpCase cases[] = {
      {"steps: refused as a duplicate, the answer lost", WriteMode::kSteps, route::kCreate,
       fakes::DropAfterStoring(), 60s, false},
      {"steps: a plain 503", WriteMode::kSteps, route::kCreate, fakes::Unavailable(), 60s, false},
      {"steps: its own record, the answer lost", WriteMode::kSteps, route::kCreate,
       fakes::DropAfterStoring(), -1s, true},
      // An all-or-nothing call leaves no record without its file: one is another run's, however
      // young.
      {"composite: refused as a duplicate, the answer lost", WriteMode::kComposite,
       route::kComposite, fakes::DropAfterStoring(), 0s, false},
      {"composite: its own call, the answer lost", WriteMode::kComposite, route::kComposite,
       fakes::DropAfterStoring(), -1s, true},
  };
  for (const LookUpCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Salesforce org;
    fakes::Account account;
    account.id = "001A";
    account.sageId = "C1";
    std::string other;
    if (c.otherRunsRecordAge >= 0s) {
      fakes::FactureRecord r;
      r.compte = "001A";
      r.vadudoId = "F1";
      r.withFile = false;
      other = org.AddRecord(r, c.otherRunsRecordAge);
    }
    org.Fail(c.route, 1, c.fault);
    testing::StartAndLogIn(org, account);
    testsupport::CapturedStderr err;
    Stored stored = testing::SessionStore(c.mode).StoreFacture(NewFacture(), kFileName);
    err.Finish();
    ASSERT_TRUE(stored) << stored.error().error.message();
    ASSERT_EQ(org.RecordsFor("F1").size(), 1u);
    const std::string record = org.RecordsFor("F1")[0].id;
    if (c.wantOurs) {
      EXPECT_EQ(stored->how, Settled::kWritten);
      EXPECT_EQ(stored->id, record);
      EXPECT_EQ(org.LinkedDocuments(record).size(), 1u);
    } else {
      EXPECT_EQ(stored->how, Settled::kByAnotherRun);
      EXPECT_EQ(record, other);
      // Nothing of this run's: the other run attaches its own file.
      EXPECT_TRUE(org.Files().empty());
      EXPECT_TRUE(org.LinkedDocuments(record).empty());
    }
  }
}

// Two runs that attach a file to one record at once both end with the one whose link is older.
TEST_F(OnceTest, AFileLinkedAfterAnotherRunsIsRemovedByTheRunThatLinkedIt) {
  const std::string record = StoredWithoutFile(24h);
  const std::string theirs = sf.AddFile(Ours(), record, 1s);
  Start();
  const std::int64_t before = FilesMended();
  testsupport::CapturedStderr err;
  ASSERT_TRUE(testing::SessionStore().PostFile(kFileName, record));
  const std::string log = err.Finish();
  EXPECT_THAT(sf.LinkedDocuments(record), ::testing::ElementsAre(theirs));
  EXPECT_EQ(sf.Files().size(), 1u);
  EXPECT_THAT(log, HasSubstr(" INFO Record " + record + " held 2 files of " + kFileName +
                             ": kept " + theirs + ", the one linked first, and deleted "));
  EXPECT_EQ(FilesMended(), before + 1);
}

// A run meets what earlier runs left: the file linked first stays, the others of this job go, and
// a file another tool attached stays whatever its age.
TEST_F(OnceTest, ARecordWithSeveralFilesOfThisJobKeepsTheOneLinkedFirst) {
  const std::string record = StoredWithoutFile(24h);
  fakes::UploadedFile scan;
  scan.title = "scan";
  scan.pathOnClient = "scan.pdf";
  scan.bytes = "%PDF-1.4\n%scanned\n";
  const std::string another = sf.AddFile(scan, record, 3h);
  const std::string first = sf.AddFile(Ours(), record, 2h);
  const std::string second = sf.AddFile(Ours(), record, 1h);
  Start();
  auto stored = testing::SessionStore().GetFactures();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->crowded.size(), 1u);
  EXPECT_TRUE(stored->factures.at("F1").hasFile);
  testsupport::CapturedStderr err;
  testing::SessionStore().MendFiles(*stored);
  const std::string log = err.Finish();
  EXPECT_THAT(sf.LinkedDocuments(record), ::testing::UnorderedElementsAre(another, first));
  EXPECT_EQ(FileOf(second), nullptr);
  EXPECT_THAT(log, HasSubstr("held 2 files of F1_01_03_2024.pdf: kept " + first +
                             ", the one linked first, and deleted " + second + "."));
}

// An upload an earlier run never linked is linked when its invoice is completed, if it holds the
// same bytes; otherwise a new one is uploaded, and the old one goes once the invoice has a file.
TEST_F(OnceTest, AnUploadLinkedToNothingIsReusedOrDeleted) {
  for (WriteMode mode : {WriteMode::kSteps, WriteMode::kComposite}) {
    for (bool sameBytes : {true, false}) {
      SCOPED_TRACE(std::string(mode == WriteMode::kSteps ? "steps" : "composite") +
                   (sameBytes ? ", same bytes" : ", other bytes"));
      fakes::Salesforce org;
      fakes::FactureRecord r;
      r.compte = "001A";
      r.vadudoId = "F1";
      r.date = "01/03/2024";
      r.withFile = false;
      const std::string record = org.AddRecord(r, 24h);
      const std::string orphan =
          org.AddFile(Ours(sameBytes ? kPdf : "%PDF-1.4\n%older\n"), "", 20min);
      fakes::Account account;
      account.id = "001A";
      account.sageId = "C1";
      testing::StartAndLogIn(org, account);
      Facture completion = NewFacture();
      completion.ID = record;
      testsupport::CapturedStderr err;
      Stored stored = testing::SessionStore(mode).StoreFacture(completion, kFileName);
      std::string log = err.Finish();
      ASSERT_TRUE(stored) << stored.error().error.message();
      const auto linked = org.LinkedDocuments(record);
      ASSERT_EQ(linked.size(), 1u);
      if (sameBytes) {
        EXPECT_EQ(linked[0], orphan);
        EXPECT_EQ(org.host().Calls(route::kUpload) + org.host().Calls(route::kComposite), 0u);
        EXPECT_THAT(log, HasSubstr("was uploaded by an earlier run and linked to nothing, "
                                   "linking it to " +
                                   record + " instead of uploading it again."));
        ASSERT_EQ(org.Files().size(), 1u);
        EXPECT_TRUE(org.Files()[0].temp);
        continue;
      }
      EXPECT_NE(linked[0], orphan);
      ASSERT_EQ(org.Files().size(), 2u);
      // The next run finds the invoice done: the old upload goes.
      auto next = testing::SessionStore().GetFactures();
      ASSERT_TRUE(next);
      testsupport::CapturedStderr nextErr;
      testing::SessionStore().MendFiles(*next);
      log = nextErr.Finish();
      ASSERT_EQ(org.Files().size(), 1u);
      EXPECT_EQ(org.Files()[0].documentId, linked[0]);
      EXPECT_THAT(log, HasSubstr("of facture F1 was uploaded by an earlier run and linked to "
                                 "nothing, deleting it."));
    }
  }
}

// The next run sets temp__c on a file of this job linked without it, deletes an old upload of
// this job linked to nothing once its invoice has its file, leaves a young one (another run may
// be about to link it), and never touches a file another tool made.
TEST_F(OnceTest, WhatAnEarlierRunLeftHalfDoneIsMendedAndNothingElse) {
  const std::string record = StoredWithoutFile(24h);
  const std::string unmarked = sf.AddFile(Ours(), record, 1h);
  const std::string oldOrphan = sf.AddFile(Ours("%PDF-1.4\n%a\n"), "", 20min);
  const std::string youngOrphan = sf.AddFile(Ours("%PDF-1.4\n%b\n"), "", 5min);
  // Another tool's: its own file name, also on the record; or this job's name under another
  // owner.
  fakes::UploadedFile scan;
  scan.pathOnClient = "scan.pdf";
  scan.title = "scan";
  scan.bytes = "%PDF-1.4\n%scan\n";
  const std::string otherUnlinked = sf.AddFile(scan, "", 30min);
  fakes::UploadedFile foreign = Ours("%PDF-1.4\n%someone else's\n");
  foreign.ownerId = "005SBXOTHERUSER01";
  const std::string otherOwner = sf.AddFile(foreign, "", 30min);
  fakes::FactureRecord withFile;
  withFile.compte = "001A";
  withFile.vadudoId = "F2";
  withFile.date = "01/03/2024";
  const std::string recordWithFile = sf.AddRecord(withFile, 24h);  // "F2.pdf", temp__c false
  Start();
  const std::int64_t before = FilesMended();
  auto stored = testing::SessionStore().GetFactures();
  ASSERT_TRUE(stored);
  testsupport::CapturedStderr err;
  testing::SessionStore().MendFiles(*stored);
  const std::string log = err.Finish();

  ASSERT_NE(FileOf(unmarked), nullptr);
  EXPECT_TRUE(FileOf(unmarked)->temp);
  EXPECT_THAT(log, HasSubstr("of facture F1 was attached without temp__c, setting it to true."));
  EXPECT_EQ(FileOf(oldOrphan), nullptr);
  EXPECT_NE(FileOf(youngOrphan), nullptr);
  ASSERT_NE(FileOf(otherUnlinked), nullptr);
  EXPECT_FALSE(FileOf(otherUnlinked)->temp);
  ASSERT_NE(FileOf(otherOwner), nullptr);
  EXPECT_FALSE(FileOf(otherOwner)->temp);
  const auto f2 = sf.LinkedDocuments(recordWithFile);
  ASSERT_EQ(f2.size(), 1u);
  ASSERT_NE(FileOf(f2[0]), nullptr);
  EXPECT_FALSE(FileOf(f2[0])->temp);
  EXPECT_EQ(FilesMended(), before + 2);
  EXPECT_THAT(log, Not(HasSubstr("scan")));
  EXPECT_THAT(log, Not(HasSubstr("F2")));
}

}  // namespace
}  // namespace salesforce
