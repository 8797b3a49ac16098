// A complete run of the real executable against a fake portal, Salesforce org and Teams
// webhook, all on one loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binary.h"
#include "fake_salesforce.h"
#include "test_support.h"

namespace tallybridge {
namespace {

using fakesf::Answer;
using fakesf::kAccountsQuery;
using fakesf::kFacturesQuery;
using fakesf::Page;
using nlohmann::json;
using testing::LogLines;

// A one-page PDF whose text reads "1€200,001€000,00Total" (0xA0 is "€" without an encoding).
std::string InvoicePDF() {
  const std::string content =
      "BT /F1 12 Tf 72 700 Td (1\xA0"
      "200,00) Tj (1\xA0"
      "000,00) Tj (Total) Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A portal with one client whose invoices are: one stored, one without a document, one that
// the portal cannot link, and one new; an org that accepts everything; a webhook that accepts.
class CompleteRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = sf.BaseUrl();
    auto& s = sf.server().server();
    s.Get("/api/public/Factures/C1", [](const httplib::Request&, httplib::Response& res) {
      json list = json::array({
          {{"id_facture", "F1"},
           {"num_facture", "N1"},
           {"date_facture", "01/02/2024"},
           {"token", "t1"}},
          {{"id_facture", "F2"},
           {"num_facture", "N2"},
           {"date_facture", "01/02/2024"},
           {"token", ""}},
          {{"id_facture", "F3"},
           {"num_facture", "N3"},
           {"date_facture", "01/03/2024"},
           {"token", "t3"}},
          {{"id_facture", "F4"},
           {"num_facture", "N4"},
           {"date_facture", "01/03/2024"},
           {"token", "t4"}},
      });
      res.set_content(list.dump(), "application/json");
    });
    s.Get("/api/public/Facture/N3",
          [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    s.Get("/api/public/Facture/N4", [base](const httplib::Request&, httplib::Response& res) {
      res.set_content(json({{"url", base + "/pdf/4"}}).dump(), "application/json");
    });
    s.Get("/pdf/4", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(InvoicePDF(), "application/pdf");
    });
    s.Post("/hook/teams-secret-path", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("1", "text/plain");
    });

    sf.On("GET query:" + kAccountsQuery,
          {Answer{200, Page(1, json::array({{{"Id", "001A"},
                                             {"Name", "Acme"},
                                             {"Sage_Id_Compte_Client__c", "C1"},
                                             {"Type", "Client"}}}))}});
    sf.On("GET query:" + kFacturesQuery,
          {Answer{200,
                  Page(1, json::array({{{"Id", "a00OLD"},
                                        {"Vadudo_Facture_Id__c", "F1"},
                                        {"Total_HT__c", 1.0},
                                        {"Total_TTC__c", 1.2},
                                        {"ContentDocumentLinks",
                                         {{"totalSize", 1},
                                          {"done", true},
                                          {"records", {{{"ContentDocumentId", "069D"}}}}}}}}))}});
    sf.On("POST /services/data/v51.0/sobjects/Facture_Vadudo__c/",
          {Answer{201, R"({"id":"a00NEW","success":true,"errors":[]})"}});
    sf.On("POST /services/data/v51.0/sobjects/ContentVersion",
          {Answer{201, R"({"id":"068V","success":true,"errors":[]})"}});
    sf.On("GET /services/data/v51.0/sobjects/ContentVersion/068V",
          {Answer{200, R"({"attributes":{"type":"ContentVersion"},"Id":"068V",)"
                       R"("ContentDocumentId":"069D"})"}});
    sf.On("POST /services/data/v51.0/sobjects/ContentDocumentLink/",
          {Answer{201, R"({"id":"06AL","success":true})"}});
    sf.On("PATCH /services/data/v51.0/sobjects/ContentVersion/068V", {Answer{204, ""}});
  }

  testsupport::ProcessResult RunWithLevel(const std::string& level) {
    const std::string base = sf.BaseUrl();
    testing::Env env = {{"LOG_LEVEL", level},
                        {"VADUDO_ID", "vid"},
                        {"VADUDO_SECRET", "vsecret"},
                        {"VADUDO_BASE_URL", base + "/api/public/"},
                        {"TEAMS_URL", base + "/hook/teams-secret-path"},
                        {"SALESFORCE_USER", "user@example.com"},
                        {"SALESFORCE_PWD", "sf-password"},
                        {"SALESFORCE_CLIENT_ID", "tallybridge"},
                        {"SALESFORCE_SECURITY_TOKEN", "sf-token"},
                        {"SALESFORCE_LOGIN_URL", base}};
    return testing::RunBinary(dir, env);
  }

