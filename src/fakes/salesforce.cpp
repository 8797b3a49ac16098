#include "fakes/salesforce.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <unordered_map>

#include "fakes/wire.h"

namespace fakes {
namespace {

// Ordered, so that answers keep Salesforce's order of keys.
using json = nlohmann::ordered_json;
using wire::kJson;

constexpr std::string_view kDataPath = "/services/data/v51.0";
constexpr std::string_view kOrgId = "00DSBX000000000001";
constexpr std::string_view kUserId = "005SBX000000000001";
constexpr std::size_t kMaxSubrequests = 25;

std::string_view LocalName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first element below `node` whose local name is `name`, searched depth first.
pugi::xml_node FindLocal(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (LocalName(child.name()) == name) return child;
    if (pugi::xml_node found = FindLocal(child, name)) return found;
  }
  return {};
}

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

Reply Error(int status, std::string_view code, std::string_view message) {
  return {status,
          json::array({{{"message", message}, {"errorCode", code}, {"fields", json::array()}}}),
          ""};
}

Reply CreatedReply(std::string_view type, const std::string& id) {
  return {201, json{{"id", id}, {"success", true}, {"errors", json::array()}},
          fmt::format("{}/sobjects/{}/{}", kDataPath, type, id)};
}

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
std::optional<Reply> RefusedFields(std::string_view object, const json& body, Settable call) {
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

// The characters a SOQL string literal escapes, and the letter after the backslash.
constexpr std::pair<char, char> kSoqlEscapes[] = {{'\\', '\\'}, {'\'', '\''}, {'"', '"'},
                                                  {'\n', 'n'},  {'\r', 'r'},  {'\t', 't'},
                                                  {'\b', 'b'},  {'\f', 'f'}};

// The value of a SOQL string literal, or nothing when `text` is not exactly one.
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

struct Cursor {
  enum class Kind { kAccounts, kFactures, kLookup, kLinks } kind = Kind::kAccounts;
  std::vector<std::string> ids;
};

}  // namespace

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

// A SOAP envelope with the namespaces `xmlns` (name, uri pairs); returns its Body.
pugi::xml_node Envelope(pugi::xml_document& doc,
                        std::initializer_list<std::pair<const char*, const char*>> xmlns) {
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node envelope = doc.append_child("soapenv:Envelope");
  envelope.append_attribute("xmlns:soapenv") = "http://schemas.xmlsoap.org/soap/envelope/";
  for (const auto& [name, uri] : xmlns) envelope.append_attribute(name) = uri;
  envelope.append_attribute("xmlns:xsi") = "http://www.w3.org/2001/XMLSchema-instance";
  return envelope.append_child("soapenv:Body");
}

void Text(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

std::string Xml(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace

std::string SoapLoginAnswer(const std::string& server_url, const std::string& session_id,
                            const std::string& user_id, const std::string& user_name) {
  pugi::xml_document doc;
  pugi::xml_node result = Envelope(doc, {{"xmlns", "urn:partner.soap.sforce.com"}})
                              .append_child("loginResponse")
                              .append_child("result");
  const std::string org(kOrgId);
  Text(result, "metadataServerUrl", server_url + "/services/Soap/m/51.0/" + org);
  Text(result, "passwordExpired", "false");
  Text(result, "sandbox", "true");
  Text(result, "serverUrl", server_url + "/services/Soap/u/51.0/" + org);
  Text(result, "sessionId", session_id);
  Text(result, "userId", user_id);
  pugi::xml_node info = result.append_child("userInfo");
  Text(info, "organizationId", org);
  Text(info, "organizationName", "Sandbox Org");
  Text(info, "userEmail", "integration@sandbox.example");
  Text(info, "userFullName", "Integration Sandbox");
  Text(info, "userId", user_id);
  Text(info, "userName", user_name);
  return Xml(doc);
}

std::string SoapFault(std::string_view code, std::string_view message) {
  pugi::xml_document doc;
  pugi::xml_node fault = Envelope(doc, {{"xmlns:sf", "urn:fault.partner.soap.sforce.com"}})
                             .append_child("soapenv:Fault");
  Text(fault, "faultcode", std::string(code));
  Text(fault, "faultstring", std::string(message));
  return Xml(doc);
}

struct Salesforce::Impl {
  explicit Impl(SalesforceOptions o) : options(std::move(o)) {
    if (options.page_size < 1) options.page_size = 1;
  }

  void Routes();
  void Login(const httplib::Request& req, httplib::Response& res);
  void Token(const httplib::Request& req, httplib::Response& res);
  bool Authorized(const httplib::Request& req, httplib::Response& res);
  // REST routes: run `op` under the lock when the session is valid, then answer its reply.
  void Rest(const httplib::Request& req, httplib::Response& res,
            const std::function<Reply(const json&)>& op, bool needs_body);
  void Composite(const httplib::Request& req, httplib::Response& res);
  // A REST route whose operation gets the request and its JSON body (POST and PATCH only).
  void RestRoute(std::string method, const std::string& pattern, const char* name,
                 std::function<Reply(const httplib::Request&, const json&)> op) {
    bool needs_body = method == "POST" || method == "PATCH";
    host.Route(
        method, pattern,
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
  Reply Read(const std::string& type, const std::string& id);
  Reply Patch(const std::string& type, const std::string& id, const json& body);
  Reply Query(const std::string& q);
  Reply QueryMore(const std::string& cursor_id, std::size_t offset);
  Reply Subrequest(const std::string& method, const std::string& url, const json& body);
  // Query answers are written as text: a large org's pages must cost the fake little.
  std::string Page(const Cursor& cursor, const std::string& cursor_id, std::size_t offset);
  std::string LinksOf(const std::string& record_id);
  json RecordJson(const FactureRecord& r);
  std::string NewCursor(Cursor cursor) {
    std::string id = fmt::format("01gSBX{:010}", ++cursor_counter);
    cursors[id] = std::move(cursor);
    return id;
  }
  std::string NewId(std::string_view prefix) {
    return fmt::format("{}SBX9{:011}", prefix, ++id_counter);
  }
  const FactureRecord* FindRecord(const std::string& id) const {
    auto it = record_index.find(id);
    return it == record_index.end() ? nullptr : &records[it->second];
  }
  void PushRecord(FactureRecord record) {
    std::string text = RecordJson(record).dump();
    text.pop_back();  // the closing brace: a query may add the documents
    record_text.push_back(std::move(text));
    record_index[record.id] = records.size();
    records.push_back(std::move(record));
  }
  void PushFile(UploadedFile file) {
    file_index[file.id] = files.size();
    documents.insert(file.document_id);
    files.push_back(std::move(file));
  }
  void PushLink(DocumentLink link) {
    link_index[link.id] = links.size();
    links_by_record[link.linked_entity_id].push_back(links.size());
    links.push_back(std::move(link));
  }
  // After a rollback.
  void Reindex() {
    record_index.clear();
    for (std::size_t i = 0; i < records.size(); ++i) record_index[records[i].id] = i;
    file_index.clear();
    documents.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      file_index[files[i].id] = i;
      documents.insert(files[i].document_id);
    }
    links_by_record.clear();
    link_index.clear();
    for (std::size_t i = 0; i < links.size(); ++i) {
      links_by_record[links[i].linked_entity_id].push_back(i);
      link_index[links[i].id] = i;
    }
  }

  SalesforceOptions options;
  Host host;

  // Undone when a composite with allOrNone fails part-way.
  struct Undo {
    std::size_t records = 0, created = 0, files = 0, links = 0;
    std::vector<std::pair<std::size_t, bool>> temps;  // file index, temp__c before
  };

  mutable std::mutex mutex;  // guards everything below
  std::vector<Account> accounts;
  std::vector<FactureRecord> records;    // stored, then created
  std::vector<std::string> record_text;  // each record as a query writes it, without its "}"
  std::vector<FactureRecord> created;
  std::vector<UploadedFile> files;
  std::vector<DocumentLink> links;
  std::unordered_map<std::string, std::size_t> record_index;
  std::unordered_map<std::string, std::vector<std::size_t>> links_by_record;
  std::unordered_map<std::string, std::size_t> link_index;
  std::unordered_map<std::string, std::size_t> file_index;
  std::set<std::string> documents;
  std::unordered_map<std::string, std::size_t> account_index;
  std::map<std::string, std::string> refuse_record, refuse_upload;
  std::set<std::string> tokens;
  std::vector<std::string> logins, sessions, unexpected;
  std::map<std::string, Cursor> cursors;
  std::uint64_t id_counter = 0, cursor_counter = 0, session_counter = 0;
  Undo* undo = nullptr;
};

Salesforce::Salesforce(SalesforceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->Routes();
}

Salesforce::~Salesforce() { Stop(); }

void Salesforce::Impl::Routes() {
  // Salesforce's REST answers come chunked.
  host.set_chunked_answers(true);
  const std::string data = "/services/data/v51\\.0";
  host.Post(R"(/services/Soap/u/[0-9.]+(/.*)?)",
            [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); },
            sfroute::kLogin);
  host.Post(
      "/services/oauth2/token",
      [this](const httplib::Request& req, httplib::Response& res) { Token(req, res); },
      sfroute::kToken);
  host.Get(
      data + "/query/?",
      [this](const httplib::Request& req, httplib::Response& res) {
        // The statement must arrive fully escaped as a query component.
        std::string_view target = req.target;
        std::string_view raw = target.substr(target.find('?') + 1);
        bool escaped = raw.starts_with("q=");
        for (unsigned char c : raw.substr(escaped ? 2 : 0)) {
          if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
                c == '%')) {
            escaped = false;
          }
        }
        std::string q = req.get_param_value("q");
        Rest(
            req, res,
            [this, escaped, q](const json&) {
              if (!escaped) return Error(400, "MALFORMED_QUERY", "unescaped query: " + q);
              return Query(q);
            },
            false);
      },
      sfroute::kQuery);
  using Req = const httplib::Request&;
  RestRoute("GET", data + "/query/(01g[A-Za-z0-9]+)-([0-9]+)", sfroute::kQueryMore,
            [this](Req req, const json&) {
              return QueryMore(req.matches[1], std::stoul(req.matches[2]));
            });
  RestRoute("POST", data + "/sobjects/Facture_Vadudo__c/?", sfroute::kCreate,
            [this](Req, const json& body) { return CreateFacture(body); });
  RestRoute("POST", data + "/sobjects/ContentVersion/?", sfroute::kUpload,
            [this](Req, const json& body) { return CreateVersion(body); });
  RestRoute("POST", data + "/sobjects/ContentDocumentLink/?", sfroute::kLink,
            [this](Req, const json& body) { return CreateLink(body); });
  RestRoute("GET", data + "/sobjects/([A-Za-z_]+)/([A-Za-z0-9]+)", sfroute::kRead,
            [this](Req req, const json&) { return Read(req.matches[1], req.matches[2]); });
  RestRoute(
      "PATCH", data + "/sobjects/([A-Za-z_]+)/([A-Za-z0-9]+)", sfroute::kPatch,
      [this](Req req, const json& body) { return Patch(req.matches[1], req.matches[2], body); });
  host.Post(
      data + "/composite/?",
      [this](const httplib::Request& req, httplib::Response& res) { Composite(req, res); },
      sfroute::kComposite);
  host.Otherwise([this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      unexpected.push_back(req.method + " " + req.target);
    }
    wire::SalesforceError(res, 404, "NOT_FOUND", "The requested resource does not exist");
  });
}

