// Start-up configuration: the settings file, then the settings from the environment into the
// package-level settings of the subsystems, then the Salesforce login. A missing or invalid
// setting is an error, returned before any request is sent.
#pragma once

#include <optional>
#include <string>

#include "crmlink/crmlink.h"
#include "errors/error.h"
#include "http/http.h"
#include "salesforce/store.h"

namespace tallybridge {

// The most TALLYBRIDGE_INFLIGHT accepts.
inline constexpr int kMaxInflight = 16;
// Attempts after the first beyond this would hold one call for over half an hour of backoff.
inline constexpr int kMaxRetries = 10;

enum class AuthMode { kPassword, kClientCredentials, kJwtBearer };

// The key that systemd hands over as a credential (LoadCredential=salesforce.key:...), taken
// when SALESFORCE_PRIVATE_KEY_FILE is unset.
inline constexpr const char* kKeyCredential = "salesforce.key";
inline constexpr int kDefaultAPIReserve = 10;

// The settings that are not package-level settings of a subsystem.
struct Settings {
  AuthMode auth = AuthMode::kPassword;
  std::string user, password, clientID, securityToken, clientSecret;
  std::string loginURL;
  std::string privateKeyFile;              // jwt_bearer: the key's file
  std::optional<crmlink::SigningKey> key;  // jwt_bearer: the key, read at start-up
  std::string apiVersion = "51.0";
  int apiReserve = kDefaultAPIReserve;  // percent of the daily API allocation left to others
  std::string teamsURL;
  std::string healthcheckURL;  // empty: no pings
  std::string metricsFile;     // empty: no metrics file
  int retries = http::kDefaultRetries;
  // Accounts whose invoice list is read at once, and invoices in progress at once; also the
  // most requests to one host at once.
  int inflight = 1;
  std::string salesforceWrite = "steps";
  std::string settingsFile;       // the file read, empty when none was
  std::string settingsFileError;  // why the file could not be read, when it exists but failed
};

struct StartupOptions {
  std::optional<std::string> envFile;  // read instead of .env
};

// The value of `envKey`, else `defaultValue`; the fatal line's text when both are empty.
errors::Result<std::string> checkEnv(const std::string& envKey, const std::string& defaultValue);

// Loads the settings file, applies LOG_LEVEL and checks every setting. A missing or invalid one
// is an error whose text is the fatal line. Sends nothing.
errors::Result<Settings> LoadSettings(const StartupOptions& options);

// After LoadSettings failed: HEALTHCHECK_URL as read, when it is set and a valid address, else
// empty, so that a run that cannot start still tells its monitor.
std::string HealthcheckURLAfterFailure();

// Opens the Salesforce session of the `salesforce` package. When Salesforce says the SOAP login
// or the API version is retired, the error says what to change.
errors::Status Login(const Settings& settings);
// The invoice store on the session that Login opened, with the settings' write mode.
salesforce::Store OpenStore(const Settings& settings);

// The fatal line for an error that says the API version is retired (a REST 410, a login's
// UNSUPPORTED_API_VERSION); nothing for any other error.
std::optional<std::string> RetiredVersionLine(const errors::Error& err);

// Whether Salesforce itself refuses a second record of an invoice, as read after the login.
enum class DuplicateGuard { kOn, kOff, kUnknown };

struct GuardReading {
  DuplicateGuard guard = DuplicateGuard::kUnknown;
  std::string error;  // kUnknown: why the org could not tell
  // The describe, the run's first REST call, found the API version retired: the fatal line.
  std::optional<std::string> retiredVersion;
};

// Asks the org once whether Vadudo_Facture_Id__c is unique. Logs nothing.
GuardReading ReadDuplicateGuard();

// The job's Salesforce user as an administrator knows it: the login's user name, or the Run As
// user of the External Client App.
std::string SalesforceUser(const Settings& settings);

// After the login: whether the org is set up for the job (its three objects described and
// checked), before anything is read. An error, whose text is the fatal line, when the org would
// make every invoice fail or leave it half stored; otherwise the duplicate guard as the same
// describe tells it. A describe that fails for a passing reason is a warning, and the run goes
// on.
errors::Result<GuardReading> CheckSalesforceSetUp(const Settings& settings);
// The run's one line on the guard: info when on, warn when off or unknown (with the cause).
void LogDuplicateGuard(const GuardReading& reading);

// https, or http to a loopback host (127.0.0.0/8, ::1, localhost): the only addresses a
// credential may be sent to.
bool IsHttpsOrLoopback(const std::string& url);

}  // namespace tallybridge
