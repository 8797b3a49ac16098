// Invoices written with one composite call, against an org on loopback that keeps what it
// stores, resolves references and rolls a whole call back when one subrequest fails.
#include "salesforce/composite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "fake_salesforce.h"
#include "logging/log.h"
#include "test_support.h"

namespace salesforce {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kData = "/services/data/v51.0/";

// What the org holds.
struct OrgState {
  std::map<std::string, json> records;   // Facture_Vadudo__c by id
  std::map<std::string, json> versions;  // ContentVersion by id, with ContentDocumentId
  std::vector<json> links;               // ContentDocumentLink bodies
  int next = 1;
};

struct SubAnswer {
  int status;
  json body;
};

class CompositeOrg {
 public:
  CompositeOrg() {
    auto& s = server_.server();
    s.set_keep_alive_max_count(1);
    s.Post("/services/Soap/u/51.0", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fakesf::LoginResponse(server_.BaseUrl()), "text/xml");
    });
    s.Post(kData + "composite",
           [this](const httplib::Request& req, httplib::Response& res) { Composite(req, res); });
    s.Get(kData + "query", [this](const httplib::Request& req, httplib::Response& res) {
      Query(req.get_param_value("q"), res);
    });
    // The separate calls, each carried out at once.
    auto single = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      json body = req.body.empty() ? json() : json::parse(req.body);
      SubAnswer a = Execute(state_, req.method, req.path, body);
      res.status = a.status;
      res.set_content(a.body.dump(), "application/json");
    };
    s.Post(R"(/services/data/v51\.0/sobjects/.*)", single);
    s.Get(R"(/services/data/v51\.0/sobjects/.*)", single);
    s.Patch(R"(/services/data/v51\.0/sobjects/.*)", single);
    server_.Start();
  }

  std::string BaseUrl() const { return server_.BaseUrl(); }
  testsupport::LoopbackServer& server() { return server_; }
  OrgState State() {
    std::lock_guard lock(mu_);
    return state_;
  }
  void Hold(OrgState s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }
  // Refuse every create of this object type.
  void Refuse(const std::string& type) {
    std::lock_guard lock(mu_);
    refused_ = type;
  }
  // Answer the next composite call 500, after committing it or not.
  void FailNextComposite(bool commit) {
    std::lock_guard lock(mu_);
    failNext_ = true;
    commitThenFail_ = commit;
  }
  std::vector<std::string> RestCalls() const {
    std::vector<std::string> calls;
    for (const auto& r : server_.Requests()) {
      if (r.path.starts_with("/services/data")) calls.push_back(r.method + " " + r.path);
    }
    return calls;
  }
  json LastComposite() const {
    for (const auto& r : server_.Requests()) {
      if (r.path == kData + "composite") return json::parse(r.body);
    }
    return nullptr;
  }

 private:
  static json Refusal(const std::string& code, const std::string& message) {
    return json::array({{{"errorCode", code}, {"message", message}}});
  }

  SubAnswer Execute(OrgState& st, const std::string& method, const std::string& url,
                    const json& body) {
    std::smatch m;
    static const std::regex create(R"(/services/data/v51\.0/sobjects/(\w+)/?)");
    static const std::regex version(
        R"(/services/data/v51\.0/sobjects/ContentVersion/(\w+)(\?fields=ContentDocumentId)?)");
    if (method == "POST" && std::regex_match(url, m, create)) {
      const std::string type = m[1];
      if (type == refused_) {
        return {400, Refusal("FIELD_CUSTOM_VALIDATION_EXCEPTION", type + " refused")};
      }
      std::string id = fmt::format("{}{:03}", type.substr(0, 3), st.next++);
      if (type == "Facture_Vadudo__c") {
        st.records[id] = body;
      } else if (type == "ContentVersion") {
        json v = body;
        v["ContentDocumentId"] = fmt::format("069{:03}", st.next++);
        st.versions[id] = v;
      } else if (type == "ContentDocumentLink") {
        bool known = st.records.contains(body.value("LinkedEntityId", ""));
        bool document = false;
        for (const auto& [vid, v] : st.versions) {
          document = document || v["ContentDocumentId"] == body.value("ContentDocumentId", "");
        }
        if (!known || !document) {
          return {400, Refusal("INVALID_CROSS_REFERENCE_KEY", "invalid cross reference id")};
        }
        st.links.push_back(body);
      }
      return {201, {{"id", id}, {"success", true}, {"errors", json::array()}}};
    }
    if (std::regex_match(url, m, version)) {
      auto it = st.versions.find(m[1]);
      if (it == st.versions.end()) return {404, Refusal("NOT_FOUND", "not found")};
      if (method == "PATCH") {
        for (auto& [k, v] : body.items()) it->second[k] = v;
        return {204, nullptr};
      }
      json answer =
          m[2].matched ? json{{"ContentDocumentId", it->second["ContentDocumentId"]}} : it->second;
      answer["Id"] = it->first;
      answer["attributes"] = {{"type", "ContentVersion"}};
      return {200, answer};
    }
    return {404, Refusal("NOT_FOUND", "no route " + method + " " + url)};
  }

  // "@{ref.field}" replaced by that field of an earlier answer.
  static std::string Resolve(const std::string& text, const std::map<std::string, json>& done) {
    static const std::regex ref(R"(@\{(\w+)\.(\w+)\})");
    std::string out;
    std::sregex_iterator it(text.begin(), text.end(), ref), end;
    size_t last = 0;
    for (; it != end; ++it) {
      out += text.substr(last, it->position() - last);
      auto d = done.find((*it)[1]);
      if (d != done.end() && d->second.contains((*it)[2].str())) {
        out += d->second[(*it)[2].str()].get<std::string>();
      } else {
        out += it->str();
      }
      last = it->position() + it->length();
    }
    return out + text.substr(last);
  }

  void Composite(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json call = json::parse(req.body);
    OrgState staged = state_;
    std::map<std::string, json> done;
    json answers = json::array();
    bool failed = false;
    for (const json& sub : call["compositeRequest"]) {
      SubAnswer a{400, Refusal("PROCESSING_HALTED", "rolled back")};
      if (!failed) {
        json body = sub.contains("body") ? sub["body"] : json();
        if (body.is_object()) {
          for (auto& [k, v] : body.items()) {
            if (v.is_string()) v = Resolve(v.get<std::string>(), done);
          }
        }
        a = Execute(staged, sub["method"], Resolve(sub["url"], done), body);
        failed = a.status >= 300;
        if (!failed) done[sub["referenceId"]] = a.body;
      }
      answers.push_back({{"body", a.body},
                         {"httpHeaders", json::object()},
                         {"httpStatusCode", a.status},
                         {"referenceId", sub["referenceId"]}});
    }
    if (failed && call.value("allOrNone", false)) {
      // Every subrequest answers as rolled back, except the one that failed.
      for (json& a : answers) {
        if (a["httpStatusCode"].get<int>() < 300) {
          a["httpStatusCode"] = 400;
          a["body"] = Refusal("PROCESSING_HALTED", "rolled back");
        }
      }
    } else if (!failNext_ || commitThenFail_) {
      state_ = staged;
    }
    if (failNext_) {
      failNext_ = false;
      res.status = 500;
      res.set_content(Refusal("UNKNOWN_EXCEPTION", "server fault").dump(), "application/json");
      return;
    }
    res.set_content(json{{"compositeResponse", answers}}.dump(), "application/json");
  }

  void Query(const std::string& soql, httplib::Response& res) {
    std::lock_guard lock(mu_);
    static const std::regex lookUp(
        R"(SELECT Id, \(SELECT ContentDocumentId FROM ContentDocumentLinks\) FROM )"
        R"(Facture_Vadudo__c WHERE (Vadudo_Facture_Id__c|Id) = '([^']*)')");
    std::smatch m;
    if (!std::regex_match(soql, m, lookUp)) {
      res.status = 400;
      res.set_content(Refusal("MALFORMED_QUERY", soql).dump(), "application/json");
      return;
    }
    json records = json::array();
    for (const auto& [id, r] : state_.records) {
      bool match = m[1] == "Id" ? id == m[2] : r.value("Vadudo_Facture_Id__c", "") == m[2];
      if (!match) continue;
      json links = json::array();
      for (const json& l : state_.links) {
        if (l["LinkedEntityId"] == id)
          links.push_back({{"ContentDocumentId", l["ContentDocumentId"]}});
      }
      json children = links.empty()
                          ? json(nullptr)
                          : json{{"totalSize", links.size()}, {"done", true}, {"records", links}};
      records.push_back({{"Id", id}, {"ContentDocumentLinks", children}});
    }
    res.set_content(
        json{{"totalSize", records.size()}, {"done", true}, {"records", records}}.dump(),
        "application/json");
  }

  testsupport::LoopbackServer server_;
  std::mutex mu_;
  OrgState state_;
  std::string refused_;
  bool failNext_ = false;
  bool commitThenFail_ = false;
};

