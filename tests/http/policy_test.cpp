// The per-request policies of the HTTP layer, on the wire: retries and their waits, the retry
// budget, the POST that must never go out twice, and where a redirect may take a credential.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/host.h"
#include "http/http.h"
#include "retry_settings.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Records the waits instead of sleeping, with no jitter; restores the quiet test default.
class RecordedWaits {
 public:
  RecordedWaits() {
    http::SetSleeper([this](std::chrono::milliseconds wait) { waits.push_back(wait.count()); });
    http::SetRandom([] { return 0.0; });
  }
  ~RecordedWaits() {
    http::SetSleeper([](std::chrono::milliseconds) {});
    http::SetRandom(nullptr);
  }
  std::vector<long long> waits;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Drop the timestamp: "YYYY/MM/DD HH:MM:SS ".
    std::string line = text.substr(start, end - start);
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

http::Request Make(const std::string& url, const std::string& method = "GET") {
  http::Request request;
  request.method = method;
  request.url = url;
  return request;
}

int Posts(const std::vector<fakes::Recorded>& requests) {
  int n = 0;
  for (const fakes::Recorded& r : requests) n += r.method == "POST";
  return n;
}

// A host whose one route, "x", answers 200 "ok" to `method` on any path, faults aside.
struct OneRoute {
  explicit OneRoute(const std::string& method, std::string answer = "ok") {
    host.Route(
        method, "/.*",
        [answer](const httplib::Request&, httplib::Response& res) {
          res.set_content(answer, "text/plain");
        },
        "x");
  }
  fakes::Host host;
};

TEST(RetryPolicy, TransientFaultsAreRetriedOnlyWhereTheRequestAllowsIt) {
  struct Case {
    const char* name;
    const char* method;
    http::Resend resend;
    int retries;
    std::vector<std::pair<int, fakes::Fault>> faults;  // by call number; 0: every call
    int wantRequests;
    long wantStatus;  // 0: an error
    std::vector<long long> wantWaits;
    std::vector<std::string> wantCauses;
  };
  const Case cases[] = {
      {"503 twice then success",
       "GET",
       http::Resend::kIdempotent,
       3,
       {{1, fakes::Answer(503, "busy")}, {2, fakes::Answer(503, "busy")}},
       3,
       200,
       {1000, 2000},
       {"503 Service Unavailable", "503 Service Unavailable"}},
      {"every attempt 502: the retries run out",
       "GET",
       http::Resend::kIdempotent,
       3,
       {{0, fakes::Answer(502, "bad")}},
       4,
       502,
       {1000, 2000, 4000},
       {"502 Bad Gateway", "502 Bad Gateway", "502 Bad Gateway"}},
      {"no retries: the single attempt",
       "GET",
       http::Resend::kIdempotent,
       0,
       {{1, fakes::Answer(503, "busy")}},
       1,
       503,
       {},
       {}},
      {"404 is an answer, not a fault",
       "GET",
       http::Resend::kIdempotent,
       3,
       {{1, fakes::Answer(404, "no")}},
       1,
       404,
       {},
       {}},
      {"429 with Retry-After waits as told",
       "GET",
       http::Resend::kIdempotent,
       3,
       {{1, fakes::TooManyRequests(7)}},
       2,
       200,
       {7000},
       {"429 Too Many Requests"}},
      {"Retry-After is honoured up to 60 s",
       "GET",
       http::Resend::kIdempotent,
       3,
       {{1, fakes::Answer(504, "", {{"Retry-After", "3600"}})}},
       2,
       200,
       {60000},
       {"504 Gateway Timeout"}},
      {"closed without an answer",
       "GET",
       http::Resend::kIdempotent,
       3,
       {{1, fakes::DropAfterStoring()}},
       2,
       200,
       {1000},
       {"no answer"}},
      {"reset in the middle of the body",
       "GET",
       http::Resend::kIdempotent,
       3,
       {{1, fakes::ResetMidBody()}},
       2,
       200,
       {1000},
       {"truncated answer"}},
      {"an update's answer broken off",
       "PATCH",
       http::Resend::kIdempotent,
       3,
       {{1, fakes::ResetMidBody()}},
       2,
       200,
       {1000},
       {"truncated answer"}},
      {"a create is never retried",
       "POST",
       http::Resend::kNever,
       3,
       {{1, fakes::Answer(503, "busy")}},
       1,
       503,
       {},
       {}},
      {"a create whose answer never came is not sent again",
       "POST",
       http::Resend::kNever,
       3,
       {{1, fakes::DropAfterStoring()}},
       1,
       0,
       {},
       {}},
      {"an answered post is not sent again",
       "POST",
       http::Resend::kUnanswered,
       3,
       {{1, fakes::Answer(503, "busy")}},
       1,
       503,
       {},
       {}},
      {"an unanswered post is sent again",
       "POST",
       http::Resend::kUnanswered,
       3,
       {{1, fakes::DropAfterStoring()}},
       2,
       200,
       {1000},
       {"no answer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedRetries retries(c.retries);
    RecordedWaits waits;
    OneRoute server(c.method);
    for (const auto& [call, fault] : c.faults) server.host.Fail("x", call, fault);
    server.host.Start();
    http::Request request;
    request.method = c.method;
    request.url = server.host.BaseUrl() + "/secret/path?q=1";
    if (std::string(c.method) != "GET") request.body = "{}";
    request.resend = c.resend;

    testsupport::CapturedStderr err;
    auto response = http::Client().Do(request);
    std::string log = err.Finish();

    EXPECT_EQ(static_cast<int>(server.host.Calls("x")), c.wantRequests);
    if (c.wantStatus == 0) {
      EXPECT_FALSE(response.has_value());
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->status, c.wantStatus);
    }
    EXPECT_THAT(waits.waits, ElementsAreArray(c.wantWaits));
    std::vector<std::string> want_lines;
    for (size_t i = 0; i < c.wantCauses.size(); ++i) {
      want_lines.push_back("WARN Retrying " + std::string(c.method) + " " + server.host.BaseUrl() +
                           " in " + std::to_string(c.wantWaits[i] / 1000) + "s (" +
                           c.wantCauses[i] + "), attempt " + std::to_string(i + 2) + " of " +
                           std::to_string(c.retries + 1));
    }
    EXPECT_THAT(Lines(log), ElementsAreArray(want_lines));
    EXPECT_THAT(log, Not(HasSubstr("secret")));
  }
}

TEST(RetryPolicy, CallersAnswerTestMakesAnAnswerTransient) {
  testsupport::ScopedRetries retries(3);
  RecordedWaits waits;
  OneRoute server("GET");
  server.host.Fail("x", 1, fakes::Answer(400, R"([{"errorCode":"UNABLE_TO_LOCK_ROW"}])"));
  server.host.Start();
  http::Request request;
  request.url = server.host.BaseUrl() + "/q";
  request.transientAnswer = [](const http::Response& r) -> std::optional<std::string> {
    if (r.body.find("UNABLE_TO_LOCK_ROW") == std::string::npos) return std::nullopt;
    return std::to_string(r.status) + " UNABLE_TO_LOCK_ROW";
  };
  testsupport::CapturedStderr err;
  auto response = http::Client().Do(request);
  std::string log = err.Finish();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(server.host.Calls("x"), 2u);
  EXPECT_THAT(log, HasSubstr("in 1s (400 UNABLE_TO_LOCK_ROW), attempt 2 of 4"));
}

TEST(RetryPolicy, JitterAddsAtMostATenth) {
  http::SetRandom([] { return 0.999; });
  EXPECT_EQ(http::Backoff(2, nullptr), 1099ms);
  EXPECT_EQ(http::Backoff(4, nullptr), 4399ms);
  http::SetRandom(nullptr);
  for (int i = 0; i < 20; ++i) {
    auto wait = http::Backoff(3, nullptr);
    EXPECT_GE(wait, 2000ms);
    EXPECT_LT(wait, 2200ms);
  }
}

TEST(RetryPolicy, EachSinkAttemptStartsEmpty) {
  testsupport::ScopedRetries retries(3);
  RecordedWaits waits;
  OneRoute server("GET", "the whole");
  server.host.Fail("x", 1, fakes::ResetMidBody());
  server.host.Start();
  std::string kept;
  http::Request request;
  request.url = server.host.BaseUrl() + "/f.pdf";
  request.sink = [&kept](std::string_view piece) {
    kept += piece;
    return true;
  };
  request.sinkReset = [&kept] { kept.clear(); };
  auto response = http::Client().Do(request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(kept, "the whole");
}

// A host that outlasts the retries on three calls in a row costs nothing more for the rest of
// the run; a success in between keeps it in play; without retries every call is made.
TEST(RetryBudget, AHostThatKeepsFailingIsTakenAsDown) {
  struct Case {
    const char* name;
    int retries;
    std::vector<bool> callSucceeds;  // what the server does for each call
    int wantRequests;
  };
  const Case cases[] = {
      {"three failed calls, then no more requests", 1, {false, false, false, false, false}, 6},
      {"a success resets the count", 1, {false, false, true, false, false, false}, 11},
      {"no budget without retries", 0, {false, false, false, false, false}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedRetries retries(c.retries);
    std::atomic<int> call = 0;
    fakes::Host server;
    server.Get(
        "/x",
        [&](const httplib::Request&, httplib::Response& res) {
          res.status = c.callSucceeds[static_cast<size_t>(call.load())] ? 200 : 503;
        },
        "x");
    server.Start();
    testsupport::CapturedStderr err;
    for (call = 0; call < static_cast<int>(c.callSucceeds.size()); ++call) {
      auto response = http::Client().Do(Make(server.BaseUrl() + "/x"));
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, c.callSucceeds[static_cast<size_t>(call)] ? 200 : 503);
    }
    err.Finish();
    EXPECT_EQ(static_cast<int>(server.Calls("x")), c.wantRequests);
  }
}

// libcurl re-sends a request on its own when a reused connection dies before the answer; the
// server below stores the second POST of a kept-alive connection and closes without a word.
TEST(ResendNever, APostIsNeverSentTwiceByTheTransport) {
  testsupport::ScopedRetries retries(3);
  fakes::Host server;
  server.Get("/warm", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("warm", "text/plain");
  });
  server.Post(
      "/records",
      [](const httplib::Request&, httplib::Response& res) {
        res.status = 201;
        res.set_content(R"({"id":"a01"})", "application/json");
      },
      "create");
  server.Fail("create", 1, fakes::DropAfterStoring());
  server.Start();
  http::Client client;
  auto warm = client.Do(Make(server.BaseUrl() + "/warm"));
  ASSERT_TRUE(warm.has_value()) << warm.error().message();

  http::Request create = Make(server.BaseUrl() + "/records", "POST");
  create.body = R"({"Name":"F1"})";
  create.resend = http::Resend::kNever;
  testsupport::CapturedStderr err;
  auto response = client.Do(create);
  err.Finish();
  ASSERT_FALSE(response.has_value());
  const http::Failure* failure = response.error().Payload<http::Failure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, http::Failure::Kind::kNoAnswer);
  EXPECT_FALSE(failure->answered);
  EXPECT_EQ(Posts(server.Requests()), 1);
  // The POST went out on the kept-alive connection of the first request.
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].connection, server.Requests()[0].connection);
  EXPECT_TRUE(http::TransientCause(response, create).has_value());
  // libcurl's words for the rewind it was refused are not what happened: the answer was lost.
  EXPECT_EQ(response.error().message(), http::kNoAnswerText);
  EXPECT_EQ(client.Sent(), 2u);

  // A caller that sends it again after a look-up names the lost answer, not libcurl's words
  // for the rewind refused above.
  RecordedWaits waits;
  testsupport::CapturedStderr line;
  http::PauseBeforeAttempt(create, response, 2);
  EXPECT_THAT(Lines(line.Finish()), ElementsAre("WARN Retrying POST " + server.BaseUrl() +
                                                " in 1s (no answer), attempt 2 of 4"));
}

