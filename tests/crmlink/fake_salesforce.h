// A fake Salesforce org on a loopback port for the crmlink tests: it answers the SOAP login
// with its own address as the server URL, so REST calls of a logged-in client come back to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "crmlink/crmlink.h"
#include "fakes/salesforce.h"
#include "test_support.h"

namespace crmlink::testing {

inline constexpr const char* kUserID = "005000000000001AAA";
inline constexpr const char* kUserName = "jo@example.org";

// The org's login answer for `sessionID`, naming `instanceURL` as the instance.
inline std::string LoginAnswer(const std::string& instanceURL, const std::string& sessionID) {
  return fakes::SoapLoginAnswer(instanceURL, sessionID, kUserID, kUserName);
}

class FakeSalesforce {
 public:
  FakeSalesforce() {
    // Idle connections close at once, so stopping the server never waits for one.
    server_.server().set_keep_alive_timeout(0);
    server_.server().Post("/services/Soap/u/51.0", [this](const httplib::Request&,
                                                          httplib::Response& res) {
      res.status = loginStatus_;
      res.set_content(loginBody_.empty() ? LoginAnswer(server_.BaseUrl(), "SESSION-1") : loginBody_,
                      "text/xml");
    });
  }

  fakes::Host& server() { return server_.server(); }
  // Replaces the login answer (by default a success naming this org as the instance).
  void SetLoginAnswer(int status, std::string body) {
    loginStatus_ = status;
    loginBody_ = std::move(body);
  }
  void Start() { server_.Start(); }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  std::vector<testsupport::RecordedRequest> Requests() const { return server_.Requests(); }

  // A client logged in on this org; the login itself is forgotten from the recorded requests.
  std::unique_ptr<Client> LoggedIn() {
    std::unique_ptr<Client> client = NewClient(server_.BaseUrl(), "tests", "51.0");
    EXPECT_TRUE(client->LoginPassword("jo@example.org", "pw", "TOKEN").has_value());
    server_.ClearRequests();
    return client;
  }

 private:
  testsupport::LoopbackServer server_;
  int loginStatus_ = 200;
  std::string loginBody_;
};

// The lines of a plain-logger capture with their date-and-time prefix checked and removed.
inline std::vector<std::string> LogLines(const std::string& captured) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated log line: " << captured.substr(start);
      break;
    }
    std::string line = captured.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, prefix)) {
      lines.push_back(m.suffix());
    } else {
      ADD_FAILURE() << "log line without date and time: " << line;
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace crmlink::testing
