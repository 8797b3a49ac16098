#include "fakes/salesforce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fakes/wire.h"
#include "test_support.h"
#include "wire_client.h"

namespace fakes {
namespace {

using nlohmann::json;
using testsupport::Exchange;
using testsupport::HttpRequest;

const std::string kData = "/services/data/v51.0";

std::string Escaped(const std::string& soql) { return wire::EscapeSegment(soql); }

// An org with one account, a record stored with its file and one stored without, and a logged
// in session.
class FakeOrgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.pageSize = 2;
    org = std::make_unique<Salesforce>(options);
    org->AddAccount({"001A", "Acme", "C1", false, {}});
    for (const Account& a : moreAccounts) org->AddAccount(a);
    withFile = org->AddRecord({"", "", "001A", "F1", "01/02/2024", 1, 1.2, true});
    without_file = org->AddRecord({"", "", "001A", "F2", "01/02/2024", 2, 2.4, false});
    org->Start();
    auto a = Exchange(org->host().port(),
                      HttpRequest("POST", "/services/oauth2/token",
                                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  "grant_type=client_credentials&client_id=" + options.clientId +
                                      "&client_secret=" + options.clientSecret));
    token = json::parse(a.Body()).at("access_token");
  }

  // One REST call; the answer's status and body (null when empty).
  std::pair<int, json> Call(const std::string& method, const std::string& target,
                            const json& body = nullptr) {
    auto a = Exchange(org->host().port(), HttpRequest(method, target,
                                                      {{"Authorization", "Bearer " + token},
                                                       {"Content-Type", "application/json"}},
                                                      body.is_null() ? "" : body.dump()));
    return {a.status, a.Body().empty() ? json() : json::parse(a.Body())};
  }
  std::pair<int, json> Query(const std::string& soql) {
    return Call("GET", kData + "/query?q=" + Escaped(soql));
  }
  std::string NewRecord(const std::string& vadudoId) {
    auto [status, body] = Call("POST", kData + "/sobjects/Facture_Vadudo__c",
                               {{"Compte__c", "001A"},
                                {"Vadudo_Facture_Id__c", vadudoId},
                                {"DateFacture__c", "01/03/2024"},
                                {"Total_HT__c", 10.0},
                                {"Total_TTC__c", 12.0}});
    EXPECT_EQ(status, 201) << body;
    return body.value("id", "");
  }
  std::string NewDocument() {
    auto [status, body] = Call("POST", kData + "/sobjects/ContentVersion",
                               {{"Title", "t"},
                                {"PathOnClient", "t.pdf"},
                                {"ContentLocation", "S"},
                                {"OwnerId", org->UserId()},
                                {"VersionData", wire::EncodeBase64("%PDF-")}});
    EXPECT_EQ(status, 201) << body;
    return Call("GET", kData + "/sobjects/ContentVersion/" + body.value("id", ""))
        .second.value("ContentDocumentId", "");
  }
  std::pair<int, json> Link(const std::string& document, const std::string& record) {
    return Call("POST", kData + "/sobjects/ContentDocumentLink",
                {{"ContentDocumentId", document},
                 {"LinkedEntityId", record},
                 {"ShareType", "V"},
                 {"Visibility", "AllUsers"}});
  }

  SalesforceOptions options;
  std::vector<Account> moreAccounts;  // beside 001A
  std::unique_ptr<Salesforce> org;
  std::string withFile, without_file, token;
};

TEST_F(FakeOrgTest, StoredInvoiceQueryCarriesLinkedDocumentsOverPages) {
  NewRecord("F3");
  auto [status, first] = Query(std::string(kFacturesQuery));
  ASSERT_EQ(status, 200) << first;
  EXPECT_EQ(first["totalSize"], 3);
  EXPECT_EQ(first["done"], false);
  ASSERT_EQ(first["records"].size(), 2u);
  const json& linked = first["records"][0]["ContentDocumentLinks"];
  EXPECT_EQ(linked["totalSize"], 1);
  EXPECT_EQ(linked["done"], true);
  EXPECT_EQ(linked["records"][0]["ContentDocumentId"], org->LinkedDocuments(withFile)[0]);
  EXPECT_TRUE(first["records"][1]["ContentDocumentLinks"].is_null());
  auto [status2, second] = Call("GET", first["nextRecordsUrl"].get<std::string>());
  ASSERT_EQ(status2, 200) << second;
  EXPECT_EQ(second["done"], true);
  EXPECT_EQ(second["records"][0]["Vadudo_Facture_Id__c"], "F3");
  // The org reads the statement: without the nested query, no documents.
  auto old = Query(
      "SELECT Name, Id, Compte__c, Vadudo_Facture_Id__c, DateFacture__c, Total_HT__c, "
      "Total_TTC__c FROM Facture_Vadudo__c");
  ASSERT_EQ(old.first, 200) << old.second;
  EXPECT_FALSE(old.second["records"][0].contains("ContentDocumentLinks"));
}

