// A Salesforce org on a loopback server: the SOAP login, the OAuth token endpoint, paged
// queries, record reads, creates and updates, and file uploads. Each route answers what the
// test put in its table; anything unlisted answers 404.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/salesforce.h"
#include "test_support.h"

namespace fakesf {

// The two queries the job sends, as the fake org expects them.
inline const std::string kAccountsQuery =
    "SELECT Name, Id, Sage_Id_Compte_Client__c, Type FROM Account WHERE Type = 'Client' AND "
    "Sage_Id_Compte_Client__c != ''";
inline const std::string kFacturesQuery =
    "SELECT Name, Id, Compte__c, Vadudo_Facture_Id__c, DateFacture__c, Total_HT__c, "
    "Total_TTC__c, (SELECT ContentDocumentId FROM ContentDocumentLinks) FROM Facture_Vadudo__c";

inline constexpr const char* kSessionID = "00Dsession!secret";
inline constexpr const char* kUserID = "005USER";

struct Answer {
  int status = 200;
  std::string body;
};

// The shared SOAP fault builder, under the name these tests already use.
using fakes::SoapFault;

// One page of a query answer.
inline std::string Page(long long totalSize, const nlohmann::json& records,
                        const std::string& next = "") {
  nlohmann::json page = {{"totalSize", totalSize}, {"done", next.empty()}, {"records", records}};
  if (!next.empty()) page["nextRecordsUrl"] = next;
  return page.dump();
}

class FakeSalesforce {
 public:
  // Answers keyed by "METHOD path"; for a query, the path is "GET query:" + the SOQL text.
  // Several answers under one key are given in turn, the last one repeated.
  FakeSalesforce() {
    auto& s = server_.server();
    // One request per connection, sent at once: a stopping server then has no idle kept-alive
    // connection to wait out, and small answers are not held back by Nagle's algorithm.
    s.set_keep_alive_max_count(1);
    s.set_tcp_nodelay(true);
    s.Post("/services/Soap/u/51.0", [this](const httplib::Request&, httplib::Response& res) {
      Reply("POST login", res,
            Answer{200, fakes::SoapLoginAnswer(server_.BaseUrl(), kSessionID, kUserID, "a@b.c")});
    });
    s.Post("/services/oauth2/token", [this](const httplib::Request&, httplib::Response& res) {
      nlohmann::json token = {{"access_token", kSessionID},
                              {"instance_url", server_.BaseUrl()},
                              {"id", server_.BaseUrl() + "/id/00D/" + kUserID}};
      Reply("POST token", res, Answer{200, token.dump()});
    });
    s.Get("/services/data/v51.0/query",
          [this](const httplib::Request& req, httplib::Response& res) {
            Reply("GET query:" + req.get_param_value("q"), res, std::nullopt);
          });
    auto rest = [this](const httplib::Request& req, httplib::Response& res) {
      Reply(req.method + " " + req.path, res, std::nullopt);
    };
    s.Get(R"(/services/data/v51\.0/.*)", rest);
    s.Post(R"(/services/data/v51\.0/.*)", rest);
    s.Patch(R"(/services/data/v51\.0/.*)", rest);
    s.Delete(R"(/services/data/v51\.0/.*)", rest);
    server_.Start();
  }

  void On(const std::string& key, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_[key] = std::move(answers);
  }

  std::string BaseUrl() const { return server_.BaseUrl(); }
  testsupport::LoopbackServer& server() { return server_; }

  // "METHOD path" of every request after the login, in order.
  std::vector<std::string> RestCalls() const {
    std::vector<std::string> calls;
    for (const auto& r : server_.Requests()) {
      if (r.path.starts_with("/services/data")) calls.push_back(r.method + " " + r.path);
    }
    return calls;
  }

 private:
  void Reply(const std::string& key, httplib::Response& res, std::optional<Answer> fallback) {
    Answer a{404, R"([{"message":"no route","errorCode":"NOT_FOUND"}])"};
    {
      std::lock_guard lock(mutex_);
      auto it = answers_.find(key);
      if (it != answers_.end() && !it->second.empty()) {
        a = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      } else if (fallback) {
        a = *fallback;
      }
    }
    res.status = a.status;
    res.set_content(a.body, a.body.starts_with("<") ? "text/xml" : "application/json");
  }

  testsupport::LoopbackServer server_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Answer>> answers_;
};

}  // namespace fakesf
