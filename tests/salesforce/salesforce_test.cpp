#include "salesforce/salesforce.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "fakes/salesforce.h"
#include "logging/log.h"
#include "org.h"
#include "test_support.h"

namespace salesforce {
namespace {

using nlohmann::json;
namespace route = fakes::sfroute;

const std::string kAccountsQuery(fakes::kAccountsQuery);
const std::string kFacturesQuery(fakes::kFacturesQuery);
const std::string kPages = "/services/data/v51.0/query/01gPAGE-";

// One canned answer of the org.
struct Answer {
  int status = 200;
  std::string body;
};

// One page of a query answer.
std::string Page(long long totalSize, const json& records, const std::string& next = "") {
  json page = {{"totalSize", totalSize}, {"done", next.empty()}, {"records", records}};
  if (!next.empty()) page["nextRecordsUrl"] = next;
  return page.dump();
}

// The org's next calls of `r` get `answers` in turn, the last one repeated.
void On(fakes::Salesforce& sf, const std::string& r, const std::vector<Answer>& answers) {
  std::vector<fakes::Fault> script;
  for (const Answer& a : answers) {
    script.push_back(fakes::Answer(
        a.status, a.body,
        {{"Content-Type", a.body.starts_with("<") ? "text/xml" : "application/json"}}));
  }
  sf.Script(r, std::move(script));
}

fakes::SalesforceOptions Org(std::string user, std::string password, std::string clientID,
                             std::string token) {
  fakes::SalesforceOptions o;
  o.user = std::move(user);
  o.password = std::move(password);
  o.clientId = std::move(clientID);
  o.securityToken = std::move(token);
  return o;
}

// Logged in to a fresh fake org before each test.
class SalesforceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sf.Start();
    ASSERT_TRUE(InitClient("user@example.com", "pwd", "tallybridge", "TOKEN", sf.BaseUrl()));
    sf.host().ClearRequests();
  }

  fakes::Salesforce sf{Org("user@example.com", "pwd", "tallybridge", "TOKEN")};
};

TEST(InitClientTest, LogsInWithPasswordAndTokenTogether) {
  fakes::Salesforce sf;
  sf.Start();
  // A bare login answer: the org would not parse the envelope that this token makes.
  On(sf, route::kLogin,
     {Answer{200, fakes::SoapLoginAnswer(sf.BaseUrl(), "00Dsession!secret", sf.UserId(),
                                         "user@example.com")}});
  ASSERT_TRUE(InitClient("user@example.com", "p&ss", "my-client", "TOK<", sf.BaseUrl() + "/"));
  ASSERT_NE(client(), nullptr);
  EXPECT_EQ(client()->sessionID(), "00Dsession!secret");
  EXPECT_EQ(client()->instanceURL(), sf.BaseUrl());
  EXPECT_EQ(client()->apiVersion(), "51.0");

  auto requests = sf.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The one trailing slash of the login address is dropped before the login path.
  EXPECT_EQ(requests[0].path, "/services/Soap/u/51.0");
  EXPECT_NE(requests[0].body.find("<n1:username>user@example.com</n1:username>"),
            std::string::npos);
  // The token is escaped like the password.
  EXPECT_NE(requests[0].body.find("<n1:password>p&amp;ssTOK&lt;</n1:password>"), std::string::npos);
  EXPECT_NE(requests[0].body.find("<urn:client>my-client</urn:client>"), std::string::npos);
}

TEST(InitClientTest, FailedLoginKeepsTheClientAndExplainsOnTwoLines) {
  fakes::Salesforce sf;
  sf.Start();
  On(sf, route::kLogin,
     {Answer{500, fakes::SoapFault("sf:INVALID_LOGIN", "INVALID_LOGIN: Invalid username")}});
  auto st = InitClient("user@example.com", "wrong", "my-client", "TOKEN", sf.BaseUrl());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "connexion impossible à salesforce :\n[crmlink] Error. http code: 500 Error Message:  "
            "INVALID_LOGIN: Invalid username Error Code: sf:INVALID_LOGIN");
  ASSERT_NE(client(), nullptr);
  EXPECT_EQ(client()->sessionID(), "");
}

