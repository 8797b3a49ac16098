#include "tallybridge/startup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"
#include "logging/log.h"
#include "notifs/notifs.h"
#include "salesforce/preflight.h"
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

std::optional<AuthMode> parseAuthMode(const std::string& value) {
  if (value.empty() || value == "password") return AuthMode::kPassword;
  if (value == "client_credentials") return AuthMode::kClientCredentials;
  if (value == "jwt_bearer") return AuthMode::kJwtBearer;
  return std::nullopt;
}

errors::Result<AuthMode> authMode() {
  const std::string value = optionalEnv("SALESFORCE_AUTH");
  if (auto mode = parseAuthMode(value)) return *mode;
  return errors::Fail(fmt::format(
      "Invalid SALESFORCE_AUTH: \"{}\" (accepted: password, client_credentials, jwt_bearer)",
      value));
}

errors::Result<notifs::WebhookKind> webhookKind() {
  const std::string value = optionalEnv("TEAMS_WEBHOOK_KIND");
  if (value.empty() || value == "connector") return notifs::WebhookKind::kConnector;
  if (value == "workflow") return notifs::WebhookKind::kWorkflow;
  return errors::Fail(
      fmt::format("Invalid TEAMS_WEBHOOK_KIND: \"{}\" (accepted: connector, workflow)", value));
}

errors::Result<int> retries() {
  const std::string value = optionalEnv("TALLYBRIDGE_RETRIES");
  if (value.empty()) return http::kDefaultRetries;
  int n = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > kMaxRetries) {
    return errors::Fail(
        fmt::format("Invalid TALLYBRIDGE_RETRIES: \"{}\" (accepted: a whole number from 0 to {})",
                    logging::Outside(value), kMaxRetries));
  }
  return n;
}

errors::Result<int> inflight() {
  const std::string value = optionalEnv("TALLYBRIDGE_INFLIGHT");
  if (value.empty()) return 1;
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > kMaxInflight) {
    return errors::Fail(
        fmt::format("Invalid TALLYBRIDGE_INFLIGHT: \"{}\" (accepted: a whole number from 1 to {})",
                    logging::Outside(value), kMaxInflight));
  }
  return n;
}

// "NN.0", as Salesforce numbers its API versions.
errors::Result<std::string> apiVersion() {
  const std::string value = optionalEnv("SALESFORCE_API_VERSION");
  if (value.empty()) return std::string(salesforce::kAPIVersion);
  int major = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), major);
  if (ec != std::errc() || value[0] == '0' || major < 1 ||
      std::string_view(end, value.data() + value.size()) != ".0") {
    return errors::Fail(
        fmt::format("Invalid SALESFORCE_API_VERSION: \"{}\" (accepted: a version such as 62.0)",
                    logging::Outside(value)));
  }
  return value;
}

errors::Result<int> apiReserve() {
  const std::string value = optionalEnv("TALLYBRIDGE_API_RESERVE");
  if (value.empty()) return kDefaultAPIReserve;
  int n = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > 50) {
    return errors::Fail(fmt::format(
        "Invalid TALLYBRIDGE_API_RESERVE: \"{}\" (accepted: a whole number from 0 to 50)",
        logging::Outside(value)));
  }
  return n;
}

