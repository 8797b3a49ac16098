// The org's SOQL: the queries the job sends, their pages and the locators of further pages.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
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

std::string Salesforce::Impl::LinksOf(const std::string& record_id) {
  auto found = linksByRecord.find(record_id);
  if (found == linksByRecord.end() || found->second.empty()) return "null";
  std::vector<std::string> ids;
  for (std::size_t i : found->second) ids.push_back(links[i].id);
  Cursor cursor{Cursor::Kind::kLinks, std::move(ids)};
  std::string cursor_id;
  if (options.linksPageSize > 0 &&
      cursor.ids.size() > static_cast<std::size_t>(options.linksPageSize)) {
    cursor_id = NewCursor(cursor);
  }
  return Page(cursor, cursor_id, 0);
}

json Salesforce::Impl::RecordJson(const FactureRecord& r) {
  return {{"attributes",
           {{"type", "Facture_Vadudo__c"},
            {"url", fmt::format("{}/sobjects/Facture_Vadudo__c/{}", kDataPath, r.id)}}},
          {"Name", r.name},
          {"Id", r.id},
          {"Compte__c", r.compte},
          {"Vadudo_Facture_Id__c", r.vadudoId},
          {"DateFacture__c", r.date},
          {"Total_HT__c", r.ht},
          {"Total_TTC__c", r.ttc}};
}

Reply Salesforce::Impl::Query(const std::string& q) {
  Cursor cursor;
  if (q == kAccountsQuery) {
    cursor.kind = Cursor::Kind::kAccounts;
    for (const Account& a : accounts) {
      if (!a.sageId.empty()) cursor.ids.push_back(a.id);
    }
  } else if (q == kFacturesQuery) {
    cursor.kind = Cursor::Kind::kFactures;
    for (const FactureRecord& r : records) cursor.ids.push_back(r.id);
  } else if (q.starts_with(kLookupQueryPrefix)) {
    auto value = ParseSoqlLiteral(std::string_view(q).substr(kLookupQueryPrefix.size()));
    if (!value) return Error(400, "MALFORMED_QUERY", "malformed string literal: " + q);
    cursor.kind = Cursor::Kind::kLookup;
    for (const FactureRecord& r : records) {
      if (r.vadudoId == *value) cursor.ids.push_back(r.id);
    }
  } else if (q == kAccountsProbeQuery || q == kFacturesProbeQuery) {
    json found = json::array();
    if (q == kAccountsProbeQuery) {
      for (const Account& a : accounts) {
        if (a.sageId.empty()) continue;
        found.push_back({{"attributes",
                          {{"type", "Account"},
                           {"url", fmt::format("{}/sobjects/Account/{}", kDataPath, a.id)}}},
                         {"Id", a.id},
                         {"Sage_Id_Compte_Client__c", a.sageId}});
        break;
      }
    } else if (!records.empty()) {
      const std::string& id = records.front().id;
      found.push_back({{"attributes",
                        {{"type", "Facture_Vadudo__c"},
                         {"url", fmt::format("{}/sobjects/Facture_Vadudo__c/{}", kDataPath, id)}}},
                       {"Id", id}});
    }
    json page = {{"totalSize", found.size()}, {"done", true}, {"records", found}};
    return {200, page, ""};
  } else if (q.starts_with(kVersionLookupPrefix) && q.ends_with(kVersionLookupSuffix)) {
    std::string_view literal = std::string_view(q).substr(kVersionLookupPrefix.size());
    literal.remove_suffix(kVersionLookupSuffix.size());
    auto value = ParseSoqlLiteral(literal);
    if (!value) return Error(400, "MALFORMED_QUERY", "malformed string literal: " + q);
    json found = json::array();
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (it->pathOnClient != *value) continue;
      found.push_back({{"attributes",
                        {{"type", "ContentVersion"},
                         {"url", fmt::format("{}/sobjects/ContentVersion/{}", kDataPath, it->id)}}},
                       {"Id", it->id},
                       {"ContentDocumentId", it->documentId}});
      break;
    }
    json page = {{"totalSize", found.size()}, {"done", true}, {"records", found}};
    return {200, page, ""};
  } else {
    return Error(400, "MALFORMED_QUERY", "unexpected query: " + q);
  }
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

std::string Salesforce::Impl::Page(const Cursor& cursor, const std::string& cursor_id,
                                   std::size_t offset) {
  std::size_t size = cursor.kind == Cursor::Kind::kLinks && options.linksPageSize > 0
                         ? static_cast<std::size_t>(options.linksPageSize)
                         : static_cast<std::size_t>(options.pageSize);
  std::size_t end =
      cursor_id.empty() ? cursor.ids.size() : std::min(cursor.ids.size(), offset + size);
  std::string out =
      fmt::format(R"({{"totalSize":{},"done":{},)", cursor.ids.size(), end >= cursor.ids.size());
  if (end < cursor.ids.size()) {
    out += fmt::format(R"("nextRecordsUrl":"{}/query/{}-{}",)", kDataPath, cursor_id, end);
  }
  out += R"("records":[)";
  for (std::size_t i = offset; i < end; ++i) {
    const std::string& id = cursor.ids[i];
    if (i > offset) out += ',';
    switch (cursor.kind) {
      case Cursor::Kind::kAccounts:
        if (auto found = accountIndex.find(id); found != accountIndex.end()) {
          const Account& a = accounts[found->second];
          out += json{{"attributes",
                       {{"type", "Account"},
                        {"url", fmt::format("{}/sobjects/Account/{}", kDataPath, a.id)}}},
                      {"Name", a.name},
                      {"Id", a.id},
                      {"Sage_Id_Compte_Client__c", a.sageId},
                      {"Type", "Client"}}
                     .dump();
        }
        break;
      case Cursor::Kind::kFactures:
        if (auto found = recordIndex.find(id); found != recordIndex.end()) {
          out += recordText[found->second];
          out += R"(,"ContentDocumentLinks":)" + LinksOf(id) + '}';
        }
        break;
      case Cursor::Kind::kLookup:
        out += fmt::format(
            R"({{"attributes":{{"type":"Facture_Vadudo__c","url":"{}/sobjects/Facture_Vadudo__c/{}"}},)"
            R"("Id":"{}","ContentDocumentLinks":{}}})",
            kDataPath, id, id, LinksOf(id));
        break;
      case Cursor::Kind::kLinks:
        if (auto found = linkIndex.find(id); found != linkIndex.end()) {
          const DocumentLink& l = links[found->second];
          out += fmt::format(
              R"({{"attributes":{{"type":"ContentDocumentLink","url":"{}/sobjects/ContentDocumentLink/{}"}},)"
              R"("ContentDocumentId":"{}"}})",
              kDataPath, l.id, l.documentId);
        }
        break;
    }
  }
  return out + "]}";
}

}  // namespace fakes