void Salesforce::Impl::Login(const httplib::Request& req, httplib::Response& res) {
  auto fault = [&res](std::string_view code, std::string_view message) {
    res.status = 500;
    res.set_content(SoapFault(code, message), "text/xml;charset=utf-8");
  };
  {
    std::lock_guard lock(mutex);
    logins.push_back("password");
  }
  if (!req.get_header_value("Content-Type").starts_with("text/xml") ||
      !req.has_header("SOAPAction")) {
    fault("soapenv:Client", "No SOAPAction header or content type text/xml");
    return;
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(req.body.data(), req.body.size()) ||
      LocalName(doc.document_element().name()) != "Envelope") {
    fault("soapenv:Client", "Unable to parse the request body as a SOAP envelope");
    return;
  }
  pugi::xml_node login = FindLocal(FindLocal(doc.document_element(), "Body"), "login");
  std::string user = FindLocal(login, "username").text().get();
  std::string password = FindLocal(login, "password").text().get();
  if (user != options.user || password != options.password + options.security_token) {
    fault("sf:INVALID_LOGIN",
          "INVALID_LOGIN: Invalid username, password, security token; or user locked out.");
    return;
  }
  std::string session;
  {
    std::lock_guard lock(mutex);
    session = fmt::format("{}!SBX.session.{:06}", kOrgId, ++session_counter);
    tokens.insert(session);
    sessions.push_back(session);
  }
  res.set_content(SoapLoginAnswer(host.BaseUrl(), session, std::string(kUserId), user),
                  "text/xml;charset=utf-8");
}

