// Answers that outgrow what the job takes, or stall: each failure says what it is, whichever
// caller meets it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fakes/host.h"
#include "http/http.h"
#include "notifs/notifs.h"
#include "retry_settings.h"
#include "test_support.h"
#include "vadudo/vadudo.h"

namespace {

using namespace std::chrono_literals;

// A host whose only route answers 200 with 300 KiB of headers: 300 lines of 1 KiB each or, with
// /one/, a single line longer than libcurl keeps.
class HugeHeadersTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    host.Get(
        "/.*",
        [](const httplib::Request& req, httplib::Response& res) {
          if (req.path.starts_with("/one/")) {
            res.set_header("X-Padding", std::string(300 * 1024, 'a'));
          } else {
            for (int i = 0; i < 300; ++i) {
              res.set_header("X-Padding-" + std::to_string(i), std::string(1024, 'a'));
            }
          }
          res.set_content("%PDF-1.4\n%%EOF\n", "application/pdf");
        },
        "any");
    host.Start();
  }
  fakes::Host host;
  testsupport::ScopedRetries retries{0};
};

TEST_P(HugeHeadersTest, AreNamedAsHeadersNotAsALargeBody) {
  http::Client client;
  http::Request request;
  request.url = host.BaseUrl() + GetParam() + "x";
  auto answer = client.Do(request);
  ASSERT_FALSE(answer.has_value());
  const http::Failure* failure = answer.error().Payload<http::Failure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, http::Failure::Kind::kHeadersTooLarge);
  EXPECT_EQ(answer.error().message(), "answer headers larger than 262144 bytes");
}

TEST_P(HugeHeadersTest, OnAPdfAreNotCalledATooLargePdf) {
  testsupport::TempDir dir;
  auto st = vadudo::FactureURL{host.BaseUrl() + GetParam() + "f.pdf"}.DownloadPDF(
      (dir / "f.pdf").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "answer headers larger than 262144 bytes");
}

INSTANTIATE_TEST_SUITE_P(ManyLinesOrOne, HugeHeadersTest, ::testing::Values("/", "/one/"));

// A body that stops arriving is cut by the stall rule, and the retry line calls it a time-out.
TEST(StalledAnswer, IsATimeOutForTheRetryLine) {
  fakes::Host host;
  host.Get(
      "/slow",
      [](const httplib::Request&, httplib::Response& res) { res.set_content("ab", "text/plain"); },
      "slow");
  host.Fail("slow", 0, fakes::Trickle(3s));
  host.Start();
  testsupport::ScopedRetries retries(0);
  http::Client client;
  http::Request request;
  request.url = host.BaseUrl() + "/slow";
  request.stallTimeout = 1s;
  auto answer = client.Do(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_FALSE(answer->complete);
  EXPECT_TRUE(answer->timedOut);
  EXPECT_EQ(http::TransientCause(answer, request), "timed out");
}

// An answer that never ends names the Teams post on the fatal line.
TEST(EndlessTeamsAnswer, NamesTheWebhook) {
  fakes::Host host;
  host.Post(
      "/hook",
      [](const httplib::Request&, httplib::Response& res) { res.set_content("1", "text/plain"); },
      "hook");
  host.Fail("hook", 0, fakes::EndlessBody());
  host.Start();
  testsupport::ScopedRetries retries(0);
  testsupport::CapturedStderr err;
  notifs::msftTeamsMessage message{"t", "x"};
  auto sent = message.postTeams(host.BaseUrl() + "/hook?sig=s3cret");
  err.Finish();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "Teams webhook answer larger than 67108864 bytes");
}

}  // namespace
