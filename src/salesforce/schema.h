// What the store says to Salesforce and of it, each in one place: the objects and fields it
// reads and writes, its SOQL texts, the bodies of the link and of the version's flag, and the
// texts of its errors.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "crmlink/crmlink.h"
#include "errors/error.h"
#include "salesforce/store.h"

namespace salesforce::schema {

inline constexpr const char* kId = "Id";
inline constexpr const char* kCreatedDate = "CreatedDate";

inline constexpr const char* kAccount = "Account";
inline constexpr const char* kFacture = "Facture_Vadudo__c";
inline constexpr const char* kVadudoId = "Vadudo_Facture_Id__c";
// The relationship of a record's document links, and its one field read.
inline constexpr const char* kLinks = "ContentDocumentLinks";
inline constexpr const char* kVersion = "ContentVersion";
inline constexpr const char* kDocumentId = "ContentDocumentId";
inline constexpr const char* kPathOnClient = "PathOnClient";
inline constexpr const char* kChecksum = "Checksum";
// The version's mark, set once its document is linked.
inline constexpr const char* kTempFlag = "temp__c";
inline constexpr const char* kDocumentLink = "ContentDocumentLink";

// A text field of an account, and where it goes.
struct AccountField {
  const char* name;
  std::string Account::*member;
};
// In the order the query names them.
inline constexpr const char* kSageID = "Sage_Id_Compte_Client__c";
inline constexpr const char* kType = "Type";
inline constexpr AccountField kAccountFields[] = {
    {"Name", &Account::Name},
    {kId, &Account::ID},
    {kSageID, &Account::SageID},
    {kType, &Account::Type},
};

// A field of an invoice record: a text or a number of Facture, and whether a create sends it.
struct FactureField {
  const char* name;
  std::string Facture::*text;
  double Facture::*number;
  bool created;
};
// In the order the query names them.
inline constexpr FactureField kFactureFields[] = {
    {"Name", &Facture::Name, nullptr, false},
    {kId, &Facture::ID, nullptr, false},
    {"Compte__c", &Facture::Compte, nullptr, true},
    {kVadudoId, &Facture::VadudoFactureId, nullptr, true},
    {"DateFacture__c", &Facture::DateFacture, nullptr, true},
    {"Total_HT__c", nullptr, &Facture::TotalHT, true},
    {"Total_TTC__c", nullptr, &Facture::TotalTTC, true},
};

// The client accounts that carry a Sage id; the first one's id and Sage id.
const std::string& AccountsQuery();
const std::string& AccountProbeQuery();
// One invoice record's id.
const std::string& FactureProbeQuery();
// Every invoice record with its links.
const std::string& FacturesQuery();
// The records of one portal id, and one record by its id, with their links.
std::string FactureLookupQuery(std::string_view vadudoFactureId);
std::string RecordLinksQuery(std::string_view recordID);
// The newest version uploaded from `filePath`.
std::string VersionLookupQuery(std::string_view filePath);

// The body of the link of a document to a record (an id or a composite reference).
std::map<std::string, crmlink::Value> LinkFields(const std::string& documentID,
                                                 const std::string& linkedTo);
// The version's mark: the flag alone, since a version as read back holds fields that no update
// may set (the document id, the location, the checksum, ...), and Salesforce refuses such an
// update as a whole.
std::map<std::string, crmlink::Value> FlagFields();

// The store's errors. Each carries Salesforce's refusal when `cause` is one, so that the
// caller still recognises it (the API limit); the cause's text is not added unless the text
// says so.
errors::Error CreateFailed(std::string_view vadudoFactureId, const errors::Error* cause);
// "failed to upload file '<path>', error : <detail>"
errors::Error UploadFailed(std::string_view filePath, std::string_view detail,
                           const errors::Error* cause);
errors::Error GetFileFailed(std::string_view versionID, const errors::Error* cause);
errors::Error NoDocumentID(std::string_view versionID);
errors::Error LinkFailed(std::string_view versionID, std::string_view linkedTo,
                         const errors::Error* cause);
errors::Error FlagFailed(std::string_view versionID, const errors::Error* cause);

}  // namespace salesforce::schema