TEST_F(FakeOrgTest, NestedDocumentsBeyondTheirPageAreFollowedByTheirOwnLocator) {
  options.linksPageSize = 1;
  SetUp();
  std::string second_document = NewDocument();
  ASSERT_EQ(Link(second_document, withFile).first, 201);
  auto [status, page] = Query(std::string(kFacturesQuery));
  const json& linked = page["records"][0]["ContentDocumentLinks"];
  EXPECT_EQ(linked["totalSize"], 2);
  EXPECT_EQ(linked["done"], false);
  ASSERT_TRUE(linked.contains("nextRecordsUrl")) << linked;
  auto [status2, more] = Call("GET", linked["nextRecordsUrl"].get<std::string>());
  ASSERT_EQ(status2, 200) << more;
  EXPECT_EQ(more["records"][0]["ContentDocumentId"], second_document);
}

TEST_F(FakeOrgTest, LookupFindsThePortalIdOnlyWhenEscapedBySoqlRules) {
  const std::string awkward = "it's a \\ \"quoted\"\n\ttab";
  std::string id = NewRecord(awkward);
  struct Case {
    const char* name;
    std::string literal;
    int status;
    size_t found;
  } cases[] = {
      {"escaped", SoqlLiteral(awkward), 200, 1},
      {"quote left bare", "'it's a'", 400, 0},
      {"unknown escape", "'\\q'", 400, 0},
      {"unterminated", "'F1", 400, 0},
      {"plain id", "'F1'", 200, 1},
      {"absent id", "'F9'", 200, 0},
  };
  for (const Case& c : cases) {
    auto [status, body] = Query(std::string(kLookupQueryPrefix) + c.literal);
    EXPECT_EQ(status, c.status) << c.name << body;
    if (status != 200) {
      EXPECT_EQ(body[0]["errorCode"], "MALFORMED_QUERY") << c.name;
      continue;
    }
    ASSERT_EQ(body["records"].size(), c.found) << c.name << body;
  }
  auto [status, body] = Query(std::string(kLookupQueryPrefix) + SoqlLiteral(awkward));
  EXPECT_EQ(body["records"][0]["Id"], id);
  EXPECT_TRUE(body["records"][0]["ContentDocumentLinks"].is_null());
  // A query that is not %-escaped on the wire is refused.
  auto raw = Call("GET", kData + "/query?q=SELECT Id FROM Account");
  EXPECT_EQ(raw.first, 400);
}

TEST_F(FakeOrgTest, SecondLinkOfTheSameDocumentIsADuplicate) {
  std::string document = NewDocument();
  EXPECT_EQ(Link(document, without_file).first, 201);
  auto [status, body] = Link(document, without_file);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body[0]["errorCode"], "DUPLICATE_VALUE");
  EXPECT_EQ(org->LinkedDocuments(without_file).size(), 1u);
}

TEST_F(FakeOrgTest, ExpiredSessionsAreRefusedUntilTheNextLogin) {
  org->ExpireSessions();
  auto [status, body] = Query(std::string(kAccountsQuery));
  EXPECT_EQ(status, 401);
  EXPECT_EQ(body,
            json::parse(
                R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])"));
  SetUp();
  EXPECT_EQ(Query(std::string(kAccountsQuery)).first, 200);
}

// The composite of one new invoice: record, file, its document id by reference, link.
json InvoiceComposite(const std::string& vadudoId, const std::string& owner,
                      const std::string& shareType = "V") {
  return {{"allOrNone", true},
          {"compositeRequest",
           json::array(
               {{{"method", "POST"},
                 {"url", kData + "/sobjects/Facture_Vadudo__c"},
                 {"referenceId", "facture"},
                 {"body",
                  {{"Compte__c", "001A"},
                   {"Vadudo_Facture_Id__c", vadudoId},
                   {"DateFacture__c", "01/03/2024"},
                   {"Total_HT__c", 10.0},
                   {"Total_TTC__c", 12.0}}}},
                {{"method", "POST"},
                 {"url", kData + "/sobjects/ContentVersion"},
                 {"referenceId", "version"},
                 {"body",
                  {{"Title", vadudoId},
                   {"PathOnClient", vadudoId + ".pdf"},
                   {"ContentLocation", "S"},
                   {"OwnerId", owner},
                   {"VersionData", wire::EncodeBase64("%PDF-1.4")},
                   {"temp__c", true}}}},
                {{"method", "GET"},
                 {"url", kData + "/sobjects/ContentVersion/@{version.id}?fields=ContentDocumentId"},
                 {"referenceId", "document"}},
                {{"method", "POST"},
                 {"url", kData + "/sobjects/ContentDocumentLink"},
                 {"referenceId", "link"},
                 {"body",
                  {{"ContentDocumentId", "@{document.ContentDocumentId}"},
                   {"LinkedEntityId", "@{facture.id}"},
                   {"ShareType", shareType},
                   {"Visibility", "AllUsers"}}}}})}};
}