TEST(InitClientTest, ClientCredentialsLogIn) {
  fakes::SalesforceOptions o;
  o.clientId = "consumer-key";
  o.clientSecret = "consumer-secret";
  fakes::Salesforce sf(o);
  sf.Start();
  ASSERT_TRUE(InitClientCredentials("consumer-key", "consumer-secret", sf.BaseUrl()));
  EXPECT_EQ(client()->sessionID(), sf.Sessions().at(0));
  EXPECT_EQ(client()->user().id, sf.UserId());
  auto requests = sf.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/services/oauth2/token");
  EXPECT_NE(requests[0].body.find("client_id=consumer-key"), std::string::npos);
}

TEST(InitClientTest, RefusedClientCredentialsAreALoginFailure) {
  fakes::Salesforce sf;
  sf.Start();
  On(sf, route::kToken,
     {Answer{400, R"({"error":"invalid_client","error_description":"invalid client"})"}});
  auto st = InitClientCredentials("consumer-key", "consumer-secret", sf.BaseUrl());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("connexion impossible à salesforce :\n"))
      << st.error().message();
  EXPECT_EQ(st.error().message().find("consumer-secret"), std::string::npos);
}

TEST_F(SalesforceTest, AccountsComeInResponseOrderWithNonTextFieldsEmpty) {
  On(sf, route::kQuery,
     {Answer{200, Page(3, json::array({
                              {{"Id", "001A"},
                               {"Name", "Acme"},
                               {"Sage_Id_Compte_Client__c", "C1"},
                               {"Type", "Client"}},
                              {{"Id", "001B"},
                               {"Name", nullptr},
                               {"Sage_Id_Compte_Client__c", 42},
                               {"Type", "Client"}},
                              {{"Id", "001A"},
                               {"Name", "Acme"},
                               {"Sage_Id_Compte_Client__c", "C1"},
                               {"Type", "Client"}},
                          }))}});
  auto accounts = testing::SessionStore().GetAccounts();
  ASSERT_TRUE(accounts) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 3u);
  EXPECT_EQ((*accounts)[0].ID, "001A");
  EXPECT_EQ((*accounts)[0].Name, "Acme");
  EXPECT_EQ((*accounts)[0].SageID, "C1");
  EXPECT_EQ((*accounts)[0].Type, "Client");
  EXPECT_EQ((*accounts)[1].ID, "001B");
  EXPECT_EQ((*accounts)[1].Name, "");
  EXPECT_EQ((*accounts)[1].SageID, "");
  EXPECT_EQ((*accounts)[2].ID, "001A");
}

TEST_F(SalesforceTest, NoMatchingAccountIsAnEmptyList) {
  On(sf, route::kQuery, {Answer{200, Page(0, json::array())}});
  auto accounts = testing::SessionStore().GetAccounts();
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->empty());
  EXPECT_EQ(sf.RestCalls().size(), 1u);
}

TEST_F(SalesforceTest, AccountsBeyondTheFirstPageAreRead) {
  On(sf, route::kQuery, {Answer{200, Page(2, json::array({{{"Id", "001A"}}}), kPages + "1")}});
  On(sf, route::kQueryMore, {Answer{200, Page(2, json::array({{{"Id", "001B"}}}))}});
  auto accounts = testing::SessionStore().GetAccounts();
  ASSERT_TRUE(accounts) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[1].ID, "001B");
}

TEST_F(SalesforceTest, RefusedAccountQueryNamesObjectAndQuery) {
  On(sf, route::kQuery, {Answer{400, R"([{"message":"bad field","errorCode":"INVALID_FIELD"}])"}});
  auto accounts = testing::SessionStore().GetAccounts();
  ASSERT_FALSE(accounts);
  const std::string& msg = accounts.error().message();
  EXPECT_TRUE(msg.starts_with("failed querying Salesforce Account with query '" + kAccountsQuery +
                              "', error : HTTP GET request ("))
      << msg;
  EXPECT_TRUE(
      msg.ends_with(") failed: [crmlink] Error. http code: 400 Error Message:  bad field "
                    "Error Code: INVALID_FIELD"))
      << msg;
}

