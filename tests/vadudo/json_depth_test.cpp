// Portal answers nested deeper than any listing: refused with a decoding error, not read on.
#include <gtest/gtest.h>

#include <string>

#include "fakes/host.h"
#include "test_support.h"
#include "vadudo/vadudo.h"

namespace {

class PortalDepthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = vadudo::BaseURL;
    portal_.set_keep_alive_max_count(1);
    portal_.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/json");
    });
    portal_.Start();
    vadudo::BaseURL = portal_.BaseUrl() + "/public/";
  }
  void TearDown() override { vadudo::BaseURL = saved_; }

  fakes::Host portal_;
  std::string saved_;
  std::string body_;
};

// An unknown member holding `levels` nested arrays, inside a listing or a link answer.
std::string WithNested(const std::string& head, size_t levels, const std::string& tail) {
  return head + std::string(levels, '[') + std::string(levels, ']') + tail;
}

TEST_F(PortalDepthTest, ListingAndLinkRefuseDeepNestingAndKeepTheLimit) {
  const std::string deep = "JSON nested deeper than 64 levels";
  // The listing's array and its record take two of the 64 levels.
  body_ = WithNested(R"([{"id_facture":"F1","extra":)", 62, "}]");
  auto listed = vadudo::GetFactures("C1");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->at(0).IDFacture, "F1");

  body_ = WithNested(R"([{"id_facture":"F1","extra":)", 63, "}]");
  listed = vadudo::GetFactures("C1");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), deep);

  body_ = WithNested(R"({"url":"https://x/a.pdf","extra":)", 200000, "}");
  auto link = vadudo::GetFactureURL("N1");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), deep);
}

}  // namespace
