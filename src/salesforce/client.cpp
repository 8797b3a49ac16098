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

std::string& version() {
  static std::string v = kAPIVersion;
  return v;
}

int& reserve() {
  static int percent = 0;
  return percent;
}

}  // namespace

void SetAPIVersion(std::string v) { version() = std::move(v); }
const std::string& APIVersion() { return version(); }
void SetAPIReserve(int percent) { reserve() = percent; }
int APIReserve() { return reserve(); }

crmlink::Client* client() { return session().get(); }

errors::Status WithinAPIReserve() {
  const crmlink::Client* c = client();
  if (c == nullptr || reserve() <= 0) return {};
  const std::optional<crmlink::APIUsage> usage = c->LastAPIUsage();
  if (!usage || usage->used * 100 < usage->limit * (100 - reserve())) return {};
  const std::string line = fmt::format(
      "Salesforce API usage {}/{} reaches the reserve of {}%: no more imports in this run.",
      usage->used, usage->limit, reserve());
  // Told apart from Salesforce's own refusal of the daily limit by nothing: the run stops the
  // same way. 403 is the status of that refusal.
  crmlink::SalesforceError limit;
  limit.Message = line;
  limit.HttpCode = 403;
  limit.ErrorCode = "REQUEST_LIMIT_EXCEEDED";
  limit.ErrorMessage = line;
  return std::unexpected(errors::Error::WithPayload(line, std::move(limit)));
}

errors::Status InitClient(const std::string& user, const std::string& password,
                          const std::string& clientID, const std::string& securityToken,
                          const std::string& loginURL) {
  // Stored before the login so that the session exists even when the login fails.
  session() = crmlink::NewClient(loginURL, clientID, version());
  if (auto st = session()->LoginPassword(user, password, securityToken); !st) {
    return loginFailed(st.error());
  }
  return {};
}

errors::Status InitClientCredentials(const std::string& clientID, const std::string& clientSecret,
                                     const std::string& loginURL) {
  session() = crmlink::NewClient(loginURL, clientID, version());
  if (auto st = session()->LoginClientCredentials(clientID, clientSecret); !st) {
    return loginFailed(st.error());
  }
  return {};
}

errors::Status InitClientJWT(const std::string& clientID, const std::string& user,
                             const crmlink::SigningKey& key, const std::string& loginURL) {
  session() = crmlink::NewClient(loginURL, clientID, version());
  if (auto st = session()->LoginJWTBearer(clientID, user, key); !st) return loginFailed(st.error());
  return {};
}

}  // namespace salesforce
