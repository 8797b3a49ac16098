// Answers nested far deeper than any Salesforce answer: each decoding refuses them with a clear
// error instead of building a value that later copies and prints would recurse through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"
#include "org.h"

namespace crmlink {
namespace {

using ::testing::HasSubstr;
using testing::LogLines;

// `levels` arrays around a number: "[[[1]]]" for 3.
std::string Nested(size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

constexpr size_t kDeep = 200000;  // far past what a recursive copy survives on a 8 MiB stack

TEST(JSONDepth, ParseKeepsTheLimitAndRefusesOneLevelMore) {
  ASSERT_TRUE(internal::ParseJSON(Nested(internal::kMaxJSONDepth)));
  auto deeper = internal::ParseJSON(Nested(internal::kMaxJSONDepth + 1));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "JSON nested deeper than 64 levels");
  // Objects count like arrays.
  std::string objects;
  for (size_t i = 0; i < 65; ++i) objects += R"({"a":)";
  objects += "1" + std::string(65, '}');
  EXPECT_FALSE(internal::ParseJSON(objects));
}

// Every REST answer the client decodes, served nested too deeply by the fake org.
class DeepAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string deepRecord =
        R"({"totalSize":1,"done":true,"records":[{"Id":"a01","Deep":)" + Nested(kDeep) + "}]}";
    const std::string deepObject = R"({"Id":"068","Deep":)" + Nested(kDeep) + "}";
    const std::string deepErrors = R"({"id":"","success":false,"errors":)" + Nested(kDeep) + "}";
    sf.Answer("GET", "/services/data/v51.0/query",
              [deepRecord](const httplib::Request&, httplib::Response& res) {
                res.set_content(deepRecord, "application/json");
              });
    sf.Answer("GET", "/services/data/v51.0/sobjects/ContentVersion/068",
              [deepObject](const httplib::Request&, httplib::Response& res) {
                res.set_content(deepObject, "application/json");
              });
    sf.Answer("POST", "/services/data/v51.0/sobjects/Account/",
              [](const httplib::Request&, httplib::Response& res) {
                res.status = 400;
                res.set_content(Nested(kDeep), "application/json");
              });
    sf.Answer("POST", "/services/data/v51.0/sobjects/ContentVersion",
              [deepErrors](const httplib::Request&, httplib::Response& res) {
                res.status = 201;
                res.set_content(deepErrors, "application/json");
              });
    sf.Start();
    client = testing::LoggedIn(sf);
  }

  fakes::Salesforce sf{testing::OrgOptions()};
  std::unique_ptr<Client> client;
};

TEST_F(DeepAnswers, QueryPageFails) {
  auto page = client->Query("SELECT Id FROM Facture_Vadudo__c");
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error().message(), HasSubstr("JSON nested deeper than 64 levels"));
}

TEST_F(DeepAnswers, RecordReadFailsWithItsDecodeLine) {
  testsupport::CapturedStderr err;
  SObject version = client->NewSObject("ContentVersion");
  EXPECT_FALSE(version.Get("068"));
  EXPECT_THAT(
      LogLines(err.Finish()),
      ::testing::ElementsAre("[crmlink] json decode failed, JSON nested deeper than 64 levels"));
}

TEST_F(DeepAnswers, RefusalIsKeptAsRawText) {
  testsupport::CapturedStderr err;
  SObject account = client->NewSObject("Account");
  account.Set("Name", nlohmann::json("Acme"));
  EXPECT_FALSE(account.Create());
  std::vector<std::string> lines = LogLines(err.Finish());
  ASSERT_EQ(lines.size(), 1u);
  // Not a decodable error list: the body is the message, as for any other unknown shape.
  EXPECT_TRUE(lines[0].starts_with("[crmlink] failed to process http request, [[[["))
      << lines[0].substr(0, 200);
}

TEST_F(DeepAnswers, UploadAnswerFails) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "f.pdf", "%PDF-1.4");
  auto id = client->UploadFile((dir / "f.pdf").string());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "JSON nested deeper than 64 levels");
}

TEST(JSONDepth, DeepErrorBodyDecodesAsText) {
  errors::Error e = ParseSalesforceError(500, Nested(kDeep));
  const SalesforceError* sfe = e.Payload<SalesforceError>();
  ASSERT_NE(sfe, nullptr);
  EXPECT_EQ(sfe->ErrorCode, "");
  EXPECT_EQ(sfe->Message.size(), 2 * kDeep + 1);
}

}  // namespace
}  // namespace crmlink
