// Invoices written with one composite call, against the fake org that keeps what it stores,
// resolves references and rolls a whole call back when one subrequest fails.
#include "salesforce/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/salesforce.h"
#include "logging/log.h"
#include "org.h"
#include "salesforce/retry.h"
#include "test_support.h"

namespace salesforce {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kData = "/services/data/v51.0/";

const std::string kPDF = "%PDF-1.4\nfake invoice\n%%EOF\n";

// Starts the org with the invoices' account and logs the package session in to it.
void StartAndLogIn(fakes::Salesforce& org) {
  fakes::Account account;
  account.id = "001ACC";
  account.sageId = "S1";
  testing::StartAndLogIn(org, account);
  org.host().ClearRequests();
}

class CompositeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartAndLogIn(org);
    testsupport::WriteFile(dir / "F1_2024-03-01.pdf", kPDF);
    path = (dir / "F1_2024-03-01.pdf").string();
  }
  void TearDown() override { logging::SetLevel(logging::Level::kInfo); }

  Facture Invoice() const {
    Facture f;
    f.Compte = "001ACC";
    f.VadudoFactureId = "F1";
    f.DateFacture = "2024-03-01";
    f.TotalHT = 100;
    f.TotalTTC = 120;
    return f;
  }

  // The body of the last composite call.
  json LastComposite() const {
    json call;
    for (const auto& r : org.host().Requests()) {
      if (r.route == fakes::sfroute::kComposite) call = json::parse(r.body);
    }
    return call;
  }
  // Nothing of the invoice or its file is left in the org.
  void ExpectNothingStored() const {
    EXPECT_TRUE(org.Records().empty());
    EXPECT_TRUE(org.Files().empty());
    EXPECT_TRUE(org.Links().empty());
  }

  fakes::Salesforce org;
  testsupport::TempDir dir;
  std::string path;
};

// An invoice whose record `id` is stored already: only its file is written.
Facture StoredRecord(const std::string& id) {
  Facture f;
  f.ID = id;
  return f;
}

std::vector<std::string> PlainLines(const std::string& captured) {
  std::vector<std::string> lines;
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

TEST(WriteModeTest, ParsesTheTwoNamesOnly) {
  EXPECT_EQ(ParseWriteMode("steps"), WriteMode::kSteps);
  EXPECT_EQ(ParseWriteMode("composite"), WriteMode::kComposite);
  EXPECT_EQ(ParseWriteMode("Composite"), std::nullopt);
  EXPECT_EQ(ParseWriteMode(""), std::nullopt);
}

TEST_F(CompositeTest, OneCallCreatesTheRecordItsFileAndTheLink) {
  testsupport::CapturedStderr err;
  auto id = testing::SessionStore(WriteMode::kComposite).StoreFacture(Invoice(), path);
  EXPECT_EQ(err.Finish(), "");
  ASSERT_TRUE(id) << id.error().error.message();

  EXPECT_THAT(org.RestCalls(), ElementsAre("POST " + kData + "composite"));
  json call = LastComposite();
  EXPECT_EQ(call["allOrNone"], true);
  const json& subs = call["compositeRequest"];
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0], (json{{"method", "POST"},
                           {"url", kData + "sobjects/Facture_Vadudo__c/"},
                           {"referenceId", "facture"},
                           {"body",
                            {{"Compte__c", "001ACC"},
                             {"DateFacture__c", "2024-03-01"},
                             {"Total_HT__c", 100.0},
                             {"Total_TTC__c", 120.0},
                             {"Vadudo_Facture_Id__c", "F1"}}}}));
  EXPECT_EQ(subs[1], (json{{"method", "POST"},
                           {"url", kData + "sobjects/ContentVersion"},
                           {"referenceId", "version"},
                           {"body",
                            {{"ContentLocation", "S"},
                             {"OwnerId", org.UserId()},
                             {"PathOnClient", path},
                             {"Title", "F1_2024-03-01"},
                             {"VersionData", "JVBERi0xLjQKZmFrZSBpbnZvaWNlCiUlRU9GCg=="},
                             {"temp__c", true}}}}));
  EXPECT_EQ(subs[2], (json{{"method", "GET"},
                           {"url", kData + "sobjects/ContentVersion/@{version.id}?fields="
                                           "ContentDocumentId"},
                           {"referenceId", "document"}}));
  EXPECT_EQ(subs[3], (json{{"method", "POST"},
                           {"url", kData + "sobjects/ContentDocumentLink/"},
                           {"referenceId", "link"},
                           {"body",
                            {{"ContentDocumentId", "@{document.ContentDocumentId}"},
                             {"LinkedEntityId", "@{facture.id}"},
                             {"ShareType", "V"},
                             {"Visibility", "AllUsers"}}}}));

  std::vector<fakes::FactureRecord> records = org.RecordsFor("F1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id->id);
  EXPECT_EQ(records[0].compte, "001ACC");
  EXPECT_EQ(records[0].ttc, 120);
  std::vector<fakes::UploadedFile> files = org.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].bytes, kPDF);
  EXPECT_TRUE(files[0].temp);
  std::vector<fakes::DocumentLink> links = org.Links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].linkedEntityId, id->id);
  EXPECT_EQ(links[0].documentId, files[0].documentId);
  EXPECT_EQ(links[0].shareType, "V");
  EXPECT_EQ(links[0].visibility, "AllUsers");
}