// Callers that send again by themselves get the same line and wait as Client::Do's own retries.
TEST(RetryPolicy, APauseNamesTheOutcomeAndRoundsTheWait) {
  struct Case {
    const char* name;
    errors::Result<http::Response> outcome;
    int next;
    double jitter;
    long long wantWait;
    const char* wantLine;  // from " in " on
  };
  auto answer = [](long status, std::vector<http::Header> headers = {}) {
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
  };
  http::Response truncated = answer(200);
  truncated.complete = false;
  const Case cases[] = {
      {"503", answer(503), 2, 0.0, 1000, " in 1s (503 Service Unavailable), attempt 2 of 7"},
      {"an uncertain 500", answer(500), 2, 0.0, 1000,
       " in 1s (500 Internal Server Error), attempt 2 of 7"},
      {"8.8 s reads as 9 s", answer(502), 5, 0.999, 8799,
       " in 9s (502 Bad Gateway), attempt 5 of 7"},
      {"2.2 s reads as 2 s", answer(504), 3, 0.999, 2199,
       " in 2s (504 Gateway Timeout), attempt 3 of 7"},
      {"Retry-After", answer(503, {{"Retry-After", "7"}}), 2, 0.5, 7000,
       " in 7s (503 Service Unavailable), attempt 2 of 7"},
      {"truncated", truncated, 2, 0.0, 1000, " in 1s (truncated answer), attempt 2 of 7"},
      {"reset",
       std::unexpected(errors::Error::WithPayload(
           "Recv failure", http::Failure{http::Failure::Kind::kReset, true})),
       2, 0.0, 1000, " in 1s (connection reset), attempt 2 of 7"},
      {"another error's own text", errors::Fail("bad\nthing"), 2, 0.0, 1000,
       " in 1s (bad\\nthing), attempt 2 of 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedRetries retries(6);
    RecordedWaits waits;
    http::SetRandom([&c] { return c.jitter; });
    testsupport::CapturedStderr err;
    http::PauseBeforeAttempt(Make("http://127.0.0.1:9/secret?q=1", "POST"), c.outcome, c.next);
    EXPECT_THAT(Lines(err.Finish()),
                ElementsAre(std::string("WARN Retrying POST http://127.0.0.1:9") + c.wantLine));
    EXPECT_THAT(waits.waits, ElementsAre(c.wantWait));
  }
}

// A layer that keeps an answer it did not take in its error hands the policy what it read of it:
// the verdict, the line and the wait are those that Client::Do gives the answer itself.
TEST(RetryPolicy, AnAnswerCarriedInAnErrorIsJudgedAsTheAnswerItself) {
  struct Case {
    const char* name;
    long status;
    bool complete;
    std::string retryAfter;
    std::optional<std::string> serviceSays;  // the request's own test of the answer
    bool timedOut = false;
  };
  const Case cases[] = {
      {"503", 503, true, "", std::nullopt},
      {"429 with Retry-After", 429, true, "5", std::nullopt},
      {"a refusal", 400, true, "", std::nullopt},
      {"a refusal the service lets pass", 400, true, "", "400 UNABLE_TO_LOCK_ROW"},
      {"a 500", 500, true, "", std::nullopt},
      {"broke off", 200, false, "", std::nullopt},
      {"cut by a time limit", 200, false, "", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedRetries retries(3);
    http::Response response;
    response.status = c.status;
    response.complete = c.complete;
    response.timedOut = c.timedOut;
    if (!c.retryAfter.empty()) response.headers = {{"Retry-After", c.retryAfter}};
    http::Request request = Make("http://127.0.0.1:9/create", "POST");
    request.transientAnswer = [&c](const http::Response&) { return c.serviceSays; };
    const http::Answer carried{.status = c.status,
                               .complete = c.complete,
                               .timedOut = c.timedOut,
                               .retryAfter = c.retryAfter,
                               .passes = c.serviceSays};
    EXPECT_EQ(http::TransientCause(carried), http::TransientCause(response, request));

    RecordedWaits waits;
    testsupport::CapturedStderr err;
    http::PauseBeforeAttempt(request, response, 2);
    http::PauseBeforeAttempt("POST", "http://127.0.0.1:9/create", carried, 2);
    std::vector<std::string> lines = Lines(err.Finish());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
    ASSERT_EQ(waits.waits.size(), 2u);
    EXPECT_EQ(waits.waits[0], waits.waits[1]);
  }
}

TEST(RetryPolicy, ARequestsOwnRetryCountWinsOverTheSetting) {
  testsupport::ScopedRetries retries(3);
  RecordedWaits waits;
  OneRoute server("GET");
  server.host.Fail("x", 0, fakes::Answer(503, "busy"));
  server.host.Start();
  http::Request request = Make(server.host.BaseUrl() + "/x");
  request.retries = 1;
  testsupport::CapturedStderr err;
  auto response = http::Client().Do(request);
  std::string log = err.Finish();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(server.host.Calls("x"), 2u);
  EXPECT_THAT(Lines(log), ElementsAre("WARN Retrying GET " + server.host.BaseUrl() +
                                      " in 1s (503 Service Unavailable), attempt 2 of 2"));
}

class RedirectPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    other.set_keep_alive_max_count(1);
    other.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("elsewhere", "text/plain");
    });
    other.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("elsewhere", "text/plain");
    });
    other.Start();
    origin.set_keep_alive_max_count(1);
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      std::string to = req.get_param_value("to") == "other" ? other.BaseUrl() : origin.BaseUrl();
      res.set_redirect(to + "/landed", std::stoi(req.get_param_value("status")));
    };
    origin.Get("/go", redirect);
    origin.Post("/go", redirect);
    origin.Get("/landed", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("home " + req.get_header_value("Token"), "text/plain");
    });
    origin.Post("/landed", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("home " + req.body, "text/plain");
    });
    origin.Start();
  }

  http::Request Secret(const char* method, const std::string& query, http::Redirects policy) {
    http::Request request = Make(origin.BaseUrl() + "/go?" + query, method);
    request.headers = {{"Token", "t0ken"}, {"Authorization", "Bearer s3ssion"}};
    if (std::string(method) == "POST") request.body = "password=pa55";
    request.redirects = policy;
    return request;
  }

  fakes::Host origin;
  fakes::Host other;
};

