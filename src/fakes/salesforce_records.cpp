// The org's records: creates, reads and updates of invoices, files and links, refused as
// Salesforce refuses them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "fakes/salesforce_org.h"

namespace fakes {
namespace {

// Which fields a call may set, from the field properties (Create, Update) of the Object
// Reference for the Salesforce Platform, Spring '21 (API version 51.0), the version the job
// speaks. A field of the object that a call may not set makes Salesforce refuse the call as a
// whole; a name the object does not have is refused as no such column.
enum Settable : unsigned { kNeither = 0, kOnCreate = 1, kOnUpdate = 2, kAlways = 3 };

struct FieldRule {
  std::string_view object;
  std::string_view field;
  unsigned settable;
};

constexpr FieldRule kFieldRules[] = {
    // Custom object: its custom fields and owner may be set; Name is an auto-number.
    {"Facture_Vadudo__c", "Id", kNeither},
    {"Facture_Vadudo__c", "Name", kNeither},
    {"Facture_Vadudo__c", "OwnerId", kAlways},
    {"Facture_Vadudo__c", "Compte__c", kAlways},
    {"Facture_Vadudo__c", "Vadudo_Facture_Id__c", kAlways},
    {"Facture_Vadudo__c", "DateFacture__c", kAlways},
    {"Facture_Vadudo__c", "Total_HT__c", kAlways},
    {"Facture_Vadudo__c", "Total_TTC__c", kAlways},
    {"Facture_Vadudo__c", "CreatedById", kNeither},
    {"Facture_Vadudo__c", "CreatedDate", kNeither},
    {"Facture_Vadudo__c", "LastModifiedById", kNeither},
    {"Facture_Vadudo__c", "LastModifiedDate", kNeither},
    {"Facture_Vadudo__c", "LastReferencedDate", kNeither},
    {"Facture_Vadudo__c", "LastViewedDate", kNeither},
    {"Facture_Vadudo__c", "SystemModstamp", kNeither},
    {"Facture_Vadudo__c", "IsDeleted", kNeither},
    {"ContentVersion", "Id", kNeither},
    {"ContentVersion", "Checksum", kNeither},
    {"ContentVersion", "ContentBodyId", kNeither},
    {"ContentVersion", "ContentDocumentId", kOnCreate},
    {"ContentVersion", "ContentLocation", kOnCreate},
    {"ContentVersion", "ContentModifiedById", kNeither},
    {"ContentVersion", "ContentModifiedDate", kOnCreate},
    {"ContentVersion", "ContentSize", kNeither},
    {"ContentVersion", "ContentUrl", kAlways},
    {"ContentVersion", "Description", kAlways},
    {"ContentVersion", "FileExtension", kNeither},
    {"ContentVersion", "FileType", kNeither},
    {"ContentVersion", "FirstPublishLocationId", kOnCreate},
    {"ContentVersion", "IsLatest", kNeither},
    {"ContentVersion", "IsMajorVersion", kOnCreate},
    {"ContentVersion", "Origin", kOnCreate},
    {"ContentVersion", "OwnerId", kAlways},
    {"ContentVersion", "PathOnClient", kOnCreate},
    {"ContentVersion", "ReasonForChange", kAlways},
    {"ContentVersion", "TagCsv", kAlways},
    {"ContentVersion", "Title", kAlways},
    {"ContentVersion", "VersionData", kOnCreate},
    {"ContentVersion", "VersionNumber", kNeither},
    {"ContentVersion", "temp__c", kAlways},
    {"ContentVersion", "CreatedById", kNeither},
    {"ContentVersion", "CreatedDate", kNeither},
    {"ContentVersion", "LastModifiedById", kNeither},
    {"ContentVersion", "LastModifiedDate", kNeither},
    {"ContentVersion", "SystemModstamp", kNeither},
    {"ContentVersion", "IsDeleted", kNeither},
    {"ContentDocumentLink", "Id", kNeither},
    {"ContentDocumentLink", "ContentDocumentId", kOnCreate},
    {"ContentDocumentLink", "LinkedEntityId", kOnCreate},
    {"ContentDocumentLink", "ShareType", kAlways},
    {"ContentDocumentLink", "Visibility", kAlways},
    {"ContentDocumentLink", "SystemModstamp", kNeither},
    {"ContentDocumentLink", "IsDeleted", kNeither},
};

// Salesforce's refusal of a create (`call` kOnCreate) or update (kOnUpdate) of `object` whose
// body names a field the call may not set; nothing when every field may be set.
}  // namespace

bool KnownObject(std::string_view object) {
  return std::ranges::any_of(kFieldRules, [&](const FieldRule& r) { return r.object == object; });
}

std::optional<Reply> RefusedFields(std::string_view object, const json& body, bool update) {
  const Settable call = update ? kOnUpdate : kOnCreate;
  std::vector<std::string> refused;
  for (const auto& [key, value] : body.items()) {
    auto rule = std::ranges::find_if(
        kFieldRules, [&](const FieldRule& r) { return r.object == object && r.field == key; });
    if (rule == std::end(kFieldRules)) {
      return Error(400, "INVALID_FIELD",
                   fmt::format("No such column '{}' on sobject of type {}", key, object));
    }
    if ((rule->settable & call) == 0) refused.push_back(key);
  }
  if (refused.empty()) return std::nullopt;
  return Reply{400, json::array({{{"message", fmt::format("Unable to create/update fields: {}. "
                                                          "Please check the security settings of "
                                                          "this field and verify that it is "
                                                          "read/write for your profile or "
                                                          "permission set.",
                                                          fmt::join(refused, ", "))},
                                  {"errorCode", "INVALID_FIELD_FOR_INSERT_UPDATE"},
                                  {"fields", refused}}})};
}

namespace {

// Each field of `body` but `except` must be a text.
std::optional<Reply> OnlyTexts(const json& body, std::string_view type,
                               std::string_view except = "") {
  for (const auto& [key, value] : body.items()) {
    if (key != except && !value.is_string()) {
      return Error(400, "JSON_PARSER_ERROR",
                   fmt::format("Cannot deserialize {} of {} from a non-text value", key, type));
    }
  }
  return std::nullopt;
}

}  // namespace

void Salesforce::Impl::Rest(const httplib::Request& req, httplib::Response& res,
                            const std::function<Reply(const json&)>& op, bool needs_body) {
  if (!Authorized(req, res)) return;
  json body;
  if (needs_body) {
    body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      Send(Error(400, "JSON_PARSER_ERROR", "The request body is not a JSON object"), res);
      return;
    }
  }
  std::lock_guard lock(mutex);
  Send(op(body), res);
}

