#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"
#include "fakes/host.h"
#include "org.h"

namespace crmlink {
namespace {

using nlohmann::json;
using testing::LoginAnswer;

// An address where nothing listens: a server started and stopped again.
std::string DeadAddress() {
  fakes::Host server;
  server.Start();
  std::string url = server.BaseUrl();
  server.Stop();
  return url;
}

const SalesforceError& Payload(const errors::Error& err) {
  const SalesforceError* sf = err.Payload<SalesforceError>();
  EXPECT_NE(sf, nullptr) << err.message();
  static const SalesforceError none;
  return sf != nullptr ? *sf : none;
}

void ExpectNoSession(const Client& client, const std::string& baseURL) {
  EXPECT_EQ(client.sessionID(), "");
  EXPECT_EQ(client.instanceURL(), "");
  EXPECT_EQ(client.user().id, "");
  EXPECT_EQ(client.user().name, "");
  EXPECT_EQ(client.baseURL(), baseURL);
  EXPECT_EQ(client.apiVersion(), "51.0");
}

TEST(NewClient, RemovesOneTrailingSlash) {
  const struct {
    const char* url;
    const char* base;
  } cases[] = {
      {"https://login.salesforce.com", "https://login.salesforce.com"},
      {"https://login.salesforce.com/", "https://login.salesforce.com"},
      {"https://login.salesforce.com//", "https://login.salesforce.com/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.url, "app", "v51.0");
    EXPECT_EQ(client->baseURL(), c.base) << c.url;
    EXPECT_EQ(client->clientID(), "app");
    EXPECT_EQ(client->apiVersion(), "v51.0");
    EXPECT_EQ(client->sessionID(), "");
    EXPECT_EQ(client->instanceURL(), "");
  }
}

TEST(ParseHost, KeepsSchemeHostAndPortOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://eu12.salesforce.com/services/Soap/u/51.0/00D", "https://eu12.salesforce.com"},
      {"https://user:pw@host.example:8443/a/b?q=1#f", "https://host.example:8443"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"no scheme at all", "Failed to parse URL input"},
      {"", "Failed to parse URL input"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::parseHost(c.in), c.out) << c.in;
}

TEST(PasswordLogin, SendsTheEnvelopeAndStoresTheSession) {
  fakes::SalesforceOptions options = testing::OrgOptions();
  options.password = R"(p&'<>"w)";
  options.securityToken = "T<&K";
  fakes::Salesforce fake{options};
  fake.Start();
  auto client = NewClient(fake.BaseUrl() + "/", "tallybridge", "51.0");
  ASSERT_TRUE(client->LoginPassword("jo@example.org", R"(p&'<>"w)", "T<&K").has_value());

  auto requests = fake.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/services/Soap/u/51.0");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/xml");
  EXPECT_EQ(requests[0].Header("charset"), "UTF-8");
  EXPECT_EQ(requests[0].Header("SOAPAction"), "login");
  EXPECT_EQ(requests[0].body, R"(<?xml version="1.0" encoding="utf-8" ?>
<env:Envelope
        xmlns:xsd="http://www.w3.org/2001/XMLSchema"
        xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
        xmlns:env="http://schemas.xmlsoap.org/soap/envelope/"
        xmlns:urn="urn:partner.soap.sforce.com">
    <env:Header>
        <urn:CallOptions>
            <urn:client>tallybridge</urn:client>
            <urn:defaultNamespace>sf</urn:defaultNamespace>
        </urn:CallOptions>
    </env:Header>
    <env:Body>
        <n1:login xmlns:n1="urn:partner.soap.sforce.com">
            <n1:username>jo@example.org</n1:username>
            <n1:password>p&amp;&#39;&lt;&gt;&#34;wT&lt;&amp;K</n1:password>
        </n1:login>
    </env:Body>
</env:Envelope>)");

  EXPECT_EQ(client->sessionID(), "SESSION-1");
  EXPECT_EQ(client->instanceURL(), fake.BaseUrl());
  // The org read back exactly what was typed: password and token both travel escaped.
  EXPECT_EQ(fake.Sessions(), std::vector<std::string>{"SESSION-1"});
  EXPECT_EQ(client->user().id, fake.UserId());
  EXPECT_EQ(client->user().name, "jo@example.org");
  EXPECT_EQ(client->user().email, "integration@sandbox.example");
  EXPECT_EQ(client->user().fullName, "Integration Sandbox");
}

TEST(PasswordLogin, VersionWithLetterVKeepsItInTheLoginPath) {
  fakes::Salesforce fake{testing::OrgOptions()};
  fake.Answer("POST", "/services/Soap/u/v51.0",
              [&](const httplib::Request&, httplib::Response& res) {
                res.set_content(LoginAnswer(fake.BaseUrl(), "S"), "text/xml");
              });
  fake.Start();
  auto client = NewClient(fake.BaseUrl(), "c", "v51.0");
  ASSERT_TRUE(client->LoginPassword("u", "p", "t").has_value());
  EXPECT_EQ(client->apiVersion(), "v51.0");
  EXPECT_EQ(internal::makeURL(*client, "sobjects/Account/001"),
            fake.BaseUrl() + "/services/data/v51.0/sobjects/Account/001");
  // Building an address leaves the client's setting as given.
  EXPECT_EQ(client->apiVersion(), "v51.0");
}

TEST(PasswordLogin, AnswerWithoutSessionLeavesQueriesUnauthenticated) {
  fakes::Salesforce fake{testing::OrgOptions()};
  testing::CannedLogin(fake, 200, "<Envelope/>");
  fake.Start();
  auto client = NewClient(fake.BaseUrl(), "c", "51.0");
  ASSERT_TRUE(client->LoginPassword("u", "p", "t").has_value());
  EXPECT_EQ(client->instanceURL(), "Failed to parse URL input");
  auto page = client->Query("SELECT Id FROM Account");
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().Is(ErrAuthentication()));
  EXPECT_EQ(fake.host().Requests().size(), 1u);
}

TEST(PasswordLogin, FailuresLeaveTheClientUnchanged) {
  const std::string fault = fakes::SoapFault(
      "sf:INVALID_LOGIN",
      "INVALID_LOGIN: Invalid username, password, security token; or user locked out.");
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string message;
    std::string errorCode;  // expected SalesforceError code, when one is expected
  } cases[] = {
      {"SOAP fault", 500, fault,
       "[crmlink] Error. http code: 500 Error Message:  INVALID_LOGIN: Invalid username, "
       "password, security token; or user locked out. Error Code: sf:INVALID_LOGIN",
       "sf:INVALID_LOGIN"},
      {"status 201 with a good answer", 201, LoginAnswer("https://x", "S"),
       "[crmlink] Error. http code: 201 Error Message:   Error Code: ", ""},
      {"redirect not followed", 302, "moved", "moved", ""},
      {"not XML", 200, "<html><body>maintenance", "error occurred parsing login response: ", ""},
      {"other root", 200, "<soapenv:Fault/>",
       "error occurred parsing login response: expected element <Envelope> but have <Fault>", ""},
  };
  for (const auto& c : cases) {
    fakes::Salesforce fake{testing::OrgOptions()};
    testing::CannedLogin(fake, c.status, c.body);
    fake.Start();
    auto client = NewClient(fake.BaseUrl(), "c", "51.0");
    errors::Status s = client->LoginPassword("u", "secret-pw", "secret-token");
    ASSERT_FALSE(s.has_value()) << c.name;
    if (c.status == 200) {
      EXPECT_TRUE(s.error().message().starts_with(c.message)) << s.error().message();
      EXPECT_EQ(s.error().Payload<SalesforceError>(), nullptr) << c.name;
    } else {
      EXPECT_EQ(s.error().message(), c.message) << c.name;
      EXPECT_EQ(Payload(s.error()).ErrorCode, c.errorCode) << c.name;
      EXPECT_EQ(Payload(s.error()).HttpCode, c.status) << c.name;
    }
    ExpectNoSession(*client, fake.BaseUrl());
  }
}

