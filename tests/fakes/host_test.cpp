#include "fakes/host.h"

#include <gtest/gtest.h>

#include <atomic>

#include "wire_client.h"

namespace fakes {
namespace {

using testsupport::Exchange;
using testsupport::HttpRequest;
using testsupport::WireConnection;
using namespace std::chrono_literals;

// A host with one route that "stores" each call (counts it) and answers a 40-byte body.
class HostFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Post(
        "/store",
        [this](const httplib::Request&, httplib::Response& res) {
          ++stored;
          res.status = 201;
          res.set_content(std::string(40, 'b'), "text/plain");
        },
        "store");
    host.Start();
  }
  testsupport::WireAnswer Call() { return Exchange(host.port(), HttpRequest("POST", "/store")); }

  Host host;
  std::atomic<int> stored{0};
};

TEST_F(HostFaultTest, AnswerFaultsReplaceTheRouteOrFollowIt) {
  struct Case {
    const char* name;
    Fault fault;
    int status;
    int stored;
    const char* inHead;
    const char* inBody;
  } cases[] = {
      {"503", Unavailable(), 503, 0, "Content-Type: application/json", "SERVER_UNAVAILABLE"},
      {"429", TooManyRequests(7), 429, 0, "Retry-After: 7", "Too Many Requests"},
      {"401", SessionExpired(), 401, 0, "",
       R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])"},
      {"403", RequestLimit(), 403, 0, "", "TotalRequests Limit exceeded."},
      {"403 concurrent", ConcurrentRequestLimit(), 403, 0, "", "ConcurrentPerOrgLongTxn Limit"},
      {"500 after storing", ErrorAfterStoring(), 500, 1, "", "UNKNOWN_EXCEPTION"},
  };
  for (const Case& c : cases) {
    stored = 0;
    host.Fail("store", 0, c.fault);
    auto a = Call();
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(stored, c.stored) << c.name;
    EXPECT_NE(a.Head().find(c.inHead), std::string::npos) << c.name << "\n" << a.Head();
    EXPECT_NE(a.Body().find(c.inBody), std::string::npos) << c.name << "\n" << a.Body();
    EXPECT_TRUE(a.closed) << c.name;
  }
}

TEST_F(HostFaultTest, FaultHitsOnlyTheScriptedCall) {
  host.Fail("store", 2, Unavailable());
  EXPECT_EQ(Call().status, 201);
  EXPECT_EQ(Call().status, 503);
  EXPECT_EQ(Call().status, 201);
  EXPECT_EQ(host.Calls("store"), 3u);
  EXPECT_EQ(stored, 2);
}

TEST_F(HostFaultTest, GivenCallWinsOverEveryCall) {
  host.Fail("store", 0, Unavailable());
  host.Fail("store", 2, RequestLimit());
  EXPECT_EQ(Call().status, 503);
  EXPECT_EQ(Call().status, 403);
  EXPECT_EQ(Call().status, 503);
}

TEST_F(HostFaultTest, DropClosesAfterStoringWithoutAByte) {
  host.Fail("store", 1, DropAfterStoring());
  auto a = Call();
  EXPECT_TRUE(a.closed);
  EXPECT_FALSE(a.reset);
  EXPECT_EQ(a.bytes, "");
  EXPECT_EQ(stored, 1);
}

TEST_F(HostFaultTest, ResetSendsHalfTheBodyThenATcpReset) {
  host.Fail("store", 1, ResetMidBody());
  auto a = Call();
  EXPECT_TRUE(a.reset);
  EXPECT_EQ(a.status, 201);
  EXPECT_NE(a.Head().find("Content-Length: 40"), std::string::npos);
  EXPECT_EQ(a.Body(), std::string(20, 'b'));
  EXPECT_EQ(stored, 1);
}

TEST_F(HostFaultTest, TrickleSendsTheBodyInPieces) {
  host.Fail("store", 1, Trickle(30ms, 10));
  WireConnection c(host.port());
  c.Send(HttpRequest("POST", "/store"));
  int reads = 0;
  auto a = c.Receive(10s, std::string::npos, &reads);
  EXPECT_TRUE(a.closed);
  EXPECT_EQ(a.Body(), std::string(40, 'b'));
  // Head and first piece may come together; the other three pieces each come alone.
  EXPECT_GE(reads, 4);
}

TEST_F(HostFaultTest, DelayHoldsTheAnswerUntilStop) {
  host.Fail("store", 1, Delay(60s));
  WireConnection c(host.port());
  c.Send(HttpRequest("POST", "/store"));
  auto early = c.Receive(300ms);
  EXPECT_TRUE(early.timedOut);
  EXPECT_EQ(early.bytes, "");
  EXPECT_EQ(stored, 1);
  host.Stop();  // cuts the wait: the connection closes unanswered
  auto late = c.Receive(10s);
  EXPECT_EQ(late.bytes, "");
  EXPECT_FALSE(late.timedOut);
}

TEST_F(HostFaultTest, EndlessBodyNeverEnds) {
  host.Fail("store", 1, EndlessBody());
  WireConnection c(host.port());
  c.Send(HttpRequest("POST", "/store"));
  constexpr std::size_t kMany = 4u << 20;
  auto a = c.Receive(10s, kMany);
  EXPECT_GE(a.bytes.size(), kMany);
  EXPECT_FALSE(a.closed);
  EXPECT_NE(a.Head().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(a.bytes.find("\r\n0\r\n\r\n"), std::string::npos);  // no last chunk
}

TEST(HostTest, RecordsRequestsAndCountsConnectionsThatCarriedOne) {
  Host host;
  host.Get("/a/(.*)", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str() + "|" + req.get_param_value("q"), "text/plain");
  });
  host.Start();
  {
    WireConnection idle(host.port());  // carries nothing
    WireConnection c(host.port());
    c.Send(HttpRequest("GET", "/a/x%20y?q=1+2", {{"X-Test", "one"}}, "", false));
    auto first = c.Receive(10s, 1);
    first = c.Receive(200ms);  // the rest of the keep-alive answer
    c.Send(HttpRequest("GET", "/a/z"));
    auto second = c.Receive();
    EXPECT_TRUE(second.closed);
    EXPECT_EQ(second.Body(), "z|");
  }
  auto b = Exchange(host.port(), HttpRequest("DELETE", "/nowhere"));
  EXPECT_EQ(b.status, 404);
  auto requests = host.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].route, "GET /a/(.*)");
  EXPECT_EQ(requests[0].target, "/a/x%20y?q=1+2");
  EXPECT_EQ(requests[0].path, "/a/x y");
  EXPECT_EQ(requests[0].Header("x-test"), "one");
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[1].connection, requests[2].connection);
  EXPECT_EQ(requests[2].route, "");
  EXPECT_EQ(host.Connections(), 2u);
  host.ResetConnections();
  EXPECT_EQ(host.Connections(), 0u);
}

TEST(HostTest, ReadsChunkedAndExpectContinueBodies) {
  Host host;
  host.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  host.Start();
  WireConnection c(host.port());
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n");
  auto go = c.Receive(10s, 25);
  EXPECT_EQ(go.bytes, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto a = c.Receive();
  EXPECT_EQ(a.Body(), "hello world");
}

}  // namespace
}  // namespace fakes