Reply Salesforce::Impl::CreateFacture(const json& body) {
  if (auto refused = RefusedFields("Facture_Vadudo__c", body, false)) return *refused;
  for (const auto& [key, value] : body.items()) {
    bool total = key == "Total_HT__c" || key == "Total_TTC__c";
    if ((total && !value.is_number()) || (!total && !value.is_string())) {
      return Error(400, "JSON_PARSER_ERROR",
                   fmt::format("Cannot deserialize {} from this value", key));
    }
  }
  for (const char* key :
       {"Compte__c", "Vadudo_Facture_Id__c", "DateFacture__c", "Total_HT__c", "Total_TTC__c"}) {
    if (!body.contains(key)) {
      return Error(400, "REQUIRED_FIELD_MISSING",
                   fmt::format("Required fields are missing: [{}]", key));
    }
  }
  FactureRecord record;
  record.compte = body["Compte__c"];
  record.vadudoId = body["Vadudo_Facture_Id__c"];
  record.date = body["DateFacture__c"];
  record.ht = body["Total_HT__c"];
  record.ttc = body["Total_TTC__c"];
  record.withFile = false;
  if (!accountIndex.contains(record.compte)) {
    return Error(400, "FIELD_INTEGRITY_EXCEPTION",
                 "Compte: id value of incorrect type: " + record.compte);
  }
  if (auto it = refuseRecord.find(record.vadudoId); it != refuseRecord.end()) {
    return {400, json::parse(it->second, nullptr, false), "", it->second};
  }
  if (options.uniqueFactureId) {
    // As Salesforce words it for a Unique custom field: the field and the record holding the
    // value in the message, the field list left empty.
    for (const FactureRecord& r : records) {
      if (r.vadudoId == record.vadudoId) {
        return Error(400, "DUPLICATE_VALUE",
                     "duplicate value found: Vadudo_Facture_Id__c duplicates value on record "
                     "with id: " +
                         r.id);
      }
    }
  }
  record.id = NewId("a0B");
  createdDates[record.id] = SalesforceDateTime(Now());
  record.name = fmt::format("FV-{:06}", records.size() + 1);
  created.push_back(record);
  PushRecord(record);
  return CreatedReply("Facture_Vadudo__c", record.id);
}

