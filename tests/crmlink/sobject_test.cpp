#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"
#include "org.h"

namespace crmlink {
namespace {

using nlohmann::json;
using testing::LogLines;

// What a failed record operation hands back as its cause: why nothing went out, Salesforce's
// refusal, or an answer that could not be read.
enum class Cause { kNotSent, kRefusal, kUnread };

Cause KindOf(const errors::Error& err) {
  if (err.Payload<NotSent>() != nullptr) return Cause::kNotSent;
  if (err.Payload<SalesforceError>() != nullptr) return Cause::kRefusal;
  return Cause::kUnread;
}

std::vector<std::string> Keys(const std::map<std::string, Value>& fields) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : fields) keys.push_back(key);
  return keys;
}

TEST(BlacklistedUpdateFields, HoldsTheFifteenNamesInOrder) {
  EXPECT_EQ(
      internal::BlacklistedUpdateFields,
      (std::vector<std::string>{"LastModifiedDate", "LastReferencedDate", "IsClosed",
                                "ContactPhone", "CreatedById", "CaseNumber", "ContactFax",
                                "ContactMobile", "IsDeleted", "LastViewedDate", "SystemModstamp",
                                "CreatedDate", "ContactEmail", "ClosedDate", "LastModifiedById"}));
}

TEST(MakeCopy, LeavesOutReservedExternalIdAndBlacklistedFields) {
  Client client("http://127.0.0.1:1", "c", "51.0");
  SObject record = client.NewSObject("Account");
  record.setID("001");
  record.Set("ExternalIDField", json("Name"));
  record.Set("Name", json("Acme"));
  record.Set("CreatedDate", json("2024"));
  record.Set("IsDeleted", json(false));
  record.Set("createddate", json("kept"));
  record.Set("Amount", json(3.0));
  record.Set("", json("empty key"));
  EXPECT_THAT(Keys(internal::makeCopy(record)),
              ::testing::ElementsAre("", "Amount", "createddate"));

  record.Set("ExternalIDField", json(""));
  EXPECT_THAT(Keys(internal::makeCopy(record)),
              ::testing::ElementsAre("Amount", "Name", "createddate"));
}

TEST(SObjectAttributes, TypeComesFromEitherFormOfAttributes) {
  const struct {
    const char* name;
    std::optional<Value> attributes;
    std::string type;
    std::string url;
    bool present;
  } cases[] = {
      {"none", std::nullopt, "", "", false},
      {"struct", Value(SObjectAttributes{"Account", "/a"}), "Account", "/a", true},
      {"decoded map", Value(json::parse(R"({"type":"Case","url":"/c"})")), "Case", "/c", true},
      {"decoded map with a number type", Value(json::parse(R"({"type":3,"url":null})")), "", "",
       true},
      {"text", Value(json("Account")), "", "", false},
  };
  for (const auto& c : cases) {
    SObject record;
    if (c.attributes) record.Set("attributes", *c.attributes);
    std::optional<SObjectAttributes> a = record.AttributesField();
    EXPECT_EQ(a.has_value(), c.present) << c.name;
    if (a) {
      EXPECT_EQ(a->Type, c.type) << c.name;
      EXPECT_EQ(a->URL, c.url) << c.name;
    }
    EXPECT_EQ(record.Type(), c.type) << c.name;
  }
}

TEST(SetType, KeepsTheUrlOfAStructButDropsADecodedMap) {
  SObject typed;
  typed.Set("attributes", SObjectAttributes{"Old", "/keep"});
  typed.setType("New");
  EXPECT_EQ(typed.AttributesField()->URL, "/keep");
  EXPECT_EQ(typed.Type(), "New");

  SObject decoded;
  decoded.Set("attributes", json::parse(R"({"type":"Old","url":"/lost"})"));
  decoded.setType("New");
  EXPECT_EQ(decoded.Type(), "New");
  EXPECT_EQ(decoded.AttributesField()->URL, "");
}

