// The real program against fakes that fail for a while: a transient fault is retried and the
// run ends as if nothing happened; one that lasts fails after the allowed retries; an expired
// session is renewed once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/services.h"
#include "job.h"
#include "test_support.h"

namespace {

using e2e::ExpectEachInvoiceOnceWithItsFile;
using e2e::JobRun;
using e2e::kAccount;
using e2e::NewInvoice;
using e2e::RunJob;
namespace fs = std::filesystem;
namespace sfroute = fakes::sfroute;
namespace portalroute = fakes::portalroute;
using ::testing::HasSubstr;
using ::testing::Not;

fakes::DataSet Invoices(const std::vector<std::string>& ids) {
  fakes::DataSet data;
  data.accounts = {{kAccount, "Boulangerie Martin", "C001", false, {}}};
  for (const std::string& id : ids) data.accounts[0].invoices.push_back(NewInvoice(id));
  return data;
}

// A 503 that asks for no pause, so the run does not wait for real (the store's own retries of
// its writes wait 1 s whatever the answer says).
fakes::Fault UnavailableNow() {
  fakes::Fault fault = fakes::Unavailable();
  fault.headers = {{"Retry-After", "0"}};
  return fault;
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
      {"upload 503", sfroute::kUpload, 2, fakes::Unavailable(), "POST",
       " in 1s (503 Service Unavailable), attempt 2 of 4\n"},
      // Stored, then its answer lost: the link goes again, named by what happened on the wire.
      {"link answer lost", sfroute::kLink, 1, fakes::DropAfterStoring(), "POST",
       " in 1s (no answer), attempt 2 of 4\n"},
      // The first query reads the accounts, the second the stored invoices.
      {"stored-invoice query 503", sfroute::kQuery, 2, UnavailableNow(), "GET",
       " in 0s (503 Service Unavailable), attempt 2 of 4\n"},
      {"query 429 with Retry-After", sfroute::kQuery, 2, fakes::TooManyRequests(0), "GET",
       " in 0s (429 Too Many Requests), attempt 2 of 4\n"},
      {"Teams post without an answer byte", fakes::kTeamsRoute, 1, fakes::DropAfterStoring(),
       "POST", " in 1s (no answer), attempt 2 of 4\n"},
  };
  for (const OnceFault& c : cases) {
    // A case that stops early leaves the others to run.
    [&] {
      SCOPED_TRACE(c.name);
      fakes::Services fakes(Invoices({"F1", "F2"}), fakes::Settings{});
      fakes.Start();
      ASSERT_TRUE(fakes.Fail(c.route, c.call, c.fault));
      const fs::path dir = root / c.name;
      JobRun run = RunJob(fakes, dir);
      EXPECT_EQ(run.status, 0) << run.err;

      const std::string route = c.route;
      const fakes::Host& faulty = route == portalroute::kInvoices || route == portalroute::kInvoice
                                      ? fakes.portal().portal_host()
                                  : route == portalroute::kPdf  ? fakes.portal().pdf_host()
                                  : route == fakes::kTeamsRoute ? fakes.teams().host()
                                                                : fakes.salesforce().host();
      const std::string host = faulty.BaseUrl();
      // The retried address shows no path or query (the webhook's path is its secret).
      for (const fakes::Recorded& request : faulty.Requests()) {
        if (request.route == route) {
          EXPECT_THAT(run.err, Not(HasSubstr(request.target)));
        }
      }
      EXPECT_THAT(run.err,
                  HasSubstr("WARN Retrying " + std::string(c.method) + " " + host + c.retry))
          << run.err;
      EXPECT_THAT(run.err, Not(HasSubstr("ERRO"))) << run.err;
      EXPECT_THAT(run.err,
                  HasSubstr("INFO Run summary: 2 invoices attempted, 2 imported, 0 failed, "
                            "0 accounts unreadable\n"));
      ExpectEachInvoiceOnceWithItsFile(fakes, c.name);
      EXPECT_EQ(fakes.salesforce().Created().size(), 2u);

      if (route == sfroute::kCreate) {
        // The create is sent again only after a query found no record for it.
        std::vector<std::string> routes;
        for (const auto& request : fakes.salesforce().host().Requests()) {
          if (request.route == sfroute::kCreate || request.route == sfroute::kQuery) {
            routes.push_back(request.route);
          }
        }
        auto first = std::find(routes.begin(), routes.end(), sfroute::kCreate);
        ASSERT_NE(first, routes.end());
        ASSERT_GE(routes.end() - first, 3);
        EXPECT_EQ(first[1], sfroute::kQuery);
        EXPECT_EQ(first[2], sfroute::kCreate);
      }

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
    }();
  }
}