Reply Salesforce::Impl::CreateVersion(const json& body) {
  if (auto refused = RefusedFields("ContentVersion", body, false)) return *refused;
  if (body.contains("temp__c") && !body["temp__c"].is_boolean()) {
    return Error(400, "JSON_PARSER_ERROR", "Cannot deserialize temp__c from a non-boolean");
  }
  if (auto refused = OnlyTexts(body, "ContentVersion", "temp__c")) return *refused;
  UploadedFile file;
  file.title = body.value("Title", "");
  file.pathOnClient = body.value("PathOnClient", "");
  file.ownerId = body.value("OwnerId", "");
  file.temp = body.value("temp__c", false);
  auto bytes = wire::DecodeBase64(body.value("VersionData", ""));
  if (!bytes || body.value("ContentLocation", "") != "S" || file.pathOnClient.empty()) {
    return Error(400, "INVALID_FIELD",
                 "VersionData, ContentLocation 'S' and PathOnClient are required");
  }
  if (file.ownerId != kUserId) {
    return Error(400, "FIELD_INTEGRITY_EXCEPTION",
                 "Owner ID: id value of incorrect type: " + file.ownerId);
  }
  if (auto it = refuseUpload.find(file.pathOnClient); it != refuseUpload.end()) {
    return {400, json::parse(it->second, nullptr, false), "", it->second};
  }
  file.bytes = std::move(*bytes);
  file.id = NewId("068");
  file.documentId = NewId("069");
  PushFile(file);
  return CreatedReply("ContentVersion", file.id);
}

Reply Salesforce::Impl::CreateLink(const json& body) {
  if (auto refused = RefusedFields("ContentDocumentLink", body, false)) return *refused;
  if (auto refused = OnlyTexts(body, "ContentDocumentLink")) return *refused;
  DocumentLink link;
  link.documentId = body.value("ContentDocumentId", "");
  link.linkedEntityId = body.value("LinkedEntityId", "");
  link.shareType = body.value("ShareType", "");
  link.visibility = body.value("Visibility", "");
  if (!documents.contains(link.documentId) || FindRecord(link.linkedEntityId) == nullptr) {
    return Error(400, "FIELD_INTEGRITY_EXCEPTION",
                 "Linked Entity ID: id value of incorrect type: " + link.linkedEntityId);
  }
  if ((link.shareType != "V" && link.shareType != "C" && link.shareType != "I") ||
      (link.visibility != "AllUsers" && link.visibility != "InternalUsers")) {
    return Error(400, "INVALID_OR_NULL_FOR_RESTRICTED_PICKLIST",
                 "bad value for restricted picklist field");
  }
  for (std::size_t i : linksByRecord[link.linkedEntityId]) {
    const DocumentLink& l = links[i];
    if (l.documentId == link.documentId) {
      return Error(400, "DUPLICATE_VALUE",
                   "duplicate value found: <unknown> duplicates value on record with id: " + l.id);
    }
  }
  link.id = NewId("06A");
  PushLink(link);
  return CreatedReply("ContentDocumentLink", link.id);
}

