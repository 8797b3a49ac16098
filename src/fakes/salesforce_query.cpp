// The org's SOQL: the queries the job sends, their pages and the locators of further pages.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ranges>
#include <string>

#include "fakes/salesforce_org.h"

namespace fakes {
namespace {

// The characters a SOQL string literal escapes, and the letter after the backslash.
constexpr std::pair<char, char> kSoqlEscapes[] = {{'\\', '\\'}, {'\'', '\''}, {'"', '"'},
                                                  {'\n', 'n'},  {'\r', 'r'},  {'\t', 't'},
                                                  {'\b', 'b'},  {'\f', 'f'}};

}  // namespace

std::optional<std::string> ParseSoqlLiteral(std::string_view text) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    auto escape = std::ranges::find(kSoqlEscapes, text[i], &std::pair<char, char>::second);
    if (escape == std::end(kSoqlEscapes)) return std::nullopt;
    out += escape->first;
  }
  return out;
}

std::string SoqlLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    auto escape = std::ranges::find(kSoqlEscapes, c, &std::pair<char, char>::first);
    if (escape != std::end(kSoqlEscapes)) {
      out += '\\';
      out += escape->second;
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

// Salesforce's words when a query names an object or a field the user cannot see.
Reply NoSuchObject(std::string_view name) {
  return Error(400, "INVALID_TYPE",
               fmt::format("sObject type '{}' is not supported. If you are attempting to use a "
                           "custom object, be sure to append the '__c' after the entity name. "
                           "Please reference your WSDL or the describe call for the appropriate "
                           "names.",
                           name));
}

Reply NoSuchColumn(std::string_view field, std::string_view object) {
  return Error(400, "INVALID_FIELD",
               fmt::format("No such column '{}' on entity '{}'. If you are attempting to use a "
                           "custom field, be sure to append the '__c' after the custom field "
                           "name. Please reference your WSDL or the describe call for the "
                           "appropriate names.",
                           field, object));
}

// The child relationships a query may follow: the records' documents.
constexpr std::string_view kLinksRelationship = "ContentDocumentLinks";

}  // namespace

std::vector<std::string> Salesforce::Impl::Ids(const std::string& object) const {
  std::vector<std::string> ids;
  if (object == "Account") {
    for (const Account& a : accounts) ids.push_back(a.id);
  } else if (object == "Facture_Vadudo__c") {
    for (const FactureRecord& r : records) ids.push_back(r.id);
  } else if (object == "ContentVersion") {
    for (const UploadedFile& f : files) ids.push_back(f.id);
  } else if (object == "ContentDocumentLink") {
    for (const DocumentLink& l : links) ids.push_back(l.id);
  }
  return ids;
}

json Salesforce::Impl::Value(const std::string& object, const std::string& id,
                             const SchemaField& field) const {
  const std::string& name = field.name;
  if (auto file = FileValue(object, id, name)) return *file;
  if (name == "Id") return id;
  if (name == "IsDeleted") return false;
  if (name == "OwnerId" || name == "CreatedById" || name == "LastModifiedById") {
    return std::string(kUserId);
  }
  if (object == "Account") {
    auto found = accountIndex.find(id);
    if (found == accountIndex.end()) return nullptr;
    const Account& a = accounts[found->second];
    if (name == "Name") return a.name;
    if (name == "Sage_Id_Compte_Client__c") return a.sageId.empty() ? json() : json(a.sageId);
    if (name == "Type") return a.type.empty() ? json() : json(a.type);
  } else if (object == "Facture_Vadudo__c") {
    const FactureRecord* r = FindRecord(id);
    if (r == nullptr) return nullptr;
    if (name == "Name") return r->name;
    if (name == "Compte__c") return r->compte;
    if (name == "Vadudo_Facture_Id__c") return r->vadudoId;
    if (name == "DateFacture__c") return r->date;
    if (name == "Total_HT__c") return r->ht;
    if (name == "Total_TTC__c") return r->ttc;
    if (name == "CreatedDate" || name == "LastModifiedDate" || name == "SystemModstamp") {
      auto created = createdDates.find(id);
      return created == createdDates.end() ? json() : json(created->second);
    }
  } else if (object == "ContentVersion") {
    auto found = fileIndex.find(id);
    if (found == fileIndex.end()) return nullptr;
    const UploadedFile& f = files[found->second];
    if (name == "ContentDocumentId") return f.documentId;
    if (name == "Title") return f.title;
    if (name == "PathOnClient") return f.pathOnClient;
    if (name == "temp__c") return f.temp;
    if (name == "IsLatest") return true;
    if (name == "ContentSize") return f.bytes.size();
    if (name == "ContentLocation") return "S";
    if (name == "CreatedDate" || name == "LastModifiedDate" || name == "SystemModstamp") {
      return f.createdDate;
    }
  } else if (object == "ContentDocumentLink") {
    auto found = linkIndex.find(id);
    if (found == linkIndex.end()) return nullptr;
    const DocumentLink& l = links[found->second];
    if (name == "ContentDocumentId") return l.documentId;
    if (name == "LinkedEntityId") return l.linkedEntityId;
    if (name == "ShareType") return l.shareType;
    if (name == "Visibility") return l.visibility;
  }
  return nullptr;
}