TEST_F(CompositeTest, RefusedRecordOrUploadLeavesNothingAndReportsItsStep) {
  org.RefuseRecord("F1");
  testsupport::CapturedStderr err;
  auto id = testing::SessionStore(WriteMode::kComposite).StoreFacture(Invoice(), path);
  EXPECT_THAT(PlainLines(err.Finish()),
              ElementsAre("[crmlink] failed to process http request, [crmlink] Error. http "
                          "code: 400 Error Message:  Montant hors plage autorisée Error Code: "
                          "FIELD_CUSTOM_VALIDATION_EXCEPTION"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().error.message(), "failed to create facture 'F1' into salesforce");
  EXPECT_EQ(id.error().part, StorePart::kRecord);
  ASSERT_NE(id.error().error.Payload<crmlink::SalesforceError>(), nullptr);
  EXPECT_EQ(id.error().error.Payload<crmlink::SalesforceError>()->ErrorCode,
            "FIELD_CUSTOM_VALIDATION_EXCEPTION");
  ExpectNothingStored();

  fakes::Salesforce other;
  other.RefuseUpload(path);
  StartAndLogIn(other);
  testsupport::CapturedStderr err2;
  id = testing::SessionStore(WriteMode::kComposite).StoreFacture(Invoice(), path);
  EXPECT_EQ(err2.Finish(), "");
  ASSERT_FALSE(id);
  // Worded as the separate upload's refusal: its status and Salesforce's answer, whose members
  // come back in name order once decoded from the composite answer.
  EXPECT_EQ(id.error().error.message(), "failed to upload file '" + path +
                                            "', error : ERROR: statuscode: 400, body: " +
                                            json::parse(fakes::kUploadRefusedBody).dump());
  EXPECT_EQ(id.error().part, StorePart::kFile);
  EXPECT_TRUE(other.Records().empty());
  EXPECT_TRUE(other.Files().empty());
}

TEST_F(CompositeTest, RefusedLinkLeavesNoFile) {
  // An org that reads an old record for the age check, then refuses to link to it (it holds
  // no such record).
  fakes::Salesforce refusing;
  refusing.Answer("GET", kData + "sobjects/Facture_Vadudo__c/a00MISSING",
                  [](const httplib::Request&, httplib::Response& res) {
                    res.set_content(
                        R"({"attributes":{"type":"Facture_Vadudo__c"},)"
                        R"("CreatedDate":"2024-01-01T00:00:00.000+0000","Id":"a00MISSING"})",
                        "application/json");
                  });
  StartAndLogIn(refusing);
  testsupport::CapturedStderr err;
  Facture stored = Invoice();
  stored.ID = "a00MISSING";
  auto st = testing::SessionStore(WriteMode::kComposite).StoreFacture(stored, path);
  std::vector<std::string> lines = PlainLines(err.Finish());
  ASSERT_FALSE(st);
  // The version was rolled back with the link, so the file names it.
  EXPECT_EQ(st.error().error.message(),
            "failed to link file '" + path + "' to object 'a00MISSING'");
  EXPECT_EQ(st.error().part, StorePart::kFile);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[crmlink] failed to process http request, [crmlink] Error. "
                                  "http code: 400 Error Message:  Linked Entity ID"));
  EXPECT_TRUE(refusing.Files().empty());
  EXPECT_TRUE(refusing.Links().empty());
}

TEST_F(CompositeTest, AnswerLostAfterStoringIsResolvedByTheLookUp) {
  org.Fail(fakes::sfroute::kComposite, 1, fakes::ErrorAfterStoring());
  testsupport::CapturedStderr err;
  auto id = testing::SessionStore(WriteMode::kComposite).StoreFacture(Invoice(), path);
  // The fault is logged as a create's is, then settled by the look-up.
  EXPECT_THAT(PlainLines(err.Finish()),
              ElementsAre(HasSubstr("[crmlink] failed to process http request, [crmlink] Error. "
                                    "http code: 500")));
  ASSERT_TRUE(id) << id.error().error.message();
  std::vector<fakes::FactureRecord> records = org.RecordsFor("F1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id->id);
  EXPECT_EQ(org.LinkedDocuments(id->id).size(), 1u);
  std::vector<std::string> calls = org.RestCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1], HasSubstr("WHERE+Vadudo_Facture_Id__c+%3D+%27F1%27"));
}

