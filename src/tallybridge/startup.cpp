#include "tallybridge/startup.h"

#include <fmt/format.h>

#include <cstdlib>

#include "logging/log.h"
#include "notifs/notifs.h"
#include "salesforce/salesforce.h"
#include "settingsfile/loader.h"
#include "vadudo/vadudo.h"

namespace tallybridge {
namespace {

// An optional setting: empty counts as unset.
std::string optionalEnv(const char* key) {
  const char* value = std::getenv(key);
  return value == nullptr ? std::string() : std::string(value);
}

enum class AuthMode { Password, ClientCredentials };

AuthMode authMode() {
  const std::string value = optionalEnv("SALESFORCE_AUTH");
  if (value.empty() || value == "password") return AuthMode::Password;
  if (value == "client_credentials") return AuthMode::ClientCredentials;
  logging::Fatal(fmt::format(
      "Invalid SALESFORCE_AUTH: \"{}\" (accepted: password, client_credentials)", value));
}

notifs::WebhookKind webhookKind() {
  const std::string value = optionalEnv("TEAMS_WEBHOOK_KIND");
  if (value.empty() || value == "connector") return notifs::WebhookKind::Connector;
  if (value == "workflow") return notifs::WebhookKind::Workflow;
  logging::Fatal(
      fmt::format("Invalid TEAMS_WEBHOOK_KIND: \"{}\" (accepted: connector, workflow)", value));
}

}  // namespace

std::string checkEnv(const std::string& envKey, const std::string& defaultValue) {
  const char* value = std::getenv(envKey.c_str());
  if (value != nullptr && *value != '\0') return value;
  if (!defaultValue.empty()) return defaultValue;
  logging::Fatal("Missing environment variable: " + envKey);
}

void Init(const std::function<void()>& beforeLogin) {
  // The file is optional; this line comes before LOG_LEVEL is applied, so it is always shown.
  if (auto st = settingsfile::Load({}); !st) {
    logging::Info("Loading .env file: " + st.error().message());
  }

  logging::SetLevel(logging::ParseLevel(checkEnv("LOG_LEVEL", "info")));

  vadudo::TokenID = checkEnv("VADUDO_ID", "");
  vadudo::TokenSecret = checkEnv("VADUDO_SECRET", "");
  notifs::URL = checkEnv("TEAMS_URL", "");

  // Which Salesforce settings are required depends on the login flow.
  const AuthMode mode = authMode();
  std::string user, password, clientID, securityToken, clientSecret;
  if (mode == AuthMode::Password) {
    user = checkEnv("SALESFORCE_USER", "");
    password = checkEnv("SALESFORCE_PWD", "");
    clientID = checkEnv("SALESFORCE_CLIENT_ID", "");
    securityToken = checkEnv("SALESFORCE_SECURITY_TOKEN", "");
  } else {
    clientID = checkEnv("SALESFORCE_CLIENT_ID", "");
    clientSecret = checkEnv("SALESFORCE_CLIENT_SECRET", "");
  }

  if (std::string baseURL = optionalEnv("VADUDO_BASE_URL"); !baseURL.empty()) {
    vadudo::BaseURL = std::move(baseURL);
  }
  std::string loginURL = optionalEnv("SALESFORCE_LOGIN_URL");
  if (loginURL.empty()) loginURL = salesforce::kDefaultLoginURL;
  notifs::Kind = webhookKind();
  if (beforeLogin) beforeLogin();

  const errors::Status login =
      mode == AuthMode::Password
          ? salesforce::InitClient(user, password, clientID, securityToken, loginURL)
          : salesforce::InitClientCredentials(clientID, clientSecret, loginURL);
  if (!login) {
    logging::Fatal("Error while initializing salesforce client: " + login.error().message());
  }
}

}  // namespace tallybridge