TEST_F(FakeOrgTest, CompositeRunsInOrderWithReferences) {
  auto [status, body] = Call("POST", kData + "/composite", InvoiceComposite("F5", org->UserId()));
  ASSERT_EQ(status, 200) << body;
  const json& answers = body["compositeResponse"];
  ASSERT_EQ(answers.size(), 4u);
  for (int i : {0, 1, 3}) EXPECT_EQ(answers[i]["httpStatusCode"], 201) << answers[i];
  EXPECT_EQ(answers[2]["httpStatusCode"], 200);
  EXPECT_EQ(answers[0]["referenceId"], "facture");
  auto records = org->RecordsFor("F5");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(answers[0]["body"]["id"], records[0].id);
  ASSERT_EQ(org->LinkedDocuments(records[0].id).size(), 1u);
  EXPECT_EQ(org->LinkedDocuments(records[0].id)[0], answers[2]["body"]["ContentDocumentId"]);
  EXPECT_TRUE(org->Files().back().temp);
}

TEST_F(FakeOrgTest, CompositeFailureRollsEverythingBack) {
  struct Case {
    const char* name;
    json request;
    size_t failed;
    const char* code;
  } cases[] = {
      {"record refused", InvoiceComposite("F6", org->UserId()), 0,
       "FIELD_CUSTOM_VALIDATION_EXCEPTION"},
      {"upload refused", InvoiceComposite("F7", "005NOBODY"), 1, "FIELD_INTEGRITY_EXCEPTION"},
      {"link refused", InvoiceComposite("F8", org->UserId(), "X"), 3,
       "INVALID_OR_NULL_FOR_RESTRICTED_PICKLIST"},
  };
  org->RefuseRecord("F6");
  auto records = org->Records().size();
  auto files = org->Files().size();
  auto links = org->Links().size();
  for (const Case& c : cases) {
    auto [status, body] = Call("POST", kData + "/composite", c.request);
    ASSERT_EQ(status, 200) << c.name << body;
    const json& answers = body["compositeResponse"];
    ASSERT_EQ(answers.size(), 4u) << c.name;
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i]["httpStatusCode"], 400) << c.name << i;
      EXPECT_EQ(answers[i]["body"][0]["errorCode"], i == c.failed ? c.code : "PROCESSING_HALTED")
          << c.name << i << answers[i];
    }
    EXPECT_EQ(org->Records().size(), records) << c.name;
    EXPECT_EQ(org->Files().size(), files) << c.name;
    EXPECT_EQ(org->Links().size(), links) << c.name;
  }
  // The indexes follow the rollback: a later invoice links as usual.
  EXPECT_EQ(Call("POST", kData + "/composite", InvoiceComposite("F9", org->UserId()))
                .second["compositeResponse"][3]["httpStatusCode"],
            201);
}

// Salesforce's answer to a call that names fields it may not set.
json FieldsRefused(const std::vector<std::string>& fields) {
  std::string names;
  for (const std::string& f : fields) names += (names.empty() ? "" : ", ") + f;
  return json::array(
      {{{"message", "Unable to create/update fields: " + names +
                        ". Please check the security settings of this field and verify that it "
                        "is read/write for your profile or permission set."},
        {"errorCode", "INVALID_FIELD_FOR_INSERT_UPDATE"},
        {"fields", fields}}});
}

TEST_F(FakeOrgTest, CreatesAndUpdatesSetOnlyTheFieldsTheCallMaySet) {
  std::string version = Call("POST", kData + "/sobjects/ContentVersion",
                             {{"Title", "t"},
                              {"PathOnClient", "t.pdf"},
                              {"ContentLocation", "S"},
                              {"OwnerId", org->UserId()},
                              {"VersionData", wire::EncodeBase64("%PDF-")}})
                            .second.value("id", "");
  ASSERT_FALSE(version.empty());
  const std::string document = org->Files().back().documentId;
  struct Case {
    const char* name;
    std::string method, target;
    json body;
    int status;
    json answer;  // null: not checked
  } cases[] = {
      {"the flag alone",
       "PATCH",
       kData + "/sobjects/ContentVersion/" + version,
       {{"temp__c", true}},
       204,
       nullptr},
      {"create-only fields in an update",
       "PATCH",
       kData + "/sobjects/ContentVersion/" + version,
       {{"ContentDocumentId", document}, {"ContentLocation", "S"}, {"temp__c", true}},
       400,
       FieldsRefused({"ContentDocumentId", "ContentLocation"})},
      {"system fields in an update",
       "PATCH",
       kData + "/sobjects/ContentVersion/" + version,
       {{"Checksum", "x"}, {"Title", "t2"}, {"VersionNumber", "2"}},
       400,
       FieldsRefused({"Checksum", "VersionNumber"})},
      {"the auto-number name at create",
       "POST",
       kData + "/sobjects/Facture_Vadudo__c",
       {{"Name", "FV-1"}, {"Compte__c", "001A"}},
       400,
       FieldsRefused({"Name"})},
      {"the link's ends in an update",
       "PATCH",
       kData + "/sobjects/ContentDocumentLink/06A",
       {{"LinkedEntityId", withFile}, {"ShareType", "C"}},
       400,
       FieldsRefused({"LinkedEntityId"})},
      {"a size at upload",
       "POST",
       kData + "/sobjects/ContentVersion",
       {{"Title", "t"}, {"ContentSize", 5}},
       400,
       FieldsRefused({"ContentSize"})},
      {"a name the object lacks",
       "PATCH",
       kData + "/sobjects/ContentVersion/" + version,
       {{"Colour__c", "red"}},
       400,
       json::array({{{"message", "No such column 'Colour__c' on sobject of type ContentVersion"},
                     {"errorCode", "INVALID_FIELD"},
                     {"fields", json::array()}}})},
  };
  for (const Case& c : cases) {
    auto [status, body] = Call(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.name << body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(body, c.answer) << c.name;
    }
  }
  // A refused update changes nothing.
  EXPECT_TRUE(org->Files().back().temp);

  // Inside a composite, the same refusal is the item's answer.
  json composite = {
      {"allOrNone", false},
      {"compositeRequest",
       json::array({{{"method", "PATCH"},
                     {"url", kData + "/sobjects/ContentVersion/" + version},
                     {"referenceId", "mark"},
                     {"body", {{"ContentDocumentId", document}, {"temp__c", false}}}}})}};
  auto [status, body] = Call("POST", kData + "/composite", composite);
  ASSERT_EQ(status, 200) << body;
  const json& item = body["compositeResponse"][0];
  EXPECT_EQ(item["httpStatusCode"], 400);
  EXPECT_EQ(item["body"], FieldsRefused({"ContentDocumentId"}));
  EXPECT_EQ(item["referenceId"], "mark");
  EXPECT_TRUE(org->Files().back().temp);
}