void Salesforce::Impl::Token(const httplib::Request& req, httplib::Response& res) {
  auto oauth_error = [&res](std::string_view error, std::string_view description) {
    res.status = 400;
    res.set_content(json{{"error", error}, {"error_description", description}}.dump(), kJson);
  };
  {
    std::lock_guard lock(mutex);
    logins.push_back("client_credentials");
  }
  std::string id = req.get_param_value("client_id");
  std::string secret = req.get_param_value("client_secret");
  // Credentials may also come as HTTP Basic authentication.
  std::string basic = req.get_header_value("Authorization");
  if (basic.starts_with("Basic ")) {
    auto decoded = wire::DecodeBase64(basic.substr(6));
    if (decoded && decoded->find(':') != std::string::npos) {
      id = httplib::detail::decode_url(decoded->substr(0, decoded->find(':')), true);
      secret = httplib::detail::decode_url(decoded->substr(decoded->find(':') + 1), true);
    }
  }
  if (req.get_param_value("grant_type") != "client_credentials") {
    oauth_error("unsupported_grant_type", "grant type not supported");
    return;
  }
  if (id != options.client_id || secret != options.client_secret) {
    oauth_error("invalid_client", "invalid client credentials");
    return;
  }
  std::string token;
  {
    std::lock_guard lock(mutex);
    token = fmt::format("{}!SBX.oauth.{:06}", kOrgId, ++session_counter);
    tokens.insert(token);
    sessions.push_back(token);
  }
  std::string base = host.BaseUrl();
  res.set_content(json{{"access_token", token},
                       {"signature", "c2FuZGJveC1zaWduYXR1cmU="},
                       {"scope", "api"},
                       {"instance_url", base},
                       {"id", fmt::format("{}/id/{}/{}", base, kOrgId, kUserId)},
                       {"token_type", "Bearer"},
                       {"issued_at", "1710489600000"}}
                      .dump(),
                  kJson);
}

