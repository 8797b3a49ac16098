// What keeps each invoice at one file, whoever attaches it and however a run ends: the rule that
// settles several files of one record, the reuse of an upload left linked to nothing, and the
// test of whether a record found after an uncertain create is this run's own.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "crmlink/crmlink.h"
#include "errors/error.h"

namespace salesforce::internal {

// The name the job gives an invoice's PDF, and so the PathOnClient and Title of its upload.
std::string JobFileName(const std::string& vadudoFactureId, const std::string& dateFacture);

// After this run linked `documentID` to `recordID`: when the record holds other files of this
// job (uploaded by this user from `fileName`), the one whose link is oldest by SystemModstamp,
// then by link id, stays, and ours is deleted when it is not that one. A run that races this one
// reaches the same verdict on the same links, so both end with the same single file. True when
// ours was deleted. A look-up that fails leaves things as they are, for the next run.
bool SettleFiles(crmlink::Client& c, const std::string& recordID, const std::string& fileName,
                 const std::string& documentID);

// Before a record stored without its file gets a new upload: a version of this job uploaded
// from `filePath`, linked to nothing, whose Checksum is the MD5 of the file's bytes, is linked
// to `recordID` and marked instead. True when one was; an error when linking it failed.
errors::Result<bool> ReuseUpload(crmlink::Client& c, const std::string& filePath,
                                 const std::string& recordID);

// Whether the record `recordID`, found after a create whose outcome is unknown, can be the one
// that create stored: it was created no earlier than `since`, Salesforce's clock at the latest
// answer received before the create's first attempt (whole seconds, so never later than the
// attempt itself). Created before: another run's. Without `since`, it can be.
errors::Result<bool> CanBeThisCreates(crmlink::Client& c, const std::string& recordID,
                                      std::optional<std::chrono::sys_seconds> since);

// Counts one mend, logged by the caller.
void CountMend();

}  // namespace salesforce::internal