  fakesf::FakeSalesforce sf;
  testsupport::TempDir dir;
};

TEST_F(CompleteRunTest, ImportsTheNewInvoiceAndReportsTheRun) {
  auto r = RunWithLevel("debug");

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto lines = LogLines(r.err);
  ASSERT_EQ(lines.size(), 7u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("INFO Loading .env file: ")) << lines[0];
  EXPECT_EQ(lines[1], "DEBU Facture F1 already exists in Salesforce, skipping it.");
  EXPECT_EQ(lines[2], "WARN Facture F2 has no URL, skipping it.");
  EXPECT_EQ(lines[3], "ERRO Error while getting facture URL: request failed with status code 500");
  EXPECT_EQ(lines[4], "DEBU File F4_01_03_2024.pdf uploaded with id 068V");
  EXPECT_EQ(lines[5],
            "INFO Run summary: 2 invoices attempted, 1 imported, 1 failed, 0 accounts unreadable");
  EXPECT_TRUE(lines[6].starts_with("INFO tallybridge done in ")) << lines[6];
  for (const char* secret :
       {"vsecret", "sf-password", "sf-token", "teams-secret", fakesf::kSessionID}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }

  // The new record carries the account, the portal's id and date, and both totals.
  std::vector<testsupport::RecordedRequest> requests = sf.server().Requests();
  auto find = [&](const std::string& method, const std::string& path) {
    for (const auto& req : requests) {
      if (req.method == method && req.path == path) return req;
    }
    ADD_FAILURE() << "no " << method << " " << path;
    return testsupport::RecordedRequest{};
  };
  EXPECT_EQ(json::parse(find("POST", "/services/data/v51.0/sobjects/Facture_Vadudo__c/").body),
            json({{"Compte__c", "001A"},
                  {"DateFacture__c", "01/03/2024"},
                  {"Total_HT__c", 1000.0},
                  {"Total_TTC__c", 1200.0},
                  {"Vadudo_Facture_Id__c", "F4"}}));
  json upload = json::parse(find("POST", "/services/data/v51.0/sobjects/ContentVersion").body);
  EXPECT_EQ(upload["Title"], "F4_01_03_2024");
  EXPECT_EQ(upload["PathOnClient"], "F4_01_03_2024.pdf");
  EXPECT_EQ(find("GET", "/api/public/Factures/C1").Header("codeapi"), "vid");

  json report = json::parse(find("POST", "/hook/teams-secret-path").body);
  EXPECT_EQ(report["title"], "Résumé pour la tâche tallybridge");
  EXPECT_NE(report["text"].get<std::string>().find(
                "Factures au total dans Vadudo : <b>2</b><br />Factures en succès dans "
                "Salesforce : <b>1</b><br />Factures en erreur dans Salesforce : <b>1</b>"),
            std::string::npos)
      << report["text"];

  // The downloaded PDF is gone once its account is done; the lock file stays, empty.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename());
  }
  EXPECT_EQ(left, std::vector<std::string>{".tallybridge.lock"});
  EXPECT_EQ(std::filesystem::file_size(dir / ".tallybridge.lock"), 0u);
}

struct LevelCase {
  const char* level;
  bool debug;  // the debug lines are written
  bool info;   // the final info line is written
};

TEST_F(CompleteRunTest, LogLevelSettingFiltersTheRunLines) {
  const LevelCase cases[] = {
      {"DEBUG", true, true},    {"Debug", true, true},  {"", false, true},
      {"warning", false, true}, {"trace", false, true}, {" debug", false, true},
      {"error", false, false},
  };
  for (const LevelCase& c : cases) {
    auto r = RunWithLevel(c.level);
    EXPECT_EQ(r.exit_status, 0) << c.level;
    const std::string err = r.err;
    EXPECT_EQ(err.find(" DEBU Facture F1 already exists") != std::string::npos, c.debug)
        << c.level << "\n"
        << err;
    EXPECT_EQ(err.find(" INFO tallybridge done in ") != std::string::npos, c.info)
        << c.level << "\n"
        << err;
    // Written before the level is applied, so always there.
    EXPECT_NE(err.find(" INFO Loading .env file: "), std::string::npos) << c.level;
    // An error line stays at every level.
    EXPECT_NE(err.find(" ERRO Error while getting facture URL: "), std::string::npos) << c.level;
  }
}

}  // namespace
}  // namespace tallybridge