bool Salesforce::Impl::Authorized(const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("Authorization");
  std::lock_guard lock(mutex);
  if (header.starts_with("Bearer ") && tokens.contains(header.substr(7))) return true;
  res.status = 401;
  res.set_content(R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])",
                  kJson);
  return false;
}

namespace {

void Send(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  if (!reply.raw.empty()) {
    res.set_content(reply.raw, kJson);
  } else if (!reply.body.is_null()) {
    res.set_content(reply.body.dump(), kJson);
  }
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
  if (auto refused = RefusedFields("Facture_Vadudo__c", body, kOnCreate)) return *refused;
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
  record.vadudo_id = body["Vadudo_Facture_Id__c"];
  record.date = body["DateFacture__c"];
  record.ht = body["Total_HT__c"];
  record.ttc = body["Total_TTC__c"];
  record.with_file = false;
  if (!account_index.contains(record.compte)) {
    return Error(400, "FIELD_INTEGRITY_EXCEPTION",
                 "Compte: id value of incorrect type: " + record.compte);
  }
  if (auto it = refuse_record.find(record.vadudo_id); it != refuse_record.end()) {
    return {400, json::parse(it->second, nullptr, false), "", it->second};
  }
  record.id = NewId("a0B");
  record.name = fmt::format("FV-{:06}", records.size() + 1);
  created.push_back(record);
  PushRecord(record);
  return CreatedReply("Facture_Vadudo__c", record.id);
}

Reply Salesforce::Impl::CreateVersion(const json& body) {
  if (auto refused = RefusedFields("ContentVersion", body, kOnCreate)) return *refused;
  if (body.contains("temp__c") && !body["temp__c"].is_boolean()) {
    return Error(400, "JSON_PARSER_ERROR", "Cannot deserialize temp__c from a non-boolean");
  }
  if (auto refused = OnlyTexts(body, "ContentVersion", "temp__c")) return *refused;
  UploadedFile file;
  file.title = body.value("Title", "");
  file.path_on_client = body.value("PathOnClient", "");
  file.owner_id = body.value("OwnerId", "");
  file.temp = body.value("temp__c", false);
  auto bytes = wire::DecodeBase64(body.value("VersionData", ""));
  if (!bytes || body.value("ContentLocation", "") != "S" || file.path_on_client.empty()) {
    return Error(400, "INVALID_FIELD",
                 "VersionData, ContentLocation 'S' and PathOnClient are required");
  }
  if (file.owner_id != kUserId) {
    return Error(400, "FIELD_INTEGRITY_EXCEPTION",
                 "Owner ID: id value of incorrect type: " + file.owner_id);
  }
  if (auto it = refuse_upload.find(file.path_on_client); it != refuse_upload.end()) {
    return {400, json::parse(it->second, nullptr, false), "", it->second};
  }
  file.bytes = std::move(*bytes);
  file.id = NewId("068");
  file.document_id = NewId("069");
  PushFile(file);
  return CreatedReply("ContentVersion", file.id);
}

Reply Salesforce::Impl::CreateLink(const json& body) {
  if (auto refused = RefusedFields("ContentDocumentLink", body, kOnCreate)) return *refused;
  if (auto refused = OnlyTexts(body, "ContentDocumentLink")) return *refused;
  DocumentLink link;
  link.document_id = body.value("ContentDocumentId", "");
  link.linked_entity_id = body.value("LinkedEntityId", "");
  link.share_type = body.value("ShareType", "");
  link.visibility = body.value("Visibility", "");
  if (!documents.contains(link.document_id) || FindRecord(link.linked_entity_id) == nullptr) {
    return Error(400, "FIELD_INTEGRITY_EXCEPTION",
                 "Linked Entity ID: id value of incorrect type: " + link.linked_entity_id);
  }
  if ((link.share_type != "V" && link.share_type != "C" && link.share_type != "I") ||
      (link.visibility != "AllUsers" && link.visibility != "InternalUsers")) {
    return Error(400, "INVALID_OR_NULL_FOR_RESTRICTED_PICKLIST",
                 "bad value for restricted picklist field");
  }
  for (std::size_t i : links_by_record[link.linked_entity_id]) {
    const DocumentLink& l = links[i];
    if (l.document_id == link.document_id) {
      return Error(400, "DUPLICATE_VALUE",
                   "duplicate value found: <unknown> duplicates value on record with id: " + l.id);
    }
  }
  link.id = NewId("06A");
  PushLink(link);
  return CreatedReply("ContentDocumentLink", link.id);
}

Reply Salesforce::Impl::Read(const std::string& type, const std::string& id) {
  auto attributes = [&](std::string_view t) {
    return json{{"type", t}, {"url", fmt::format("{}/sobjects/{}/{}", kDataPath, t, id)}};
  };
  if (type == "ContentVersion") {
    if (auto found = file_index.find(id); found != file_index.end()) {
      const UploadedFile& file = files[found->second];
      // Every field, as Salesforce reads a whole record back: a record sent back as read
      // names fields that no update may set.
      std::string extension = file.path_on_client.substr(file.path_on_client.rfind('.') + 1);
      return {200,
              json{{"attributes", attributes(type)},
                   {"Id", file.id},
                   {"ContentDocumentId", file.document_id},
                   {"IsLatest", true},
                   {"ContentUrl", nullptr},
                   {"ContentBodyId", "05T" + file.id.substr(3)},
                   {"VersionNumber", "1"},
                   {"Title", file.title},
                   {"Description", nullptr},
                   {"ReasonForChange", nullptr},
                   {"PathOnClient", file.path_on_client},
                   {"IsDeleted", false},
                   {"ContentModifiedDate", "2024-03-15T08:00:00.000+0000"},
                   {"ContentModifiedById", kUserId},
                   {"OwnerId", file.owner_id},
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
    if (const FactureRecord* r = FindRecord(id)) return {200, RecordJson(*r), ""};
  } else if (type == "ContentDocumentLink") {
    if (auto found = link_index.find(id); found != link_index.end()) {
      const DocumentLink& l = links[found->second];
      return {200,
              json{{"attributes", attributes(type)},
                   {"Id", l.id},
                   {"ContentDocumentId", l.document_id},
                   {"LinkedEntityId", l.linked_entity_id},
                   {"ShareType", l.share_type},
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
  if (auto refused = RefusedFields(type, body, kOnUpdate)) return *refused;
  if (type == "ContentVersion") {
    if (auto found = file_index.find(id); found != file_index.end()) {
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

std::string Salesforce::Impl::LinksOf(const std::string& record_id) {
  auto found = links_by_record.find(record_id);
  if (found == links_by_record.end() || found->second.empty()) return "null";
  std::vector<std::string> ids;
  for (std::size_t i : found->second) ids.push_back(links[i].id);
  Cursor cursor{Cursor::Kind::kLinks, std::move(ids)};
  std::string cursor_id;
  if (options.links_page_size > 0 &&
      cursor.ids.size() > static_cast<std::size_t>(options.links_page_size)) {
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
          {"Vadudo_Facture_Id__c", r.vadudo_id},
          {"DateFacture__c", r.date},
          {"Total_HT__c", r.ht},
          {"Total_TTC__c", r.ttc}};
}

Reply Salesforce::Impl::Query(const std::string& q) {
  Cursor cursor;
  if (q == kAccountsQuery) {
    cursor.kind = Cursor::Kind::kAccounts;
    for (const Account& a : accounts) {
      if (!a.sage_id.empty()) cursor.ids.push_back(a.id);
    }
  } else if (q == kFacturesQuery) {
    cursor.kind = Cursor::Kind::kFactures;
    for (const FactureRecord& r : records) cursor.ids.push_back(r.id);
  } else if (q.starts_with(kLookupQueryPrefix)) {
    auto value = ParseSoqlLiteral(std::string_view(q).substr(kLookupQueryPrefix.size()));
    if (!value) return Error(400, "MALFORMED_QUERY", "malformed string literal: " + q);
    cursor.kind = Cursor::Kind::kLookup;
    for (const FactureRecord& r : records) {
      if (r.vadudo_id == *value) cursor.ids.push_back(r.id);
    }
  } else if (q == kAccountsProbeQuery || q == kFacturesProbeQuery) {
    json found = json::array();
    if (q == kAccountsProbeQuery) {
      for (const Account& a : accounts) {
        if (a.sage_id.empty()) continue;
        found.push_back({{"attributes",
                          {{"type", "Account"},
                           {"url", fmt::format("{}/sobjects/Account/{}", kDataPath, a.id)}}},
                         {"Id", a.id},
                         {"Sage_Id_Compte_Client__c", a.sage_id}});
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
      if (it->path_on_client != *value) continue;
      found.push_back({{"attributes",
                        {{"type", "ContentVersion"},
                         {"url", fmt::format("{}/sobjects/ContentVersion/{}", kDataPath, it->id)}}},
                       {"Id", it->id},
                       {"ContentDocumentId", it->document_id}});
      break;
    }
    json page = {{"totalSize", found.size()}, {"done", true}, {"records", found}};
    return {200, page, ""};
  } else {
    return Error(400, "MALFORMED_QUERY", "unexpected query: " + q);
  }
  std::string cursor_id;
  if (cursor.ids.size() > static_cast<std::size_t>(options.page_size))
    cursor_id = NewCursor(cursor);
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
  std::size_t size = cursor.kind == Cursor::Kind::kLinks && options.links_page_size > 0
                         ? static_cast<std::size_t>(options.links_page_size)
                         : static_cast<std::size_t>(options.page_size);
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
        if (auto found = account_index.find(id); found != account_index.end()) {
          const Account& a = accounts[found->second];
          out += json{{"attributes",
                       {{"type", "Account"},
                        {"url", fmt::format("{}/sobjects/Account/{}", kDataPath, a.id)}}},
                      {"Name", a.name},
                      {"Id", a.id},
                      {"Sage_Id_Compte_Client__c", a.sage_id},
                      {"Type", "Client"}}
                     .dump();
        }
        break;
      case Cursor::Kind::kFactures:
        if (auto found = record_index.find(id); found != record_index.end()) {
          out += record_text[found->second];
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
        if (auto found = link_index.find(id); found != link_index.end()) {
          const DocumentLink& l = links[found->second];
          out += fmt::format(
              R"({{"attributes":{{"type":"ContentDocumentLink","url":"{}/sobjects/ContentDocumentLink/{}"}},)"
              R"("ContentDocumentId":"{}"}})",
              kDataPath, l.id, l.document_id);
        }
        break;
    }
  }
  return out + "]}";
}

namespace {

// The value `path` ("id", "records[0].Id") names in `body`, or nothing.
std::optional<json> Resolve(const json& body, std::string_view path) {
  const json* node = &body;
  while (!path.empty()) {
    std::size_t end = path.find_first_of(".[");
    std::string_view key = path.substr(0, end);
    if (!key.empty()) {
      if (!node->is_object() || !node->contains(key)) return std::nullopt;
      node = &(*node)[std::string(key)];
    }
    if (end == std::string_view::npos) break;
    if (path[end] == '[') {
      std::size_t close = path.find(']', end);
      if (close == std::string_view::npos) return std::nullopt;
      std::size_t index = 0;
      for (char c : path.substr(end + 1, close - end - 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (!node->is_array() || index >= node->size()) return std::nullopt;
      node = &(*node)[index];
      path = path.substr(close + 1);
      if (!path.empty() && path.front() == '.') path.remove_prefix(1);
    } else {
      path = path.substr(end + 1);
    }
  }
  return *node;
}

// Replaces each @{ref.path} in `text`; a text that is one reference alone keeps the value's
// type. Nothing when a reference names no value.
std::optional<json> Substitute(const std::string& text, const std::map<std::string, json>& done) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = text.find("@{", pos);
    if (start == std::string::npos) break;
    std::size_t close = text.find('}', start);
    if (close == std::string::npos) break;
    std::string ref = text.substr(start + 2, close - start - 2);
    std::size_t dot = ref.find_first_of(".[");
    auto it = done.find(ref.substr(0, dot));
    if (it == done.end()) return std::nullopt;
    std::optional<json> value =
        dot == std::string::npos
            ? it->second
            : Resolve(it->second, std::string_view(ref).substr(ref[dot] == '.' ? dot + 1 : dot));
    if (!value) return std::nullopt;
    if (start == 0 && close + 1 == text.size()) return *value;
    out += text.substr(pos, start - pos);
    out += value->is_string() ? value->get<std::string>() : value->dump();
    pos = close + 1;
  }
  return json(out + text.substr(pos));
}

std::optional<json> SubstituteAll(const json& node, const std::map<std::string, json>& done) {
  if (node.is_string()) return Substitute(node.get<std::string>(), done);
  if (node.is_object() || node.is_array()) {
    json out = node;
    for (auto& [key, value] : out.items()) {
      auto replaced = SubstituteAll(value, done);
      if (!replaced) return std::nullopt;
      value = std::move(*replaced);
    }
    return out;
  }
  return node;
}

}  // namespace

Reply Salesforce::Impl::Subrequest(const std::string& method, const std::string& url,
                                   const json& body) {
  std::string prefix = std::string(kDataPath) + "/";
  if (!url.starts_with(prefix))
    return Error(404, "NOT_FOUND", "The requested resource does not exist");
  std::string rest = url.substr(prefix.size());
  std::string query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.ends_with("/")) rest.pop_back();
  bool object = body.is_object();
  if (method == "GET" && rest == "query") {
    httplib::Params params;
    httplib::detail::parse_query_text(query, params);
    auto it = params.find("q");
    return Query(it == params.end() ? "" : it->second);
  }
  if (!rest.starts_with("sobjects/"))
    return Error(404, "NOT_FOUND", "The requested resource does not exist");
  rest = rest.substr(9);
  std::size_t slash = rest.find('/');
  std::string type = rest.substr(0, slash);
  std::string id = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (method == "POST" && id.empty()) {
    if (!object) return Error(400, "JSON_PARSER_ERROR", "The request body is not a JSON object");
    if (type == "Facture_Vadudo__c") return CreateFacture(body);
    if (type == "ContentVersion") return CreateVersion(body);
    if (type == "ContentDocumentLink") return CreateLink(body);
  } else if (method == "GET" && !id.empty()) {
    return Read(type, id);
  } else if (method == "PATCH" && !id.empty()) {
    if (!object) return Error(400, "JSON_PARSER_ERROR", "The request body is not a JSON object");
    return Patch(type, id, body);
  }
  return Error(404, "NOT_FOUND", "The requested resource does not exist");
}

void Salesforce::Impl::Composite(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("compositeRequest") ||
      !body["compositeRequest"].is_array()) {
    Send(Error(400, "JSON_PARSER_ERROR", "compositeRequest is required"), res);
    return;
  }
  const json& subs = body["compositeRequest"];
  if (subs.size() > kMaxSubrequests) {
    Send(Error(400, "LIMIT_EXCEEDED",
               fmt::format("Exceeded max limit of subrequests: {}", kMaxSubrequests)),
         res);
    return;
  }
  bool all_or_none = body.value("allOrNone", false);
  std::lock_guard lock(mutex);
  Undo snapshot{records.size(), created.size(), files.size(), links.size(), {}};
  undo = &snapshot;
  std::map<std::string, json> done;  // referenceId -> body of a successful subrequest
  json answers = json::array();
  std::optional<std::size_t> failed;
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const json& sub = subs[i];
    std::string ref = sub.is_object() ? sub.value("referenceId", "") : "";
    Reply reply;
    if (failed && all_or_none) {
      reply = Error(400, "PROCESSING_HALTED",
                    "The transaction was rolled back since another operation in the same "
                    "transaction failed.");
    } else if (!sub.is_object() || !sub.contains("method") || !sub.contains("url") ||
               !sub["method"].is_string() || !sub["url"].is_string() || ref.empty()) {
      reply = Error(400, "INVALID_FIELD", "method, url and referenceId are required");
    } else {
      auto url = Substitute(sub["url"].get<std::string>(), done);
      auto sub_body = SubstituteAll(sub.value("body", json()), done);
      if (!url || !url->is_string() || !sub_body) {
        reply = Error(400, "PROCESSING_HALTED",
                      "Invalid reference specified. No value found for a reference in " + ref);
      } else {
        reply = Subrequest(sub["method"].get<std::string>(), url->get<std::string>(), *sub_body);
        if (reply.body.is_null() && !reply.raw.empty()) reply.body = json::parse(reply.raw);
      }
    }
    if (reply.status >= 400 && !failed) failed = i;
    if (reply.status < 400) done[ref] = reply.body;
    json entry = {{"body", reply.body},
                  {"httpHeaders", json::object()},
                  {"httpStatusCode", reply.status},
                  {"referenceId", ref}};
    if (!reply.location.empty()) entry["httpHeaders"]["Location"] = reply.location;
    answers.push_back(std::move(entry));
  }
  undo = nullptr;
  if (failed && all_or_none) {
    records.resize(snapshot.records);
    record_text.resize(snapshot.records);
    created.resize(snapshot.created);
    files.resize(snapshot.files);
    links.resize(snapshot.links);
    for (auto it = snapshot.temps.rbegin(); it != snapshot.temps.rend(); ++it) {
      if (it->first < files.size()) files[it->first].temp = it->second;
    }
    Reindex();
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (i == *failed) continue;
      answers[i]["body"] = Error(400, "PROCESSING_HALTED",
                                 "The transaction was rolled back since another operation in "
                                 "the same transaction failed.")
                               .body;
      answers[i]["httpStatusCode"] = 400;
      answers[i]["httpHeaders"] = json::object();
    }
  }
  Send({200, json{{"compositeResponse", std::move(answers)}}, ""}, res);
}

void Salesforce::AddAccount(const Account& account) {
  std::lock_guard lock(impl_->mutex);
  Account a = account;
  a.invoices.clear();
  impl_->account_index[a.id] = impl_->accounts.size();
  impl_->accounts.push_back(std::move(a));
}

std::string Salesforce::AddRecord(FactureRecord record) {
  std::lock_guard lock(impl_->mutex);
  if (record.id.empty()) record.id = impl_->NewId("a0B");
  if (record.name.empty()) record.name = fmt::format("FV-{:06}", impl_->records.size() + 1);
  if (record.with_file) {
    UploadedFile file;
    file.id = impl_->NewId("068");
    file.document_id = impl_->NewId("069");
    file.title = "Facture " + record.vadudo_id;
    file.path_on_client = record.vadudo_id + ".pdf";
    file.owner_id = std::string(kUserId);
    file.bytes = "%PDF-1.4\n%stored before the run\n";
    impl_->PushLink({impl_->NewId("06A"), file.document_id, record.id, "V", "AllUsers"});
    impl_->PushFile(std::move(file));
  }
  impl_->PushRecord(record);
  return record.id;
}

void Salesforce::RefuseRecord(const std::string& vadudo_id, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_record[vadudo_id] = std::move(body);
}

void Salesforce::RefuseUpload(const std::string& path_on_client, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_upload[path_on_client] = std::move(body);
}

void Salesforce::Start() { impl_->host.Start(); }
void Salesforce::Stop() { impl_->host.Stop(); }
std::string Salesforce::BaseUrl() const { return impl_->host.BaseUrl(); }
std::string Salesforce::UserId() const { return std::string(kUserId); }
const SalesforceOptions& Salesforce::options() const { return impl_->options; }
Host& Salesforce::host() { return impl_->host; }
const Host& Salesforce::host() const { return impl_->host; }

void Salesforce::Fail(const std::string& route, int call, Fault fault) {
  impl_->host.Fail(route, call, std::move(fault));
}

void Salesforce::ExpireSessions() {
  std::lock_guard lock(impl_->mutex);
  impl_->tokens.clear();
}

std::vector<FactureRecord> Salesforce::Records() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<FactureRecord> Salesforce::RecordsFor(const std::string& vadudo_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<FactureRecord> out;
  for (const FactureRecord& r : impl_->records) {
    if (r.vadudo_id == vadudo_id) out.push_back(r);
  }
  return out;
}

std::vector<UploadedFile> Salesforce::Files() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->files;
}

std::vector<DocumentLink> Salesforce::Links() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->links;
}

std::vector<std::string> Salesforce::LinkedDocuments(const std::string& record_id) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const DocumentLink& l : impl_->links) {
    if (l.linked_entity_id == record_id) out.push_back(l.document_id);
  }
  return out;
}

std::vector<FactureRecord> Salesforce::Created() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->created;
}

std::vector<std::string> Salesforce::Logins() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logins;
}

std::vector<std::string> Salesforce::Sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}

std::vector<std::string> Salesforce::Unexpected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unexpected;
}

std::vector<std::string> Salesforce::RestCalls() const {
  std::vector<std::string> out;
  for (const Recorded& r : impl_->host.Requests()) {
    if (r.path.starts_with("/services/data")) out.push_back(r.method + " " + r.target);
  }
  return out;
}

}  // namespace fakes