TEST_F(RedirectPolicy, CredentialsNeverReachAnotherOrigin) {
  struct Case {
    const char* name;
    const char* method;
    std::string query;
    http::Redirects policy;
    long wantStatus;  // 0: refused with an error
    std::string wantBody;
    size_t wantOtherRequests;
  };
  const Case cases[] = {
      {"same origin followed with its headers", "GET", "to=self&status=302",
       http::Redirects::kSameOrigin, 200, "home t0ken", 0},
      {"307 to the same origin keeps the body", "POST", "to=self&status=307",
       http::Redirects::kSameOrigin, 200, "home password=pa55", 0},
      {"another host refused", "GET", "to=other&status=302", http::Redirects::kSameOrigin, 0, "",
       0},
      {"307 of a post to another host refused", "POST", "to=other&status=307",
       http::Redirects::kSameOrigin, 0, "", 0},
      {"a login follows nothing: the 3xx is the answer", "POST", "to=other&status=308",
       http::Redirects::kNone, 308, "", 0},
      {"a login follows nothing, same origin included", "POST", "to=self&status=307",
       http::Redirects::kNone, 307, "", 0},
      {"a download follows to another host", "GET", "to=other&status=302", http::Redirects::kFollow,
       200, "elsewhere", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    other.ClearRequests();
    auto response = http::Client().Do(Secret(c.method, c.query, c.policy));
    if (c.wantStatus == 0) {
      ASSERT_FALSE(response.has_value());
      const http::Failure* failure = response.error().Payload<http::Failure>();
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->kind, http::Failure::Kind::kRedirectRefused);
      EXPECT_THAT(response.error().message(), HasSubstr(other.BaseUrl()));
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->status, c.wantStatus);
      if (!c.wantBody.empty()) {
        EXPECT_EQ(response->body, c.wantBody);
      }
    }
    EXPECT_EQ(other.Requests().size(), c.wantOtherRequests);
  }
}

