// Start-up configuration: settings from the environment (and an optional .env file) into the
// package-level settings of the subsystems, then the Salesforce login. Ends the process
// (status 1) on a missing or invalid setting or a failed login.
#pragma once

#include <functional>
#include <string>

namespace tallybridge {

// The value of `envKey`, else `defaultValue`; fatal when both are empty.
std::string checkEnv(const std::string& envKey, const std::string& defaultValue);

// Runs once, before the run driver. `beforeLogin` runs once the settings are read and checked,
// before any request is sent.
void Init(const std::function<void()>& beforeLogin = {});

}  // namespace tallybridge
