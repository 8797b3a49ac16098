// The job's view of Salesforce: the one session, the client accounts, the invoice records of
// Facture_Vadudo__c and the attachment of each invoice's PDF.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crmlink/crmlink.h"
#include "errors/error.h"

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

struct Account {
  std::string ID;
  std::string Name;
  std::string SageID;
  std::string Type;
};

// What Create gives back: the record that now holds the invoice, and whether it already has
// its document (a record found after an uncertain create may have one).
struct Created {
  std::string ID;
  bool hasFile = false;
  // Salesforce refused the record as a second one of its invoice: another run stored it, and
  // ID is empty.
  bool byAnotherRun = false;
};

struct Facture {
  std::string ID;
  std::string Name;
  std::string Compte;
  std::string VadudoFactureId;
  std::string DateFacture;
  double TotalHT = 0;
  double TotalTTC = 0;
  // As read from Salesforce: some record with this portal id has a linked document.
  bool hasFile = false;

  // Creates the record, exactly once: a create whose outcome is unknown is resolved by looking
  // the portal id up before anything is sent again.
  errors::Result<Created> Create() const;
};

using FactureList = std::map<std::string, Facture>;

// A portal id carried by several records: their ids in query order.
struct Duplicate {
  std::string VadudoFactureId;
  std::vector<std::string> ids;
};

struct StoredFactures {
  // The last record of each portal id; hasFile when any of its records has a document.
  FactureList factures;
  // In the order of each portal id's first record.
  std::vector<Duplicate> duplicates;
};

// True when Salesforce refused a call of the store because the org's API allocation is spent
// (not the concurrent-request limit, which passes).
inline bool IsAPILimit(const errors::Error& err) {
  const auto* sf = err.Payload<crmlink::SalesforceError>();
  return sf != nullptr && sf->ErrorCode == "REQUEST_LIMIT_EXCEEDED" &&
         !crmlink::ConcurrentRequestLimit(sf->ErrorCode, sf->ErrorMessage);
}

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

errors::Result<std::vector<Account>> GetAccounts();
errors::Result<StoredFactures> GetFactures();
// The records that carry `vadudoFactureId`, as GetFactures would map them; nullopt when none.
errors::Result<std::optional<Facture>> FindFacture(const std::string& vadudoFactureId);
errors::Status PostFile(const std::string& filePath, const std::string& linkedToId);

// The part of an invoice's write that failed: its record's create, or its file (the upload, the
// document id, the link or the flag).
enum class StorePart { kRecord, kFile };

struct StoreFailure {
  StorePart part;
  errors::Error error;  // the failed step's own error
};

// How a write that did not fail ended.
enum class Settled {
  kWritten,       // the record holds its file
  kByAnotherRun,  // Salesforce refused the record as a duplicate: another run stored it
};

struct Written {
  std::string id;  // the record's id; empty for kByAnotherRun
  Settled how = Settled::kWritten;
};

// An invoice written with its file, or the part that failed.
using Stored = std::expected<Written, StoreFailure>;

// A record stored without its file is completed only once it is this old by Salesforce's
// clock: a younger one may still be getting its file from the run that created it.
inline constexpr std::chrono::minutes kCompletionDelay{15};

// The age of the stored record `recordID` by Salesforce's clock when it is younger than
// kCompletionDelay; nothing when it may be completed now. An error when its age cannot be read.
errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(const std::string& recordID);

// Writes the invoice with the PDF at `filePath` call by call: creates its record (or, when
// `facture.ID` names a stored record, uses that one), then PostFile.
Stored StoreInSteps(const Facture& facture, const std::string& filePath);

// Whether Salesforce itself refuses a second record of an invoice: Vadudo_Facture_Id__c is
// unique in the org, by the object's describe.
errors::Result<bool> FactureIdIsUnique();

namespace internal {
// Whether `refusal` is Salesforce refusing a Facture_Vadudo__c record because another record
// carries its Vadudo_Facture_Id__c: by the error's fields, or the message naming the field.
bool DuplicateFacture(const crmlink::SalesforceError& refusal);
}  // namespace internal

}  // namespace salesforce
