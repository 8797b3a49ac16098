// The general composite call: what goes out, what is refused before sending, and how an answer
// that does not fit the request is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "crmlink/crmlink.h"
#include "org.h"

namespace crmlink {
namespace {

using nlohmann::json;

CompositeSubrequest Get(const std::string& ref) {
  return {
      .method = "GET", .path = "sobjects/Account/001", .referenceId = ref, .body = std::nullopt};
}

class CompositeCall : public ::testing::Test {
 protected:
  void SetUp() override {
    sf.Answer("POST", "/services/data/v51.0/composite",
              [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(answer, "application/json");
              });
    sf.Start();
    client = testing::LoggedIn(sf);
  }

  fakes::Salesforce sf{testing::OrgOptions()};
  std::unique_ptr<Client> client;
  std::string answer;
};

TEST_F(CompositeCall, SendsTheSubrequestsInOrderAndReadsTheAnswers) {
  std::vector<CompositeSubrequest> requests = {
      {.method = "POST",
       .path = "sobjects/Account/",
       .referenceId = "acc",
       .body = std::map<std::string, Value>{{"Name", json("Acme")}, {"Id", json("kept")}}},
      Get("read")};
  answer =
      R"({"compositeResponse":[)"
      R"({"body":{"id":"001","success":true,"errors":[]},"httpHeaders":{},"httpStatusCode":201,"referenceId":"acc"},)"
      R"({"body":[{"errorCode":"PROCESSING_HALTED","message":"rolled back"}],"httpHeaders":{},"httpStatusCode":400,"referenceId":"read"}]})";
  auto answers = client->Composite(requests, true);
  ASSERT_TRUE(answers) << answers.error().message();

  auto sent = sf.host().Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer SESSION-1");
  // The body map goes out whole: a composite body is not a record's request copy.
  EXPECT_EQ(sent[0].body,
            R"({"allOrNone":true,"compositeRequest":[{"method":"POST","url":"/services/data/)"
            R"(v51.0/sobjects/Account/","referenceId":"acc","body":{"Id":"kept","Name":"Acme"}},)"
            R"({"method":"GET","url":"/services/data/v51.0/sobjects/Account/001",)"
            R"("referenceId":"read"}]})");

  ASSERT_EQ(answers->size(), 2u);
  EXPECT_TRUE((*answers)[0].Succeeded());
  EXPECT_EQ((*answers)[0].body["id"], "001");
  EXPECT_FALSE((*answers)[1].Succeeded());
  EXPECT_TRUE((*answers)[1].Halted());
  errors::Error refused = (*answers)[1].Refusal();
  const auto* refusal = refused.Payload<SalesforceError>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->ErrorCode, "PROCESSING_HALTED");
  EXPECT_EQ(refusal->HttpCode, 400);
}

TEST_F(CompositeCall, RefusedBeforeSendingOrUnfitAnswer) {
  const struct {
    const char* name;
    std::vector<CompositeSubrequest> requests;
    std::string answer;
    std::string error;
    bool sent;
  } cases[] = {
      {"none", {}, "", "a composite call holds 1 to 25 subrequests, not 0", false},
      {"26", std::vector<CompositeSubrequest>(26, Get("r")), "",
       "a composite call holds 1 to 25 subrequests, not 26", false},
      {"not finite",
       {{.method = "POST",
         .path = "x",
         .referenceId = "r",
         .body =
             std::map<std::string, Value>{{"N", json(std::numeric_limits<double>::infinity())}}}},
       "",
       "unsupported value: inf",
       false},
      {"one answer short",
       {Get("a"), Get("b")},
       R"({"compositeResponse":[{"body":null,"httpStatusCode":200,"referenceId":"a"}]})",
       "cannot decode composite response: 1 answers for 2 subrequests",
       true},
      {"no list",
       {Get("a")},
       R"({"results":[]})",
       "cannot decode composite response: no \"compositeResponse\" array",
       true},
      {"no status",
       {Get("a")},
       R"({"compositeResponse":[{"body":null}]})",
       "cannot decode composite response: an answer has no integer \"httpStatusCode\"",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sf.host().ClearRequests();
    answer = c.answer;
    auto answers = client->Composite(c.requests, true);
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error().message(), c.error);
    EXPECT_EQ(sf.host().Requests().size(), c.sent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace crmlink
