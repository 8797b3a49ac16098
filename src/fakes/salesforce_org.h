// The fake org's inside, shared by the files of its endpoint groups (logins, queries, records,
// composite) and not part of the fakes' API.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fakes/salesforce.h"
#include "fakes/salesforce_schema.h"
#include "fakes/salesforce_soql.h"
#include "fakes/wire.h"

namespace fakes {

// Ordered, so that answers keep Salesforce's order of keys.
using json = nlohmann::ordered_json;
using wire::kJson;

// The REST API's root for a version: answers name the version the request named.
inline constexpr std::string_view kDefaultDataPath = "/services/data/v51.0";
// The pattern of the root in a route: any version.
inline constexpr std::string_view kDataPattern = "/services/data/v[0-9]+\\.[0-9]+";
inline constexpr std::string_view kOrgId = "00DSBX000000000001";
inline constexpr std::string_view kUserId = "005SBX000000000001";
inline constexpr std::size_t kMaxSubrequests = 25;

// One answer of the org, for a REST call or a composite subrequest.
struct Reply {
  Reply() = default;
  Reply(int status_in, json body_in, std::string location_in = "", std::string raw_in = "")
      : status(status_in),
        body(std::move(body_in)),
        location(std::move(location_in)),
        raw(std::move(raw_in)) {}
  int status = 200;
  json body;  // null: no body
  std::string location;
  std::string raw;  // sent as is instead of `body` over REST, when set
};

// "/services/data/vNN.N" of a request's path; the default when it has none.
inline std::string DataPathOf(std::string_view path) {
  constexpr std::string_view kRoot = "/services/data/v";
  if (!path.starts_with(kRoot)) return std::string(kDefaultDataPath);
  return std::string(path.substr(0, path.find('/', kRoot.size())));
}

inline Reply Error(int status, std::string_view code, std::string_view message) {
  return {status,
          json::array({{{"message", message}, {"errorCode", code}, {"fields", json::array()}}}),
          ""};
}

inline Reply CreatedReply(std::string_view data_path, std::string_view type,
                          const std::string& id) {
  return {201, json{{"id", id}, {"success", true}, {"errors", json::array()}},
          fmt::format("{}/sobjects/{}/{}", data_path, type, id)};
}

inline void Send(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  if (!reply.raw.empty()) {
    res.set_content(reply.raw, kJson);
  } else if (!reply.body.is_null()) {
    res.set_content(reply.body.dump(), kJson);
  }
}

// The records of one query's answer, for its pages.
struct Cursor {
  std::string object;
  std::vector<std::string> ids;
  std::vector<soql::Item> select;
  bool children = false;  // the nested records of one parent, paged on their own
};

// The value of a SOQL string literal, or nothing when `text` is not exactly one.
std::optional<std::string> ParseSoqlLiteral(std::string_view text);

struct Salesforce::Impl {
  // Throws std::runtime_error when the metadata cannot be read.
  explicit Impl(SalesforceOptions o);

  void Routes();
  // Registers an org route; a canned answer matching the request wins over `handler`.
  void Route(std::string method, const std::string& pattern, Host::Handler handler,
             const char* name);
  // Runs the canned answer for `req`, if one matches; false when none does.
  bool AnswerCanned(const httplib::Request& req, httplib::Response& res);
  // Hands out a new valid session, recorded among the sessions given; takes the lock.
  std::string IssueSession(std::string_view kind);
  void Login(const httplib::Request& req, httplib::Response& res);
  void Token(const httplib::Request& req, httplib::Response& res);
  // A valid session: the call is counted against the allocation, which every answer then
  // reports (Sforce-Limit-Info); once it is spent, the call is refused.
  bool Authorized(const httplib::Request& req, httplib::Response& res);
  void JwtBearer(const httplib::Request& req, httplib::Response& res);
  // REST routes: run `op` under the lock when the session is valid, then answer its reply.
  void Rest(const httplib::Request& req, httplib::Response& res,
            const std::function<Reply(const json&)>& op, bool needs_body);
  void Composite(const httplib::Request& req, httplib::Response& res);
  // A REST route whose operation gets the request and its JSON body (POST and PATCH only).
  void RestRoute(std::string method, const std::string& pattern, const char* name,
                 std::function<Reply(const httplib::Request&, const json&)> op) {
    bool needs_body = method == "POST" || method == "PATCH";
    Route(
        std::move(method), pattern,
        [this, op = std::move(op), needs_body](const httplib::Request& req,
                                               httplib::Response& res) {
          Rest(
              req, res, [&](const json& body) { return op(req, body); }, needs_body);
        },
        name);
  }