TEST(PasswordLogin, TransportFailuresNameTheirStep) {
  auto unreachable = NewClient(DeadAddress(), "c", "51.0");
  errors::Status s = unreachable->LoginPassword("u", "secret-pw", "secret-token");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("error occurred submitting request: "));
  EXPECT_THAT(s.error().message(), ::testing::Not(::testing::HasSubstr("secret")));

  auto malformed = NewClient("http://bad host", "c", "51.0");
  s = malformed->LoginPassword("u", "secret-pw", "secret-token");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("error occurred creating request: "));
  ExpectNoSession(*malformed, "http://bad host");
}

class RestCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Answer(
        "GET", "/services/data/v51.0/query",
        [](const httplib::Request& req, httplib::Response& res) {
          std::string q = req.get_param_value("q");
          if (q.starts_with("SELECT Bad")) {
            res.status = 400;
            res.set_content(
                R"([{"message":"unexpected token: Bad","errorCode":"MALFORMED_QUERY"}])",
                "application/json");
          } else if (q.starts_with("SELECT Broken")) {
            res.set_content(R"({"totalSize":1,"records":[null]})", "application/json");
          } else if (q.starts_with("SELECT Empty")) {
            res.set_content(R"({"totalSize":0,"done":true,"records":[]})", "application/json");
          } else {
            res.set_content(
                R"({"totalSize":3,"done":false,"nextRecordsUrl":"/services/data/v51.0/query/01g-2","records":[{"attributes":{"type":"Account","url":"/services/data/v51.0/sobjects/Account/001"},"Id":"001","Name":"Acme","Employees":12}]})",
                "application/json");
          }
        });
    fake_.Answer("GET", "/services/data/v51.0/query/01g-2",
                 [](const httplib::Request&, httplib::Response& res) {
                   res.set_content(
                       R"({"totalSize":3,"done":true,"records":[{"Id":"002"},{"Id":"003"}]})",
                       "application/json");
                 });
    fake_.Answer("POST", "/services/Soap/u/v51.0",
                 [this](const httplib::Request&, httplib::Response& res) {
                   res.set_content(LoginAnswer(fake_.BaseUrl(), "SESSION-V"), "text/xml");
                 });
    fake_.Answer("GET", "/empty",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    fake_.Answer("GET", "/refused",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 400; });
    fake_.Start();
    client_ = testing::LoggedIn(fake_);
  }

  fakes::Salesforce fake_{testing::OrgOptions()};
  std::unique_ptr<Client> client_;
};

