#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "salesforce/query_all.h"
#include "salesforce/salesforce.h"
#include "salesforce/write_once.h"

namespace salesforce {
namespace {

using internal::WithCause;

// The newest content version uploaded from `filePath`, when an upload whose outcome is unknown
// did store it.
errors::Result<std::optional<std::string>> findUploadedVersion(const std::string& filePath) {
  const std::string query = fmt::format(
      "SELECT Id, ContentDocumentId FROM ContentVersion WHERE PathOnClient = {} ORDER BY "
      "CreatedDate DESC LIMIT 1",
      SOQLString(filePath));
  std::string id;
  auto status = queryAll("ContentVersion", query, [&](std::vector<crmlink::SObject>& records) {
    for (const crmlink::SObject& r : records) id = r.ID();
  });
  if (!status) return std::unexpected(status.error());
  if (id.empty()) return std::nullopt;
  return id;
}

// Uploads the file once: an upload without a clear answer is looked for before it is sent
// again, so a lost answer does not leave a second copy.
errors::Result<std::string> uploadOnce(crmlink::Client& c, const std::string& filePath) {
  internal::Write<std::string> upload{
      .send =
          [&](std::optional<errors::Error>& cause) -> std::optional<errors::Result<std::string>> {
        auto uploaded = c.UploadFile(filePath);
        if (uploaded) return uploaded;
        cause = uploaded.error();
        return std::nullopt;
      },
      .lookUp = [&] { return findUploadedVersion(filePath); },
      // A file that cannot be read was never sent.
      .uncertain =
          [&](const errors::Error& cause) {
            return ::access(filePath.c_str(), R_OK) == 0 && internal::OutcomeUncertain(cause);
          },
      .failed =
          [&](const errors::Error* cause) {
            return WithCause(fmt::format("failed to upload file '{}', error : {}", filePath,
                                         cause != nullptr ? cause->message() : ""),
                             cause);
          },
  };
  return internal::WriteOnce(c.instanceURL(), upload);
}

// Links the document to the record. Salesforce refuses a second link of the same document to
// the same record, so a link whose outcome is unknown is simply sent again, and that refusal
// counts as done.
errors::Result<bool> linkOnce(crmlink::Client& c, const std::string& versionID,
                              const std::string& documentID, const std::string& linkedToId) {
  internal::Write<bool> link{
      .send = [&](std::optional<errors::Error>& cause) -> std::optional<errors::Result<bool>> {
        crmlink::SObject record = c.NewSObject("ContentDocumentLink");
        record.Set("ContentDocumentId", nlohmann::json(documentID));
        record.Set("LinkedEntityId", nlohmann::json(linkedToId));
        record.Set("ShareType", nlohmann::json("V"));
        record.Set("Visibility", nlohmann::json("AllUsers"));
        if (record.Create() != nullptr) return true;
        cause = record.LastExchangeError();
        return std::nullopt;
      },
      .done = [](const crmlink::SalesforceError& refusal) -> std::optional<bool> {
        if (refusal.ErrorCode == "DUPLICATE_VALUE") return true;
        return std::nullopt;
      },
      .failed =
          [&](const errors::Error* cause) {
            return WithCause(
                fmt::format("failed to link file '{}' to object '{}'", versionID, linkedToId),
                cause);
          },
  };
  return internal::WriteOnce(c.instanceURL(), link);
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
  logging::Logf(logging::Level::kDebug, "File {} uploaded with id {}", logging::Outside(filePath),
                logging::Outside(versionID));

  crmlink::SObject version = c->NewSObject("ContentVersion");
  if (version.Get(versionID) == nullptr) {
    const std::optional<errors::Error>& cause = version.LastExchangeError();
    return std::unexpected(
        WithCause(fmt::format("failed to get file '{}'", versionID), cause ? &*cause : nullptr));
  }

  const std::string documentID = version.StringField("ContentDocumentId");
  if (documentID.empty()) {
    return errors::Fail(
        fmt::format("failed to get ContentDocumentId from ContentVersion '{}'", versionID));
  }

  if (auto linked = linkOnce(*c, versionID, documentID, linkedToId); !linked) {
    return std::unexpected(linked.error());
  }

  // Only the flag: a record as read back holds fields that no update may set (the document
  // id, the location, the checksum, ...), and Salesforce refuses such an update as a whole.
  crmlink::SObject mark = c->NewSObject("ContentVersion");
  mark.setID(versionID);
  mark.Set("temp__c", nlohmann::json(true));
  if (mark.Update() == nullptr) {
    const std::optional<errors::Error>& cause = mark.LastExchangeError();
    return std::unexpected(
        WithCause(fmt::format("failed to update ContentVersion field 'temp__c' to 'true' for '{}'",
                              versionID),
                  cause ? &*cause : nullptr));
  }
  return {};
}

Stored StoreInSteps(const Facture& facture, const std::string& filePath) {
  std::string recordID = facture.ID;
  if (recordID.empty()) {
    auto created = facture.Create();
    if (!created) return std::unexpected(StoreFailure{StorePart::kRecord, created.error()});
    if (created->byAnotherRun) return Written{.id = "", .how = Settled::kByAnotherRun};
    // A record found after a create with no clear answer may already hold the document.
    recordID = created->ID;
    if (created->hasFile) return Written{.id = recordID};
  }
  if (auto st = PostFile(filePath, recordID); !st) {
    return std::unexpected(StoreFailure{StorePart::kFile, st.error()});
  }
  return Written{.id = recordID};
}

}  // namespace salesforce
