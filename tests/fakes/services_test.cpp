#include "fakes/services.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wire_client.h"

namespace fakes {
namespace {

using nlohmann::json;
using testsupport::Exchange;
using testsupport::HttpRequest;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes.Start(); }
  // The port and path of an address the fakes hand out.
  static std::pair<int, std::string> Split(const std::string& url) {
    std::size_t colon = url.find(':', 7);
    std::size_t slash = url.find('/', colon);
    return {std::stoi(url.substr(colon + 1, slash - colon - 1)),
            slash == std::string::npos ? "/" : url.substr(slash)};
  }
  testsupport::WireAnswer Portal(const std::string& path, bool credentials = true) {
    auto [port, base] = Split(fakes.PortalBaseUrl());
    std::vector<std::pair<std::string, std::string>> headers;
    if (credentials) {
      headers = {{"Codeapi", fakes.settings().vadudoId}, {"Token", fakes.settings().vadudoSecret}};
    }
    return Exchange(port, HttpRequest("GET", base + path, headers));
  }

  Services fakes{DemoData(), Settings{}};
};

TEST_F(ServicesTest, PortalChecksCredentialsAndRawPaths) {
  struct Case {
    const char* name;
    std::string path;
    bool credentials;
    int status;
  } cases[] = {
      {"list", "Factures/C001", true, 200},
      {"no credentials", "Factures/C001", false, 401},
      {"escaped space", "Factures/C%20002", true, 200},
      {"space left bare", "Factures/C 002", true, 404},
      {"link request", "Facture/2024%2F0001", true, 200},
      {"slash left bare", "Facture/2024/0001", true, 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Portal(c.path, c.credentials).status, c.status) << c.name;
  }
  json list = json::parse(Portal("Factures/C001").Body());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id_facture"], "F1001");
  EXPECT_EQ(list[2]["token"], "");  // the invoice without a document
}

TEST_F(ServicesTest, LinkLeadsToThePdfOrToTheInvoicesFault) {
  auto [port, path] = Split(json::parse(Portal("Facture/2024%2F0001").Body())["url"]);
  auto pdf = Exchange(port, HttpRequest("GET", path));
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.Body(), fakes.PdfFor("F1001"));
  EXPECT_TRUE(pdf.Body().starts_with("%PDF-"));
  auto [missing_port, missing] = Split(json::parse(Portal("Facture/2024%2F0102").Body())["url"]);
  EXPECT_EQ(Exchange(missing_port, HttpRequest("GET", missing)).status, 404);
}

TEST_F(ServicesTest, TeamsAnswersEachKindAsTheRealWebhooks) {
  auto [connector_port, connector] = Split(fakes.TeamsUrl(TeamsKind::kConnector));
  auto [workflow_port, workflow] = Split(fakes.TeamsUrl(TeamsKind::kWorkflow));
  json card = {{"type", "message"},
               {"attachments",
                {{{"contentType", "application/vnd.microsoft.card.adaptive"},
                  {"content", {{"type", "AdaptiveCard"}}}}}}};
  auto a = Exchange(connector_port,
                    HttpRequest("POST", connector, {}, json{{"title", "t"}, {"text", "x"}}.dump()));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Body(), "1");
  EXPECT_EQ(Exchange(workflow_port, HttpRequest("POST", workflow, {}, card.dump())).status, 202);
  std::string unsigned_path = workflow.substr(0, workflow.find("&sig="));
  EXPECT_EQ(Exchange(workflow_port, HttpRequest("POST", unsigned_path, {}, card.dump())).status,
            401);
  EXPECT_EQ(Exchange(connector_port, HttpRequest("POST", connector, {}, "{}")).status, 400);
  auto posts = fakes.received().teams;
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_FALSE(posts[0].workflow);
  EXPECT_TRUE(posts[1].workflow);
}

TEST_F(ServicesTest, FailReachesTheFakeThatHasTheRoute) {
  for (const std::string& route : Services::Routes()) {
    EXPECT_TRUE(fakes.Fail(route, 1, Unavailable())) << route;
  }
  EXPECT_FALSE(fakes.Fail("nowhere", 1, Unavailable()));
  EXPECT_EQ(Portal("Factures/C001").status, 503);
  EXPECT_EQ(Portal("Factures/C001").status, 200);
}

}  // namespace
}  // namespace fakes