namespace {

// A field of the describe: the keys the job and common clients read, with Salesforce's values
// for a field of that kind.
json DescribedField(std::string_view name, std::string_view label, std::string_view type,
                    bool custom, bool createable, bool unique) {
  return {
      {"aggregatable", type != "textarea"},
      {"autoNumber", name == "Name"},
      {"calculated", false},
      {"caseSensitive", false},
      {"createable", createable},
      {"custom", custom},
      {"defaultedOnCreate", !createable && name != "Id"},
      {"externalId", unique},
      {"filterable", true},
      {"idLookup", name == "Id" || name == "Name" || unique},
      {"label", label},
      {"length", type == "string"                      ? 80
                 : type == "id" || type == "reference" ? 18
                                                       : 0},
      {"name", name},
      {"nillable", createable && name != "Compte__c"},
      {"precision", type == "currency" ? 18 : 0},
      {"referenceTo", type == "reference" ? json::array({name == "Compte__c" ? "Account" : "User"})
                                          : json::array()},
      {"scale", type == "currency" ? 2 : 0},
      {"soapType", type == "currency"                    ? "xsd:double"
                   : type == "datetime"                  ? "xsd:dateTime"
                   : type == "boolean"                   ? "xsd:boolean"
                   : type == "id" || type == "reference" ? "tns:ID"
                                                         : "xsd:string"},
      {"sortable", true},
      {"type", type},
      {"unique", unique},
      {"updateable", createable}};
}

// The answer's record cut down to the fields a GET asked for, as Salesforce answers
// "?fields=": its attributes, its Id and those fields; an unknown name is refused.
Reply OnlyFields(const json& record, std::string_view type, const std::string& fields) {
  json out = {{"attributes", record["attributes"]}};
  std::size_t start = 0;
  while (start <= fields.size()) {
    std::size_t comma = fields.find(',', start);
    if (comma == std::string::npos) comma = fields.size();
    std::string name = fields.substr(start, comma - start);
    start = comma + 1;
    if (name.empty()) continue;
    if (!record.contains(name)) {
      return Error(400, "INVALID_FIELD",
                   fmt::format("No such column '{}' on entity '{}'", name, type));
    }
    out[name] = record[name];
  }
  if (record.contains("Id")) out["Id"] = record["Id"];
  return {200, std::move(out), ""};
}

}  // namespace

Reply Salesforce::Impl::Describe(const std::string& type) {
  if (type != "Facture_Vadudo__c") {
    return Error(404, "NOT_FOUND", "The requested resource does not exist");
  }
  const bool unique = options.uniqueFactureId;
  json fields = json::array({
      DescribedField("Id", "Record ID", "id", false, false, false),
      DescribedField("OwnerId", "Owner ID", "reference", false, true, false),
      DescribedField("IsDeleted", "Deleted", "boolean", false, false, false),
      DescribedField("Name", "Facture Vadudo Name", "string", false, false, false),
      DescribedField("CreatedDate", "Created Date", "datetime", false, false, false),
      DescribedField("CreatedById", "Created By ID", "reference", false, false, false),
      DescribedField("LastModifiedDate", "Last Modified Date", "datetime", false, false, false),
      DescribedField("LastModifiedById", "Last Modified By ID", "reference", false, false, false),
      DescribedField("SystemModstamp", "System Modstamp", "datetime", false, false, false),
      DescribedField("Compte__c", "Compte", "reference", true, true, false),
      DescribedField("Vadudo_Facture_Id__c", "Vadudo Facture Id", "string", true, true, unique),
      DescribedField("DateFacture__c", "Date Facture", "string", true, true, false),
      DescribedField("Total_HT__c", "Total HT", "currency", true, true, false),
      DescribedField("Total_TTC__c", "Total TTC", "currency", true, true, false),
  });
  const std::string base = fmt::format("{}/sobjects/{}", kDataPath, type);
  return {200,
          json{{"actionOverrides", json::array()},
               {"activateable", false},
               {"childRelationships", json::array()},
               {"compactLayoutable", true},
               {"createable", true},
               {"custom", true},
               {"customSetting", false},
               {"deletable", true},
               {"deprecatedAndHidden", false},
               {"feedEnabled", false},
               {"fields", std::move(fields)},
               {"keyPrefix", "a0B"},
               {"label", "Facture Vadudo"},
               {"labelPlural", "Factures Vadudo"},
               {"layoutable", true},
               {"mergeable", false},
               {"name", type},
               {"queryable", true},
               {"recordTypeInfos", json::array()},
               {"replicateable", true},
               {"retrieveable", true},
               {"searchable", true},
               {"triggerable", true},
               {"undeletable", true},
               {"updateable", true},
               {"urls",
                {{"compactLayouts", base + "/describe/compactLayouts"},
                 {"rowTemplate", base + "/{ID}"},
                 {"describe", base + "/describe"},
                 {"sobject", base}}}},
          ""};
}

Reply Salesforce::Impl::Read(const std::string& type, const std::string& id,
                             const std::string& fields) {
  Reply whole = ReadWhole(type, id);
  if (fields.empty() || whole.status != 200) return whole;
  return OnlyFields(whole.body, type, fields);
}