  // The org's operations; the caller holds the lock.
  Reply CreateFacture(const json& body);
  Reply CreateVersion(const json& body);
  Reply CreateLink(const json& body);
  // `fields`: the comma-separated names a GET asks for; empty for the whole record.
  Reply Read(const std::string& type, const std::string& id, const std::string& fields = "");
  Reply ReadWhole(const std::string& type, const std::string& id);
  Reply Describe(const std::string& type);
  // The org's time now; the caller holds the lock.
  std::chrono::system_clock::time_point Now() const {
    return clock ? clock() : std::chrono::system_clock::now();
  }
  Reply Patch(const std::string& type, const std::string& id, const json& body);
  Reply Query(const std::string& q);
  Reply QueryMore(const std::string& cursor_id, std::size_t offset);
  Reply Subrequest(const std::string& method, const std::string& url, const json& body);
  // Salesforce's refusal of a create or update of `object` with `body` by the integration
  // user: a field it cannot see, may not set, a value of the wrong type or too long, a required
  // field left out (on create); nothing when the call may go ahead.
  std::optional<Reply> Refused(const SchemaObject& object, const json& body, bool update) const;
  // The field's value in the record of that id, as a query answers it.
  json Value(const std::string& object, const std::string& id, const SchemaField& field) const;
  // The ids of every record of `object`, oldest first.
  std::vector<std::string> Ids(const std::string& object) const;
  // One record of a page, appended to `out`; `fields` are the select list's, resolved.
  void RecordText(const Cursor& cursor, const std::vector<const SchemaField*>& fields,
                  const std::string& id, std::string& out);
  // Files and links (salesforce_content.cpp): what a query reads of a version or a link beyond
  // what Value knows (nothing for any other field), Salesforce's restriction on the links'
  // queries, and the deletion of a ContentDocument.
  std::optional<json> FileValue(const std::string& object, const std::string& id,
                                const std::string& field) const;
  std::optional<Reply> RefusedLinkQuery(const std::string& object,
                                        const std::vector<std::string>& filtered) const;
  Reply DeleteDocument(const std::string& id);
  // Query answers are written as text: a large org's pages must cost the fake little.
  std::string Page(const Cursor& cursor, const std::string& cursor_id, std::size_t offset);
  std::string LinksOf(const std::string& record_id, const soql::Select& select);
  std::string NewCursor(Cursor cursor) {
    std::string id = fmt::format("01gSBX{:010}", ++cursorCounter);
    cursors[id] = std::move(cursor);
    return id;
  }
  std::string NewId(std::string_view prefix) {
    return fmt::format("{}SBX9{:011}", prefix, ++idCounter);
  }
  const FactureRecord* FindRecord(const std::string& id) const {
    auto it = recordIndex.find(id);
    return it == recordIndex.end() ? nullptr : &records[it->second];
  }
  void PushRecord(FactureRecord record) {
    recordIndex[record.id] = records.size();
    records.push_back(std::move(record));
  }
  void PushFile(UploadedFile file) {
    fileIndex[file.id] = files.size();
    documents.insert(file.documentId);
    files.push_back(std::move(file));
  }
  void PushLink(DocumentLink link) {
    linkIndex[link.id] = links.size();
    linksByRecord[link.linkedEntityId].push_back(links.size());
    links.push_back(std::move(link));
  }
  // After a rollback.
  void Reindex() {
    recordIndex.clear();
    for (std::size_t i = 0; i < records.size(); ++i) recordIndex[records[i].id] = i;
    fileIndex.clear();
    documents.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      fileIndex[files[i].id] = i;
      documents.insert(files[i].documentId);
    }
    linksByRecord.clear();
    linkIndex.clear();
    for (std::size_t i = 0; i < links.size(); ++i) {
      linksByRecord[links[i].linkedEntityId].push_back(i);
      linkIndex[links[i].id] = i;
    }
  }

  SalesforceOptions options;
  OrgSchema schema;
  Host host;

  // Undone when a composite with allOrNone fails part-way.
  struct Undo {
    std::size_t records = 0, created = 0, files = 0, links = 0;
    std::vector<std::pair<std::size_t, bool>> temps;  // file index, temp__c before
  };

  mutable std::mutex mutex;                              // guards everything below
  std::string dataPath = std::string(kDefaultDataPath);  // of the request being answered
  std::vector<Account> accounts;
  std::vector<FactureRecord> records;  // stored, then created
  std::vector<FactureRecord> created;
  std::vector<UploadedFile> files;
  std::vector<DocumentLink> links;
  std::unordered_map<std::string, std::size_t> recordIndex;
  std::unordered_map<std::string, std::vector<std::size_t>> linksByRecord;
  std::unordered_map<std::string, std::size_t> linkIndex;
  std::unordered_map<std::string, std::size_t> fileIndex;
  std::set<std::string> documents;
  std::set<std::string> deletedDocuments;
  std::unordered_map<std::string, std::size_t> accountIndex;
  std::map<std::string, std::string> refuseRecord, refuseUpload;
  std::set<std::string> tokens;
  std::vector<std::string> logins, sessions, unexpected;
  std::map<std::string, Cursor> cursors;
  std::uint64_t idCounter = 0, cursorCounter = 0, sessionCounter = 0;
  std::int64_t apiUsed = 0, apiAllocation = 0;
  Undo* undo = nullptr;
  std::function<std::chrono::system_clock::time_point()> clock;
  // Record, version or link id -> CreatedDate (a link's SystemModstamp), from the clock when it
  // was added or created.
  std::unordered_map<std::string, std::string> createdDates;
  struct Canned {
    std::string method;
    std::regex pattern;
    Host::Handler handler;
  };
  std::vector<Canned> canned;  // set before Start, read-only after
};

}  // namespace fakes
