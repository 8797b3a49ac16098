// The real program against fakes that fail for a while: a transient fault is retried and the
// run ends as if nothing happened; one that lasts fails after the allowed retries; an expired
// session is renewed once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/services.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
namespace sfroute = fakes::sfroute;
namespace portalroute = fakes::portalroute;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAccount = "001SBX000000000001";

fakes::Invoice NewInvoice(const std::string& id) {
  fakes::Invoice invoice;
  invoice.id = id;
  invoice.num = "N" + id;
  invoice.date = "15/03/2024";
  invoice.periode = "03/2024";
  invoice.ht_cents = 10000;
  invoice.ttc_cents = 12000;
  return invoice;
}

fakes::DataSet Invoices(const std::vector<std::string>& ids) {
  fakes::DataSet data;
  data.accounts = {{kAccount, "Boulangerie Martin", "C001", false, {}}};
  for (const std::string& id : ids) data.accounts[0].invoices.push_back(NewInvoice(id));
  return data;
}

// A 503 that asks for no pause, so the run does not wait for real.
fakes::Fault UnavailableNow() {
  fakes::Fault fault = fakes::Unavailable();
  fault.headers = {{"Retry-After", "0"}};
  return fault;
}

struct JobRun {
  int status = -1;
  std::string err;
};

JobRun RunJob(const fakes::Services& fakes, const fs::path& dir,
              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {"TZ=UTC"};
  for (const auto& [key, value] : fakes.JobSettings()) env.push_back(key + "=" + value);
  env.insert(env.end(), extra.begin(), extra.end());
  fs::create_directories(dir);
  auto result =
      testsupport::RunProcess({std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge"}, dir, env);
  EXPECT_EQ(result.out, "");
  return {result.exit_status, result.err};
}

void ExpectEachInvoiceOnceWithItsFile(fakes::Services& fakes, const std::string& context) {
  for (const fakes::Account& account : fakes.data().accounts) {
    for (const fakes::Invoice& invoice : account.invoices) {
      auto records = fakes.salesforce().RecordsFor(invoice.id);
      ASSERT_EQ(records.size(), 1u) << context << ": " << invoice.id;
      EXPECT_EQ(fakes.salesforce().LinkedDocuments(records[0].id).size(), 1u)
          << context << ": " << invoice.id;
    }
  }
}

// Every text of a report post, whichever webhook took it (the card nests its texts).
void CollectTexts(const nlohmann::json& node, std::string& out) {
  if (node.is_string()) {
    out += node.get<std::string>();
    out += '\n';
  } else if (node.is_structured()) {
    for (const auto& child : node) CollectTexts(child, out);
  }
}

void ExpectReportCounters(const fakes::TeamsPost& post, int total, int success, int errors) {
  nlohmann::json message = nlohmann::json::parse(post.body, nullptr, false);
  ASSERT_FALSE(message.is_discarded()) << post.body;
  std::string text;
  CollectTexts(message, text);
  EXPECT_THAT(text, HasSubstr("Factures au total dans Vadudo : <b>" + std::to_string(total)));
  EXPECT_THAT(text,
              HasSubstr("Factures en succ\u00e8s dans Salesforce : <b>" + std::to_string(success)));
  EXPECT_THAT(text, HasSubstr("Factures en erreur dans Salesforce : <b>" + std::to_string(errors)));
}

class RetriesTest : public ::testing::Test {
 protected:
  testsupport::TempDir root;
};

struct OnceFault {
  const char* name;
  const char* route;
  int call;
  fakes::Fault fault;
  const char* method;
  const char* retry;  // the retry line from " in " on
};

TEST_F(RetriesTest, ATransientFaultOnceIsRetriedAndTheRunEndsAsIfNothingHappened) {
  const OnceFault cases[] = {
      {"portal listing 503", portalroute::kInvoices, 1, UnavailableNow(), "GET",
       " in 0s (503 Service Unavailable), attempt 2 of 4\n"},
      {"link request 503", portalroute::kInvoice, 1, UnavailableNow(), "GET",
       " in 0s (503 Service Unavailable), attempt 2 of 4\n"},
      {"PDF reset mid-body", portalroute::kPdf, 1, fakes::ResetMidBody(), "GET",
       " in 1s (truncated answer), attempt 2 of 4\n"},
      {"PDF 503", portalroute::kPdf, 2, UnavailableNow(), "GET",
       " in 0s (503 Service Unavailable), attempt 2 of 4\n"},
      {"create 503", sfroute::kCreate, 1, fakes::Unavailable(), "POST",
       " in 1s (503 Service Unavailable), attempt 2 of 4\n"},
      {"upload 503", sfroute::kUpload, 2, UnavailableNow(), "POST",
       " in 1s (503 Service Unavailable), attempt 2 of 4\n"},
      // The first query reads the accounts, the second the stored invoices.
      {"stored-invoice query 503", sfroute::kQuery, 2, UnavailableNow(), "GET",
       " in 0s (503 Service Unavailable), attempt 2 of 4\n"},
      {"query 429 with Retry-After", sfroute::kQuery, 2, fakes::TooManyRequests(0), "GET",
       " in 0s (429 Too Many Requests), attempt 2 of 4\n"},
      {"Teams post without an answer byte", fakes::kTeamsRoute, 1, fakes::DropAfterStoring(),
       "POST", " in 1s (no answer), attempt 2 of 4\n"},
  };
  for (const OnceFault& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Services fakes(Invoices({"F1", "F2"}), fakes::Settings{});
    fakes.Start();
    ASSERT_TRUE(fakes.Fail(c.route, c.call, c.fault));
    const fs::path dir = root / c.name;
    JobRun run = RunJob(fakes, dir);
    EXPECT_EQ(run.status, 0) << run.err;

    std::string host;
    const std::string route = c.route;
    if (route == portalroute::kInvoices || route == portalroute::kInvoice) {
      host = fakes.portal().portal_host().BaseUrl();
    } else if (route == portalroute::kPdf) {
      host = fakes.portal().pdf_host().BaseUrl();
    } else if (route == fakes::kTeamsRoute) {
      host = fakes.teams().host().BaseUrl();
    } else {
      host = fakes.salesforce().host().BaseUrl();
    }
    EXPECT_THAT(run.err, HasSubstr("WARN Retrying " + std::string(c.method) + " " + host + c.retry))
        << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("ERRO"))) << run.err;
    EXPECT_THAT(run.err, HasSubstr("INFO Run summary: 2 invoices attempted, 2 imported, 0 failed, "
                                   "0 accounts unreadable\n"));
    ExpectEachInvoiceOnceWithItsFile(fakes, c.name);
    EXPECT_EQ(fakes.salesforce().Created().size(), 2u);

    const auto posts = fakes.teams().Posts();
    if (route == fakes::kTeamsRoute) {
      // The dropped post reached the webhook before its connection closed: with no answer the
      // job cannot tell, so the report may arrive twice, both times the same.
      ASSERT_EQ(posts.size(), 2u);
      EXPECT_EQ(posts[0].body, posts[1].body);
      EXPECT_EQ(fakes.teams().host().Calls(fakes::kTeamsRoute), 2u);
    } else {
      ASSERT_EQ(posts.size(), 1u);
    }
    ExpectReportCounters(posts.back(), 2, 2, 0);
  }
}

}  // namespace