TEST(SObjectAccessors, ReadOnlyTheirOwnKinds) {
  SObject record;
  record.Set("Amount", json(3.0));
  record.Set("__client__", json("not a client"));
  EXPECT_EQ(record.StringField("Amount"), "");
  EXPECT_EQ(record.StringField("missing"), "");
  EXPECT_EQ(record.InterfaceField("missing"), nullptr);
  EXPECT_EQ(record.client(), nullptr);
  record.setClient(nullptr);
  EXPECT_EQ(record.client(), nullptr);
}

class RecordOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Answer(
        "GET", R"(/services/data/v51\.0/sobjects/Account/001)",
        [](const httplib::Request&, httplib::Response& res) {
          res.set_content(
              R"({"attributes":{"type":"Account","url":"/services/data/v51.0/sobjects/Account/001"},"Id":"001","Name":"Acme","Employees":120,"Tags":[1,{"n":2}]})",
              "application/json");
        });
    fake_.Answer(
        "GET", R"(/services/data/v51\.0/sobjects/Account/404)",
        [](const httplib::Request&, httplib::Response& res) {
          res.status = 404;
          res.set_content(
              R"([{"message":"The requested resource does not exist","errorCode":"NOT_FOUND"}])",
              "application/json");
        });
    fake_.Answer("GET", R"(/services/data/v51\.0/sobjects/Account/array)",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content("[]", "application/json");
                 });
    fake_.Answer(
        "POST", R"(/services/data/v51\.0/sobjects/(\w+)/)",
        [](const httplib::Request& req, httplib::Response& res) {
          res.status = 201;
          if (req.matches[1] == "Refused") {
            res.set_content(R"({"id":"a01X","success":false,"errors":[]})", "application/json");
          } else if (req.matches[1] == "NoId") {
            res.set_content(R"({"id":"","success":true})", "application/json");
          } else if (req.matches[1] == "Bad") {
            res.status = 400;
            res.set_content(
                R"([{"message":"Required fields are missing: [Name]","errorCode":"REQUIRED_FIELD_MISSING"}])",
                "application/json");
          } else {
            res.set_content(R"({"id":"a01NEW","success":true,"errors":[]})", "application/json");
          }
        });
    fake_.Answer("PATCH", R"(/services/data/v51\.0/sobjects/(\w+)/(\w+))",
                 [](const httplib::Request& req, httplib::Response& res) {
                   if (req.matches[2] == "bad") {
                     res.status = 400;
                     res.set_content(
                         R"([{"message":"No such column","errorCode":"INVALID_FIELD"}])",
                         "application/json");
                   } else {
                     res.status = 204;
                   }
                 });
    fake_.Start();
    client_ = testing::LoggedIn(fake_);
  }

  fakes::Salesforce fake_{testing::OrgOptions()};
  std::unique_ptr<Client> client_;
};

TEST_F(RecordOperations, GetReadsTheAnswerIntoTheRecord) {
  SObject record = client_->NewSObject("Account");
  record.Set("Local", json("stays"));
  testsupport::CapturedStderr err;
  ASSERT_EQ(record.Get("001"), &record);
  EXPECT_EQ(err.Finish(), "");

  auto requests = fake_.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/services/data/v51.0/sobjects/Account/001");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer SESSION-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");

  EXPECT_EQ(record.ID(), "001");
  EXPECT_EQ(record.StringField("Local"), "stays");
  EXPECT_EQ(record.client(), client_.get());
  const json& employees = std::get<json>(*record.InterfaceField("Employees"));
  EXPECT_TRUE(employees.is_number_float());
  EXPECT_EQ(employees.get<double>(), 120.0);
  EXPECT_TRUE(std::get<json>(*record.InterfaceField("Tags"))[1]["n"].is_number_float());
  EXPECT_TRUE(std::holds_alternative<json>(*record.InterfaceField("attributes")));
  EXPECT_EQ(record.AttributesField()->URL, "/services/data/v51.0/sobjects/Account/001");
}