Reply Salesforce::Impl::ReadWhole(const std::string& type, const std::string& id) {
  auto attributes = [&](std::string_view t) {
    return json{{"type", t}, {"url", fmt::format("{}/sobjects/{}/{}", kDataPath, t, id)}};
  };
  if (type == "ContentVersion") {
    if (auto found = fileIndex.find(id); found != fileIndex.end()) {
      const UploadedFile& file = files[found->second];
      // Every field, as Salesforce reads a whole record back: a record sent back as read
      // names fields that no update may set.
      std::string extension = file.pathOnClient.substr(file.pathOnClient.rfind('.') + 1);
      return {200,
              json{{"attributes", attributes(type)},
                   {"Id", file.id},
                   {"ContentDocumentId", file.documentId},
                   {"IsLatest", true},
                   {"ContentUrl", nullptr},
                   {"ContentBodyId", "05T" + file.id.substr(3)},
                   {"VersionNumber", "1"},
                   {"Title", file.title},
                   {"Description", nullptr},
                   {"ReasonForChange", nullptr},
                   {"PathOnClient", file.pathOnClient},
                   {"IsDeleted", false},
                   {"ContentModifiedDate", "2024-03-15T08:00:00.000+0000"},
                   {"ContentModifiedById", kUserId},
                   {"OwnerId", file.ownerId},
                   {"TagCsv", nullptr},
                   {"FileType", extension == "pdf" ? "PDF" : "UNKNOWN"},
                   {"VersionData",
                    fmt::format("{}/sobjects/ContentVersion/{}/VersionData", kDataPath, file.id)},
                   {"ContentSize", file.bytes.size()},
                   {"FileExtension", extension},
                   {"FirstPublishLocationId", kUserId},
                   {"Origin", "C"},
                   {"ContentLocation", "S"},
                   {"Checksum", wire::Md5Hex(file.bytes)},
                   {"IsMajorVersion", true},
                   {"temp__c", file.temp},
                   {"CreatedById", kUserId},
                   {"CreatedDate", "2024-03-15T08:00:00.000+0000"},
                   {"LastModifiedById", kUserId},
                   {"LastModifiedDate", "2024-03-15T08:00:00.000+0000"},
                   {"SystemModstamp", "2024-03-15T08:00:00.000+0000"},
                   {"IsDeleted", false}},
              ""};
    }
  } else if (type == "Facture_Vadudo__c") {
    if (const FactureRecord* r = FindRecord(id)) {
      json record = RecordJson(*r);
      record["OwnerId"] = kUserId;
      record["IsDeleted"] = false;
      const std::string& created = createdDates[r->id];
      record["CreatedDate"] = created;
      record["CreatedById"] = kUserId;
      record["LastModifiedDate"] = created;
      record["LastModifiedById"] = kUserId;
      record["SystemModstamp"] = created;
      return {200, std::move(record), ""};
    }
  } else if (type == "ContentDocumentLink") {
    if (auto found = linkIndex.find(id); found != linkIndex.end()) {
      const DocumentLink& l = links[found->second];
      return {200,
              json{{"attributes", attributes(type)},
                   {"Id", l.id},
                   {"ContentDocumentId", l.documentId},
                   {"LinkedEntityId", l.linkedEntityId},
                   {"ShareType", l.shareType},
                   {"Visibility", l.visibility}},
              ""};
    }
  }
  return Error(404, "NOT_FOUND", "The requested resource does not exist");
}

Reply Salesforce::Impl::Patch(const std::string& type, const std::string& id, const json& body) {
  bool known =
      std::ranges::any_of(kFieldRules, [&](const FieldRule& r) { return r.object == type; });
  if (!known) return Error(404, "NOT_FOUND", "The requested resource does not exist");
  if (auto refused = RefusedFields(type, body, true)) return *refused;
  if (type == "ContentVersion") {
    if (auto found = fileIndex.find(id); found != fileIndex.end()) {
      std::size_t i = found->second;
      UploadedFile& file = files[i];
      if (body.contains("temp__c") && !body["temp__c"].is_boolean()) {
        return Error(400, "JSON_PARSER_ERROR", "Cannot deserialize temp__c from a non-boolean");
      }
      if (body.contains("temp__c")) {
        if (undo) undo->temps.push_back({i, file.temp});
        file.temp = body["temp__c"];
      }
      return {204, nullptr, ""};
    }
  }
  return Error(404, "NOT_FOUND", "The requested resource does not exist");
}

}  // namespace fakes