// SALESFORCE_PRIVATE_KEY_FILE, else the key systemd hands over; empty when neither is there.
std::string keyFileName() {
  if (std::string named = optionalEnv("SALESFORCE_PRIVATE_KEY_FILE"); !named.empty()) return named;
  if (const std::string dir = optionalEnv("CREDENTIALS_DIRECTORY"); !dir.empty()) {
    std::string path = dir + "/" + kKeyCredential;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return {};
}

// The key is read once, so a renewal later in the run needs no file; its text never reaches an
// error.
errors::Result<crmlink::SigningKey> readKey(const std::string& path) {
  auto invalid = [&path](std::string_view why) {
    return errors::Fail(
        fmt::format("Invalid SALESFORCE_PRIVATE_KEY_FILE: {}: {}", logging::Outside(path), why));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return invalid(std::strerror(errno));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return invalid(std::strerror(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    logging::Warn(logging::Outside(path) +
                  " is readable by other users; fix its permissions (chmod 600)");
  }
  errors::Result<crmlink::SigningKey> key = crmlink::SigningKey::FromPEM(pem);
  std::fill(pem.begin(), pem.end(), '\0');
  if (!key) return invalid(key.error().message());
  return key;
}

errors::Result<std::string> salesforceWrite() {
  const std::string value = optionalEnv("SALESFORCE_WRITE");
  if (value.empty() || value == "steps") return "steps";
  if (value == "composite") return value;
  return errors::Fail(fmt::format("Invalid SALESFORCE_WRITE: \"{}\" (accepted: steps, composite)",
                                  logging::Outside(value)));
}

// The one settings file: the one named on the command line, else the one systemd hands over as
// a credential, else .env in the working directory.
struct SettingsFile {
  std::string name;
  bool named = false;  // asked for, so its absence is an error
};

SettingsFile chooseSettingsFile(const StartupOptions& options) {
  if (options.envFile) return {*options.envFile, true};
  if (const std::string dir = optionalEnv("CREDENTIALS_DIRECTORY"); !dir.empty()) {
    std::string path = dir + "/tallybridge.env";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {std::move(path), true};
  }
  return {".env", false};
}

// Loads the file and says what went wrong at the level it deserves. These lines come before
// LOG_LEVEL is applied, so they are always shown.
struct Loaded {
  bool applied = false;
  std::string error;  // the error line, when the file is there but failed
};

Loaded loadSettingsFile(const SettingsFile& file) {
  const errors::Status status = settingsfile::Load({file.name});
  if (status) return {true, ""};
  const std::string& message = status.error().message();
  const auto* where = status.error().Payload<settingsfile::FileError>();
  std::string line;
  if (where != nullptr && where->line > 0) {
    line = fmt::format("{} line {}: {}", file.name, where->line, message);
  } else if (where != nullptr && where->openErrno == ENOENT && !file.named) {
    // The file is optional.
    logging::Info("Loading .env file: " + message);
    return {};
  } else {
    line = (file.named ? "Loading settings file: " : "Loading .env file: ") + message;
  }
  logging::Error(line);
  return {false, line};
}

bool isLevelName(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "debug" || lower == "info" || lower == "warn" || lower == "error" ||
         lower == "fatal";
}

bool isSet(const char* key) {
  const char* value = std::getenv(key);
  return value != nullptr && *value != '\0';
}

// All the missing required settings are named at once, so that one attempt shows every fix;
// the fatal line stays the one for the first of them.
errors::Status checkRequired() {
  std::vector<const char*> required = {"VADUDO_ID", "VADUDO_SECRET", "TEAMS_URL"};
  const std::optional<AuthMode> mode = parseAuthMode(optionalEnv("SALESFORCE_AUTH"));
  if (mode == AuthMode::kClientCredentials) {
    required.insert(required.end(), {"SALESFORCE_CLIENT_ID", "SALESFORCE_CLIENT_SECRET"});
  } else if (mode == AuthMode::kJwtBearer) {
    required.insert(required.end(), {"SALESFORCE_CLIENT_ID", "SALESFORCE_USER"});
  } else {
    required.insert(required.end(), {"SALESFORCE_USER", "SALESFORCE_PWD", "SALESFORCE_CLIENT_ID",
                                     "SALESFORCE_SECURITY_TOKEN"});
  }
  std::vector<const char*> missing;
  for (const char* key : required) {
    if (!isSet(key)) missing.push_back(key);
  }
  if (mode == AuthMode::kJwtBearer && keyFileName().empty()) {
    missing.push_back("SALESFORCE_PRIVATE_KEY_FILE");
  }
  if (missing.empty()) return {};
  // An invalid SALESFORCE_AUTH is reported before the settings that depend on it.
  const bool beforeAuth = missing.front() == required[0] || missing.front() == required[1] ||
                          missing.front() == required[2];
  if (!mode && !beforeAuth) return {};
  if (missing.size() > 1) {
    std::string others;
    for (size_t i = 1; i < missing.size(); ++i) {
      if (i > 1) others += ", ";
      others += missing[i];
    }
    logging::Error("Other required settings also missing: " + others);
  }
  auto first = checkEnv(missing.front(), "");
  if (!first) return std::unexpected(first.error());
  return {};
}

errors::Status requireHttps(const char* key, const std::string& url) {
  if (url.empty() || IsHttpsOrLoopback(url)) return {};
  const std::string shown = http::SchemeAndHost(url);
  if (shown.empty()) return errors::Fail(fmt::format("Invalid {}: not an address", key));
  return errors::Fail(
      fmt::format("Invalid {}: {} is not https (only loopback addresses may use http)", key,
                  logging::Outside(shown)));
}

}  // namespace

errors::Result<std::string> checkEnv(const std::string& envKey, const std::string& defaultValue) {
  const char* value = std::getenv(envKey.c_str());
  if (value != nullptr && *value != '\0') return value;
  if (!defaultValue.empty()) return defaultValue;
  return errors::Fail("Missing environment variable: " + envKey);
}

bool IsHttpsOrLoopback(const std::string& url) { return http::IsHttpsOrLoopback(url); }

errors::Result<Settings> LoadSettings(const StartupOptions& options) {
  Settings settings;
  const SettingsFile file = chooseSettingsFile(options);
  Loaded loaded = loadSettingsFile(file);
  if (loaded.applied) settings.settingsFile = file.name;
  settings.settingsFileError = std::move(loaded.error);

  const std::string level = checkEnv("LOG_LEVEL", "info").value_or("info");
  logging::SetLevel(logging::ParseLevel(level));
  if (!isLevelName(level)) {
    logging::Warn(
        fmt::format("Unknown LOG_LEVEL \"{}\", using info (accepted: debug, info, warn, "
                    "error, fatal)",
                    logging::Outside(level)));
  }
  struct stat st {};
  if (!settings.settingsFile.empty() && ::stat(settings.settingsFile.c_str(), &st) == 0 &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    logging::Warn(settings.settingsFile + " is writable by other users; fix its permissions");
  }

  if (auto required = checkRequired(); !required) return std::unexpected(required.error());
  using Required = std::pair<const char*, std::string*>;
  auto require = [](std::initializer_list<Required> keys) -> errors::Status {
    for (const auto& [key, into] : keys) {
      auto value = checkEnv(key, "");
      if (!value) return std::unexpected(value.error());
      *into = std::move(*value);
    }
    return {};
  };
  if (auto st = require({{"VADUDO_ID", &vadudo::TokenID},
                         {"VADUDO_SECRET", &vadudo::TokenSecret},
                         {"TEAMS_URL", &notifs::URL}});
      !st) {
    return std::unexpected(st.error());
  }
  settings.teamsURL = notifs::URL;

  // Which Salesforce settings are required depends on the login flow.
  auto auth = authMode();
  if (!auth) return std::unexpected(auth.error());
  settings.auth = *auth;
  errors::Status salesforceSettings;
  switch (settings.auth) {
    case AuthMode::kPassword:
      salesforceSettings = require({{"SALESFORCE_USER", &settings.user},
                                    {"SALESFORCE_PWD", &settings.password},
                                    {"SALESFORCE_CLIENT_ID", &settings.clientID},
                                    {"SALESFORCE_SECURITY_TOKEN", &settings.securityToken}});
      break;
    case AuthMode::kClientCredentials:
      salesforceSettings = require({{"SALESFORCE_CLIENT_ID", &settings.clientID},
                                    {"SALESFORCE_CLIENT_SECRET", &settings.clientSecret}});
      break;
    case AuthMode::kJwtBearer:
      salesforceSettings = require(
          {{"SALESFORCE_CLIENT_ID", &settings.clientID}, {"SALESFORCE_USER", &settings.user}});
      if (salesforceSettings) {
        settings.privateKeyFile = keyFileName();
        if (settings.privateKeyFile.empty()) {
          salesforceSettings = std::unexpected(checkEnv("SALESFORCE_PRIVATE_KEY_FILE", "").error());
        }
      }
      break;
  }
  if (!salesforceSettings) return std::unexpected(salesforceSettings.error());

  if (std::string baseURL = optionalEnv("VADUDO_BASE_URL"); !baseURL.empty()) {
    // The request paths are appended to it: without the final "/" every one of them is wrong.
    if (!baseURL.ends_with('/')) {
      return errors::Fail("Invalid VADUDO_BASE_URL: the address must end with \"/\"");
    }
    vadudo::BaseURL = std::move(baseURL);
  }
  settings.loginURL = optionalEnv("SALESFORCE_LOGIN_URL");
  if (settings.loginURL.empty()) settings.loginURL = salesforce::kDefaultLoginURL;
  auto kind = webhookKind();
  if (!kind) return std::unexpected(kind.error());
  notifs::Kind = *kind;
  auto retryCount = retries();
  if (!retryCount) return std::unexpected(retryCount.error());
  settings.retries = *retryCount;
  http::SetRetries(settings.retries);
  auto inflightCount = inflight();
  if (!inflightCount) return std::unexpected(inflightCount.error());
  settings.inflight = *inflightCount;
  http::SetHostLimit(settings.inflight);
  auto write = salesforceWrite();
  if (!write) return std::unexpected(write.error());
  settings.salesforceWrite = *write;
  auto version = apiVersion();
  if (!version) return std::unexpected(version.error());
  settings.apiVersion = *version;
  salesforce::SetAPIVersion(settings.apiVersion);
  auto reserve = apiReserve();
  if (!reserve) return std::unexpected(reserve.error());
  settings.apiReserve = *reserve;
  salesforce::SetAPIReserve(settings.apiReserve);
  settings.healthcheckURL = optionalEnv("HEALTHCHECK_URL");
  settings.metricsFile = optionalEnv("METRICS_FILE");

  // Every address a credential goes to, checked before the first request.
  using Address = std::pair<const char*, const std::string*>;
  for (const auto& [key, url] :
       {Address{"VADUDO_BASE_URL", &vadudo::BaseURL},
        Address{"SALESFORCE_LOGIN_URL", &settings.loginURL}, Address{"TEAMS_URL", &notifs::URL},
        Address{"HEALTHCHECK_URL", &settings.healthcheckURL}}) {
    if (auto safe = requireHttps(key, *url); !safe) return std::unexpected(safe.error());
  }
  if (settings.auth == AuthMode::kJwtBearer) {
    auto key = readKey(settings.privateKeyFile);
    if (!key) return std::unexpected(key.error());
    settings.key = std::move(*key);
  }
  return settings;
}

std::string HealthcheckURLAfterFailure() {
  std::string url = optionalEnv("HEALTHCHECK_URL");
  if (!requireHttps("HEALTHCHECK_URL", url)) return {};
  return url;
}

GuardReading ReadDuplicateGuard() {
  auto unique = salesforce::Store(*salesforce::client()).FactureIdIsUnique();
  if (!unique) {
    return {DuplicateGuard::kUnknown, unique.error().message(), RetiredVersionLine(unique.error())};
  }
  return {*unique ? DuplicateGuard::kOn : DuplicateGuard::kOff, "", std::nullopt};
}

std::string SalesforceUser(const Settings& settings) {
  return settings.auth == AuthMode::kPassword
             ? settings.user
             : "the Run As user of the External Client App (client " + settings.clientID + ")";
}

errors::Result<GuardReading> CheckSalesforceSetUp(const Settings& settings) {
  crmlink::Client* client = salesforce::client();
  if (client == nullptr) return ReadDuplicateGuard();
  const salesforce::SetUp setUp =
      salesforce::CheckSetUp(*client, logging::Outside(SalesforceUser(settings)));
  for (const salesforce::ObjectSetUp& o : setUp.objects) {
    // The describe is the run's first REST call: a retired version ends the run there.
    if (o.unknown) {
      if (auto retired = RetiredVersionLine(*o.unknown)) return errors::Fail(*retired);
    }
  }
  if (setUp.Broken()) {
    return errors::Fail("Salesforce is not set up for the job: " + setUp.Problems());
  }
  for (const salesforce::ObjectSetUp& o : setUp.objects) {
    if (o.unknown) {
      logging::Warn(fmt::format("Cannot check the Salesforce set-up of {}, going on: {}", o.object,
                                logging::Outside(o.unknown->message())));
    }
  }
  if (!setUp.factureIdUnique)
    return GuardReading{DuplicateGuard::kUnknown, setUp.uniqueError, std::nullopt};
  return GuardReading{*setUp.factureIdUnique ? DuplicateGuard::kOn : DuplicateGuard::kOff, "",
                      std::nullopt};
}

void LogDuplicateGuard(const GuardReading& reading) {
  switch (reading.guard) {
    case DuplicateGuard::kOn:
      logging::Info("Salesforce refuses duplicate invoices (Vadudo_Facture_Id__c is unique).");
      return;
    case DuplicateGuard::kOff:
      logging::Warn(
          "Vadudo_Facture_Id__c is not unique in Salesforce: two runs on two hosts at once would "
          "store invoices twice.");
      return;
    case DuplicateGuard::kUnknown:
      // Taken as no guard: the run goes on as one that only its lock keeps apart.
      logging::Warn(
          "Cannot tell whether Vadudo_Facture_Id__c is unique in Salesforce, going on "
          "as if it were not: " +
          logging::Outside(reading.error));
      return;
  }
}

namespace {

std::string_view localCode(std::string_view code) {
  if (size_t colon = code.rfind(':'); colon != std::string_view::npos)
    code.remove_prefix(colon + 1);
  return code;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Salesforce's answers once the SOAP login is gone: disabled in the org, absent from the
// version, or its endpoint deactivated.
bool retiredSoapLogin(const crmlink::SalesforceError& refusal) {
  const std::string message = lower(refusal.ErrorMessage);
  if (localCode(refusal.ErrorCode) == "INVALID_OPERATION" &&
      message.find("login") != std::string::npos) {
    return true;
  }
  return message.find("login()") != std::string::npos &&
         message.find("deactivated") != std::string::npos;
}

}  // namespace

std::optional<std::string> RetiredVersionLine(const errors::Error& err) {
  const auto* refusal = err.Payload<crmlink::SalesforceError>();
  if (refusal == nullptr) return std::nullopt;
  std::string_view how;
  if (refusal->HttpCode == 410) {
    how = "410 Gone";
  } else if (localCode(refusal->ErrorCode) == "UNSUPPORTED_API_VERSION") {
    how = "UNSUPPORTED_API_VERSION";
  } else {
    return std::nullopt;
  }
  return fmt::format(
      "Salesforce API version {} is retired ({}): set SALESFORCE_API_VERSION to a version "
      "Salesforce supports.",
      salesforce::APIVersion(), how);
}

salesforce::Store OpenStore(const Settings& settings) {
  return salesforce::Store(
      *salesforce::client(),
      salesforce::ParseWriteMode(settings.salesforceWrite).value_or(salesforce::WriteMode::kSteps));
}

errors::Status Login(const Settings& settings) {
  errors::Status login;
  switch (settings.auth) {
    case AuthMode::kPassword:
      login = salesforce::InitClient(settings.user, settings.password, settings.clientID,
                                     settings.securityToken, settings.loginURL);
      break;
    case AuthMode::kClientCredentials:
      login = salesforce::InitClientCredentials(settings.clientID, settings.clientSecret,
                                                settings.loginURL);
      break;
    case AuthMode::kJwtBearer:
      if (!settings.key) return errors::Fail("no private key for the JWT bearer login");
      login = salesforce::InitClientJWT(settings.clientID, settings.user, *settings.key,
                                        settings.loginURL);
      break;
  }
  if (login) return login;
  if (auto line = RetiredVersionLine(login.error())) return errors::Fail(*line);
  const auto* refusal = login.error().Payload<crmlink::SalesforceError>();
  if (settings.auth == AuthMode::kPassword && refusal != nullptr && retiredSoapLogin(*refusal)) {
    return errors::Fail(login.error().message() +
                        "\nSalesforce no longer offers the SOAP login (SALESFORCE_AUTH=password) "
                        "here: move to SALESFORCE_AUTH=client_credentials or jwt_bearer (see "
                        "\"Moving off the retired platforms\" in the documentation).");
  }
  return login;
}

}  // namespace tallybridge
