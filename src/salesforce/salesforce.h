// The job's view of Salesforce: the one session of the process, opened at start-up, over which
// the invoice store (store.h) works.
#pragma once

#include <string>
#include <string_view>

#include "crmlink/crmlink.h"
#include "errors/error.h"
#include "salesforce/store.h"

namespace salesforce {

// The production login endpoint; SALESFORCE_LOGIN_URL replaces it at start-up.
inline constexpr const char* kDefaultLoginURL = "https://login.salesforce.com";
inline constexpr const char* kAPIVersion = "51.0";

// The API version of every path of the session the next login opens; kAPIVersion unless set.
void SetAPIVersion(std::string version);
const std::string& APIVersion();

// The share of the org's daily API allocation, in percent, that the job leaves to the org's
// other integrations; 0: none kept.
void SetAPIReserve(int percent);
int APIReserve();

// The package's session, set by InitClient (also when the login fails).
crmlink::Client* client();

// An error that IsAPILimit recognises once the org's last reported API usage reaches the
// reserve: nothing more should be written in this run. Success while under it, with a reserve
// of 0, and while no answer has reported the usage.
errors::Status WithinAPIReserve();

// `text` as a SOQL string literal, quotes included.
std::string SOQLString(std::string_view text);

// Password login at `loginURL`.
errors::Status InitClient(const std::string& user, const std::string& password,
                          const std::string& clientID, const std::string& securityToken,
                          const std::string& loginURL = kDefaultLoginURL);
// OAuth client-credentials login at `loginURL` (the org's My Domain address).
errors::Status InitClientCredentials(const std::string& clientID, const std::string& clientSecret,
                                     const std::string& loginURL);
// OAuth JWT bearer login at `loginURL`, also the assertion's audience.
errors::Status InitClientJWT(const std::string& clientID, const std::string& user,
                             const crmlink::SigningKey& key, const std::string& loginURL);
// The login's failure carries Salesforce's refusal, when there was one, as its payload.

namespace internal {
// Whether `refusal` is Salesforce refusing a Facture_Vadudo__c record because another record
// carries its Vadudo_Facture_Id__c: by the error's fields, or the message naming the field.
bool DuplicateFacture(const crmlink::SalesforceError& refusal);
}  // namespace internal

}  // namespace salesforce