TEST_F(RecordOperations, GetUsesItsArgumentOverTheStoredId) {
  SObject record = client_->NewSObject("Account");
  record.setID("999");
  ASSERT_EQ(record.Get("001"), &record);
  EXPECT_EQ(fake_.host().Requests().at(0).target, "/services/data/v51.0/sobjects/Account/001");
  ASSERT_EQ(record.Get(), &record);  // the stored id is now the answer's "001"
  EXPECT_EQ(fake_.host().Requests().size(), 2u);
}

TEST_F(RecordOperations, GetFailuresAreLoggedWithTheirReason) {
  const struct {
    const char* id;
    std::string line;
    Cause cause;
  } cases[] = {
      {"", "[crmlink] object id not found.", Cause::kNotSent},
      {"404",
       "[crmlink] http request failed, [crmlink] Error. http code: 404 Error Message:  The "
       "requested resource does not exist Error Code: NOT_FOUND",
       Cause::kRefusal},
      {"array", "[crmlink] json decode failed, cannot decode JSON array into a record",
       Cause::kUnread},
  };
  for (const auto& c : cases) {
    SObject record = client_->NewSObject("Account");
    record.setID("001");
    testsupport::CapturedStderr err;
    auto read = record.Get(c.id);
    ASSERT_FALSE(read) << c.id;
    EXPECT_EQ(KindOf(read.error()), c.cause) << c.id;
    EXPECT_THAT(LogLines(err.Finish()), ::testing::ElementsAre(c.line));
    EXPECT_EQ(record.ID(), "001");
  }
  EXPECT_EQ(fake_.host().Requests().size(), 2u);  // nothing sent without an id
}

TEST_F(RecordOperations, CreateSendsTheRequestCopyAndStoresTheNewId) {
  SObject record = client_->NewSObject("Facture_Vadudo__c");
  record.setID("old");
  record.Set("Name", json("F-1"));
  record.Set("Total_HT__c", json(120.0));
  record.Set("Total_TTC__c", json(144.5));
  record.Set("CreatedDate", json("never sent"));
  testsupport::CapturedStderr err;
  ASSERT_EQ(record.Create(), &record);
  EXPECT_EQ(err.Finish(), "");
  EXPECT_EQ(record.ID(), "a01NEW");

  auto requests = fake_.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/services/data/v51.0/sobjects/Facture_Vadudo__c/");
  EXPECT_EQ(requests[0].body, R"({"Name":"F-1","Total_HT__c":120,"Total_TTC__c":144.5})");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer SESSION-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
}

TEST_F(RecordOperations, CreateFailuresAreLoggedWithTheirReason) {
  const struct {
    const char* type;
    std::string line;
    Cause cause;
  } cases[] = {
      {"Refused", "[crmlink] failed to parse response, request was unsuccessful", Cause::kUnread},
      {"NoId", "[crmlink] failed to parse response, request was unsuccessful", Cause::kUnread},
      {"Bad",
       "[crmlink] failed to process http request, [crmlink] Error. http code: 400 Error "
       "Message:  Required fields are missing: [Name] Error Code: REQUIRED_FIELD_MISSING",
       Cause::kRefusal},
  };
  for (const auto& c : cases) {
    SObject record = client_->NewSObject(c.type);
    record.setID("kept");
    testsupport::CapturedStderr err;
    auto created = record.Create();
    ASSERT_FALSE(created) << c.type;
    EXPECT_EQ(KindOf(created.error()), c.cause) << c.type;
    EXPECT_THAT(LogLines(err.Finish()), ::testing::ElementsAre(c.line));
    EXPECT_EQ(record.ID(), "kept");
  }
}