TEST_F(RestCalls, QueryEscapesTheStatementAndDecodesRecords) {
  auto page = client_->Query("SELECT Id FROM Account WHERE Type = 'Client'");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  auto requests = fake_.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/services/data/v51.0/query?q=SELECT+Id+FROM+Account+WHERE+Type+%3D+%27Client%27");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer SESSION-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");

  EXPECT_EQ(page->TotalSize, 3);
  EXPECT_FALSE(page->Done);
  EXPECT_EQ(page->NextRecordsURL, "/services/data/v51.0/query/01g-2");
  ASSERT_EQ(page->Records.size(), 1u);
  const SObject& record = page->Records[0];
  EXPECT_EQ(record.client(), client_.get());
  EXPECT_EQ(record.Type(), "Account");
  EXPECT_EQ(record.ID(), "001");
  EXPECT_TRUE(std::get<json>(*record.InterfaceField("Employees")).is_number_float());
}

TEST_F(RestCalls, QueryFollowsAPagePathUnescaped) {
  auto page = client_->Query("/services/data/v51.0/query/01g-2");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(fake_.host().Requests().at(0).target, "/services/data/v51.0/query/01g-2");
  EXPECT_TRUE(page->Done);
  ASSERT_EQ(page->Records.size(), 2u);
  EXPECT_EQ(page->Records[1].ID(), "003");
  EXPECT_EQ(page->Records[1].client(), client_.get());
}

TEST_F(RestCalls, QueryPagePrefixIsCaseSensitive) {
  (void)client_->Query("/Services/data/x");
  EXPECT_EQ(fake_.host().Requests().at(0).target,
            "/services/data/v51.0/query?q=%2FServices%2Fdata%2Fx");
}

TEST_F(RestCalls, QueryWithEmptyPageGivesNoRecords) {
  auto page = client_->Query("SELECT Empty");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->Records.empty());
  EXPECT_EQ(page->TotalSize, 0);
}

