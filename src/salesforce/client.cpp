#include "salesforce/salesforce.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace salesforce {
namespace {

// Owned here for the life of the process; every operation of the package reads it.
std::unique_ptr<crmlink::Client>& session() {
  static std::unique_ptr<crmlink::Client> holder;
  return holder;
}

// The login's error may quote whatever answered at the login address (a proxy's HTML page,
// say): it stays one escaped line below our own. Salesforce's refusal stays reachable, so that
// the API limit is known as such.
errors::Status loginFailed(const errors::Error& err) {
  std::string text =
      fmt::format("connexion impossible à salesforce :\n{}", logging::Outside(err.message()));
  if (const auto* refusal = err.Payload<crmlink::SalesforceError>()) {
    return std::unexpected(errors::Error::WithPayload(std::move(text), *refusal));
  }
  return errors::Fail(std::move(text));
}

}  // namespace

crmlink::Client* client() { return session().get(); }

errors::Status InitClient(const std::string& user, const std::string& password,
                          const std::string& clientID, const std::string& securityToken,
                          const std::string& loginURL) {
  // Stored before the login so that the session exists even when the login fails.
  session() = crmlink::NewClient(loginURL, clientID, kAPIVersion);
  if (auto st = session()->LoginPassword(user, password, securityToken); !st) {
    return loginFailed(st.error());
  }
  return {};
}

errors::Status InitClientCredentials(const std::string& clientID, const std::string& clientSecret,
                                     const std::string& loginURL) {
  session() = crmlink::NewClient(loginURL, clientID, kAPIVersion);
  if (auto st = session()->LoginClientCredentials(clientID, clientSecret); !st) {
    return loginFailed(st.error());
  }
  return {};
}

}  // namespace salesforce