// Vadudo_Facture_Id__c marked Unique: a second record of an invoice is refused as Salesforce
// words it, alone or inside an all-or-nothing composite call, and nothing is stored.
TEST_F(FakeOrgTest, ASecondRecordOfAnInvoiceIsRefusedAsADuplicateValue) {
  const json record = {{"Compte__c", "001A"},
                       {"Vadudo_Facture_Id__c", "F1"},
                       {"DateFacture__c", "01/03/2024"},
                       {"Total_HT__c", 10.0},
                       {"Total_TTC__c", 12.0}};
  auto [status, body] = Call("POST", kData + "/sobjects/Facture_Vadudo__c", record);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, json::parse(R"([{"message":"duplicate value found: Vadudo_Facture_Id__c )"
                              R"(duplicates value on record with id: )" +
                              withFile + R"(","errorCode":"DUPLICATE_VALUE","fields":[]}])"));
  auto [cstatus, composite] = Call("POST", kData + "/composite",
                                   {{"allOrNone", true},
                                    {"compositeRequest",
                                     {{{"method", "POST"},
                                       {"url", kData + "/sobjects/Facture_Vadudo__c"},
                                       {"referenceId", "facture"},
                                       {"body", record}},
                                      {{"method", "GET"},
                                       {"url", kData + "/sobjects/Facture_Vadudo__c/@{facture.id}"},
                                       {"referenceId", "read"}}}}});
  ASSERT_EQ(cstatus, 200) << composite;
  const json& answers = composite["compositeResponse"];
  EXPECT_EQ(answers[0]["httpStatusCode"], 400);
  EXPECT_EQ(answers[0]["body"][0]["errorCode"], "DUPLICATE_VALUE");
  EXPECT_EQ(answers[1]["body"][0]["errorCode"], "PROCESSING_HALTED");
  EXPECT_EQ(org->RecordsFor("F1").size(), 1u);
  EXPECT_EQ(org->Records().size(), 2u);
}

TEST_F(FakeOrgTest, TheDescribeGivesTheFieldsUniqueAndExternalIdFlags) {
  auto [status, body] = Call("GET", kData + "/sobjects/Facture_Vadudo__c/describe");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["name"], "Facture_Vadudo__c");
  EXPECT_EQ(body["custom"], true);
  int seen = 0;
  for (const json& field : body["fields"]) {
    ASSERT_TRUE(field.contains("name") && field.contains("unique") && field.contains("type"));
    const bool portalId = field["name"] == "Vadudo_Facture_Id__c";
    seen += portalId;
    EXPECT_EQ(field["unique"], portalId) << field["name"];
    EXPECT_EQ(field["externalId"], portalId) << field["name"];
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Call("GET", kData + "/sobjects/Nothing__c/describe").first, 404);
  // The describe is no record read.
  EXPECT_EQ(org->host().Calls(sfroute::kRead), 0u);
  EXPECT_EQ(org->host().Calls(sfroute::kDescribe), 2u);
}

class UnguardedOrgTest : public FakeOrgTest {
 protected:
  void SetUp() override {
    options.uniqueFactureId = false;
    FakeOrgTest::SetUp();
  }
};

