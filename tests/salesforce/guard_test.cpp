// Salesforce's own guard against a second record of an invoice, against the fake org: the
// describe that says whether the org has it, a create refused as a duplicate in either write
// mode, and the age a stored record must reach, by the org's clock, before it is completed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fakes/salesforce.h"
#include "org.h"
#include "salesforce/salesforce.h"
#include "test_support.h"

namespace salesforce {
namespace {

namespace route = fakes::sfroute;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kPDF = "%PDF-1.4\nguarded invoice\n%%EOF\n";

// One write mode, as the run picks it.
struct Mode {
  const char* name;
  Stored (*store)(const Facture&, const std::string&);
};

Stored Steps(const Facture& f, const std::string& path) {
  return testing::SessionStore().StoreFacture(f, path);
}
Stored OneCall(const Facture& f, const std::string& path) {
  return testing::SessionStore(WriteMode::kComposite).StoreFacture(f, path);
}

const Mode kModes[] = {{"steps", Steps}, {"composite", OneCall}};

class GuardTest : public ::testing::Test {
 protected:
  explicit GuardTest(bool unique = true) : unique_(unique) {
    NewOrg();
    testsupport::WriteFile(dir / "F1_01_03_2024.pdf", kPDF);
    path = (dir / "F1_01_03_2024.pdf").string();
  }

  // An empty org, for the next case of a table.
  void NewOrg() {
    holder_.reset();
    holder_ =
        std::make_unique<fakes::Salesforce>(fakes::SalesforceOptions{.uniqueFactureId = unique_});
  }

  void Start() {
    fakes::Account account;
    account.id = "001A";
    account.sageId = "C1";
    testing::StartAndLogIn(org(), account);
    org().host().ClearRequests();
  }

  // A record of F1 stored by another run, without its file yet.
  std::string StoreElsewhere() {
    fakes::FactureRecord r;
    r.compte = "001A";
    r.vadudoId = "F1";
    r.withFile = false;
    return org().AddRecord(r);
  }

  static Facture Invoice() { return testing::SampleFacture(); }

 private:
  bool unique_;
  std::unique_ptr<fakes::Salesforce> holder_;

