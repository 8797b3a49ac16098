#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "salesforce/query_all.h"
#include "salesforce/retry.h"
#include "salesforce/salesforce.h"

namespace salesforce {
namespace {

errors::Error withCause(std::string message, const errors::Error* cause) {
  if (cause != nullptr) {
    if (const auto* sf = cause->Payload<crmlink::SalesforceError>()) {
      return errors::Error::WithPayload(std::move(message), *sf);
    }
  }
  return errors::Error(std::move(message));
}

errors::Error withCause(std::string message, const std::optional<errors::Error>& cause) {
  return withCause(std::move(message), cause ? &*cause : nullptr);
}

// The newest content version uploaded from `filePath`, when an upload whose outcome is unknown
// did store it.
errors::Result<std::string> findUploadedVersion(const std::string& filePath) {
  const std::string query = fmt::format(
      "SELECT Id, ContentDocumentId FROM ContentVersion WHERE PathOnClient = {} ORDER BY "
      "CreatedDate DESC LIMIT 1",
      SOQLString(filePath));
  std::string id;
  auto status = queryAll("ContentVersion", query, [&](std::vector<crmlink::SObject>& records) {
    for (const crmlink::SObject& r : records) id = r.ID();
  });
  if (!status) return std::unexpected(status.error());
  return id;
}

// Uploads the file once: an upload without a clear answer is looked for before it is sent
// again, so a lost answer does not leave a second copy.
errors::Result<std::string> uploadOnce(crmlink::Client& c, const std::string& filePath) {
  for (int retry = 0;; ++retry) {
    auto uploaded = c.UploadFile(filePath);
    if (uploaded) return uploaded;
    const errors::Error& cause = uploaded.error();
    auto failed = [&] {
      return std::unexpected(withCause(
          fmt::format("failed to upload file '{}', error : {}", filePath, cause.message()),
          &cause));
    };
    // A file that cannot be read was never sent.
    if (::access(filePath.c_str(), R_OK) != 0 || !internal::OutcomeUncertain(cause)) {
      return failed();
    }
    auto found = findUploadedVersion(filePath);
    if (!found) return failed();
    if (!found->empty()) return *found;
    if (!internal::Transient(cause) || retry >= internal::Retries()) return failed();
    internal::PauseBeforeRetry("POST", c.instanceURL(), cause, retry + 1);
  }
}

// Links the document to the record. Salesforce refuses a second link of the same document to
// the same record, so a link whose outcome is unknown is simply sent again, and that refusal
// counts as done.
errors::Status linkOnce(crmlink::Client& c, const std::string& versionID,
                        const std::string& documentID, const std::string& linkedToId) {
  for (int retry = 0;; ++retry) {
    crmlink::SObject link = c.NewSObject("ContentDocumentLink");
    link.Set("ContentDocumentId", nlohmann::json(documentID));
    link.Set("LinkedEntityId", nlohmann::json(linkedToId));
    link.Set("ShareType", nlohmann::json("V"));
    link.Set("Visibility", nlohmann::json("AllUsers"));
    if (link.Create() != nullptr) return {};
    const std::optional<errors::Error>& cause = link.LastExchangeError();
    const auto* sf = cause ? cause->Payload<crmlink::SalesforceError>() : nullptr;
    if (sf != nullptr && sf->ErrorCode == "DUPLICATE_VALUE") return {};
    if (!cause || !internal::OutcomeUncertain(*cause) || retry >= internal::Retries()) {
      return std::unexpected(withCause(
          fmt::format("failed to link file '{}' to object '{}'", versionID, linkedToId), cause));
    }
    internal::PauseBeforeRetry("POST", c.instanceURL(), *cause, retry + 1);
  }
}

}  // namespace

errors::Status PostFile(const std::string& filePath, const std::string& linkedToId) {
  crmlink::Client* c = client();
  if (c == nullptr) {
    return errors::Fail(fmt::format("failed to upload file '{}', error : {}", filePath,
                                    crmlink::ErrAuthentication().message()));
  }

  auto uploaded = uploadOnce(*c, filePath);
  if (!uploaded) return std::unexpected(uploaded.error());
  const std::string& versionID = *uploaded;
  logging::Logf(logging::Level::Debug, "File {} uploaded with id {}", logging::Outside(filePath),
                logging::Outside(versionID));

  auto getFailed = [&](const crmlink::SObject& version) {
    return std::unexpected(
        withCause(fmt::format("failed to get file '{}'", versionID), version.LastExchangeError()));
  };

  crmlink::SObject version = c->NewSObject("ContentVersion");
  if (version.Get(versionID) == nullptr) return getFailed(version);

  const std::string documentID = version.StringField("ContentDocumentId");
  if (documentID.empty()) {
    return errors::Fail(
        fmt::format("failed to get ContentDocumentId from ContentVersion '{}'", versionID));
  }

  if (auto st = linkOnce(*c, versionID, documentID, linkedToId); !st) return st;

  // Only the flag: a record as read back holds fields that no update may set (the document
  // id, the location, the checksum, ...), and Salesforce refuses such an update as a whole.
  crmlink::SObject mark = c->NewSObject("ContentVersion");
  mark.setID(versionID);
  mark.Set("temp__c", nlohmann::json(true));
  if (mark.Update() == nullptr) {
    return std::unexpected(
        withCause(fmt::format("failed to update ContentVersion field 'temp__c' to 'true' for '{}'",
                              versionID),
                  mark.LastExchangeError()));
  }
  return {};
}

}  // namespace salesforce
