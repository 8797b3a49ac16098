// The job's view of Salesforce: the one session, the client accounts, the invoice records of
// Facture_Vadudo__c and the attachment of each invoice's PDF.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crmlink/crmlink.h"
#include "errors/error.h"

namespace salesforce {

// The production login endpoint; SALESFORCE_LOGIN_URL replaces it at start-up.
inline constexpr const char* kDefaultLoginURL = "https://login.salesforce.com";
inline constexpr const char* kAPIVersion = "51.0";

// The package's session, set by InitClient (also when the login fails).
crmlink::Client* client();

struct Account {
  std::string ID;
  std::string Name;
  std::string SageID;
  std::string Type;
};

struct Facture {
  std::string ID;
  std::string Name;
  std::string Compte;
  std::string VadudoFactureId;
  std::string DateFacture;
  double TotalHT = 0;
  double TotalTTC = 0;

  // Creates the record; returns the new record's id.
  errors::Result<std::string> Create() const;
};

using FactureList = std::map<std::string, Facture>;

// Password login at `loginURL`.
errors::Status InitClient(const std::string& user, const std::string& password,
                          const std::string& clientID, const std::string& securityToken,
                          const std::string& loginURL = kDefaultLoginURL);
// OAuth client-credentials login at `loginURL` (the org's My Domain address).
errors::Status InitClientCredentials(const std::string& clientID, const std::string& clientSecret,
                                     const std::string& loginURL);

errors::Result<std::vector<Account>> GetAccounts();
errors::Result<FactureList> GetFactures();
errors::Status PostFile(const std::string& filePath, const std::string& linkedToId);

}  // namespace salesforce