TEST_F(UnguardedOrgTest, WithoutTheGuardTheDescribeSaysSoAndASecondRecordIsStored) {
  auto [status, body] = Call("GET", kData + "/sobjects/Facture_Vadudo__c/describe");
  ASSERT_EQ(status, 200) << body;
  for (const json& field : body["fields"]) {
    if (field["name"] == "Vadudo_Facture_Id__c") {
      EXPECT_EQ(field["unique"], false);
    }
  }
  NewRecord("F1");
  EXPECT_EQ(org->RecordsFor("F1").size(), 2u);
}

// The org's own clock, which a test sets, gives every answer's Date and each new record's
// CreatedDate; a read with ?fields= answers those fields alone, with the id.
TEST_F(FakeOrgTest, AnswersCarryTheOrgsDateAndRecordsTheirCreatedDate) {
  const auto t = std::chrono::system_clock::time_point(
      std::chrono::sys_days(std::chrono::year(2027) / 1 / 2) + std::chrono::hours(15) +
      std::chrono::minutes(4) + std::chrono::seconds(5));
  org->SetClock([t] { return t; });
  const std::string id = NewRecord("F9");
  org->SetClock([t] { return t + std::chrono::minutes(20); });
  auto a = Exchange(
      org->host().port(),
      HttpRequest("GET", kData + "/sobjects/Facture_Vadudo__c/" + id + "?fields=CreatedDate",
                  {{"Authorization", "Bearer " + token}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.Head().find("\r\nDate: Sat, 02 Jan 2027 15:24:05 GMT\r\n"), std::string::npos)
      << a.Head();
  EXPECT_EQ(
      json::parse(a.Body()),
      json::parse(R"({"attributes":{"type":"Facture_Vadudo__c","url":")" + kData +
                  "/sobjects/Facture_Vadudo__c/" + id +
                  R"("},"CreatedDate":"2027-01-02T15:04:05.000+0000","Id":")" + id + R"("})"));
  auto refused = Call("GET", kData + "/sobjects/Facture_Vadudo__c/" + id + "?fields=Nope__c");
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(refused.second[0]["errorCode"], "INVALID_FIELD");
}

TEST_F(FakeOrgTest, CompositeTakesAtMostTwentyFiveSubrequests) {
  json request = {{"allOrNone", true}, {"compositeRequest", json::array()}};
  for (int i = 0; i < 26; ++i) {
    request["compositeRequest"].push_back(
        {{"method", "GET"},
         {"url", kData + "/sobjects/Facture_Vadudo__c/" + withFile},
         {"referenceId", "r" + std::to_string(i)}});
  }
  EXPECT_EQ(Call("POST", kData + "/composite", request).first, 400);
  request["compositeRequest"].erase(25);
  EXPECT_EQ(Call("POST", kData + "/composite", request).first, 200);
}

TEST_F(FakeOrgTest, CreateStoredThenDroppedLeavesTheRecord) {
  org->Fail(sfroute::kCreate, 1, DropAfterStoring());
  auto a = Exchange(org->host().port(), HttpRequest("POST", kData + "/sobjects/Facture_Vadudo__c",
                                                    {{"Authorization", "Bearer " + token}},
                                                    json{{"Compte__c", "001A"},
                                                         {"Vadudo_Facture_Id__c", "F10"},
                                                         {"DateFacture__c", "01/03/2024"},
                                                         {"Total_HT__c", 10.0},
                                                         {"Total_TTC__c", 12.0}}
                                                        .dump()));
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.bytes, "");
  EXPECT_EQ(org->RecordsFor("F10").size(), 1u);
  EXPECT_EQ(org->Created().size(), 1u);
}

// Tests that name their session and stand canned answers in for a route still meet an org that
// refuses wrong credentials, counts the route's calls and plays its faults.
TEST(FakeOrgCannedTest, NamedSessionsAndCannedAnswersKeepTheOrgsRules) {
  SalesforceOptions options;
  options.sessionPrefix = "S-";
  Salesforce org(options);
  org.Answer("GET", kData + "/sobjects/Account/([0-9]+)",
             [](const httplib::Request& req, httplib::Response& res) {
               res.set_content("canned " + req.matches[1].str(), "text/plain");
             });
  org.Answer("GET", "/elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("elsewhere", "text/plain");
  });
  org.Start();
  auto login = [&](const std::string& secret) {
    return Exchange(org.host().port(),
                    HttpRequest("POST", "/services/oauth2/token",
                                {{"Content-Type", "application/x-www-form-urlencoded"}},
                                "grant_type=client_credentials&client_id=" + options.clientId +
                                    "&client_secret=" + secret));
  };
  EXPECT_EQ(json::parse(login(options.clientSecret).Body()).at("access_token"), "S-1");
  EXPECT_EQ(login("wrong").status, 400);
  EXPECT_EQ(json::parse(login(options.clientSecret).Body()).at("access_token"), "S-2");
  EXPECT_EQ(org.Sessions(), (std::vector<std::string>{"S-1", "S-2"}));

  auto get = [&](const std::string& target) {
    return Exchange(org.host().port(),
                    HttpRequest("GET", target, {{"Authorization", "Bearer S-2"}}, ""));
  };
  org.Fail(sfroute::kRead, 2, Unavailable());
  auto canned = get(kData + "/sobjects/Account/42");
  EXPECT_EQ(canned.status, 200);
  EXPECT_EQ(canned.Body(), "canned 42");
  EXPECT_EQ(get(kData + "/sobjects/Account/42").status, 503);
  auto own = get(kData + "/sobjects/Account/A1");
  EXPECT_NE(own.Body(), "canned A1");
  EXPECT_EQ(org.host().Calls(sfroute::kRead), 3u);
  EXPECT_EQ(get("/elsewhere").Body(), "elsewhere");
  EXPECT_TRUE(org.Unexpected().empty());
}

