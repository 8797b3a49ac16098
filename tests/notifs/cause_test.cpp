#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "crmlink/crmlink.h"
#include "fakes/host.h"
#include "fakes/pdf/writer.h"
#include "http/http.h"
#include "notifs/notifs.h"
#include "retry_settings.h"
#include "test_support.h"
#include "vadudo/vadudo.h"

namespace {

errors::Error Transport(http::Failure::Kind kind) {
  return errors::Error::WithPayload("curl said something", http::Failure{kind, false});
}

errors::Error Refused(std::int64_t status, std::string code, std::string message) {
  return errors::Error::WithPayload(
      "refused", crmlink::SalesforceError{message, status, code, message, "", {}});
}

// Built from what each error carries; a peer's own words never reach the report.
TEST(CauseTest, NamesWhatTheErrorCarries) {
  using Kind = http::Failure::Kind;
  struct Case {
    const char* name;
    errors::Error error;
    std::string cause;
  } cases[] = {
      {"record refused", Refused(400, "INVALID_FIELD_FOR_INSERT_UPDATE", "<b>x</b>"),
       "INVALID_FIELD_FOR_INSERT_UPDATE"},
      {"API limit", Refused(403, "REQUEST_LIMIT_EXCEEDED", "TotalRequests Limit exceeded."),
       "REQUEST_LIMIT_EXCEEDED"},
      {"a code that is not one", Refused(400, "<a href=x>y</a>", "m"), "HTTP 400"},
      {"no code", Refused(503, "", "m"), "HTTP 503 : erreur du serveur"},
      {"nothing at all", Refused(0, "", "m"), ""},
      {"timeout", Transport(Kind::kTimeout), "délai dépassé"},
      {"refused connection", Transport(Kind::kConnect), "connexion refusée"},
      {"reset", Transport(Kind::kReset), "connexion interrompue"},
      {"no answer", Transport(Kind::kNoAnswer), "aucune réponse"},
      {"too large", Transport(Kind::kTooLarge), "réponse trop grande"},
      {"headers too large", Transport(Kind::kHeadersTooLarge), "réponse trop grande"},
      {"redirect", Transport(Kind::kRedirectRefused), "redirection refusée"},
      {"other", Transport(Kind::kOther), "erreur réseau"},
      {"portal 401", errors::Error("request failed with status code 401"),
       "HTTP 401 : identifiants refusés ?"},
      {"portal 403", errors::Error("request failed with status code 403"),
       "HTTP 403 : identifiants refusés ?"},
      {"portal 404", errors::Error("request failed with status code 404"), "HTTP 404"},
      {"portal 429", errors::Error("request failed with status code 429"),
       "HTTP 429 : trop de requêtes"},
      {"a status with more", errors::Error("request failed with status code 404 <b>"), ""},
      {"no totals",
       errors::Error("impossible d'extraire deux nombres décimaux à partir du fichier 'x.pdf'"),
       "aucun total trouvé"},
      {"a total unreadable", errors::Error("impossible de convertir \"1,2,3\" en float64: x"),
       "total illisible"},
      {"empty", errors::Error("empty file"), "fichier vide"},
      {"html", errors::Error("html file"), "page HTML au lieu du PDF"},
      {"disk", errors::Error("write F1.pdf: No space left on device"),
       "écriture du fichier impossible"},
      {"empty Sage id", errors::Error("clientID vide"), "identifiant Sage vide"},
      {"anything else", errors::Error("Webhook says <b>hello</b>"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(notifs::Cause(c.error), c.cause) << c.name;
}

// The errors the portal client, the PDF reader and the Salesforce client really return.
class CauseOfRealErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = vadudo::BaseURL;
    portal_.Get("/public/Factures/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    portal_.Get("/invoice.pdf", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      res.set_content(body_, "application/pdf");
    });
    portal_.Start();
    vadudo::BaseURL = portal_.BaseUrl() + "/public/";
  }
  void TearDown() override { vadudo::BaseURL = saved_; }

  std::string Listing(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
    auto listed = vadudo::GetFactures("C001");
    EXPECT_FALSE(listed.has_value());
    return listed ? "" : notifs::Cause(listed.error());
  }

  std::string Download(int status, std::string body) {
    status_ = status;
    body_ = std::move(body);
    auto st = vadudo::FactureURL{portal_.BaseUrl() + "/invoice.pdf"}.DownloadPDF(
        (dir_ / "F1.pdf").string());
    EXPECT_FALSE(st.has_value());
    return st ? "" : notifs::Cause(st.error());
  }

  testsupport::ScopedRetries once_{0};
  testsupport::TempDir dir_;
  fakes::Host portal_;
  std::string saved_;
  int status_ = 200;
  std::string body_;
};

TEST_F(CauseOfRealErrorsTest, PortalListing) {
  EXPECT_EQ(Listing(401, ""), "HTTP 401 : identifiants refusés ?");
  EXPECT_EQ(Listing(500, ""), "HTTP 500 : erreur du serveur");
  EXPECT_EQ(Listing(200, "{not json"), "réponse illisible");
  EXPECT_EQ(Listing(200, R"({"factures":"<b>x</b>"})"), "réponse illisible");
  EXPECT_EQ(notifs::Cause(vadudo::GetFactures("").error()), "identifiant Sage vide");
  portal_.Stop();
  EXPECT_EQ(Listing(200, ""), "connexion refusée");
}

TEST_F(CauseOfRealErrorsTest, PdfDownloadAndTotals) {
  EXPECT_EQ(Download(404, ""), "HTTP 404");
  EXPECT_EQ(Download(200, "<html>login</html>"), "page HTML au lieu du PDF");
  EXPECT_EQ(Download(200, ""), "fichier vide");

  const std::string noTotals = (dir_ / "none.pdf").string();
  std::ofstream(noTotals, std::ios::binary)
      << fakes::pdf::OnePageInvoice({{"Facture F1"}, {"Merci de votre confiance"}});
  EXPECT_EQ(notifs::Cause(vadudo::ExtractTotalFromPDF(noTotals).error()), "aucun total trouvé");
  const std::string notAPdf = (dir_ / "text.pdf").string();
  std::ofstream(notAPdf) << "plain text";
  EXPECT_EQ(notifs::Cause(vadudo::ExtractTotalFromPDF(notAPdf).error()), "PDF illisible");
}

TEST(CauseOfSalesforceErrorsTest, TheCodeAndNeverTheMessage) {
  const errors::Error refused = crmlink::ParseSalesforceError(
      400, R"([{"message":"Unable to create/update fields: <b>Name</b>. Please check",)"
           R"("errorCode":"INVALID_FIELD_FOR_INSERT_UPDATE","fields":["Name"]}])");
  EXPECT_EQ(notifs::Cause(refused), "INVALID_FIELD_FOR_INSERT_UPDATE");
  EXPECT_EQ(notifs::Cause(crmlink::ParseSalesforceError(502, "<html>Bad gateway</html>")),
            "HTTP 502 : erreur du serveur");
}

}  // namespace
