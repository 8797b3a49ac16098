// Attaching a PDF to a stored record step by step: the upload, the read of its document id, the
// link and the version's flag, each written once.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "salesforce/internal.h"
#include "salesforce/mend.h"
#include "salesforce/query_all.h"
#include "salesforce/schema.h"
#include "salesforce/store.h"
#include "salesforce/write_once.h"

namespace salesforce {
namespace {

using nlohmann::json;

// After an upload without a clear answer: the version that this upload stored, if it stored one.
// The newest version of the file's path is taken only when this upload can have made it: made
// no earlier than `since` (Salesforce's clock at an answer received before the first attempt;
// without one, the date is not checked) and holding the file's bytes. An older one is an earlier
// run's orphan, which is no proof that this upload was stored.
errors::Result<std::optional<std::string>> findUploadedVersion(
    crmlink::Client& c, const std::string& filePath,
    std::optional<std::chrono::sys_seconds> since) {
  std::string id;
  auto status = queryAll(c, schema::kVersion, schema::VersionLookupQuery(filePath),
                         [&](std::vector<crmlink::SObject>& records) {
                           for (const crmlink::SObject& r : records) id = r.ID();
                         });
  if (!status) return std::unexpected(status.error());
  if (id.empty()) return std::nullopt;
  auto dated = c.GetDated(schema::kVersion, id, {schema::kCreatedDate, schema::kChecksum});
  if (!dated) return std::unexpected(dated.error());
  const std::string createdText = dated->record.StringField(schema::kCreatedDate);
  auto created = crmlink::ParseDateTime(createdText);
  if (!created) {
    return errors::Fail(fmt::format("CreatedDate \"{}\" of {} '{}' is not a date and time",
                                    logging::Outside(createdText), schema::kVersion, id));
  }
  if (since && *created < *since) return std::nullopt;
  const std::optional<std::string> checksum = internal::FileMD5(filePath);
  if (!checksum || dated->record.StringField(schema::kChecksum) != *checksum) {
    return std::nullopt;
  }
  return id;
}

// Uploads the file once: an upload without a clear answer is looked for before it is sent
// again, so a lost answer does not leave a second copy.
errors::Result<std::string> uploadOnce(crmlink::Client& c, const std::string& filePath) {
  // Taken before anything is sent: every version this upload can make is at least this new.
  const std::optional<std::chrono::sys_seconds> since = c.ServerTime();
  internal::Write<std::string> upload{
      .send = [&] { return c.UploadFile(filePath); },
      .lookUp = [&] { return findUploadedVersion(c, filePath, since); },
      .failed =
          [&](const errors::Error& cause) {
            return schema::UploadFailed(filePath, cause.message(), &cause);
          },
  };
  return internal::WriteOnce(c.instanceURL(), upload);
}

}  // namespace

errors::Result<bool> internal::FlagOnce(crmlink::Client& c, const std::string& versionID) {
  internal::Write<bool> flag{
      .send = [&]() -> errors::Result<bool> {
        crmlink::SObject mark = c.NewSObject(schema::kVersion);
        mark.setID(versionID);
        for (auto& [name, value] : schema::FlagFields()) mark.Set(name, std::move(value));
        if (auto updated = mark.Update(); !updated) return std::unexpected(updated.error());
        return true;
      },
      .lookUp = [&]() -> errors::Result<std::optional<bool>> {
        auto dated = c.GetDated(schema::kVersion, versionID, {schema::kTempFlag});
        if (!dated) return std::unexpected(dated.error());
        const crmlink::Value* v = dated->record.InterfaceField(schema::kTempFlag);
        const auto* j = v != nullptr ? std::get_if<json>(v) : nullptr;
        if (j != nullptr && j->is_boolean() && j->get<bool>()) return true;
        return std::nullopt;
      },
      .failed = [&](const errors::Error& cause) { return schema::FlagFailed(versionID, &cause); },
      .resentByTransport = true,
  };
  return internal::WriteOnce(c.instanceURL(), flag);
}

errors::Result<bool> internal::LinkOnce(crmlink::Client& c, const std::string& versionID,
                                        const std::string& documentID,
                                        const std::string& linkedToId) {
  internal::Write<bool> link{
      .send = [&]() -> errors::Result<bool> {
        crmlink::SObject record = c.NewSObject(schema::kDocumentLink);
        for (auto& [name, value] : schema::LinkFields(documentID, linkedToId)) {
          record.Set(name, std::move(value));
        }
        if (auto created = record.Create(); !created) return std::unexpected(created.error());
        return true;
      },
      .done = [](const crmlink::SalesforceError& refusal) -> std::optional<bool> {
        if (refusal.ErrorCode == "DUPLICATE_VALUE") return true;
        return std::nullopt;
      },
      .failed =
          [&](const errors::Error& cause) {
            return schema::LinkFailed(versionID, linkedToId, &cause);
          },
  };
  return internal::WriteOnce(c.instanceURL(), link);
}

errors::Status Store::PostFile(const std::string& filePath, const std::string& linkedToId) const {
  crmlink::Client& c = *session_;
  auto uploaded = uploadOnce(c, filePath);
  if (!uploaded) return std::unexpected(uploaded.error());
  const std::string& versionID = *uploaded;
  logging::Logf(logging::Level::kDebug, "File {} uploaded with id {}", logging::Outside(filePath),
                logging::Outside(versionID));

  crmlink::SObject version = c.NewSObject(schema::kVersion);
  if (auto read = version.Get(versionID); !read) {
    return std::unexpected(schema::GetFileFailed(versionID, &read.error()));
  }
  const std::string documentID = version.StringField(schema::kDocumentId);
  if (documentID.empty()) return std::unexpected(schema::NoDocumentID(versionID));

  if (auto linked = internal::LinkOnce(c, versionID, documentID, linkedToId); !linked) {
    return std::unexpected(linked.error());
  }
  // Another run may have attached a file to the record meanwhile: the one linked first stays.
  if (internal::SettleFiles(c, linkedToId, filePath, documentID)) return {};
  if (auto flagged = internal::FlagOnce(c, versionID); !flagged)
    return std::unexpected(flagged.error());
  return {};
}

}  // namespace salesforce