TEST(SoapLoginTest, AnswerNamesTheServerAndSessionEscaped) {
  std::string answer = SoapLoginAnswer("http://127.0.0.1:1", "00D!a&b", "005X", "u<1>");
  EXPECT_NE(answer.find("<serverUrl>http://127.0.0.1:1/services/Soap/u/51.0/"), std::string::npos);
  EXPECT_NE(answer.find("<sessionId>00D!a&amp;b</sessionId>"), std::string::npos);
  EXPECT_NE(answer.find("<userName>u&lt;1&gt;</userName>"), std::string::npos);
}

}  // namespace
}  // namespace fakes

namespace fakes {
namespace {

// The job's create of an invoice record, as it sends it.
const json kInvoice = {{"Compte__c", "001A"},
                       {"Vadudo_Facture_Id__c", "F9"},
                       {"DateFacture__c", "15/03/2024"},
                       {"Total_HT__c", 10.0},
                       {"Total_TTC__c", 12.0}};

// The org built from the shipped metadata with `changes` made first, as an administrator may
// have set it up otherwise.
class ChangedOrgTest : public FakeOrgTest {
 protected:
  void SetUp() override {}
  void Open(std::vector<MetadataChange> changes, std::string dir = "") {
    options.metadataChanges = std::move(changes);
    options.metadataDir = std::move(dir);
    FakeOrgTest::SetUp();
  }
  // The field of the describe of `object`; null when the describe leaves it out.
  json Described(const std::string& object, const std::string& field) {
    auto [status, body] = Call("GET", kData + "/sobjects/" + object + "/describe");
    EXPECT_EQ(status, 200) << body;
    for (const json& f : body["fields"]) {
      if (f["name"] == field) return f;
    }
    return nullptr;
  }
};

MetadataChange Revoke(const std::string& target, const std::string& right) {
  return {MetadataChange::Kind::kRevoke, target, right};
}
MetadataChange Retype(const std::string& target, const std::string& type) {
  return {MetadataChange::Kind::kRetype, target, type};
}

const std::string kNoSuchColumnHint =
    ". If you are attempting to use a custom field, be sure to append the '__c' after the "
    "custom field name. Please reference your WSDL or the describe call for the appropriate "
    "names.";

// Each change shows in the describe of the field and in the org's answer to the job's create,
// in Salesforce's words.
TEST_F(ChangedOrgTest, EachChangeOfTheMetadataShowsInTheDescribeAndTheRefusals) {
  struct Case {
    const char* name;
    std::vector<MetadataChange> changes;
    std::string field;  // of Facture_Vadudo__c
    json described;     // the describe's keys to compare; null: left out of the describe
    int status;         // of the job's create
    std::string code;
    std::string message;  // the start of the refusal's message
  } cases[] = {
      {"as shipped",
       {},
       "Total_HT__c",
       {{"type", "double"},
        {"createable", true},
        {"updateable", true},
        {"nillable", true},
        {"precision", 16},
        {"scale", 2}},
       201,
       "",
       ""},
      {"a written field hidden",
       {Revoke("Facture_Vadudo__c.Total_HT__c", "read")},
       "Total_HT__c",
       nullptr,
       400,
       "INVALID_FIELD",
       "No such column 'Total_HT__c' on sobject of type Facture_Vadudo__c"},
      {"a written field read-only",
       {Revoke("Facture_Vadudo__c.Total_HT__c", "edit")},
       "Total_HT__c",
       {{"createable", false}, {"updateable", false}},
       400,
       "INVALID_FIELD_FOR_INSERT_UPDATE",
       "Unable to create/update fields: Total_HT__c. Please check the security settings of this "
       "field and verify that it is read/write for your profile or permission set."},
      {"the portal's date in a Date field",
       {Retype("Facture_Vadudo__c.DateFacture__c", "Date")},
       "DateFacture__c",
       {{"type", "date"}, {"length", 0}, {"createable", true}},
       400,
       "JSON_PARSER_ERROR",
       "Cannot deserialize instance of date from VALUE_STRING value 15/03/2024 or request may be "
       "missing a required field at [line:1, column:"},
      {"a Text name field",
       {Retype("Facture_Vadudo__c.Name", "Text")},
       "Name",
       {{"type", "string"},
        {"autoNumber", false},
        {"createable", true},
        {"nillable", false},
        {"defaultedOnCreate", false}},
       400,
       "REQUIRED_FIELD_MISSING",
       "Required fields are missing: [Name]"},
      {"the totals as text",
       {Retype("Facture_Vadudo__c.Total_TTC__c", "Text")},
       "Total_TTC__c",
       {{"type", "string"}, {"length", 255}},
       201,
       "",
       ""},
  };
  for (const Case& c : cases) {
    Open(c.changes);
    json field = Described("Facture_Vadudo__c", c.field);
    if (c.described.is_null()) {
      EXPECT_TRUE(field.is_null()) << c.name << field;
    } else {
      ASSERT_FALSE(field.is_null()) << c.name;
      for (const auto& [key, value] : c.described.items()) {
        EXPECT_EQ(field[key], value) << c.name << ": " << key;
      }
    }
    auto [status, body] = Call("POST", kData + "/sobjects/Facture_Vadudo__c", kInvoice);
    EXPECT_EQ(status, c.status) << c.name << body;
    if (c.status >= 400) {
      EXPECT_EQ(body[0]["errorCode"], c.code) << c.name << body;
      EXPECT_TRUE(body[0]["message"].get<std::string>().starts_with(c.message)) << c.name << body;
      EXPECT_TRUE(org->Created().empty()) << c.name;
    }
  }
}

// A field hidden from the user does not exist for it: a query naming it, a read asking for it.
TEST_F(ChangedOrgTest, AHiddenFieldIsNoColumnForQueriesAndReads) {
  Open({Revoke("Facture_Vadudo__c.Total_TTC__c", "read")});
  auto [status, body] = Query(std::string(kFacturesQuery));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, json::array({{{"message",
                                 "No such column 'Total_TTC__c' on entity "
                                 "'Facture_Vadudo__c'" +
                                     kNoSuchColumnHint},
                                {"errorCode", "INVALID_FIELD"},
                                {"fields", json::array()}}}));
  auto [read, record] = Call("GET", kData + "/sobjects/Facture_Vadudo__c/" + withFile);
  EXPECT_EQ(read, 200);
  EXPECT_FALSE(record.contains("Total_TTC__c")) << record;
  EXPECT_TRUE(record.contains("Total_HT__c")) << record;