json FactureRecord(const json& vadudoID, const json& compte = "001A", const json& ht = 100.0,
                   const json& ttc = 120.0) {
  return {{"attributes", {{"type", "Facture_Vadudo__c"}}},
          {"Id", "a00" + (vadudoID.is_string() ? vadudoID.get<std::string>() : std::string("N"))},
          {"Name", "FV-1"},
          {"Compte__c", compte},
          {"Vadudo_Facture_Id__c", vadudoID},
          {"DateFacture__c", "2024-03-01"},
          {"Total_HT__c", ht},
          {"Total_TTC__c", ttc}};
}

TEST_F(SalesforceTest, StoredInvoicesAreMappedByPortalId) {
  On(sf, route::kQuery,
     {Answer{200, Page(6, json::array({
                              FactureRecord("F1"),
                              FactureRecord("F2", nullptr, nullptr, "12"),
                              FactureRecord("F1", "001B", 200.0, 240.0),
                              FactureRecord(nullptr, "001C"),
                              FactureRecord(nullptr, "001D"),
                              FactureRecord(7, "001E"),
                          }))}});
  auto stored = testing::SessionStore().GetFactures();
  ASSERT_TRUE(stored) << stored.error().message();
  const FactureList* list = &stored->factures;
  ASSERT_EQ(list->size(), 3u);

  const Facture& f1 = list->at("F1");  // the later record wins
  EXPECT_EQ(f1.ID, "a00F1");
  EXPECT_EQ(f1.Name, "FV-1");
  EXPECT_EQ(f1.Compte, "001B");
  EXPECT_EQ(f1.VadudoFactureId, "F1");
  EXPECT_EQ(f1.DateFacture, "2024-03-01");
  EXPECT_EQ(f1.TotalHT, 200.0);
  EXPECT_EQ(f1.TotalTTC, 240.0);

  const Facture& f2 = list->at("F2");
  EXPECT_EQ(f2.Compte, "");
  EXPECT_EQ(f2.TotalHT, 0.0);
  EXPECT_EQ(f2.TotalTTC, 0.0);

  // Records without a text portal id (null, a number) all land under the empty key; the last
  // one wins.
  EXPECT_EQ(list->at("").Compte, "001E");
}

struct PagingCase {
  const char* name;
  std::vector<std::pair<std::string, Answer>> answers;  // by route, in call order
  std::vector<std::string> wantRecords;                 // sorted keys of the map
  std::string wantError;                                // empty: success
  size_t wantRequests;
};

TEST_F(SalesforceTest, StoredInvoicePagesAreFollowedUntilTheTotal) {
  const std::string q = route::kQuery, more = route::kQueryMore;
  const std::string p1 = kPages + "1", p2 = kPages + "2";
  const PagingCase cases[] = {
      {"empty object", {{q, {200, Page(0, json::array())}}}, {}, "", 1},
      {"three pages",
       {{q, {200, Page(3, json::array({FactureRecord("A")}), p1)}},
        {more, {200, Page(3, json::array({FactureRecord("B")}), p2)}},
        {more, {200, Page(3, json::array({FactureRecord("C")}))}}},
       {"A", "B", "C"},
       "",
       3},
      {"last page short of the total",
       {{q, {200, Page(3, json::array({FactureRecord("A")}), p1)}},
        {more, {200, Page(3, json::array({FactureRecord("B")}))}}},
       {},
       "incomplete query result for Facture_Vadudo__c: 2 of 3 records",
       2},
      {"more records than the total",
       {{q, {200, Page(1, json::array({FactureRecord("A"), FactureRecord("B")}), p1)}}},
       {},
       "inconsistent query result for Facture_Vadudo__c: 2 records for a total of 1",
       1},
      {"failing further page",
       {{q, {200, Page(2, json::array({FactureRecord("A")}), p1)}}, {more, {500, "oops"}}},
       {},
       "HTTP GET request (" + sf.BaseUrl() + p1 + ") failed: oops",
       2},
  };
  for (const PagingCase& c : cases) {
    std::map<std::string, std::vector<Answer>> script;
    for (const auto& [r, answer] : c.answers) script[r].push_back(answer);
    for (const auto& [r, answers] : script) On(sf, r, answers);
    sf.host().ClearRequests();
    auto list = testing::SessionStore().GetFactures();
    if (c.wantError.empty()) {
      ASSERT_TRUE(list) << c.name << ": " << list.error().message();
      std::vector<std::string> keys;
      for (const auto& [k, v] : list->factures) keys.push_back(k);
      EXPECT_EQ(keys, c.wantRecords) << c.name;
    } else {
      ASSERT_FALSE(list) << c.name;
      EXPECT_EQ(list.error().message(), c.wantError) << c.name;
    }
    EXPECT_EQ(sf.RestCalls().size(), c.wantRequests) << c.name;
  }
}