struct LastingFault {
  const char* name;
  const char* route;
  fakes::Fault fault;
  int status;
  const char* line;     // the usual line of this failure
  const char* summary;  // from "Run summary: " on
};

TEST_F(RetriesTest, AFaultOnEveryAttemptFailsAfterExactlyTheAllowedRetries) {
  const LastingFault cases[] = {
      {"portal listing 503", portalroute::kInvoices, UnavailableNow(), 3,
       "WARN Error while getting factures: ",
       "0 invoices attempted, 0 imported, 0 failed, 1 accounts unreadable\n"},
      {"link request 503", portalroute::kInvoice, UnavailableNow(), 0,
       "ERRO Error while getting facture URL: ",
       "1 invoices attempted, 0 imported, 1 failed, 0 accounts unreadable\n"},
      {"create 503", sfroute::kCreate, fakes::Unavailable(), 0,
       "ERRO failed to create facture 'F1' into salesforce\n",
       "1 invoices attempted, 0 imported, 1 failed, 0 accounts unreadable\n"},
  };
  for (const LastingFault& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Services fakes(Invoices({"F1"}), fakes::Settings{});
    fakes.Start();
    ASSERT_TRUE(fakes.Fail(c.route, 0, c.fault));
    JobRun run = RunJob(fakes, root / c.name, {"TALLYBRIDGE_RETRIES=2"});
    EXPECT_EQ(run.status, c.status) << run.err;
    const size_t calls = std::string(c.route) == sfroute::kCreate
                             ? fakes.salesforce().host().Calls(c.route)
                             : fakes.portal().portal_host().Calls(c.route);
    EXPECT_EQ(calls, 3u);
    EXPECT_THAT(run.err, HasSubstr("attempt 2 of 3\n"));
    EXPECT_THAT(run.err, HasSubstr("attempt 3 of 3\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("attempt 4")));
    EXPECT_THAT(run.err, HasSubstr(c.line)) << run.err;
    EXPECT_THAT(run.err, HasSubstr(std::string("INFO Run summary: ") + c.summary));
    EXPECT_TRUE(fakes.salesforce().RecordsFor("F1").empty());
    EXPECT_EQ(fakes.teams().Posts().size(), 1u);
  }
}

TEST_F(RetriesTest, WithNoRetriesAFaultIsASingleCallAndNoRetryLine) {
  const LastingFault cases[] = {
      {"portal listing 503", portalroute::kInvoices, UnavailableNow(), 3,
       "WARN Error while getting factures: ",
       "0 invoices attempted, 0 imported, 0 failed, 1 accounts unreadable\n"},
      {"PDF reset mid-body", portalroute::kPdf, fakes::ResetMidBody(), 0,
       "ERRO While downloading facture id 'F1': ",
       "1 invoices attempted, 0 imported, 1 failed, 0 accounts unreadable\n"},
      // A report that cannot be sent ends the run at once, after its summary: no final line.
      {"Teams post without an answer byte", fakes::kTeamsRoute, fakes::DropAfterStoring(), 1,
       "FATA Empty reply from server\n",
       "1 invoices attempted, 1 imported, 0 failed, 0 accounts unreadable\n"},
  };
  for (const LastingFault& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Services fakes(Invoices({"F1"}), fakes::Settings{});
    fakes.Start();
    ASSERT_TRUE(fakes.Fail(c.route, 1, c.fault));
    JobRun run = RunJob(fakes, root / c.name, {"TALLYBRIDGE_RETRIES=0"});
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string route = c.route;
    const size_t calls = route == fakes::kTeamsRoute  ? fakes.teams().host().Calls(c.route)
                         : route == portalroute::kPdf ? fakes.portal().pdf_host().Calls(c.route)
                                                      : fakes.portal().portal_host().Calls(c.route);
    EXPECT_EQ(calls, 1u);
    EXPECT_THAT(run.err, Not(HasSubstr("Retrying")));
    EXPECT_THAT(run.err, HasSubstr(c.line)) << run.err;
    EXPECT_THAT(run.err, HasSubstr(std::string("INFO Run summary: ") + c.summary));
    EXPECT_EQ(run.err.find("done in") == std::string::npos, route == fakes::kTeamsRoute);
  }
}

// Both limits behind REQUEST_LIMIT_EXCEEDED, and a rate limiter's plain 429, on a write.
TEST_F(RetriesTest, TheConcurrentLimitAndA429AreRetriedTheDailyLimitStopsTheRun) {
  struct Case {
    const char* name;
    const char* route;
    fakes::Fault fault;
    int call;  // 0: every call
    int status;
    size_t creates;
    const char* line;
  };
  const Case cases[] = {
      {"concurrent limit on a create", sfroute::kCreate, fakes::ConcurrentRequestLimit(), 1, 0, 3,
       " in 1s (403 REQUEST_LIMIT_EXCEEDED), attempt 2 of 4\n"},
      // The first query reads the accounts, the second the stored invoices.
      {"concurrent limit on a query", sfroute::kQuery, fakes::ConcurrentRequestLimit(), 2, 0, 2,
       " in 1s (403 REQUEST_LIMIT_EXCEEDED), attempt 2 of 4\n"},
      {"429 on a create", sfroute::kCreate, fakes::TooManyRequests(0), 1, 0, 3,
       " in 0s (429 Too Many Requests), attempt 2 of 4\n"},
      {"daily limit", sfroute::kCreate, fakes::RequestLimit(), 0, 3, 1,
       "ERRO Salesforce API request limit reached, no further invoice is imported in this "
       "run.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Services fakes(Invoices({"F1", "F2"}), fakes::Settings{});
    fakes.Start();
    ASSERT_TRUE(fakes.Fail(c.route, c.call, c.fault));
    JobRun run = RunJob(fakes, root / c.name);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kCreate), c.creates);
    if (c.status == 0) {
      const char* method = std::string(c.route) == sfroute::kQuery ? "GET " : "POST ";
      EXPECT_THAT(run.err, HasSubstr("WARN Retrying " + std::string(method) +
                                     fakes.salesforce().host().BaseUrl() + c.line));
      EXPECT_THAT(run.err, Not(HasSubstr("ERRO"))) << run.err;
      ExpectEachInvoiceOnceWithItsFile(fakes, c.name);
    } else {
      EXPECT_THAT(run.err, HasSubstr(c.line)) << run.err;
      EXPECT_THAT(run.err, Not(HasSubstr("Retrying")));
      EXPECT_TRUE(fakes.salesforce().RecordsFor("F1").empty());
    }
  }
}

// A write path that is down while reads work: with look-ups succeeding between the writes, the
// third invoice in a row whose write failed after its retries gives the host's writes up.
TEST_F(RetriesTest, WritesThatStayDownAreGivenUpAfterThreeInvoices) {
  struct Case {
    const char* mode;
    const char* route;
  };
  const Case cases[] = {{"steps", sfroute::kCreate}, {"composite", sfroute::kComposite}};
  std::vector<std::string> ids;
  for (int i = 1; i <= 10; ++i) ids.push_back("F" + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fakes::Services fakes(Invoices(ids), fakes::Settings{});
    fakes.Start();
    ASSERT_TRUE(fakes.Fail(c.route, 0, fakes::Unavailable()));
    // One retry keeps the real backoff short and still shows the count.
    JobRun run = RunJob(fakes, root / c.mode,
                        {"TALLYBRIDGE_RETRIES=1", std::string("SALESFORCE_WRITE=") + c.mode});
    EXPECT_EQ(run.status, 0) << run.err;
    // Two attempts for each of the first three invoices, then none.
    EXPECT_EQ(fakes.salesforce().host().Calls(c.route), 6u);
    const std::string line = "ERRO Salesforce writes failed 3 times in a row: no more writes to " +
                             fakes.salesforce().host().BaseUrl() + " in this run.\n";
    ASSERT_THAT(run.err, HasSubstr(line));
    EXPECT_EQ(run.err.find(line), run.err.rfind(line));
    for (const std::string& id : ids) {
      EXPECT_THAT(run.err, HasSubstr("ERRO failed to create facture '" + id + "' into salesforce"));
    }
    EXPECT_THAT(run.err,
                HasSubstr("INFO Run summary: 10 invoices attempted, 0 imported, 10 failed, "
                          "0 accounts unreadable\n"));
    EXPECT_TRUE(fakes.salesforce().Created().empty());
    ExpectReportCounters(fakes.teams().Posts().at(0), 10, 0, 10);
  }
}

TEST_F(RetriesTest, ASessionThatExpiresAfterTheFirstInvoiceIsRenewedOnce) {
  // The first invoice's calls: a look-up query may come before its create, so the routes that
  // certainly come later are the ones made to expire.
  const std::pair<const char*, int> expiring[] = {{sfroute::kCreate, 2}, {sfroute::kUpload, 2}};
  for (const auto& [route, call] : expiring) {
    SCOPED_TRACE(route);
    fakes::Services fakes(Invoices({"F1", "F2", "F3"}), fakes::Settings{});
    fakes.Start();
    ASSERT_TRUE(fakes.Fail(route, call, fakes::SessionExpired()));
    JobRun run = RunJob(fakes, root / route);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fakes.salesforce().Logins().size(), 2u);
    EXPECT_THAT(run.err, HasSubstr("INFO Salesforce session expired, logging in again.\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("ERRO"))) << run.err;
    EXPECT_THAT(run.err, HasSubstr("INFO Run summary: 3 invoices attempted, 3 imported, 0 failed, "
                                   "0 accounts unreadable\n"));
    ExpectEachInvoiceOnceWithItsFile(fakes, route);
    EXPECT_EQ(fakes.salesforce().Created().size(), 3u);
  }
}

TEST_F(RetriesTest, ASecondExpiryInARowFailsTheCallWithoutAThirdLogin) {
  fakes::Services fakes(Invoices({"F1", "F2"}), fakes::Settings{});
  fakes.Start();
  ASSERT_TRUE(fakes.Fail(sfroute::kCreate, 2, fakes::SessionExpired()));
  ASSERT_TRUE(fakes.Fail(sfroute::kCreate, 3, fakes::SessionExpired()));
  JobRun run = RunJob(fakes, root / "twice");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fakes.salesforce().Logins().size(), 2u);
  EXPECT_EQ(fakes.salesforce().host().Calls(sfroute::kCreate), 3u);
  EXPECT_THAT(run.err, HasSubstr("ERRO failed to create facture 'F2' into salesforce\n"));
  EXPECT_EQ(fakes.salesforce().RecordsFor("F1").size(), 1u);
  EXPECT_TRUE(fakes.salesforce().RecordsFor("F2").empty());
}

}  // namespace