const std::string kPDF = "%PDF-1.4\nfake invoice\n%%EOF\n";

class CompositeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitClient("user@example.com", "pwd", "tallybridge", "TOKEN", org.BaseUrl()));
    org.server().ClearRequests();
    testsupport::WriteFile(dir / "F1_2024-03-01.pdf", kPDF);
    path = (dir / "F1_2024-03-01.pdf").string();
  }
  void TearDown() override { logging::SetLevel(logging::Level::Info); }

  Facture Invoice() const {
    Facture f;
    f.Compte = "001ACC";
    f.VadudoFactureId = "F1";
    f.DateFacture = "2024-03-01";
    f.TotalHT = 100;
    f.TotalTTC = 120;
    return f;
  }

  CompositeOrg org;
  testsupport::TempDir dir;
  std::string path;
};

std::vector<std::string> PlainLines(const std::string& captured) {
  std::vector<std::string> lines;
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

TEST(WriteModeTest, ParsesTheTwoNamesOnly) {
  EXPECT_EQ(ParseWriteMode("steps"), WriteMode::kSteps);
  EXPECT_EQ(ParseWriteMode("composite"), WriteMode::kComposite);
  EXPECT_EQ(ParseWriteMode("Composite"), std::nullopt);
  EXPECT_EQ(ParseWriteMode(""), std::nullopt);
}

TEST_F(CompositeTest, OneCallCreatesTheRecordItsFileAndTheLink) {
  testsupport::CapturedStderr err;
  auto id = CreateWithFile(Invoice(), path);
  EXPECT_EQ(err.Finish(), "");
  ASSERT_TRUE(id) << id.error().message();

  EXPECT_THAT(org.RestCalls(), ElementsAre("POST " + kData + "composite"));
  json call = org.LastComposite();
  EXPECT_EQ(call["allOrNone"], true);
  const json& subs = call["compositeRequest"];
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[0], (json{{"method", "POST"},
                           {"url", kData + "sobjects/Facture_Vadudo__c/"},
                           {"referenceId", "facture"},
                           {"body",
                            {{"Compte__c", "001ACC"},
                             {"DateFacture__c", "2024-03-01"},
                             {"Total_HT__c", 100.0},
                             {"Total_TTC__c", 120.0},
                             {"Vadudo_Facture_Id__c", "F1"}}}}));
  EXPECT_EQ(subs[1]["url"], kData + "sobjects/ContentVersion");
  EXPECT_EQ(subs[1]["referenceId"], "version");
  EXPECT_EQ(subs[1]["body"], (json{{"ContentLocation", "S"},
                                   {"OwnerId", fakesf::kUserID},
                                   {"PathOnClient", path},
                                   {"Title", "F1_2024-03-01"},
                                   {"VersionData", "JVBERi0xLjQKZmFrZSBpbnZvaWNlCiUlRU9GCg=="},
                                   {"temp__c", true}}));
  EXPECT_EQ(subs[2], (json{{"method", "GET"},
                           {"url", kData + "sobjects/ContentVersion/@{version.id}?fields="
                                           "ContentDocumentId"},
                           {"referenceId", "document"}}));
  EXPECT_EQ(subs[3], (json{{"method", "POST"},
                           {"url", kData + "sobjects/ContentDocumentLink/"},
                           {"referenceId", "link"},
                           {"body",
                            {{"ContentDocumentId", "@{document.ContentDocumentId}"},
                             {"LinkedEntityId", "@{facture.id}"},
                             {"ShareType", "V"},
                             {"Visibility", "AllUsers"}}}}));

  OrgState st = org.State();
  ASSERT_EQ(st.records.size(), 1u);
  EXPECT_EQ(st.records.begin()->first, *id);
  ASSERT_EQ(st.versions.size(), 1u);
  EXPECT_EQ(st.versions.begin()->second["temp__c"], true);
  ASSERT_EQ(st.links.size(), 1u);
  EXPECT_EQ(st.links[0]["LinkedEntityId"], *id);
  EXPECT_EQ(st.links[0]["ContentDocumentId"], st.versions.begin()->second["ContentDocumentId"]);
}

