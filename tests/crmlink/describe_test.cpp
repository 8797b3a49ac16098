// An object's describe, a record read with the time of the answer, the client's reading of
// Salesforce's clock, the two date formats, and the field list of a refusal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "crmlink/crmlink.h"
#include "fakes/salesforce.h"
#include "org.h"

namespace crmlink {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using ::testing::HasSubstr;

TEST(DateTest, HTTPDatesAreIMFFixdateOnly) {
  const auto t = sys_days(std::chrono::year(2027) / 1 / 2) + 15h + 4min + 5s;
  struct Case {
    const char* text;
    std::optional<std::chrono::sys_seconds> want;
  } cases[] = {
      {"Sat, 02 Jan 2027 15:04:05 GMT", t},
      {"Sun, 06 Nov 1994 08:49:37 GMT",
       sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s},
      {"Sat, 2 Jan 2027 15:04:05 GMT", std::nullopt},      // day without its zero
      {"Sat, 02 Jan 2027 15:04:05 UTC", std::nullopt},     // another zone name
      {"Saturday, 02-Jan-27 15:04:05 GMT", std::nullopt},  // the obsolete RFC 850 form
      {"Sat, 31 Feb 2027 15:04:05 GMT", std::nullopt},     // no such day
      {"Sat, 02 Jan 2027 25:04:05 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

TEST(DateTest, SalesforceDateTimesInEveryZoneForm) {
  const auto t = sys_days(std::chrono::year(2027) / 1 / 2) + 15h + 4min + 5s;
  struct Case {
    const char* text;
    std::optional<std::chrono::sys_time<std::chrono::milliseconds>> want;
  } cases[] = {
      {"2027-01-02T15:04:05.000+0000", t},
      {"2027-01-02T15:04:05.250+0000", t + 250ms},
      {"2027-01-02T15:04:05Z", t},
      {"2027-01-02T16:04:05.000+01:00", t},
      {"2027-01-02T10:04:05.000-0500", t},
      {"2027-01-02 15:04:05", std::nullopt},
      {"2027-01-02T15:04:05.+0000", std::nullopt},
      {"2027-13-02T15:04:05.000+0000", std::nullopt},
      {"2027-01-02T15:04:05.000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDateTime(c.text), c.want) << c.text;
}

TEST(DateTest, TheFakeOrgsFormsReadBack) {
  const auto t = std::chrono::system_clock::time_point(sys_days(std::chrono::year(2027) / 1 / 2) +
                                                       15h + 4min + 5s + 678ms);
  EXPECT_EQ(fakes::HttpDate(t), "Sat, 02 Jan 2027 15:04:05 GMT");
  EXPECT_EQ(fakes::SalesforceDateTime(t), "2027-01-02T15:04:05.678+0000");
  EXPECT_EQ(ParseHTTPDate(fakes::HttpDate(t)), std::chrono::floor<std::chrono::seconds>(t));
  EXPECT_EQ(ParseDateTime(fakes::SalesforceDateTime(t)),
            std::chrono::floor<std::chrono::milliseconds>(t));
}

TEST(ParseSalesforceError, KeepsTheFieldsTheRefusalNames) {
  errors::Error named = ParseSalesforceError(
      400, R"([{"message":"m","errorCode":"DUPLICATE_VALUE","fields":["A__c","B__c"]}])");
  EXPECT_EQ(named.Payload<SalesforceError>()->fields, (std::vector<std::string>{"A__c", "B__c"}));
  EXPECT_EQ(named.message(),
            "[crmlink] Error. http code: 400 Error Message:  m Error Code: "
            "DUPLICATE_VALUE");
  errors::Error none =
      ParseSalesforceError(400, R"([{"message":"m","errorCode":"DUPLICATE_VALUE","fields":[]}])");
  EXPECT_TRUE(none.Payload<SalesforceError>()->fields.empty());
}

TEST(DescribeTest, GivesEachFieldsUniqueAndExternalIdFlags) {
  for (bool unique : {true, false}) {
    fakes::SalesforceOptions options = testing::OrgOptions();
    options.uniqueFactureId = unique;
    fakes::Salesforce org(options);
    org.Start();
    auto client = testing::LoggedIn(org);
    auto describe = client->Describe("Facture_Vadudo__c");
    ASSERT_TRUE(describe) << describe.error().message();
    EXPECT_EQ(describe->name, "Facture_Vadudo__c");
    const FieldDescribe* field = describe->Field("vadudo_facture_id__c");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name, "Vadudo_Facture_Id__c");
    EXPECT_EQ(field->unique, unique);
    EXPECT_EQ(field->externalId, unique);
    EXPECT_EQ(field->type, "string");
    ASSERT_NE(describe->Field("Name"), nullptr);
    EXPECT_FALSE(describe->Field("Name")->unique);
    EXPECT_EQ(describe->Field("Nothing__c"), nullptr);
    EXPECT_EQ(org.RestCalls(),
              (std::vector<std::string>{"GET /services/data/v51.0/sobjects/Facture_Vadudo__c/"
                                        "describe"}));
  }
}

TEST(DescribeTest, AnUnknownObjectIsTheRefusal) {
  fakes::Salesforce org(testing::OrgOptions());
  org.Start();
  auto client = testing::LoggedIn(org);
  auto describe = client->Describe("Nothing__c");
  ASSERT_FALSE(describe);
  ASSERT_NE(describe.error().Payload<SalesforceError>(), nullptr);
  EXPECT_EQ(describe.error().Payload<SalesforceError>()->ErrorCode, "NOT_FOUND");
  EXPECT_THAT(describe.error().message(), HasSubstr("sobjects/Nothing__c/describe) failed"));
}

TEST(GetDatedTest, ReadsTheFieldsAskedForWithTheTimeOfTheOrgsClock) {
  fakes::Salesforce org(testing::OrgOptions());
  const auto created =
      std::chrono::system_clock::time_point(sys_days(std::chrono::year(2020) / 6 / 1) + 8h + 250ms);
  org.SetClock([created] { return created; });
  fakes::FactureRecord record;
  record.vadudoId = "F1";
  const std::string id = org.AddRecord(record);
  org.Start();
  auto client = testing::LoggedIn(org);
  org.SetClock([created] { return created + 20min; });

  auto dated = client->GetDated("Facture_Vadudo__c", id, {"CreatedDate"});
  ASSERT_TRUE(dated) << dated.error().message();
  EXPECT_EQ(dated->serverTime, std::chrono::floor<std::chrono::seconds>(created + 20min));
  EXPECT_EQ(dated->record.StringField("CreatedDate"), "2020-06-01T08:00:00.250+0000");
  EXPECT_EQ(dated->record.ID(), id);
  // Only the field asked for (with the id), as Salesforce answers ?fields=.
  EXPECT_EQ(dated->record.InterfaceField("Vadudo_Facture_Id__c"), nullptr);
  EXPECT_EQ(org.RestCalls(),
            (std::vector<std::string>{"GET /services/data/v51.0/sobjects/Facture_Vadudo__c/" + id +
                                      "?fields=CreatedDate"}));
}

// Salesforce's clock as the client last heard it: the login's answer first, then the latest
// Date of any answer; an earlier clock on a later answer (another server) does not move it back.
TEST(ServerTimeTest, IsTheLatestDateOfTheAnswers) {
  fakes::Salesforce org(testing::OrgOptions());
  const auto t = std::chrono::system_clock::time_point(sys_days(std::chrono::year(2027) / 1 / 2));
  org.SetClock([t] { return t + 500ms; });
  org.Start();
  Client client(org.BaseUrl(), "c", "51.0");
  EXPECT_EQ(client.ServerTime(), std::nullopt);
  const fakes::SalesforceOptions& o = org.options();
  ASSERT_TRUE(client.LoginPassword(o.user, o.password, o.securityToken));
  EXPECT_EQ(client.ServerTime(), std::chrono::floor<std::chrono::seconds>(t));
  struct Step {
    std::chrono::seconds clock;  // the org's clock, from t
    std::chrono::seconds want;   // the reading after the answer, from t
  };
  for (const Step& step : {Step{90s, 90s}, Step{-3600s, 90s}}) {
    org.SetClock([t, step] { return t + step.clock; });
    ASSERT_TRUE(client.Query("SELECT Id FROM Facture_Vadudo__c LIMIT 1"));
    EXPECT_EQ(client.ServerTime(), std::chrono::floor<std::chrono::seconds>(t + step.want));
  }
}

TEST(GetDatedTest, AnAnswerWithoutADateIsAnError) {
  fakes::Salesforce org(testing::OrgOptions());
  org.Script(fakes::sfroute::kRead,
             {fakes::Answer(200, R"({"CreatedDate":"2020-06-01T08:00:00.000+0000"})",
                            {{"Content-Type", "application/json"}})});
  org.Start();
  auto client = testing::LoggedIn(org);
  auto dated = client->GetDated("Facture_Vadudo__c", "a0B1", {"CreatedDate"});
  ASSERT_FALSE(dated);
  EXPECT_THAT(dated.error().message(), HasSubstr("has no valid Date header"));
}

}  // namespace
}  // namespace crmlink