TEST_F(RestCalls, QueryFailuresCarryTheUrlAndCause) {
  auto refused = client_->Query("SELECT Bad");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "HTTP GET request (" + fake_.BaseUrl() +
                "/services/data/v51.0/query?q=SELECT+Bad) failed: [crmlink] Error. http code: 400 "
                "Error Message:  unexpected token: Bad Error Code: MALFORMED_QUERY");
  // The refusal itself comes with the text, so that a caller can tell the API limit.
  const auto* refusal = refused.error().Payload<SalesforceError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->HttpCode, 400);
  EXPECT_EQ(refusal->ErrorCode, "MALFORMED_QUERY");

  auto broken = client_->Query("SELECT Broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "cannot decode JSON null into query result record 0");
}

// A data address never depends on which address was built before it.
TEST_F(RestCalls, LetteredVersionIsTakenWithoutItsLetterInEveryDataAddress) {
  auto client = NewClient(fake_.BaseUrl(), "c", "v51.0");
  ASSERT_TRUE(client->LoginPassword("u", "p", "t").has_value());
  ASSERT_TRUE(client->Query("SELECT Empty").has_value());
  (void)internal::makeURL(*client, "sobjects/");
  ASSERT_TRUE(client->Query("SELECT Empty").has_value());
  EXPECT_EQ(client->apiVersion(), "v51.0");
  auto requests = fake_.host().Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/services/Soap/u/v51.0");
  EXPECT_EQ(requests[1].target, "/services/data/v51.0/query?q=SELECT+Empty");
  EXPECT_EQ(requests[2].target, "/services/data/v51.0/query?q=SELECT+Empty");
}

TEST_F(RestCalls, HttpRequestStatusRules) {
  auto empty = internal::httpRequest(*client_, "GET", fake_.BaseUrl() + "/empty", std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");

  auto refused = internal::httpRequest(*client_, "GET", fake_.BaseUrl() + "/refused", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "");
  EXPECT_EQ(Payload(refused.error()).HttpCode, 400);

  auto unreachable = internal::httpRequest(*client_, "GET", DeadAddress() + "/x", std::nullopt);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().Payload<SalesforceError>(), nullptr);
  EXPECT_THAT(unreachable.error().message(), ::testing::Not(::testing::HasSubstr("SESSION")));
}

}  // namespace
}  // namespace crmlink

namespace crmlink {
namespace {

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Answer("POST", "/services/data/v51.0/sobjects/ContentVersion",
                 [this](const httplib::Request&, httplib::Response& res) {
                   res.status = status_;
                   res.set_content(answer_, "application/json");
                 });
    fake_.Start();
    client_ = testing::LoggedIn(fake_);
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    testsupport::WriteFile(path, bytes);
    return path;
  }

  fakes::Salesforce fake_{testing::OrgOptions()};
  std::unique_ptr<Client> client_;
  testsupport::TempDir dir_;
  int status_ = 201;
  std::string answer_ = R"({"id":"068NEW","success":true,"errors":[]})";
};

TEST_F(Upload, SendsTheFileAsContentVersion) {
  std::string path = Write("F12_2024-01-31.pdf", "%PDF-1.4\n\xff");
  auto id = client_->UploadFile(path);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "068NEW");
  auto requests = fake_.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/services/data/v51.0/sobjects/ContentVersion");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer SESSION-1");
  EXPECT_EQ(requests[0].body, R"({"Title":"F12_2024-01-31","ContentLocation":"S","OwnerId":")" +
                                  fake_.UserId() + R"(","PathOnClient":")" + path +
                                  R"(","VersionData":"JVBERi0xLjQK/w=="})");
}

TEST_F(Upload, EmptyFileTravelsWithEmptyVersionData) {
  std::string path = Write("empty", "");
  ASSERT_TRUE(client_->UploadFile(path).has_value());
  EXPECT_THAT(fake_.host().Requests().at(0).body, ::testing::HasSubstr(R"("Title":"empty",)"));
  EXPECT_THAT(fake_.host().Requests().at(0).body, ::testing::EndsWith(R"("VersionData":""})"));
}