  // The flag read-only: the job's update of an upload is refused, and its value stays.
  Open({Revoke("ContentVersion.temp__c", "edit")});
  NewDocument();
  const std::string version = org->Files().back().id;
  auto [patched, refusal] =
      Call("PATCH", kData + "/sobjects/ContentVersion/" + version, {{"temp__c", true}});
  EXPECT_EQ(patched, 400);
  EXPECT_EQ(refusal, FieldsRefused({"temp__c"}));
  EXPECT_FALSE(org->Files().back().temp);

  // The object hidden: no describe, no query, no create.
  Open({Revoke("Facture_Vadudo__c", "read")});
  EXPECT_EQ(Call("GET", kData + "/sobjects/Facture_Vadudo__c/describe").first, 404);
  auto [queried, unknown] = Query("SELECT Id FROM Facture_Vadudo__c");
  EXPECT_EQ(queried, 400);
  EXPECT_EQ(unknown[0]["errorCode"], "INVALID_TYPE");
  EXPECT_EQ(Call("POST", kData + "/sobjects/Facture_Vadudo__c", kInvoice).first, 404);
}

// The metadata read from a folder: an edit of its files changes the org.
TEST_F(ChangedOrgTest, AnEditedCopyOfTheMetadataChangesTheOrg) {
  testsupport::TempDir copy;
  for (const MetadataFile& f : ShippedMetadata()) {
    std::string text = f.text;
    auto replace = [&](const std::string& from, const std::string& to) {
      auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << f.path << ": " << from;
      text.replace(at, from.size(), to);
    };
    if (f.path.ends_with("Vadudo_Facture_Id__c.field-meta.xml")) {
      replace("<unique>true</unique>", "<unique>false</unique>");
    }
    if (f.path.ends_with("Tallybridge_Integration.permissionset-meta.xml")) {
      replace(
          "<editable>true</editable>\n        <field>Facture_Vadudo__c.DateFacture__c</field>",
          "<editable>false</editable>\n        <field>Facture_Vadudo__c.DateFacture__c</field>");
    }
    std::filesystem::create_directories((copy / f.path).parent_path());
    testsupport::WriteFile(copy / f.path, text);
  }
  Open({}, copy.path().string());
  EXPECT_EQ(Described("Facture_Vadudo__c", "Vadudo_Facture_Id__c")["unique"], false);
  EXPECT_EQ(Described("Facture_Vadudo__c", "DateFacture__c")["createable"], false);
  EXPECT_EQ(Call("POST", kData + "/sobjects/Facture_Vadudo__c", kInvoice).second,
            FieldsRefused({"DateFacture__c"}));

  // A broken file, or a change the metadata has no place for, is no org at all.
  testsupport::WriteFile(copy /
                             "force-app/main/default/objects/Facture_Vadudo__c/fields/"
                             "Total_HT__c.field-meta.xml",
                         "<CustomField><type>Number</typ></CustomField>");
  options.metadataDir = copy.path().string();
  EXPECT_THROW(Salesforce{options}, std::runtime_error);
  options.metadataDir.clear();
  options.metadataChanges = {Revoke("Facture_Vadudo__c.Compte__c", "read")};
  EXPECT_THROW(Salesforce{options}, std::runtime_error);
}

// The org reads what it is asked: the fields, the object, the comparisons joined by AND, the
// order and the limit, in any API version.
TEST_F(ChangedOrgTest, QueriesAreReadNotMatched) {
  Open({});
  auto ids = [&](const std::string& soql) {
    auto [status, body] = Query(soql);
    EXPECT_EQ(status, 200) << soql << body;
    std::vector<std::string> out;
    for (const json& r : body["records"]) out.push_back(r.value("Id", ""));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("SELECT Id FROM Facture_Vadudo__c WHERE Id = '" + withFile + "'"), V{withFile});
  EXPECT_EQ(ids("select Id from Facture_Vadudo__c where Vadudo_Facture_Id__c = 'F2'"),
            V{without_file});
  // Vadudo_Facture_Id__c is case-sensitive; a text field compares without regard to case.
  EXPECT_EQ(ids("SELECT Id FROM Facture_Vadudo__c WHERE Vadudo_Facture_Id__c = 'f2'"), V{});
  EXPECT_EQ(ids("SELECT Id FROM Facture_Vadudo__c WHERE DateFacture__c = '01/02/2024' AND "
                "Total_HT__c > 1.5"),
            V{without_file});
  EXPECT_EQ(ids("SELECT Id FROM Facture_Vadudo__c WHERE Vadudo_Facture_Id__c IN ('F1', 'F2') "
                "ORDER BY Total_HT__c DESC LIMIT 1"),
            V{without_file});
  EXPECT_EQ(ids("SELECT Id, Sage_Id_Compte_Client__c FROM Account WHERE Type = 'Client' AND "
                "Sage_Id_Compte_Client__c != '' LIMIT 1"),
            V{"001A"});
  // A prospect, and a client without its Sage id, are no client accounts of the job's.
  Account prospect{"001P", "Prospect", "C9", false, {}, "Prospect"};
  Account unnumbered{"001U", "Sans Sage", "", false, {}, "Client"};
  moreAccounts = {prospect, unnumbered};
  Open({});
  EXPECT_EQ(ids(std::string(kAccountsQuery)), V{"001A"});
  EXPECT_EQ(ids("SELECT Id FROM Account WHERE Type != 'Client'"), V{"001P"});
  EXPECT_EQ(ids("SELECT Id FROM Account WHERE Sage_Id_Compte_Client__c = null"), V{"001U"});
  moreAccounts.clear();
  Open({});
  // The newest upload of a path, and only from a time on.
  NewDocument();
  org->ShiftClock(std::chrono::hours(1));
  NewDocument();
  const std::vector<UploadedFile> files = org->Files();
  const std::string newest = files.back().id;
  EXPECT_EQ(ids("SELECT Id, ContentDocumentId FROM ContentVersion WHERE PathOnClient = 't.pdf' "
                "ORDER BY CreatedDate DESC LIMIT 1"),
            V{newest});
  EXPECT_EQ(ids("SELECT Id FROM ContentVersion WHERE PathOnClient = 't.pdf' AND CreatedDate >= " +
                files.back().createdDate.substr(0, 19) + "Z"),
            V{newest});
  struct Refused {
    std::string soql, code, message;
  } refused[] = {
      {"SELECT Nope__c FROM Facture_Vadudo__c", "INVALID_FIELD",
       "No such column 'Nope__c' on entity 'Facture_Vadudo__c'" + kNoSuchColumnHint},
      {"SELECT Id FROM Nothing__c", "INVALID_TYPE", "sObject type 'Nothing__c' is not supported."},
      {"SELECT Id FROM Facture_Vadudo__c WHERE", "MALFORMED_QUERY", "unexpected token"},
      {"SELECT Id FROM Facture_Vadudo__c LIMIT many", "MALFORMED_QUERY", "unexpected token"},
  };
  for (const Refused& r : refused) {
    auto [status, body] = Query(r.soql);
    EXPECT_EQ(status, 400) << r.soql;
    ASSERT_TRUE(body.is_array()) << r.soql << body;
    EXPECT_EQ(body[0]["errorCode"], r.code) << r.soql << body;
    EXPECT_TRUE(body[0].value("message", "").starts_with(r.message)) << r.soql << body;
  }
  // Another API version: the answers name it.
  NewRecord("F3");
  auto [status, page] =
      Call("GET", "/services/data/v62.0/query?q=" + Escaped(std::string(kFacturesQuery)));
  ASSERT_EQ(status, 200) << page;
  EXPECT_EQ(page["nextRecordsUrl"].get<std::string>().substr(0, 22), "/services/data/v62.0/q");
  EXPECT_EQ(page["records"][0]["attributes"]["url"],
            "/services/data/v62.0/sobjects/Facture_Vadudo__c/" + withFile);
}

}  // namespace
}  // namespace fakes
