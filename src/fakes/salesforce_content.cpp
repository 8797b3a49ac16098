// The org's files beyond what every object shares: the owner, the checksum (MD5, as Salesforce
// keeps it for each version) and a link's SystemModstamp as a query reads them, Salesforce's
// restriction on querying links, and the deletion of a whole document, as the Object Reference
// for the Salesforce Platform describes ContentVersion, ContentDocumentLink and ContentDocument.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "fakes/salesforce_org.h"

namespace fakes {

std::optional<json> Salesforce::Impl::FileValue(const std::string& object, const std::string& id,
                                                const std::string& field) const {
  if (object == "ContentVersion" && (field == "OwnerId" || field == "Checksum")) {
    auto found = fileIndex.find(id);
    if (found == fileIndex.end()) return json();
    const UploadedFile& f = files[found->second];
    return field == "OwnerId" ? json(f.ownerId) : json(wire::Md5Hex(f.bytes));
  }
  if (object == "ContentDocumentLink" && field == "SystemModstamp") {
    // Written when the link is made; the job never changes a link.
    auto stamp = createdDates.find(id);
    return stamp == createdDates.end() ? json() : json(stamp->second);
  }
  return std::nullopt;
}

std::optional<Reply> Salesforce::Impl::RefusedLinkQuery(
    const std::string& object, const std::vector<std::string>& filtered) const {
  if (object != "ContentDocumentLink") return std::nullopt;
  if (std::ranges::any_of(filtered, [](const std::string& f) {
        return f == "ContentDocumentId" || f == "LinkedEntityId";
      })) {
    return std::nullopt;
  }
  return Error(
      400, "MALFORMED_QUERY",
      "Implementation restriction: ContentDocumentLink requires a filter by a single Id on "
      "ContentDocumentId or LinkedEntityId using the equals operator or multiple Id's "
      "using the IN operator.");
}

Reply Salesforce::Impl::DeleteDocument(const std::string& id) {
  if (!documents.contains(id)) {
    if (deletedDocuments.contains(id)) return Error(404, "ENTITY_IS_DELETED", "entity is deleted");
    return Error(404, "NOT_FOUND", "The requested resource does not exist");
  }
  // A document goes with every version and every link.
  std::erase_if(files, [&](const UploadedFile& f) { return f.documentId == id; });
  std::erase_if(links, [&](const DocumentLink& l) { return l.documentId == id; });
  deletedDocuments.insert(id);
  Reindex();
  return {204, nullptr, ""};
}

std::string Salesforce::AddFile(UploadedFile file, const std::string& linkedTo,
                                std::chrono::system_clock::duration age) {
  std::lock_guard lock(impl_->mutex);
  if (file.id.empty()) file.id = impl_->NewId("068");
  if (file.documentId.empty()) file.documentId = impl_->NewId("069");
  if (file.ownerId.empty()) file.ownerId = std::string(kUserId);
  const std::string when = SalesforceDateTime(impl_->Now() - age);
  file.createdDate = when;
  if (!linkedTo.empty()) {
    DocumentLink link{impl_->NewId("06A"), file.documentId, linkedTo, "V", "AllUsers"};
    impl_->createdDates[link.id] = when;
    impl_->PushLink(std::move(link));
  }
  std::string document = file.documentId;
  impl_->PushFile(std::move(file));
  return document;
}

}  // namespace fakes
