// Start-up configuration: the settings file, then the settings from the environment into the
// package-level settings of the subsystems, then the Salesforce login. A missing or invalid
// setting ends the process (status 1) before any request is sent.
#pragma once

#include <optional>
#include <string>

#include "errors/error.h"

namespace tallybridge {

enum class AuthMode { Password, ClientCredentials };

// The settings that are not package-level settings of a subsystem.
struct Settings {
  AuthMode auth = AuthMode::Password;
  std::string user, password, clientID, securityToken, clientSecret;
  std::string loginURL;
  std::string teamsURL;
  std::string healthcheckURL;  // empty: no pings
  std::string metricsFile;     // empty: no metrics file
  int retries = 3;
  std::string salesforceWrite = "steps";
  std::string settingsFile;       // the file read, empty when none was
  std::string settingsFileError;  // why the file could not be read, when it exists but failed
};

struct StartupOptions {
  std::optional<std::string> envFile;  // read instead of .env
};

// The value of `envKey`, else `defaultValue`; fatal when both are empty.
std::string checkEnv(const std::string& envKey, const std::string& defaultValue);

// Loads the settings file, applies LOG_LEVEL and checks every setting; fatal on a missing or
// invalid one. Sends nothing.
Settings LoadSettings(const StartupOptions& options);

// Opens the Salesforce session of the `salesforce` package.
errors::Status Login(const Settings& settings);

// https, or http to a loopback host (127.0.0.0/8, ::1, localhost): the only addresses a
// credential may be sent to.
bool IsHttpsOrLoopback(const std::string& url);

}  // namespace tallybridge