TEST_F(SalesforceTest, RefusedStoredInvoiceQueryNamesObjectAndQuery) {
  On(sf, route::kQuery,
     {Answer{401, R"([{"message":"Session expired",)"
                  R"("errorCode":"INVALID_SESSION_ID"}])"}});
  auto list = testing::SessionStore().GetFactures();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with(
      "failed querying Salesforce Facture_Vadudo__c with query '" + kFacturesQuery +
      "', error : HTTP GET request ("))
      << list.error().message();
}

Facture NewFacture() {
  Facture f;
  f.Compte = "001A";
  f.VadudoFactureId = "F1";
  f.DateFacture = "01/03/2024";
  f.TotalHT = 100.5;
  f.TotalTTC = 120.6;
  return f;
}

TEST_F(SalesforceTest, CreateSendsTheFiveFieldsAndReturnsTheNewId) {
  On(sf, route::kCreate, {Answer{201, R"({"id":"a00NEW","success":true,"errors":[]})"}});
  const Facture f = NewFacture();
  auto id = testing::SessionStore().Create(f);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->ID, "a00NEW");
  EXPECT_FALSE(id->hasFile);
  EXPECT_EQ(f.ID, "");

  auto requests = sf.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body), json({{"Compte__c", "001A"},
                                                 {"DateFacture__c", "01/03/2024"},
                                                 {"Total_HT__c", 100.5},
                                                 {"Total_TTC__c", 120.6},
                                                 {"Vadudo_Facture_Id__c", "F1"}}));
}

TEST_F(SalesforceTest, RefusedCreateNamesThePortalId) {
  const Answer refusals[] = {
      {400, R"([{"message":"bad","errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION"}])"},
      {201, R"({"id":"","success":false,"errors":["x"]})"},
  };
  for (const Answer& a : refusals) {
    On(sf, route::kCreate, {a});
    testsupport::CapturedStderr err;  // the record layer logs the cause itself
    auto id = testing::SessionStore().Create(NewFacture());
    err.Finish();
    ASSERT_FALSE(id) << a.body;
    EXPECT_EQ(id.error().message(), "failed to create facture 'F1' into salesforce") << a.body;
  }
}

const std::string kVersionPath = "/services/data/v51.0/sobjects/ContentVersion/068V";

// An org that accepts every step of an attachment.
void AcceptAttachment(fakes::Salesforce& sf) {
  On(sf, route::kUpload, {Answer{201, R"({"id":"068V","success":true,"errors":[]})"}});
  const std::string version =
      R"({"attributes":{"type":"ContentVersion","url":"/x"},"Id":"068V",)"
      R"("ContentDocumentId":"069D","Title":"F1_d","CreatedDate":"2024-01-01"})";
  On(sf, route::kRead, {Answer{200, version}});
  On(sf, route::kLink, {Answer{201, R"({"id":"06AL","success":true})"}});
  On(sf, route::kPatch, {Answer{204, ""}});
}

class PostFileTest : public SalesforceTest {
 protected:
  void SetUp() override {
    SalesforceTest::SetUp();
    AcceptAttachment(sf);
    testsupport::WriteFile(dir / "F1_d.pdf", "%PDF-1.4\n%%EOF\n");
    path = (dir / "F1_d.pdf").string();
  }
  void TearDown() override { logging::SetLevel(logging::Level::kInfo); }

