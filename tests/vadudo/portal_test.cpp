#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/host.h"
#include "raw_server.h"
#include "retry_settings.h"
#include "test_support.h"
#include "vadudo/vadudo.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kSecret[] = "s3cr3t-T0ken-value";
constexpr char kCode[] = "api-code-7";
const std::string kBOM = "\xEF\xBB\xBF";

// The portal on loopback, with the credentials set and restored around each test.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {vadudo::BaseURL, vadudo::TokenID, vadudo::TokenSecret};
    vadudo::TokenID = kCode;
    vadudo::TokenSecret = kSecret;
  }
  void TearDown() override {
    vadudo::BaseURL = saved_[0];
    vadudo::TokenID = saved_[1];
    vadudo::TokenSecret = saved_[2];
  }

  // Every portal path answers `status` with `body`, whose value tests may change between calls.
  void ServeAll(int status, const std::shared_ptr<std::string>& body) {
    portal_.Get(R"(/.*)",
                [this, status, body](const httplib::Request& req, httplib::Response& res) {
                  Record(req);
                  res.status = status;
                  res.set_content(*body, "application/json");
                });
    Start();
  }
  void Start() {
    // A connection kept alive by the client would hold the server's stop for seconds.
    portal_.set_keep_alive_max_count(1);
    portal_.Start();
    vadudo::BaseURL = portal_.BaseUrl() + "/public/";
  }
  // Kept from inside the handler: the server's own log of a request may come after the answer.
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    targets_.push_back(req.target);
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return std::exchange(targets_, {});
  }

  fakes::Host portal_;
  std::vector<std::string> saved_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

using F = vadudo::Facture;

// An invoice with the given fields set and every other one empty.
vadudo::Facture Make(std::initializer_list<std::pair<std::string F::*, const char*>> fields) {
  vadudo::Facture f;
  for (const auto& [member, value] : fields) f.*member = value;
  return f;
}

// An error that names the credential would end up in the run's log.
#define EXPECT_NO_SECRET(error) EXPECT_THAT((error).message(), Not(HasSubstr(kSecret)))

TEST_F(PortalTest, HeadersGoOutInOrderWithCanonicalNames) {
  testsupport::RawOnceServer raw(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
  vadudo::BaseURL = raw.BaseUrl() + "/public/";

  auto got = vadudo::GetFactures("C1");
  ASSERT_TRUE(got.has_value()) << got.error().message();

  std::vector<std::string> lines;
  std::string head = raw.Head();
  for (size_t pos = 0, end; (end = head.find("\r\n", pos)) != std::string::npos && end > pos;
       pos = end + 2) {
    lines.push_back(head.substr(pos, end - pos));
  }
  ASSERT_GE(lines.size(), 2u) << head;
  EXPECT_EQ(lines[0], "GET /public/Factures/C1 HTTP/1.1");
  std::vector<std::string> headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].starts_with("Host:")) headers.push_back(lines[i]);
  }
  EXPECT_EQ(headers, (std::vector<std::string>{
                         "Content-Type: application/json; charset=utf-8",
                         "Accept: application/json; charset=utf-8",
                         std::string("Token: ") + kSecret,
                         std::string("Codeapi: ") + kCode,
                     }));
}

TEST_F(PortalTest, EmptyClientIDIsRefusedWithoutRequest) {
  ServeAll(200, std::make_shared<std::string>("[]"));
  auto got = vadudo::GetFactures("");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "clientID vide");
  EXPECT_THAT(Targets(), IsEmpty());
}

TEST_F(PortalTest, ErrorStatusIsReportedWithBodyUnread) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  portal_.Get(R"(/.*)", [finished](const httplib::Request&, httplib::Response& res) {
    testsupport::ServeHugeBody(res, 404, finished);
  });
  Start();

  auto list = vadudo::GetFactures("C1");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(), "request failed with status code 404");
  auto url = vadudo::GetFactureURL("F1");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message(), "request failed with status code 404");
  EXPECT_FALSE(finished->load());
}