std::string Salesforce::Impl::LinksOf(const std::string& record_id, const soql::Select& select) {
  auto found = linksByRecord.find(record_id);
  if (found == linksByRecord.end() || found->second.empty()) return "null";
  Cursor cursor{"ContentDocumentLink", {}, {}, true};
  for (std::size_t i : found->second) cursor.ids.push_back(links[i].id);
  for (const std::string& f : select.fields) cursor.select.push_back({f, std::nullopt});
  std::string cursor_id;
  if (options.linksPageSize > 0 &&
      cursor.ids.size() > static_cast<std::size_t>(options.linksPageSize)) {
    cursor_id = NewCursor(cursor);
  }
  return Page(cursor, cursor_id, 0);
}

Reply Salesforce::Impl::Query(const std::string& q) {
  auto parsed = soql::Parse(q);
  if (!parsed) return Error(400, "MALFORMED_QUERY", parsed.error());
  const SchemaObject* object = schema.Object(parsed->from);
  if (object == nullptr) return NoSuchObject(parsed->from);
  // Every name must be one the user can see, as written in the statement.
  auto field = [&](const std::string& name) { return object->Field(name); };
  for (const soql::Item& item : parsed->select) {
    if (!item.children) {
      if (field(item.field) == nullptr) return NoSuchColumn(item.field, parsed->from);
      continue;
    }
    if (item.children->from != kLinksRelationship) {
      return Error(400, "INVALID_TYPE",
                   fmt::format("Didn't understand relationship '{}' in FROM part of query call. "
                               "If you are attempting to use a custom relationship, be sure to "
                               "append the '__r' after the custom relationship name. Please "
                               "reference your WSDL or the describe call for the appropriate "
                               "names.",
                               item.children->from));
    }
    const SchemaObject* link = schema.Object("ContentDocumentLink");
    for (const std::string& f : item.children->fields) {
      if (link->Field(f) == nullptr) return NoSuchColumn(f, "ContentDocumentLink");
    }
  }
  std::vector<std::pair<const soql::Condition*, const SchemaField*>> where;
  for (const soql::Condition& c : parsed->where) {
    const SchemaField* f = field(c.field);
    if (f == nullptr) return NoSuchColumn(c.field, parsed->from);
    where.push_back({&c, f});
  }
  {
    std::vector<std::string> filtered;
    for (const soql::Condition& c : parsed->where) filtered.push_back(c.field);
    if (auto refused = RefusedLinkQuery(object->name, filtered)) return *refused;
  }
  const SchemaField* order = nullptr;
  if (!parsed->orderBy.empty() && (order = field(parsed->orderBy)) == nullptr) {
    return NoSuchColumn(parsed->orderBy, parsed->from);
  }

  Cursor cursor{object->name, {}, parsed->select, false};
  for (std::string& id : Ids(object->name)) {
    bool holds = std::ranges::all_of(where, [&](const auto& w) {
      return soql::Holds(*w.first, Value(object->name, id, *w.second), w.second->caseSensitive);
    });
    if (holds) cursor.ids.push_back(std::move(id));
  }
  if (order != nullptr) {
    std::vector<std::pair<json, std::size_t>> keys;
    for (std::size_t i = 0; i < cursor.ids.size(); ++i) {
      keys.push_back({Value(object->name, cursor.ids[i], *order), i});
    }
    // Equal values keep their order of creation, the newest first when descending.
    std::ranges::sort(keys, [&](const auto& a, const auto& b) {
      if (soql::Less(a.first, b.first)) return !parsed->descending;
      if (soql::Less(b.first, a.first)) return parsed->descending;
      return parsed->descending ? a.second > b.second : a.second < b.second;
    });
    std::vector<std::string> sorted;
    for (const auto& k : keys) sorted.push_back(cursor.ids[k.second]);
    cursor.ids = std::move(sorted);
  }
  if (parsed->limit && cursor.ids.size() > *parsed->limit) cursor.ids.resize(*parsed->limit);
  std::string cursor_id;
  if (cursor.ids.size() > static_cast<std::size_t>(options.pageSize)) cursor_id = NewCursor(cursor);
  return {200, nullptr, "", Page(cursor, cursor_id, 0)};
}