TEST_F(CompositeTest, RefusedSubrequestLeavesNothingAndReportsItsStep) {
  const struct {
    const char* refused;
    CompositeFailure::Step step;
    std::string error;
    std::vector<std::string> lines;
  } cases[] = {
      {"Facture_Vadudo__c",
       CompositeFailure::kCreate,
       "failed to create facture 'F1' into salesforce",
       {"[crmlink] failed to process http request, [crmlink] Error. http code: 400 Error "
        "Message:  Facture_Vadudo__c refused Error Code: FIELD_CUSTOM_VALIDATION_EXCEPTION"}},
      {"ContentVersion",
       CompositeFailure::kAttach,
       "failed to upload file '" + path +
           "', error : ERROR: statuscode: 400, body: "
           R"([{"errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION","message":"ContentVersion refused"}])",
       {}},
      {"ContentDocumentLink",
       CompositeFailure::kAttach,
       "failed to link file '" + path + "' to object 'F1'",
       {"[crmlink] failed to process http request, [crmlink] Error. http code: 400 Error "
        "Message:  ContentDocumentLink refused Error Code: FIELD_CUSTOM_VALIDATION_EXCEPTION"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    org.Refuse(c.refused);
    testsupport::CapturedStderr err;
    auto id = CreateWithFile(Invoice(), path);
    std::vector<std::string> lines = PlainLines(err.Finish());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
    ASSERT_NE(id.error().Payload<CompositeFailure>(), nullptr);
    EXPECT_EQ(id.error().Payload<CompositeFailure>()->step, c.step);
    EXPECT_EQ(lines, c.lines);
    OrgState st = org.State();
    EXPECT_TRUE(st.records.empty());
    EXPECT_TRUE(st.versions.empty());
    EXPECT_TRUE(st.links.empty());
  }
}

TEST_F(CompositeTest, AnswerLostAfterCommitIsResolvedByTheLookUp) {
  org.FailNextComposite(/*commit=*/true);
  auto id = CreateWithFile(Invoice(), path);
  ASSERT_TRUE(id) << id.error().message();
  OrgState st = org.State();
  ASSERT_EQ(st.records.size(), 1u);
  EXPECT_EQ(st.records.begin()->first, *id);
  EXPECT_EQ(st.links.size(), 1u);
  std::vector<std::string> calls = org.RestCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[1], HasSubstr("WHERE+Vadudo_Facture_Id__c+%3D+%27F1%27"));
}

TEST_F(CompositeTest, FaultWithoutCommitFindsNothingAndFailsTheCreate) {
  org.FailNextComposite(/*commit=*/false);
  testsupport::CapturedStderr err;
  auto id = CreateWithFile(Invoice(), path);
  std::vector<std::string> lines = PlainLines(err.Finish());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "failed to create facture 'F1' into salesforce");
  EXPECT_EQ(id.error().Payload<CompositeFailure>()->step, CompositeFailure::kCreate);
  EXPECT_THAT(lines, ElementsAre("[crmlink] failed to process http request, [crmlink] Error. "
                                 "http code: 500 Error Message:  server fault Error Code: "
                                 "UNKNOWN_EXCEPTION"));
  EXPECT_TRUE(org.State().records.empty());
}

