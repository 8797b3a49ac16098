#include "salesforce/salesforce.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "logging/log.h"

namespace salesforce {

errors::Status PostFile(const std::string& filePath, const std::string& linkedToId) {
  crmlink::Client* c = client();
  if (c == nullptr) {
    return errors::Fail(fmt::format("failed to upload file '{}', error : {}", filePath,
                                    crmlink::ErrAuthentication().message()));
  }

  auto uploaded = c->UploadFile(filePath);
  if (!uploaded) {
    return errors::Fail(fmt::format("failed to upload file '{}', error : {}", filePath,
                                    uploaded.error().message()));
  }
  const std::string& versionID = *uploaded;
  logging::Logf(logging::Level::Debug, "File {} uploaded with id {}", filePath, versionID);

  auto getFailed = [&] { return errors::Fail(fmt::format("failed to get file '{}'", versionID)); };

  crmlink::SObject version = c->NewSObject("ContentVersion");
  if (version.Get(versionID) == nullptr) return getFailed();

  const std::string documentID = version.StringField("ContentDocumentId");
  if (documentID.empty()) {
    return errors::Fail(
        fmt::format("failed to get ContentDocumentId from ContentVersion '{}'", versionID));
  }

  crmlink::SObject link = c->NewSObject("ContentDocumentLink");
  link.Set("ContentDocumentId", nlohmann::json(documentID));
  link.Set("LinkedEntityId", nlohmann::json(linkedToId));
  link.Set("ShareType", nlohmann::json("V"));
  link.Set("Visibility", nlohmann::json("AllUsers"));
  if (link.Create() == nullptr) {
    return errors::Fail(
        fmt::format("failed to link file '{}' to object '{}'", versionID, linkedToId));
  }

  // Read afresh: the update sends the record as the server holds it now.
  crmlink::SObject reread = c->NewSObject("ContentVersion");
  if (reread.Get(versionID) == nullptr) return getFailed();
  reread.Set("temp__c", nlohmann::json(true));
  if (reread.Update() == nullptr) {
    return errors::Fail(fmt::format(
        "failed to update ContentVersion field 'temp__c' to 'true' for '{}'", versionID));
  }
  return {};
}

}  // namespace salesforce