TEST_F(Upload, AnswersDecideTheResult) {
  const struct {
    const char* name;
    int status;
    std::string answer;
    std::optional<std::string> id;
    std::string error;
  } cases[] = {
      {"success without id", 201, R"({"success":true})", "", ""},
      {"refused without errors", 201, R"({"success":false})", std::nullopt, "ERROR: []"},
      {"refused with errors", 200,
       R"({"id":"x","success":false,"errors":[{"statusCode":"E","message":"m","fields":[]},"t",1000000,null,true]})",
       std::nullopt, "ERROR: [map[fields:[] message:m statusCode:E] t 1e+06 <nil> true]"},
      {"status outside 2xx keeps the body", 400,
       R"([{"message":"bad","errorCode":"INVALID_FIELD"}])", std::nullopt,
       R"(ERROR: statuscode: 400, body: [{"message":"bad","errorCode":"INVALID_FIELD"}])"},
      {"wrong kind of member", 201, R"({"success":"yes"})", std::nullopt,
       R"(upload response member "success" is not a boolean)"},
  };
  std::string path = Write("a.pdf", "x");
  for (const auto& c : cases) {
    status_ = c.status;
    answer_ = c.answer;
    auto id = client_->UploadFile(path);
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().message();
      EXPECT_EQ(*id, *c.id) << c.name;
    } else {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(Upload, MissingFileIsTheFileSystemError) {
  std::string path = (dir_ / "missing.pdf").string();
  auto id = client_->UploadFile(path);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(fake_.host().Requests().empty());
}

class ClientCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Answer("POST", "/services/oauth2/token",
                 [this](const httplib::Request&, httplib::Response& res) {
                   res.status = status_;
                   res.set_content(answer_, "application/json");
                 });
    fake_.Start();
    client_ = NewClient(fake_.BaseUrl(), "app", "51.0");
  }

  fakes::Salesforce fake_{testing::OrgOptions()};
  std::unique_ptr<Client> client_;
  int status_ = 200;
  std::string answer_;
};

TEST_F(ClientCredentials, PostsTheFormAndStoresTheSession) {
  answer_ =
      R"({"access_token":"TOKEN-1","instance_url":")" + fake_.BaseUrl() +
      R"(/x","id":"https://login.salesforce.com/id/00D000000000001/005000000000009","token_type":"Bearer"})";
  ASSERT_TRUE(client_->LoginClientCredentials("my id", "s&c=r+t").has_value());
  auto requests = fake_.host().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/services/oauth2/token");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body,
            "grant_type=client_credentials&client_id=my+id&client_secret=s%26c%3Dr%2Bt");
  EXPECT_EQ(client_->sessionID(), "TOKEN-1");
  EXPECT_EQ(client_->instanceURL(), fake_.BaseUrl());
  EXPECT_EQ(client_->user().id, "005000000000009");
}

TEST_F(ClientCredentials, FailuresKeepSecretsOutAndChangeNothing) {
  const struct {
    const char* name;
    int status;
    std::string answer;
    std::string message;
    std::string errorCode;
  } cases[] = {
      {"refused", 400,
       R"({"error":"invalid_client","error_description":"invalid client credentials"})",
       "[crmlink] Error. http code: 400 Error Message:  invalid client credentials Error Code: "
       "invalid_client",
       "invalid_client"},
      {"refused with a REST error list", 401, R"([{"message":"m","errorCode":"E"}])",
       "[crmlink] Error. http code: 401 Error Message:  m Error Code: E", "E"},
      {"not JSON", 200, R"({"access_token":"SECRET-TOKEN" oops)",
       "error occurred parsing login response: [json.exception.parse_error.101] parse error at "
       "line 1, column 32: syntax error while parsing object - invalid literal",
       ""},
      {"no instance", 200, R"({"access_token":"SECRET-TOKEN"})",
       R"(error occurred parsing login response: token response member "instance_url" is missing or not a string)",
       ""},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    answer_ = c.answer;
    errors::Status s = client_->LoginClientCredentials("app", "SECRET-CLIENT");
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
    EXPECT_THAT(s.error().message(), ::testing::Not(::testing::HasSubstr("SECRET")));
    const SalesforceError* sf = s.error().Payload<SalesforceError>();
    EXPECT_EQ(sf != nullptr, c.status != 200) << c.name;
    if (sf != nullptr) {
      EXPECT_EQ(sf->ErrorCode, c.errorCode) << c.name;
    }
    ExpectNoSession(*client_, fake_.BaseUrl());
  }
}

}  // namespace
}  // namespace crmlink
