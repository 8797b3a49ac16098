// Whether the org is set up for the job, read from the describes of the three objects it
// reads and writes, before it reads or writes anything: every field it reads visible to its
// user, every field it writes settable with a type its value fits, nothing required that it
// does not send.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crmlink/crmlink.h"
#include "errors/error.h"

namespace salesforce {

// The permission set and the metadata the project ships, as the texts name them.
inline constexpr const char* kPermissionSet = "Tallybridge_Integration";

// What one object's describe says of the job's needs.
struct ObjectSetUp {
  std::string object;
  // Each wrong thing, in an administrator's words: what is wrong and what to do.
  std::vector<std::string> problems;
  // The describe itself failed, for a reason that may pass (a fault, a limit): nothing known.
  std::optional<errors::Error> unknown;
};

struct SetUp {
  std::vector<ObjectSetUp> objects;  // Account, Facture_Vadudo__c, ContentVersion
  // Whether Vadudo_Facture_Id__c is unique, from the same describe; nothing when that describe
  // failed or the field is not there, with the reason in `uniqueError`.
  std::optional<bool> factureIdUnique;
  std::string uniqueError;

  // Some object has a problem: every invoice would fail, or be left half stored.
  bool Broken() const;
  // The problems on one line: "Facture_Vadudo__c: Total_HT__c is read-only ...; ...".
  std::string Problems() const;
};

// The problems of `object` by its describe; `who` names the job's user.
std::vector<std::string> CheckDescribe(const crmlink::SObjectDescribe& describe,
                                       std::string_view object, std::string_view who);

// Describes the three objects and checks them. A describe that Salesforce answers with
// NOT_FOUND is a problem (the object is missing or hidden); any other failure leaves the object
// unknown.
SetUp CheckSetUp(crmlink::Client& client, std::string_view who);

}  // namespace salesforce
