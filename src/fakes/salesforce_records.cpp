// The org's records: creates, reads and updates of invoices, files and links, refused as
// Salesforce refuses them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <expected>
#include <string>

#include "fakes/salesforce_org.h"

namespace fakes {
namespace {

// The token Salesforce's JSON reader names for a value it cannot take.
std::string_view TokenKind(const json& value) {
  if (value.is_string()) return "VALUE_STRING";
  if (value.is_boolean()) return value.get<bool>() ? "VALUE_TRUE" : "VALUE_FALSE";
  if (value.is_number_integer() || value.is_number_unsigned()) return "VALUE_NUMBER_INT";
  if (value.is_number()) return "VALUE_NUMBER_FLOAT";
  return value.is_array() ? "START_ARRAY" : "START_OBJECT";
}

bool IsNumberText(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// YYYY-MM-DD, as Salesforce reads a date (a dateTime's time may follow).
bool IsIsoDate(const std::string& text, bool time) {
  auto digits = [&](std::size_t from, std::size_t n) {
    if (from + n > text.size()) return false;
    for (std::size_t i = from; i < from + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  };
  if (!digits(0, 4) || text.size() < 10 || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
      !digits(8, 2)) {
    return false;
  }
  if (!time) return text.size() == 10;
  return text.size() >= 19 && text[10] == 'T' && digits(11, 2) && text[13] == ':' &&
         digits(14, 2) && text[16] == ':' && digits(17, 2);
}

// The name a describe type has in the reader's message.
std::string_view ReaderType(std::string_view type) {
  if (type == "currency" || type == "percent") return "double";
  if (type == "datetime") return "dateTime";
  if (type == "int") return "int";
  return type;
}

// Whether Salesforce's JSON reader takes `value` for a field of `type`.
bool Takes(std::string_view type, const json& value) {
  if (value.is_null()) return true;
  if (type == "double" || type == "currency" || type == "percent" || type == "int") {
    return value.is_number() || (value.is_string() && IsNumberText(value.get<std::string>()));
  }
  if (type == "boolean") {
    return value.is_boolean() || (value.is_string() && (value == "true" || value == "false"));
  }
  if (type == "date" || type == "datetime") {
    return value.is_string() && IsIsoDate(value.get<std::string>(), type == "datetime");
  }
  if (type == "id" || type == "reference" || type == "base64") return value.is_string();
  return value.is_string() || value.is_number() || value.is_boolean();
}

std::size_t Characters(const std::string& text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<Reply> Salesforce::Impl::Refused(const SchemaObject& object, const json& body,
                                               bool update) const {
  std::vector<std::string> readOnly;
  const std::string text = body.dump();
  for (const auto& [key, value] : body.items()) {
    const SchemaField* field = object.Field(key);
    if (field == nullptr) {
      return Error(400, "INVALID_FIELD",
                   fmt::format("No such column '{}' on sobject of type {}", key, object.name));
    }
    if (!Takes(field->type, value)) {
      // Where the reader stood: just after the value, on the body's one line.
      const std::string member = json(key).dump() + ":" + value.dump();
      const std::size_t at = text.find(member);
      const std::size_t column = at == std::string::npos ? text.size() : at + member.size() + 1;
      const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
      return Error(400, "JSON_PARSER_ERROR",
                   fmt::format("Cannot deserialize instance of {} from {} value {} or request may "
                               "be missing a required field at [line:1, column:{}]",
                               ReaderType(field->type), TokenKind(value), shown, column));
    }
    if (!(update ? field->updateable : field->createable)) readOnly.push_back(field->name);
  }
  if (!readOnly.empty()) {
    return Reply{400, json::array({{{"message", fmt::format("Unable to create/update fields: {}. "
                                                            "Please check the security settings "
                                                            "of this field and verify that it is "
                                                            "read/write for your profile or "
                                                            "permission set.",
                                                            fmt::join(readOnly, ", "))},
                                    {"errorCode", "INVALID_FIELD_FOR_INSERT_UPDATE"},
                                    {"fields", readOnly}}})};
  }
  if (!update) {
    std::vector<std::string> missing;
    for (const SchemaField& f : object.fields) {
      if (!f.createable || f.nillable || f.defaultedOnCreate) continue;
      auto it = body.find(f.name);
      if (it == body.end() || it->is_null()) missing.push_back(f.name);
    }
    if (!missing.empty()) {
      return Reply{400, json::array({{{"message", fmt::format("Required fields are missing: [{}]",
                                                              fmt::join(missing, ", "))},
                                      {"errorCode", "REQUIRED_FIELD_MISSING"},
                                      {"fields", missing}}})};
    }
  }
  for (const auto& [key, value] : body.items()) {
    const SchemaField* field = object.Field(key);
    if (!value.is_string() || field->length == 0 || field->type == "reference" ||
        field->type == "id") {
      continue;
    }
    const std::string& v = value.get_ref<const std::string&>();
    if (Characters(v) > static_cast<std::size_t>(field->length)) {
      return Reply{400, json::array({{{"message", fmt::format("{}: data value too large: {} (max "
                                                              "length={})",
                                                              field->label, v, field->length)},
                                      {"errorCode", "STRING_TOO_LONG"},
                                      {"fields", json::array({field->name})}}})};
    }
  }
  return std::nullopt;
}

namespace {

// The object as the integration user may create (or update) it, or the org's refusal.
std::expected<const SchemaObject*, Reply> Writable(const OrgSchema& schema, std::string_view type,
                                                   bool update) {
  const SchemaObject* object = schema.Object(type);
  if (object == nullptr) {
    return std::unexpected(Error(404, "NOT_FOUND", "The requested resource does not exist"));
  }
  if (!(update ? object->updateable : object->createable)) {
    return std::unexpected(Error(400, "INSUFFICIENT_ACCESS_OR_READONLY",
                                 fmt::format("insufficient access rights on object {}", type)));
  }
  return object;
}

// A number the job sent as a number or as its text.
double NumberOf(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::strtod(value.get<std::string>().c_str(), nullptr);
  return 0;
}

std::string TextOf(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : value.dump();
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
  dataPath = DataPathOf(req.path);
  Send(op(body), res);
}

Reply Salesforce::Impl::CreateFacture(const json& body) {
  auto object = Writable(schema, "Facture_Vadudo__c", false);
  if (!object) return object.error();
  if (auto refused = Refused(**object, body, false)) return *refused;
  FactureRecord record;
  record.compte = TextOf(body.value("Compte__c", json()));
  record.vadudoId = TextOf(body.value("Vadudo_Facture_Id__c", json()));
  record.date = TextOf(body.value("DateFacture__c", json()));
  record.ht = NumberOf(body.value("Total_HT__c", json()));
  record.ttc = NumberOf(body.value("Total_TTC__c", json()));
  record.withFile = false;
  if (body.contains("Name")) record.name = TextOf(body["Name"]);
  if (!accountIndex.contains(record.compte)) {
    return Error(400, "FIELD_INTEGRITY_EXCEPTION",
                 "Compte: id value of incorrect type: " + record.compte);
  }
  if (auto it = refuseRecord.find(record.vadudoId); it != refuseRecord.end()) {
    return {400, json::parse(it->second, nullptr, false), "", it->second};
  }
  const SchemaField* portalId = (*object)->Field("Vadudo_Facture_Id__c");
  if (portalId != nullptr && portalId->unique) {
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
  if (record.name.empty()) record.name = fmt::format("FV-{:06}", records.size() + 1);
  created.push_back(record);
  PushRecord(record);
  return CreatedReply(dataPath, "Facture_Vadudo__c", record.id);
}

Reply Salesforce::Impl::CreateVersion(const json& body) {
  auto object = Writable(schema, "ContentVersion", false);
  if (!object) return object.error();
  if (auto refused = Refused(**object, body, false)) return *refused;
  UploadedFile file;
  file.title = TextOf(body.value("Title", json()));
  file.pathOnClient = TextOf(body.value("PathOnClient", json()));
  file.ownerId = TextOf(body.value("OwnerId", json()));
  const json temp = body.value("temp__c", json(false));
  file.temp = temp == true || temp == "true";
  file.createdDate = SalesforceDateTime(Now());
  auto bytes = wire::DecodeBase64(TextOf(body.value("VersionData", json())));
  if (!bytes || TextOf(body.value("ContentLocation", json())) != "S" || file.pathOnClient.empty()) {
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
  return CreatedReply(dataPath, "ContentVersion", file.id);
}

Reply Salesforce::Impl::CreateLink(const json& body) {
  auto object = Writable(schema, "ContentDocumentLink", false);
  if (!object) return object.error();
  if (auto refused = Refused(**object, body, false)) return *refused;
  DocumentLink link;
  link.documentId = TextOf(body.value("ContentDocumentId", json()));
  link.linkedEntityId = TextOf(body.value("LinkedEntityId", json()));
  link.shareType = TextOf(body.value("ShareType", json()));
  link.visibility = TextOf(body.value("Visibility", json()));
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
  createdDates[link.id] = SalesforceDateTime(Now());
  PushLink(link);
  return CreatedReply(dataPath, "ContentDocumentLink", link.id);
}

namespace {

// A field of the describe: the keys the job and common clients read, for the integration user.
json DescribedField(const SchemaField& f) {
  const bool number = f.type == "double" || f.type == "currency" || f.type == "percent";
  return {{"aggregatable", f.type != "textarea"},
          {"autoNumber", f.autoNumber},
          {"calculated", false},
          {"caseSensitive", f.caseSensitive},
          {"createable", f.createable},
          {"custom", f.custom},
          {"defaultedOnCreate", f.defaultedOnCreate},
          {"externalId", f.externalId},
          {"filterable", f.type != "textarea" && f.type != "base64"},
          {"idLookup", f.name == "Id" || f.name == "Name" || f.externalId},
          {"label", f.label},
          {"length", f.length},
          {"name", f.name},
          {"nillable", f.nillable},
          {"precision", f.precision},
          {"referenceTo", f.referenceTo},
          {"scale", f.scale},
          {"soapType", number                                    ? "xsd:double"
                       : f.type == "datetime"                    ? "xsd:dateTime"
                       : f.type == "date"                        ? "xsd:date"
                       : f.type == "boolean"                     ? "xsd:boolean"
                       : f.type == "int"                         ? "xsd:int"
                       : f.type == "base64"                      ? "xsd:base64Binary"
                       : f.type == "id" || f.type == "reference" ? "tns:ID"
                                                                 : "xsd:string"},
          {"sortable", f.type != "textarea" && f.type != "base64"},
          {"type", f.type},
          {"unique", f.unique},
          {"updateable", f.updateable}};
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
  const SchemaObject* object = schema.Object(type);
  if (object == nullptr) return Error(404, "NOT_FOUND", "The requested resource does not exist");
  json fields = json::array();
  for (const SchemaField& f : object->fields) fields.push_back(DescribedField(f));
  const std::string base = fmt::format("{}/sobjects/{}", dataPath, object->name);
  return {200,
          json{{"actionOverrides", json::array()},
               {"activateable", false},
               {"childRelationships", json::array()},
               {"compactLayoutable", true},
               {"createable", object->createable},
               {"custom", object->custom},
               {"customSetting", false},
               {"deletable", false},
               {"deprecatedAndHidden", false},
               {"feedEnabled", false},
               {"fields", std::move(fields)},
               {"keyPrefix", object->keyPrefix},
               {"label", object->label},
               {"labelPlural", object->labelPlural},
               {"layoutable", true},
               {"mergeable", object->name == "Account"},
               {"name", object->name},
               {"queryable", true},
               {"recordTypeInfos", json::array()},
               {"replicateable", true},
               {"retrieveable", true},
               {"searchable", true},
               {"triggerable", true},
               {"undeletable", false},
               {"updateable", object->updateable},
               {"urls",
                {{"compactLayouts", base + "/describe/compactLayouts"},
                 {"rowTemplate", base + "/{ID}"},
                 {"describe", base + "/describe"},
                 {"sobject", base}}}},
          ""};
}

Reply Salesforce::Impl::Read(const std::string& type, const std::string& id,
                             const std::string& fields) {
  const SchemaObject* object = schema.Object(type);
  if (object == nullptr) return Error(404, "NOT_FOUND", "The requested resource does not exist");
  Reply whole = ReadWhole(object->name, id);
  if (whole.status != 200) return whole;
  // The fields the user cannot see are not part of the record for it.
  for (auto it = whole.body.begin(); it != whole.body.end();) {
    if (it.key() != "attributes" && object->Field(it.key()) == nullptr) {
      it = whole.body.erase(it);
    } else {
      ++it;
    }
  }
  if (fields.empty()) return whole;
  return OnlyFields(whole.body, type, fields);
}

Reply Salesforce::Impl::ReadWhole(const std::string& type, const std::string& id) {
  auto attributes = [&](std::string_view t) {
    return json{{"type", t}, {"url", fmt::format("{}/sobjects/{}/{}", dataPath, t, id)}};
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
                    fmt::format("{}/sobjects/ContentVersion/{}/VersionData", dataPath, file.id)},
                   {"ContentSize", file.bytes.size()},
                   {"FileExtension", extension},
                   {"FirstPublishLocationId", kUserId},
                   {"Origin", "C"},
                   {"ContentLocation", "S"},
                   {"Checksum", wire::Md5Hex(file.bytes)},
                   {"IsMajorVersion", true},
                   {"temp__c", file.temp},
                   {"CreatedById", kUserId},
                   {"CreatedDate", file.createdDate},
                   {"LastModifiedById", kUserId},
                   {"LastModifiedDate", file.createdDate},
                   {"SystemModstamp", file.createdDate},
                   {"IsDeleted", false}},
              ""};
    }
  } else if (type == "Facture_Vadudo__c") {
    if (const FactureRecord* r = FindRecord(id)) {
      json record = {{"attributes", attributes(type)},
                     {"Name", r->name},
                     {"Id", r->id},
                     {"Compte__c", r->compte},
                     {"Vadudo_Facture_Id__c", r->vadudoId},
                     {"DateFacture__c", r->date},
                     {"Total_HT__c", r->ht},
                     {"Total_TTC__c", r->ttc}};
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
  auto object = Writable(schema, type, true);
  if (!object) return object.error();
  if (auto refused = Refused(**object, body, true)) return *refused;
  if (type == "ContentVersion") {
    if (auto found = fileIndex.find(id); found != fileIndex.end()) {
      std::size_t i = found->second;
      UploadedFile& file = files[i];
      if (body.contains("temp__c")) {
        if (undo) undo->temps.push_back({i, file.temp});
        file.temp = body["temp__c"] == true || body["temp__c"] == "true";
      }
      return {204, nullptr, ""};
    }
  }
  return Error(404, "NOT_FOUND", "The requested resource does not exist");
}

}  // namespace fakes