 protected:
  fakes::Salesforce& org() { return *holder_; }
  testsupport::TempDir dir;
  std::string path;
};

class UnguardedTest : public GuardTest {
 protected:
  UnguardedTest() : GuardTest(false) {}
};

TEST_F(GuardTest, TheDescribeSaysTheFieldIsUnique) {
  Start();
  auto unique = testing::SessionStore().FactureIdIsUnique();
  ASSERT_TRUE(unique) << unique.error().message();
  EXPECT_TRUE(*unique);
  EXPECT_EQ(org().host().Calls(route::kDescribe), 1u);
}

TEST_F(UnguardedTest, TheDescribeSaysTheFieldIsNotUniqueAndASecondRecordIsStored) {
  StoreElsewhere();
  Start();
  auto unique = testing::SessionStore().FactureIdIsUnique();
  ASSERT_TRUE(unique) << unique.error().message();
  EXPECT_FALSE(*unique);
  // What the guard is there for: without it the org takes a second record of the invoice.
  testsupport::CapturedStderr err;
  auto stored = testing::SessionStore().StoreFacture(Invoice(), path);
  err.Finish();
  ASSERT_TRUE(stored) << stored.error().error.message();
  EXPECT_EQ(stored->how, Settled::kWritten);
  EXPECT_EQ(org().RecordsFor("F1").size(), 2u);
}

TEST_F(GuardTest, ARefusedDescribeIsAnErrorWithItsCause) {
  org().Fail(route::kDescribe, 0,
             fakes::Answer(
                 403, R"([{"message":"insufficient access","errorCode":"INSUFFICIENT_ACCESS"}])"));
  Start();
  auto unique = testing::SessionStore().FactureIdIsUnique();
  ASSERT_FALSE(unique);
  EXPECT_THAT(unique.error().message(), HasSubstr("sobjects/Facture_Vadudo__c/describe"));
  EXPECT_THAT(unique.error().message(), HasSubstr("INSUFFICIENT_ACCESS"));
}

TEST_F(GuardTest, ARecordRefusedAsADuplicateIsLeftToTheRunThatStoredIt) {
  for (const Mode& mode : kModes) {
    NewOrg();
    const std::string other = StoreElsewhere();
    Start();
    testsupport::CapturedStderr err;
    Stored stored = mode.store(Invoice(), path);
    const std::string log = err.Finish();
    ASSERT_TRUE(stored) << mode.name << ": " << stored.error().error.message();
    EXPECT_EQ(stored->how, Settled::kByAnotherRun) << mode.name;
    EXPECT_EQ(stored->id, "") << mode.name;
    // The other run's record stays the only one; nothing of this run's file reached the org().
    auto records = org().RecordsFor("F1");
    ASSERT_EQ(records.size(), 1u) << mode.name;
    EXPECT_EQ(records[0].id, other) << mode.name;
    EXPECT_TRUE(org().Files().empty()) << mode.name;
    EXPECT_TRUE(org().Links().empty()) << mode.name;
    EXPECT_EQ(org().host().Calls(route::kUpload), 0u) << mode.name;
    // The refusal as the record create logs it, in both modes.
    EXPECT_THAT(log, HasSubstr("[crmlink] failed to process http request, [crmlink] Error. http "
                               "code: 400 Error Message:  duplicate value found: "
                               "Vadudo_Facture_Id__c duplicates value on record with id: " +
                               other))
        << mode.name;
  }
}

TEST(DuplicateFactureTest, OnlyARefusalOfThePortalIdCounts) {
  struct Case {
    const char* name;
    std::string code;
    std::string message;
    std::vector<std::string> fields;
    bool want;
  } cases[] = {
      {"message names the field",
       "DUPLICATE_VALUE",
       "duplicate value found: Vadudo_Facture_Id__c duplicates value on record with id: a0B1",
       {},
       true},
      {"fields name it",
       "DUPLICATE_VALUE",
       "duplicate value found",
       {"Vadudo_Facture_Id__c"},
       true},
      {"field hidden from the user",
       "DUPLICATE_VALUE",
       "duplicate value found: <unknown> duplicates value on record with id: <unknown>",
       {},
       false},
      {"another unique field",
       "DUPLICATE_VALUE",
       "duplicate value found: Numero__c duplicates value on record with id: a0B1",
       {"Numero__c"},
       false},
      {"another error",
       "FIELD_CUSTOM_VALIDATION_EXCEPTION",
       "duplicate value found: Vadudo_Facture_Id__c duplicates value on record with id: a0B1",
       {"Vadudo_Facture_Id__c"},
       false},
  };
  for (const Case& c : cases) {
    crmlink::SalesforceError e;
    e.HttpCode = 400;
    e.ErrorCode = c.code;
    e.ErrorMessage = c.message;
    e.fields = c.fields;
    EXPECT_EQ(internal::DuplicateFacture(e), c.want) << c.name;
  }
}

TEST_F(GuardTest, AnotherDuplicateRefusalStaysAFailure) {
  org().RefuseRecord("F1",
                     R"([{"message":"duplicate value found: <unknown> duplicates value on )"
                     R"(record with id: <unknown>","errorCode":"DUPLICATE_VALUE","fields":[]}])");
  Start();
  for (const Mode& mode : kModes) {
    testsupport::CapturedStderr err;
    Stored stored = mode.store(Invoice(), path);
    err.Finish();
    ASSERT_FALSE(stored) << mode.name;
    EXPECT_EQ(stored.error().part, StorePart::kRecord) << mode.name;
    EXPECT_EQ(stored.error().error.message(), "failed to create facture 'F1' into salesforce")
        << mode.name;
  }
  EXPECT_TRUE(org().Records().empty());
}

// The org's clock is set years away from this host's: only Salesforce's own readings count.
TEST_F(GuardTest, AStoredRecordMayBeCompletedOnlyOnceFifteenMinutesOldBySalesforcesClock) {
  const auto created = std::chrono::sys_days(std::chrono::year(2020) / 6 / 1) + 8h;
  struct Case {
    std::chrono::seconds age;
    bool young;
  } cases[] = {{0s, true}, {14min + 59s, true}, {15min, false}, {3h, false}};
  for (const Case& c : cases) {
    NewOrg();
    org().SetClock([created] { return created; });
    const std::string id = StoreElsewhere();
    Start();
    org().SetClock([&] { return created + c.age; });
    auto young = testing::SessionStore().TooYoungToComplete(id);
    ASSERT_TRUE(young) << c.age.count() << ": " << young.error().message();
    EXPECT_EQ(*young, c.young ? std::optional(c.age) : std::nullopt) << c.age.count();
  }
}

TEST_F(GuardTest, AnUnreadableAgeIsAnErrorWithItsCause) {
  org().Fail(route::kRead, 0,
             fakes::Answer(404, R"([{"message":"The requested resource does not )"
                                R"(exist","errorCode":"NOT_FOUND"}])"));
  const std::string id = StoreElsewhere();
  Start();
  auto young = testing::SessionStore().TooYoungToComplete(id);
  ASSERT_FALSE(young);
  EXPECT_THAT(young.error().message(),
              HasSubstr("failed to read when record '" + id + "' was created: "));
}

}  // namespace
}  // namespace salesforce