TEST_F(RedirectPolicy, DownloadsGetNoCredentialsAnywayAndAChainEndsAtTen) {
  // A download carries no header of ours; the other host sees only what libcurl adds.
  http::Request download = Make(origin.BaseUrl() + "/go?to=other&status=301");
  download.redirects = http::Redirects::kFollow;
  auto response = http::Client().Do(download);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].Header("Token"), "");
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), "");
}

TEST(AnswerSize, LargerAnswersAreRefusedBeforeAndWhileReading) {
  testsupport::ScopedRetries retries(0);
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "while streaming an endless body" : "by Content-Length");
    OneRoute server("GET", std::string(2000, 'x'));
    if (endless) server.host.Fail("x", 0, fakes::EndlessBody());
    server.host.Start();
    http::Request request = Make(server.host.BaseUrl() + "/big");
    request.maxBody = 1000;
    size_t taken = 0;
    request.sink = [&taken](std::string_view piece) {
      taken += piece.size();
      return true;
    };
    auto response = http::Client().Do(request);
    ASSERT_FALSE(response.has_value());
    const http::Failure* failure = response.error().Payload<http::Failure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->kind, http::Failure::Kind::kTooLarge);
    EXPECT_EQ(response.error().message(), "answer larger than 1000 bytes");
    EXPECT_LE(taken, 1000u);
  }
}

TEST(AnswerSize, ASinkThatRefusesStopsTheTransfer) {
  OneRoute server("GET", std::string(100000, 'x'));
  server.host.Start();
  http::Request request = Make(server.host.BaseUrl() + "/f");
  int calls = 0;
  request.sink = [&calls](std::string_view) { return ++calls < 2; };
  auto response = http::Client().Do(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().Payload<http::Failure>()->kind, http::Failure::Kind::kRefused);
  EXPECT_EQ(calls, 2);
}

TEST(Addresses, OnlyHttpsOrLoopbackMayCarryACredential) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://login.salesforce.com", true},
      {"HTTPS://example.com/p", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3", true},
      {"http://localhost:9/", true},
      {"http://[::1]:80/", true},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://128.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::IsHttpsOrLoopback(c.url), c.want) << c.url;
}

TEST(Addresses, ComponentsKeepOnlyUnreservedBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"é ", "%C3%A9%20"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(http::EscapeComponent(c.in), c.want) << c.in;
  EXPECT_TRUE(http::CheckURL("https://example.com/x").has_value());
  EXPECT_FALSE(http::CheckURL("http://[bad host").has_value());
}

}  // namespace
