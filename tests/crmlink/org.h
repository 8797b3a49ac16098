// The crmlink tests' use of the fake org: credentials and session ids the tests name, a
// logged-in client, and the log lines of a capture.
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

// An org whose password login is jo@example.org, "pw" and the token "TOKEN", whose client
// credentials are "app" and "SECRET-CLIENT", and whose logins hand out SESSION-1, SESSION-2, ...
inline fakes::SalesforceOptions OrgOptions() {
  fakes::SalesforceOptions o;
  o.user = kUserName;
  o.password = "pw";
  o.securityToken = "TOKEN";
  o.clientId = "app";
  o.clientSecret = "SECRET-CLIENT";
  o.sessionPrefix = "SESSION-";
  return o;
}

// A login answer for `sessionID`, naming `instanceURL` as the instance.
inline std::string LoginAnswer(const std::string& instanceURL, const std::string& sessionID) {
  return fakes::SoapLoginAnswer(instanceURL, sessionID, kUserID, kUserName);
}

// The org's login answered with `status` and `body` instead of its own answer.
inline void CannedLogin(fakes::Salesforce& org, int status, std::string body) {
  org.Script(fakes::sfroute::kLogin,
             {fakes::Answer(status, std::move(body), {{"Content-Type", "text/xml"}})});
}

// A client logged in on `org`; the login itself is forgotten from the recorded requests.
inline std::unique_ptr<Client> LoggedIn(fakes::Salesforce& org) {
  std::unique_ptr<Client> client = NewClient(org.BaseUrl(), "tests", "51.0");
  EXPECT_TRUE(
      client->LoginPassword(org.options().user, org.options().password, org.options().securityToken)
          .has_value());
  org.host().ClearRequests();
  return client;
}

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