TEST_F(PortalTest, ReplyBrokenOffIsJudgedByStatusFirst) {
  struct Case {
    const char* reply;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n",
       "request failed with status code 404"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"id_facture\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The server answers once: a retry would find nobody.
    testsupport::ScopedRetries once(0);
    testsupport::RawOnceServer raw(c.reply);
    vadudo::BaseURL = raw.BaseUrl() + "/public/";
    auto got = vadudo::GetFactures("C1");
    ASSERT_FALSE(got.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      EXPECT_THAT(got.error().message(), Not(HasSubstr("status code")));
    }
    EXPECT_NO_SECRET(got.error());
  }
}

TEST_F(PortalTest, FollowedRedirectIsJudgedByFinalAnswer) {
  portal_.Get("/public/Factures/C1", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved/list", 302);
  });
  portal_.Get("/moved/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"id_facture":"F1","token":"t"}])", "application/json");
  });
  portal_.Get("/public/Facture/N1", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved/gone", 302);
  });
  portal_.Get("/moved/gone",
              [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  Start();

  auto list = vadudo::GetFactures("C1");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].IDFacture, "F1");

  auto url = vadudo::GetFactureURL("N1");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message(), "request failed with status code 410");
}

TEST_F(PortalTest, TransportFailureIsReturnedWithoutSecret) {
  int port;
  {
    fakes::Host closed;
    closed.Start();
    port = closed.port();
  }
  vadudo::BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/public/";
  auto got = vadudo::GetFactures("C1");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), Not(IsEmpty()));
  EXPECT_NO_SECRET(got.error());
}

// What the decoding of a client's invoice list gives for each body the portal may send.
TEST_F(PortalTest, InvoiceListDecoding) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<vadudo::Facture> want;  // when `error` is empty
    std::string error;                  // a part of the expected error text
  };
  const Case cases[] = {
      {"all nine fields",
       R"([{"id_facture":"1","periode":"2","num_facture":"3","date_facture":"4","client":"5",)"
       R"("refClientVadudo":"6","operateur":"7","raisonSociale":"8","token":"9"}])",
       {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
       ""},
      {"two byte-order marks",
       kBOM + kBOM + R"([{"id_facture":"A"}])",
       {Make({{&F::IDFacture, "A"}})},
       ""},
      {"EF not followed by BB BF",
       "\xEF\x41"
       R"([{"id_facture":"A"}])",
       {},
       "parse error"},
      {"a lone EF BB", "\xEF\xBB[]", {}, "parse error"},
      {"null document", "null", {}, ""},
      {"empty array", "[]", {}, ""},
      {"null element", "[null]", {{}}, ""},
      {"token missing", R"([{"id_facture":"A"}])", {Make({{&F::IDFacture, "A"}})}, ""},
      {"token null", R"([{"id_facture":"A","token":null}])", {Make({{&F::IDFacture, "A"}})}, ""},
      {"token empty", R"([{"id_facture":"A","token":""}])", {Make({{&F::IDFacture, "A"}})}, ""},
      {"url key is not the link",
       R"([{"url":"u","token":"t"},{"url":"u"}])",
       {Make({{&F::URL, "t"}}), {}},
       ""},
      {"keys in other letter case",
       R"([{"ID_FACTURE":"A","Token":"t","RAISONSOCIALE":"R"}])",
       {Make({{&F::IDFacture, "A"}, {&F::RaisonSociale, "R"}, {&F::URL, "t"}})},
       ""},
      {"later duplicate wins",
       R"([{"id_facture":"A","id_facture":"B"}])",
       {Make({{&F::IDFacture, "B"}})},
       ""},
      {"later folded duplicate wins",
       R"([{"id_facture":"A","ID_FACTURE":"B"}])",
       {Make({{&F::IDFacture, "B"}})},
       ""},
      {"later exact duplicate wins",
       R"([{"ID_FACTURE":"A","id_facture":"B"}])",
       {Make({{&F::IDFacture, "B"}})},
       ""},
      {"unknown keys of any shape ignored",
       R"([{"x":{"id_facture":1,"y":[1,{"token":2}]},"n":3,"id_facture":"A","b":true}])",
       {Make({{&F::IDFacture, "A"}})},
       ""},
      {"number for a text",
       R"([{"id_facture":"A"},{"id_facture":12}])",
       {},
       "json: cannot unmarshal number into field id_facture of type string"},
      {"bool for a text",
       R"([{"token":true}])",
       {},
       "json: cannot unmarshal bool into field token of type string"},
      {"array for a text",
       R"([{"token":["t"]}])",
       {},
       "json: cannot unmarshal array into field token of type string"},
      {"object document", R"({"id_facture":"A"})", {}, "json: cannot unmarshal object"},
      {"string document", R"("A")", {}, "json: cannot unmarshal string"},
      {"element not an object", R"([{"id_facture":"A"},7])", {}, "json: cannot unmarshal number"},
      {"html", "<html>oops</html>", {}, "parse error"},
      {"empty body", "", {}, "parse error"},
      {"syntax fault after a type fault", R"([{"id_facture":1},)", {}, "parse error"},
      {"trailing text", "[] []", {}, "parse error"},
  };
  auto body = std::make_shared<std::string>();
  ServeAll(200, body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *body = c.body;
    auto got = vadudo::GetFactures("C1");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      EXPECT_NO_SECRET(got.error());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const vadudo::Facture& g = (*got)[i];
      const vadudo::Facture& w = c.want[i];
      EXPECT_EQ(
          std::vector<std::string>({g.IDFacture, g.Periode, g.NumFacture, g.DateFacture, g.Client,
                                    g.RefClientVadudo, g.Operateur, g.RaisonSociale, g.URL}),
          std::vector<std::string>({w.IDFacture, w.Periode, w.NumFacture, w.DateFacture, w.Client,
                                    w.RefClientVadudo, w.Operateur, w.RaisonSociale, w.URL}))
          << "invoice " << i;
    }
  }
}