TEST_F(CompositeTest, ConnectionDroppedAfterStoringSendsNothingTwice) {
  org.Fail(fakes::sfroute::kComposite, 1, fakes::DropAfterStoring());
  testsupport::CapturedStderr err;
  auto created = testing::SessionStore(WriteMode::kComposite).StoreFacture(Invoice(), path);
  err.Finish();
  ASSERT_TRUE(created) << created.error().error.message();
  std::vector<fakes::FactureRecord> records = org.RecordsFor("F1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, created->id);
  EXPECT_EQ(org.LinkedDocuments(created->id).size(), 1u);
  EXPECT_EQ(org.Files().size(), 1u);
  EXPECT_EQ(org.host().Calls(fakes::sfroute::kComposite), 1u);
}

TEST_F(CompositeTest, FaultWithNothingStoredIsLookedUpThenSentAgain) {
  internal::SetRetryPolicy(1, [](std::chrono::milliseconds) {});
  org.Fail(fakes::sfroute::kComposite, 1, fakes::Unavailable());
  testsupport::CapturedStderr err;
  auto created = testing::SessionStore(WriteMode::kComposite).StoreFacture(Invoice(), path);
  std::string log = err.Finish();
  internal::SetRetryPolicy(3, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(created) << created.error().error.message();
  std::vector<fakes::FactureRecord> records = org.RecordsFor("F1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(org.LinkedDocuments(records[0].id).size(), 1u);
  std::vector<std::string> calls = org.RestCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[1], HasSubstr("WHERE+Vadudo_Facture_Id__c+%3D+%27F1%27"));
  EXPECT_EQ(calls[2], "POST " + kData + "composite");
  EXPECT_THAT(log, HasSubstr("WARN Retrying POST " + org.BaseUrl() +
                             " in 1s (503 Service Unavailable), attempt 2 of 2"));
}

TEST_F(CompositeTest, UncertainAttachIsSettledByTheRecordsLinks) {
  fakes::FactureRecord stored;
  stored.vadudoId = "F1";
  stored.withFile = false;
  fakes::Salesforce held;
  std::string recordID = held.AddRecord(stored);
  // The call is carried out but its answer is a server fault; the org's own answer to the
  // look-up then shows the link.
  held.Fail(fakes::sfroute::kComposite, 1, fakes::ErrorAfterStoring());
  StartAndLogIn(held);
  ASSERT_TRUE(
      testing::SessionStore(WriteMode::kComposite).StoreFacture(StoredRecord(recordID), path));
  EXPECT_EQ(held.LinkedDocuments(recordID).size(), 1u);
  std::vector<std::string> calls = held.RestCalls();
  // The look for an earlier upload linked to nothing, the call, the look-up.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[2], HasSubstr("WHERE+Id+%3D+%27" + recordID + "%27"));
}

TEST_F(CompositeTest, StoredRecordWithoutItsFileIsCompletedWithThreeSubrequests) {
  fakes::FactureRecord stored;
  stored.vadudoId = "F1";
  stored.withFile = false;
  fakes::Salesforce held;
  std::string recordID = held.AddRecord(stored);
  StartAndLogIn(held);

  ASSERT_TRUE(
      testing::SessionStore(WriteMode::kComposite).StoreFacture(StoredRecord(recordID), path));
  // First the look for an earlier upload linked to nothing, then whether another run attached a
  // file to the record meanwhile.
  EXPECT_THAT(
      held.RestCalls(),
      ElementsAre(
          HasSubstr("FROM+ContentVersion+WHERE+PathOnClient"), "POST " + kData + "composite",
          HasSubstr("FROM+ContentDocumentLink+WHERE+LinkedEntityId+%3D+%27" + recordID + "%27")));
  json call;
  for (const auto& r : held.host().Requests()) {
    if (r.route == fakes::sfroute::kComposite) call = json::parse(r.body);
  }
  const json& subs = call["compositeRequest"];
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0]["referenceId"], "version");
  EXPECT_EQ(subs[2]["body"]["LinkedEntityId"], recordID);
  EXPECT_EQ(held.LinkedDocuments(recordID).size(), 1u);
  EXPECT_EQ(held.Records().size(), 1u);
}

TEST_F(CompositeTest, FileTooLargeForOneCallGoesStepByStep) {
  logging::SetLevel(logging::Level::kDebug);
  testsupport::CapturedStderr err;
  // The 28-byte file makes 40 bytes of Base64.
  auto id = testing::SessionStore(WriteMode::kComposite, 39).StoreFacture(Invoice(), path);
  std::string log = err.Finish();
  ASSERT_TRUE(id) << id.error().error.message();
  EXPECT_THAT(log, HasSubstr("DEBU Facture F1 is too large for one composite call, writing it "
                             "step by step."));
  std::vector<std::string> calls = org.RestCalls();
  // The record, the upload, its read, the link, the look at the record's links and the flag.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "POST " + kData + "sobjects/Facture_Vadudo__c/");
  EXPECT_EQ(org.LinkedDocuments(id->id).size(), 1u);

  // At the limit it still goes in one call.
  org.host().ClearRequests();
  ASSERT_TRUE(testing::SessionStore(WriteMode::kComposite, 40).StoreFacture(Invoice(), path));
  EXPECT_THAT(org.RestCalls(), ElementsAre("POST " + kData + "composite"));
}

}  // namespace
}  // namespace salesforce