  testsupport::TempDir dir;
  std::string path;
};

TEST_F(PostFileTest, UploadsReadsLinksAndMarksTheVersion) {
  logging::SetLevel(logging::Level::kDebug);
  testsupport::CapturedStderr err;
  auto st = testing::SessionStore().PostFile(path, "a00NEW");
  std::string log = err.Finish();
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(sf.RestCalls(), (std::vector<std::string>{
                                "POST /services/data/v51.0/sobjects/ContentVersion",
                                "GET " + kVersionPath,
                                "POST /services/data/v51.0/sobjects/ContentDocumentLink/",
                                // Whether another run attached a file to the record meanwhile.
                                "GET /services/data/v51.0/query?q=SELECT+Id%2C+ContentDocumentId%"
                                "2C+LinkedEntityId%2C+SystemModstamp+FROM+ContentDocumentLink+"
                                "WHERE+LinkedEntityId+%3D+%27a00NEW%27",
                                "PATCH " + kVersionPath,
                            }));
  auto requests = sf.host().Requests();
  EXPECT_EQ(json::parse(requests[2].body), json({{"ContentDocumentId", "069D"},
                                                 {"LinkedEntityId", "a00NEW"},
                                                 {"ShareType", "V"},
                                                 {"Visibility", "AllUsers"}}));
  // The flag alone: the version's other fields are not the update's to send.
  EXPECT_EQ(requests[4].body, R"({"temp__c":true})");

  EXPECT_EQ(log.substr(20), "DEBU File " + path + " uploaded with id 068V\n");
}

TEST_F(PostFileTest, UploadLineIsDroppedAtInfoLevel) {
  testsupport::CapturedStderr err;
  ASSERT_TRUE(testing::SessionStore().PostFile(path, "a00NEW"));
  EXPECT_EQ(err.Finish(), "");
}

struct FailingStep {
  const char* name;
  std::string route;
  std::vector<Answer> answers;
  std::string wantError;
  size_t wantRequests;  // nothing after the failing step, nothing undone
};

TEST_F(PostFileTest, EachFailingStepStopsWithItsOwnError) {
  const FailingStep steps[] = {
      {"upload refused",
       route::kUpload,
       {{400, R"([{"message":"too big"}])"}},
       "failed to upload file '" + path +
           R"(', error : ERROR: statuscode: 400, body: [{"message":"too big"}])",
       1},
      {"first read fails", route::kRead, {{404, "[]"}}, "failed to get file '068V'", 2},
      {"no document id",
       route::kRead,
       {{200, R"({"Id":"068V","ContentDocumentId":null})"}},
       "failed to get ContentDocumentId from ContentVersion '068V'",
       2},
      {"link refused",
       route::kLink,
       {{400, R"([{"message":"bad id","errorCode":"INVALID_CROSS_REFERENCE_KEY"}])"}},
       "failed to link file '068V' to object 'a00NEW'",
       3},
      {"update refused",
       route::kPatch,
       {{400, R"([{"message":"no field","errorCode":"INVALID_FIELD"}])"}},
       "failed to update ContentVersion field 'temp__c' to 'true' for '068V'",
       5},
  };
  for (const FailingStep& s : steps) {
    AcceptAttachment(sf);
    On(sf, s.route, s.answers);
    sf.host().ClearRequests();
    testsupport::CapturedStderr err;
    auto st = testing::SessionStore().PostFile(path, "a00NEW");
    err.Finish();
    ASSERT_FALSE(st) << s.name;
    EXPECT_EQ(st.error().message(), s.wantError) << s.name;
    EXPECT_EQ(sf.RestCalls().size(), s.wantRequests) << s.name;
  }
}

TEST_F(PostFileTest, MissingFileIsAnUploadError) {
  auto st = testing::SessionStore().PostFile((dir / "absent.pdf").string(), "a00NEW");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to upload file '" +
                                               (dir / "absent.pdf").string() + "', error : "))
      << st.error().message();
  EXPECT_TRUE(sf.RestCalls().empty());
}

}  // namespace
}  // namespace salesforce