TEST_F(RecordOperations, UpdatePatchesTheRecordAndIgnoresTheAnswer) {
  SObject record = client_->NewSObject("ContentVersion");
  record.setID("068A");
  record.Set("temp__c", json(true));
  record.Set("attributes", json::parse(R"({"type":"ContentVersion","url":"/x"})"));
  ASSERT_EQ(record.Update(), &record);
  auto requests = fake_.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].target, "/services/data/v51.0/sobjects/ContentVersion/068A");
  EXPECT_EQ(requests[0].body, R"({"temp__c":true})");
}

TEST_F(RecordOperations, UpdateFailureLogsEmptyBytesCommaAndError) {
  SObject record = client_->NewSObject("ContentVersion");
  record.setID("bad");
  testsupport::CapturedStderr err;
  auto updated = record.Update();
  ASSERT_FALSE(updated);
  ASSERT_EQ(KindOf(updated.error()), Cause::kRefusal);
  EXPECT_EQ(updated.error().Payload<SalesforceError>()->ErrorCode, "INVALID_FIELD");
  EXPECT_THAT(LogLines(err.Finish()),
              ::testing::ElementsAre("[crmlink] failed to process http request, [] , [crmlink] "
                                     "Error. http code: 400 Error Message:  No such column Error "
                                     "Code: INVALID_FIELD"));
}

TEST_F(RecordOperations, NonFiniteNumberIsLoggedAndNothingSent) {
  for (bool update : {false, true}) {
    SObject record = client_->NewSObject("Account");
    record.setID("001");
    record.Set("Amount", json(std::numeric_limits<double>::infinity()));
    testsupport::CapturedStderr err;
    auto result = update ? record.Update() : record.Create();
    ASSERT_FALSE(result);
    EXPECT_EQ(KindOf(result.error()), Cause::kNotSent);
    EXPECT_THAT(LogLines(err.Finish()),
                ::testing::ElementsAre("[crmlink] failed to convert sobject to json, unsupported "
                                       "value: inf"));
  }
  EXPECT_TRUE(fake_.host().Requests().empty());
}

TEST_F(RecordOperations, RefusedRecordsSendAndLogNothing) {
  SObject untyped = client_->NewSObject();
  untyped.setID("001");
  SObject detached;
  detached.setType("Account");
  detached.setID("001");
  SObject withoutId = client_->NewSObject("Account");
  testsupport::CapturedStderr err;
  for (SObject* record : {&untyped, &detached}) {
    for (auto result : {record->Get(), record->Get("001"), record->Create(), record->Update()}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(KindOf(result.error()), Cause::kNotSent);
    }
  }
  auto updated = withoutId.Update();
  ASSERT_FALSE(updated);
  EXPECT_EQ(KindOf(updated.error()), Cause::kNotSent);
  EXPECT_EQ(err.Finish(), "");
  EXPECT_TRUE(fake_.host().Requests().empty());
}

TEST(SetIDFromResponseData, StoresOnlyASuccessfulId) {
  const struct {
    const char* data;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"id":"a01","success":true,"errors":[]})", ""},
      {R"({"id":"a01","success":false})", "request was unsuccessful"},
      {R"({"id":"","success":true})", "request was unsuccessful"},
      {R"({"success":true})", "request was unsuccessful"},
      {"null", "request was unsuccessful"},
      {R"({"id":5,"success":true})",
       R"(failed to process response data, create response member "id" is not a string)"},
      {"[]", "failed to process response data, cannot decode JSON array into a create response"},
  };
  for (const auto& c : cases) {
    SObject record;
    errors::Status s = internal::setIDFromResponseData(record, c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.data;
      EXPECT_EQ(record.ID(), "a01");
    } else {
      ASSERT_FALSE(s.has_value()) << c.data;
      EXPECT_EQ(s.error().message(), c.error);
      EXPECT_EQ(record.InterfaceField("Id"), nullptr);
    }
  }
  SObject record;
  errors::Status syntax = internal::setIDFromResponseData(record, "");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().message().starts_with(
      "failed to process response data, [json.exception.parse_error.101]"));
}

}  // namespace
}  // namespace crmlink
