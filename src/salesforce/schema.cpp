#include "salesforce/schema.h"

#include <fmt/format.h>

#include <vector>

#include "salesforce/salesforce.h"

namespace salesforce::schema {
namespace {

using nlohmann::json;

template <class Table>
std::string FieldList(const Table& table) {
  std::vector<std::string_view> names;
  for (const auto& f : table) names.push_back(f.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// A record's links, as a field of its query: only whether there is one is read.
std::string LinksSubquery() { return fmt::format("(SELECT {} FROM {})", kDocumentId, kLinks); }

std::string RecordWithLinksWhere(std::string_view field, std::string_view value) {
  return fmt::format("SELECT {}, {} FROM {} WHERE {} = {}", kId, LinksSubquery(), kFacture, field,
                     SOQLString(value));
}

// The accounts of the job's customers.
std::string ClientAccounts() {
  return fmt::format("WHERE {} = 'Client' AND {} != ''", kType, kSageID);
}

errors::Error WithCause(std::string message, const errors::Error* cause) {
  if (cause != nullptr) {
    if (const auto* sf = cause->Payload<crmlink::SalesforceError>()) {
      return errors::Error::WithPayload(std::move(message), *sf);
    }
  }
  return errors::Error(std::move(message));
}

}  // namespace

const std::string& AccountsQuery() {
  static const std::string query =
      fmt::format("SELECT {} FROM {} {}", FieldList(kAccountFields), kAccount, ClientAccounts());
  return query;
}

const std::string& AccountProbeQuery() {
  static const std::string query =
      fmt::format("SELECT {}, {} FROM {} {} LIMIT 1", kId, kSageID, kAccount, ClientAccounts());
  return query;
}

const std::string& FactureProbeQuery() {
  static const std::string query = fmt::format("SELECT {} FROM {} LIMIT 1", kId, kFacture);
  return query;
}

const std::string& FacturesQuery() {
  static const std::string query =
      fmt::format("SELECT {}, {} FROM {}", FieldList(kFactureFields), LinksSubquery(), kFacture);
  return query;
}

std::string FactureLookupQuery(std::string_view vadudoFactureId) {
  return RecordWithLinksWhere(kVadudoId, vadudoFactureId);
}

std::string RecordLinksQuery(std::string_view recordID) {
  return RecordWithLinksWhere(kId, recordID);
}

std::string VersionLookupQuery(std::string_view filePath) {
  return fmt::format("SELECT {}, {} FROM {} WHERE {} = {} ORDER BY {} DESC LIMIT 1", kId,
                     kDocumentId, kVersion, kPathOnClient, SOQLString(filePath), kCreatedDate);
}

std::map<std::string, crmlink::Value> LinkFields(const std::string& documentID,
                                                 const std::string& linkedTo) {
  return {{kDocumentId, json(documentID)},
          {"LinkedEntityId", json(linkedTo)},
          {"ShareType", json("V")},
          {"Visibility", json("AllUsers")}};
}

std::map<std::string, crmlink::Value> FlagFields() { return {{kTempFlag, json(true)}}; }

errors::Error CreateFailed(std::string_view vadudoFactureId, const errors::Error* cause) {
  return WithCause(fmt::format("failed to create facture '{}' into salesforce", vadudoFactureId),
                   cause);
}

errors::Error UploadFailed(std::string_view filePath, std::string_view detail,
                           const errors::Error* cause) {
  return WithCause(fmt::format("failed to upload file '{}', error : {}", filePath, detail), cause);
}

errors::Error GetFileFailed(std::string_view versionID, const errors::Error* cause) {
  return WithCause(fmt::format("failed to get file '{}'", versionID), cause);
}

errors::Error NoDocumentID(std::string_view versionID) {
  return errors::Error(
      fmt::format("failed to get {} from {} '{}'", kDocumentId, kVersion, versionID));
}

errors::Error LinkFailed(std::string_view versionID, std::string_view linkedTo,
                         const errors::Error* cause) {
  return WithCause(fmt::format("failed to link file '{}' to object '{}'", versionID, linkedTo),
                   cause);
}

errors::Error FlagFailed(std::string_view versionID, const errors::Error* cause) {
  return WithCause(fmt::format("failed to update {} field '{}' to 'true' for '{}'", kVersion,
                               kTempFlag, versionID),
                   cause);
}

}  // namespace salesforce::schema
