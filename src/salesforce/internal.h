// What the parts of the store share: the invoice record as Salesforce holds it, and the writes
// of the composite mode.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "crmlink/crmlink.h"
#include "errors/error.h"
#include "salesforce/store.h"

namespace salesforce::internal {

// A new Facture_Vadudo__c record on `c` holding the invoice's fields (not its id or name).
crmlink::SObject NewFactureRecord(crmlink::Client& c, const Facture& facture);

// Whether a record read with its ContentDocumentLinks holds a linked document: null when none.
// A nested result that is not done still says that one exists, so it is not followed.
bool HasLinkedDocument(const crmlink::SObject& record);
// Whether it holds more than one.
bool HasSeveralLinkedDocuments(const crmlink::SObject& record);

// Whether the file's Base64 data would exceed `maxBase64`; an unreadable file is not, so that
// it fails in the upload with the upload's own error.
bool TooLarge(const std::string& filePath, std::size_t maxBase64);

// The MD5 of the file's bytes in lower-case hex, as Salesforce's Checksum of a version reads;
// nothing when the file cannot be read.
std::optional<std::string> FileMD5(const std::string& path);

// Marks the version (temp__c). The update is idempotent and the HTTP layer sends it again by
// itself; an answer that is lost all the same is settled by reading the flag back.
errors::Result<bool> FlagOnce(crmlink::Client& c, const std::string& versionID);

// Links the document to the record. Salesforce refuses a second link of the same document to
// the same record, so a link whose outcome is unknown is simply sent again, and that refusal
// counts as done. Its failure names the version and the record.
errors::Result<bool> LinkOnce(crmlink::Client& c, const std::string& versionID,
                              const std::string& documentID, const std::string& recordID);

// The record, the upload, its document id and the link to the record in one all-or-nothing
// call; an invoice found stored without its file after an uncertain call is completed with
// AttachInOneCall. `store` looks the invoice up.
Stored CreateInOneCall(const Store& store, crmlink::Client& c, const Facture& facture,
                       const std::string& filePath);
// The upload, its document id and the link to the stored record `linkedToId` in one call. Its
// failures are the file's.
errors::Status AttachInOneCall(crmlink::Client& c, const std::string& filePath,
                               const std::string& linkedToId);

}  // namespace salesforce::internal