TEST_F(CompositeTest, StoredRecordWithoutFileIsCompletedWithThreeSubrequests) {
  OrgState held;
  held.records["Fac900"] = {{"Vadudo_Facture_Id__c", "F1"}};
  org.Hold(held);
  ASSERT_TRUE(AttachFile(path, "Fac900"));
  json subs = org.LastComposite()["compositeRequest"];
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0]["referenceId"], "version");
  EXPECT_EQ(subs[2]["body"]["LinkedEntityId"], "Fac900");
  OrgState st = org.State();
  ASSERT_EQ(st.links.size(), 1u);
  EXPECT_EQ(st.links[0]["LinkedEntityId"], "Fac900");
  EXPECT_EQ(st.records.size(), 1u);
}

TEST_F(CompositeTest, FileTooLargeForOneCallGoesStepByStep) {
  logging::SetLevel(logging::Level::Debug);
  testsupport::CapturedStderr err;
  // The 28-byte file makes 40 bytes of Base64.
  auto id = CreateWithFile(Invoice(), path, /*maxBase64=*/39);
  std::string log = err.Finish();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_THAT(log, HasSubstr("Facture F1 is too large for one composite call, writing it step "
                             "by step."));
  std::vector<std::string> calls = org.RestCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0], "POST " + kData + "sobjects/Facture_Vadudo__c/");
  OrgState st = org.State();
  EXPECT_EQ(st.records.size(), 1u);
  EXPECT_EQ(st.links.size(), 1u);

  // At the limit it still goes in one call.
  org.server().ClearRequests();
  ASSERT_TRUE(CreateWithFile(Invoice(), path, /*maxBase64=*/40));
  EXPECT_THAT(org.RestCalls(), ElementsAre("POST " + kData + "composite"));
}

}  // namespace
}  // namespace salesforce