TEST_F(PortalTest, DownloadAddressDecoding) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    std::string error;
  };
  const Case cases[] = {
      {"address", R"({"url":"https://files.example/a.pdf"})", "https://files.example/a.pdf", ""},
      {"with a byte-order mark", kBOM + R"({"url":"u"})", "u", ""},
      {"key in capitals", R"({"URL":"u"})", "u", ""},
      {"later duplicate wins", R"({"url":"a","Url":"b"})", "b", ""},
      {"token is not the address", R"({"token":"t"})", "", ""},
      {"null document", "null", "", ""},
      {"null address", R"({"url":null})", "", ""},
      {"number address", R"({"url":5})", "",
       "json: cannot unmarshal number into field url of type string"},
      {"array document", R"([{"url":"u"}])", "", "json: cannot unmarshal array"},
      {"not JSON", "url=u", "", "parse error"},
  };
  auto body = std::make_shared<std::string>();
  ServeAll(200, body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *body = c.body;
    auto got = vadudo::GetFactureURL("N1");
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      EXPECT_NO_SECRET(got.error());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->URL, c.want);
  }
}

// An id from the portal or the CRM is one path segment, whatever bytes it holds.
TEST_F(PortalTest, IdsTravelAsOneEscapedPathSegment) {
  struct Case {
    std::string id;
    std::string segment;
  };
  const Case cases[] = {
      {"C-01_a.b~", "C-01_a.b~"}, {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},           {".", "%2E"},
      {"../x", "..%2Fx"},         {"x?y#z", "x%3Fy%23z"},
      {"a b%", "a%20b%25"},       {"\xC3\xA9", "%C3%A9"},
  };
  ServeAll(200, std::make_shared<std::string>("null"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(vadudo::GetFactures(c.id).has_value());
    ASSERT_TRUE(vadudo::GetFactureURL(c.id).has_value());
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/public/Factures/" + c.segment,
                                                   "/public/Facture/" + c.segment}));
  }
}

TEST_F(PortalTest, EmptyInvoiceNumberAsksForBarePath) {
  ServeAll(200, std::make_shared<std::string>(R"({"url":"u"})"));
  auto got = vadudo::GetFactureURL("");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->URL, "u");
  EXPECT_EQ(Targets(), std::vector<std::string>{"/public/Facture/"});
}

}  // namespace