Reply Salesforce::Impl::QueryMore(const std::string& cursor_id, std::size_t offset) {
  auto it = cursors.find(cursor_id);
  if (it == cursors.end() || offset >= it->second.ids.size()) {
    return Error(400, "INVALID_QUERY_LOCATOR", "invalid query locator");
  }
  return {200, nullptr, "", Page(it->second, cursor_id, offset)};
}

namespace {

// `value` as JSON text, appended: texts escaped by hand, as a large org's pages hold hundreds of
// thousands of them.
void AppendValue(std::string& out, const json& value) {
  if (!value.is_string()) {
    out += value.dump();
    return;
  }
  out += '"';
  for (char c : value.get_ref<const std::string&>()) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

void Salesforce::Impl::RecordText(const Cursor& cursor,
                                  const std::vector<const SchemaField*>& fields,
                                  const std::string& id, std::string& out) {
  out += fmt::format(R"({{"attributes":{{"type":"{}","url":"{}/sobjects/{}/{}"}})", cursor.object,
                     dataPath, cursor.object, id);
  for (std::size_t i = 0; i < cursor.select.size(); ++i) {
    const soql::Item& item = cursor.select[i];
    if (item.children) {
      out += fmt::format(R"(,"{}":{})", item.children->from, LinksOf(id, *item.children));
      continue;
    }
    if (fields[i] == nullptr) continue;
    out += ",\"";
    out += fields[i]->name;
    out += "\":";
    AppendValue(out, Value(cursor.object, id, *fields[i]));
  }
  out += '}';
}

std::string Salesforce::Impl::Page(const Cursor& cursor, const std::string& cursor_id,
                                   std::size_t offset) {
  std::size_t size = cursor.children && options.linksPageSize > 0
                         ? static_cast<std::size_t>(options.linksPageSize)
                         : static_cast<std::size_t>(options.pageSize);
  std::size_t end =
      cursor_id.empty() ? cursor.ids.size() : std::min(cursor.ids.size(), offset + size);
  std::string out =
      fmt::format(R"({{"totalSize":{},"done":{},)", cursor.ids.size(), end >= cursor.ids.size());
  if (end < cursor.ids.size()) {
    out += fmt::format(R"("nextRecordsUrl":"{}/query/{}-{}",)", dataPath, cursor_id, end);
  }
  // The fields named once for the whole page.
  const SchemaObject* object = schema.Object(cursor.object);
  std::vector<const SchemaField*> fields;
  for (const soql::Item& item : cursor.select) {
    fields.push_back(object == nullptr || item.children ? nullptr : object->Field(item.field));
  }
  out += R"("records":[)";
  for (std::size_t i = offset; i < end; ++i) {
    if (i > offset) out += ',';
    RecordText(cursor, fields, cursor.ids[i], out);
  }
  return out + "]}";
}

}  // namespace fakes
