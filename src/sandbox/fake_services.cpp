#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "sandbox/pdf_writer.h"
#include "sandbox/sandbox.h"

namespace sandbox {
namespace {

using nlohmann::json;

constexpr std::string_view kPortalPath = "/api/public/";
constexpr std::string_view kDataPath = "/services/data/v51.0";
constexpr std::string_view kConnectorPath =
    "/webhookb2/2f6c1e0a-sbx@9d4e7b21-sbx/IncomingWebhook/5c0ffee15bad/7e3a-sbx";
constexpr std::string_view kWorkflowPath = "/workflows/5e1d3b9f0a/triggers/manual/paths/invoke";
constexpr std::string_view kWorkflowSig = "sbx-workflow-sig-81f0";
constexpr std::string_view kOrgId = "00DSBX000000000001";
constexpr std::string_view kUserId = "005SBX000000000001";
constexpr std::string_view kAccountsQuery =
    "SELECT Name, Id, Sage_Id_Compte_Client__c, Type FROM Account WHERE Type = 'Client' AND "
    "Sage_Id_Compte_Client__c != ''";
constexpr std::string_view kFacturesQuery =
    "SELECT Name, Id, Compte__c, Vadudo_Facture_Id__c, DateFacture__c, Total_HT__c, "
    "Total_TTC__c, (SELECT ContentDocumentId FROM ContentDocumentLinks) FROM Facture_Vadudo__c";
constexpr const char* kJson = "application/json;charset=UTF-8";

// A path segment as the job must escape it: RFC 3986 unreserved bytes kept, the rest %XX.
std::string EscapeSegment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> DecodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string XmlText(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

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

void SalesforceError(httplib::Response& res, int status, std::string_view code,
                     std::string_view message) {
  res.status = status;
  res.set_content(json::array({{{"message", message}, {"errorCode", code}}}).dump(), kJson);
}

// The JSON object of a request body, or nothing (and a 400 answer) when it is not one.
std::optional<json> JsonObject(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    SalesforceError(res, 400, "JSON_PARSER_ERROR", "The request body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

// The fields of `body` must be among `allowed` and each one a text.
bool OnlyTextFields(const json& body, const std::set<std::string>& allowed, std::string_view type,
                    httplib::Response& res) {
  for (const auto& [key, value] : body.items()) {
    if (!allowed.contains(key)) {
      SalesforceError(res, 400, "INVALID_FIELD",
                      fmt::format("No such column '{}' on sobject of type {}", key, type));
      return false;
    }
    if (!value.is_string()) {
      SalesforceError(res, 400, "JSON_PARSER_ERROR",
                      fmt::format("Cannot deserialize {} of {} from a non-text value", key, type));
      return false;
    }
  }
  return true;
}

std::string InvoicePdf(const Account& account, const Invoice& invoice) {
  std::vector<PdfLine> lines = {
      {"VADUDO TELECOM"},
      {"Facture n° " + invoice.num + " du " + invoice.date},
      {"Client : " + account.name + " (" + account.sage_id + ")"},
      {"Période : " + invoice.periode},
      {"Abonnements et consommations"},
  };
  if (invoice.fault == Fault::kNoTotals) {
    lines.push_back({"Montant : voir le détail joint"});
    lines.push_back({"Page n° 1"});
  } else {
    // The footer, the two totals and their label shown back to back, as the real invoices
    // lay them out: "Page n° 11€234,561€028,80Total".
    lines.push_back({"Page n° 1", true});
    lines.push_back({FormatAmount(invoice.ttc_cents), true});
    lines.push_back({FormatAmount(invoice.ht_cents), true});
    lines.push_back({"Total"});
  }
  return OnePagePdf(lines);
}

// One fake host: an HTTP server on its own loopback port that counts the TCP connections it
// served by their remote port.
class Host {
 public:
  Host() {
    // The defaults (5 requests, 5 s) would close connections a real service keeps open.
    server_.set_keep_alive_max_count(1'000'000);
    server_.set_keep_alive_timeout(30);
    // Headers and body go out in separate writes; Nagle's algorithm would hold the second.
    server_.set_tcp_nodelay(true);
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard lock(mutex_);
      peers_.insert(req.remote_port);
    });
  }
  ~Host() { Stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  httplib::Server& server() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  std::string BaseUrl() const { return fmt::format("http://127.0.0.1:{}", port_); }

  size_t Connections() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
  }

  void ResetConnections() {
    std::lock_guard lock(mutex_);
    peers_.clear();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::set<int> peers_;
};

struct Cursor {
  bool factures = false;
  size_t total = 0;
};

// The texts of an Adaptive Card's TextBlocks, one per line.
void CardTexts(const json& node, std::string& out) {
  if (node.is_object()) {
    if (node.value("type", "") == "TextBlock" && node.contains("text") &&
        node["text"].is_string()) {
      out += "  " + node["text"].get<std::string>() + "\n";
    }
    for (const auto& [key, value] : node.items()) CardTexts(value, out);
  } else if (node.is_array()) {
    for (const json& value : node) CardTexts(value, out);
  }
}

}  // namespace

struct Sandbox::Impl {
  Impl(DataSet data_in, Settings settings_in);

  void RoutePortal();
  void RoutePdf();
  void RouteSalesforce();
  void RouteTeams();
  void CatchAll(httplib::Server& server);

  void Login(const httplib::Request& req, httplib::Response& res);
  void Token(const httplib::Request& req, httplib::Response& res);
  bool Authorized(const httplib::Request& req, httplib::Response& res) const;
  void Query(const httplib::Request& req, httplib::Response& res);
  void QueryPage(const std::string& cursor_id, size_t offset, httplib::Response& res);
  std::string Page(const Cursor& cursor, std::string_view cursor_id, size_t offset) const;
  void CreateFacture(const httplib::Request& req, httplib::Response& res);
  void CreateVersion(const httplib::Request& req, httplib::Response& res);
  void GetVersion(const std::string& id, httplib::Response& res) const;
  void PatchVersion(const httplib::Request& req, const std::string& id, httplib::Response& res);
  void CreateLink(const httplib::Request& req, httplib::Response& res);
  void Teams(const httplib::Request& req, httplib::Response& res, bool workflow);

  std::string NewId(std::string_view prefix) {
    return fmt::format("{}SBX9{:011}", prefix, ++id_counter);
  }
  void AddRecord(FactureRecord record);

  DataSet data;
  Settings settings;
  Host portal, pdf, salesforce, teams;

  // Fixed after construction.
  std::map<std::string, const Account*> by_sage;
  std::map<std::string, std::pair<const Account*, const Invoice*>> by_num;
  std::map<std::string, const Invoice*> by_id;
  std::map<std::string, const Invoice*> by_file_name;
  std::map<std::string, std::string> pdfs;  // served name -> bytes
  std::set<std::string> account_ids;

  mutable std::mutex mutex;  // guards everything below
  Received received;
  std::vector<FactureRecord> records;    // stored, then created
  std::vector<std::string> record_json;  // each record as a query returns it
  std::set<std::string> record_ids;
  std::set<std::string> stored_ids;  // records of the data set, each with its document
  std::set<std::string> tokens;
  std::map<std::string, Cursor> cursors;
  std::uint64_t id_counter = 0;
};

Sandbox::Impl::Impl(DataSet data_in, Settings settings_in)
    : data(std::move(data_in)), settings(std::move(settings_in)) {
  if (settings.page_size < 1) settings.page_size = 1;
  for (const Account& account : data.accounts) {
    by_sage[account.sage_id] = &account;
    account_ids.insert(account.id);
    for (const Invoice& invoice : account.invoices) {
      by_num[invoice.num] = {&account, &invoice};
      by_id[invoice.id] = &invoice;
      by_file_name[PdfFileName(invoice)] = &invoice;
      if (invoice.has_document && invoice.fault != Fault::kPdfMissing) {
        pdfs[invoice.id + ".pdf"] = InvoicePdf(account, invoice);
      }
    }
  }
  for (const FactureRecord& record : data.stored) {
    stored_ids.insert(record.id);
    AddRecord(record);
  }
  RoutePortal();
  RoutePdf();
  RouteSalesforce();
  RouteTeams();
}

void Sandbox::Impl::AddRecord(FactureRecord record) {
  json j = {
      {"attributes",
       {{"type", "Facture_Vadudo__c"},
        {"url", fmt::format("{}/sobjects/Facture_Vadudo__c/{}", kDataPath, record.id)}}},
      {"Id", record.id},
      {"Name", record.name},
      {"Compte__c", record.compte},
      {"Vadudo_Facture_Id__c", record.vadudo_id},
      {"DateFacture__c", record.date},
      {"Total_HT__c", record.ht},
      {"Total_TTC__c", record.ttc},
  };
  record_json.push_back(j.dump());
  record_ids.insert(record.id);
  records.push_back(std::move(record));
}

void Sandbox::Impl::CatchAll(httplib::Server& server) {
  auto unexpected = [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      received.unexpected.push_back(req.method + " " + req.target);
    }
    SalesforceError(res, 404, "NOT_FOUND", "The requested resource does not exist");
  };
  server.Get(".*", unexpected);
  server.Post(".*", unexpected);
  server.Patch(".*", unexpected);
  server.Put(".*", unexpected);
  server.Delete(".*", unexpected);
}

void Sandbox::Impl::RoutePortal() {
  auto& server = portal.server();
  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Token") == settings.vadudo_secret &&
        req.get_header_value("Codeapi") == settings.vadudo_id) {
      return true;
    }
    res.status = 401;
    res.set_content(R"({"message":"Unauthorized"})", "application/json; charset=utf-8");
    return false;
  };
  // Matched on the raw target as well, so an id the job forgot to escape is not found.
  server.Get(fmt::format("{}Factures/(.*)", kPortalPath),
             [this, authorized](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               std::string sage = req.matches[1];
               if (req.target != fmt::format("{}Factures/{}", kPortalPath, EscapeSegment(sage))) {
                 res.status = 404;
                 return;
               }
               auto it = by_sage.find(sage);
               if (it != by_sage.end() && it->second->portal_fails) {
                 res.status = 500;
                 res.set_content("Internal Server Error", "text/plain");
                 return;
               }
               json list = json::array();
               if (it != by_sage.end()) {
                 const Account& account = *it->second;
                 for (const Invoice& invoice : account.invoices) {
                   list.push_back({
                       {"id_facture", invoice.id},
                       {"periode", invoice.periode},
                       {"num_facture", invoice.num},
                       {"date_facture", invoice.date},
                       {"client", account.sage_id},
                       {"refClientVadudo", "VAD-" + account.sage_id},
                       {"operateur", "Vadudo"},
                       {"raisonSociale", account.name},
                       {"token", invoice.has_document ? "tok-" + invoice.id : ""},
                   });
                 }
               }
               res.set_content(list.dump(), "application/json; charset=utf-8");
             });
  server.Get(fmt::format("{}Facture/(.*)", kPortalPath),
             [this, authorized](const httplib::Request& req, httplib::Response& res) {
               if (!authorized(req, res)) return;
               std::string num = req.matches[1];
               auto it = by_num.find(num);
               if (it == by_num.end() ||
                   req.target != fmt::format("{}Facture/{}", kPortalPath, EscapeSegment(num))) {
                 res.status = 404;
                 res.set_content(R"({"message":"Facture introuvable"})",
                                 "application/json; charset=utf-8");
                 return;
               }
               std::string url = fmt::format("{}/pdf/{}.pdf", pdf.BaseUrl(),
                                             EscapeSegment(it->second.second->id));
               res.set_content(json{{"url", url}}.dump(), "application/json; charset=utf-8");
             });
  CatchAll(server);
}

void Sandbox::Impl::RoutePdf() {
  auto& server = pdf.server();
  server.Get("/pdf/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    auto it = pdfs.find(req.matches[1]);
    if (it == pdfs.end()) {
      res.status = 404;
      res.set_content("<html><body>Not Found</body></html>", "text/html");
      return;
    }
    res.set_content(it->second, "application/pdf");
  });
  CatchAll(server);
}

void Sandbox::Impl::RouteSalesforce() {
  auto& server = salesforce.server();
  server.Post(R"(/services/Soap/u/[0-9.]+)",
              [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
  server.Post("/services/oauth2/token",
              [this](const httplib::Request& req, httplib::Response& res) { Token(req, res); });
  std::string data = "/services/data/v51\\.0";
  server.Get(data + "/query", [this](const httplib::Request& req, httplib::Response& res) {
    if (Authorized(req, res)) Query(req, res);
  });
  server.Get(data + "/query/(01g[A-Za-z0-9]+)-([0-9]+)",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (Authorized(req, res)) QueryPage(req.matches[1], std::stoul(req.matches[2]), res);
             });
  server.Post(data + "/sobjects/Facture_Vadudo__c/?",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (Authorized(req, res)) CreateFacture(req, res);
              });
  server.Post(data + "/sobjects/ContentVersion/?",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (Authorized(req, res)) CreateVersion(req, res);
              });
  server.Get(data + "/sobjects/ContentVersion/([A-Za-z0-9]+)",
             [this](const httplib::Request& req, httplib::Response& res) {
               if (Authorized(req, res)) GetVersion(req.matches[1], res);
             });
  server.Patch(data + "/sobjects/ContentVersion/([A-Za-z0-9]+)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (Authorized(req, res)) PatchVersion(req, req.matches[1], res);
               });
  server.Post(data + "/sobjects/ContentDocumentLink/?",
              [this](const httplib::Request& req, httplib::Response& res) {
                if (Authorized(req, res)) CreateLink(req, res);
              });
  CatchAll(server);
}

void Sandbox::Impl::RouteTeams() {
  auto& server = teams.server();
  server.Post(
      std::string(kConnectorPath),
      [this](const httplib::Request& req, httplib::Response& res) { Teams(req, res, false); });
  server.Post(std::string(kWorkflowPath), [this](const httplib::Request& req,
                                                 httplib::Response& res) {
    if (req.get_param_value("sig") != kWorkflowSig) {
      res.status = 401;
      res.set_content(R"({"error":{"code":"DirectApiAuthorizationRequired"}})", "application/json");
      return;
    }
    Teams(req, res, true);
  });
  CatchAll(server);
}

void Sandbox::Impl::Login(const httplib::Request& req, httplib::Response& res) {
  auto fault = [&res](std::string_view code, std::string_view message) {
    res.status = 500;
    res.set_content(
        fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope )"
                    R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
                    R"(xmlns:sf="urn:fault.partner.soap.sforce.com" )"
                    R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)"
                    R"(<soapenv:Fault><faultcode>{}</faultcode><faultstring>{}</faultstring>)"
                    R"(</soapenv:Fault></soapenv:Body></soapenv:Envelope>)",
                    XmlText(code), XmlText(message)),
        "text/xml;charset=utf-8");
  };
  {
    std::lock_guard lock(mutex);
    received.logins.push_back("password");
  }
  if (req.get_header_value("Content-Type").rfind("text/xml", 0) != 0 ||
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
  if (user != settings.sf_user || password != settings.sf_password + settings.sf_security_token) {
    fault("sf:INVALID_LOGIN",
          "INVALID_LOGIN: Invalid username, password, security token; or user locked out.");
    return;
  }
  std::string session;
  {
    std::lock_guard lock(mutex);
    session = fmt::format("{}!SBX.session.{:06}", kOrgId, tokens.size() + 1);
    tokens.insert(session);
    received.sessions.push_back(session);
  }
  std::string base = salesforce.BaseUrl();
  res.set_content(
      fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope )"
                  R"(xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
                  R"(xmlns="urn:partner.soap.sforce.com" )"
                  R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)"
                  R"(<loginResponse><result>)"
                  R"(<metadataServerUrl>{0}/services/Soap/m/51.0/{1}</metadataServerUrl>)"
                  R"(<passwordExpired>false</passwordExpired><sandbox>true</sandbox>)"
                  R"(<serverUrl>{0}/services/Soap/u/51.0/{1}</serverUrl>)"
                  R"(<sessionId>{2}</sessionId><userId>{3}</userId>)"
                  R"(<userInfo><organizationId>{1}</organizationId>)"
                  R"(<organizationName>Sandbox Org</organizationName>)"
                  R"(<userEmail>integration@sandbox.example</userEmail>)"
                  R"(<userFullName>Integration Sandbox</userFullName><userId>{3}</userId>)"
                  R"(<userName>{4}</userName></userInfo></result></loginResponse>)"
                  R"(</soapenv:Body></soapenv:Envelope>)",
                  base, kOrgId, XmlText(session), kUserId, XmlText(user)),
      "text/xml;charset=utf-8");
}

void Sandbox::Impl::Token(const httplib::Request& req, httplib::Response& res) {
  auto oauth_error = [&res](std::string_view error, std::string_view description) {
    res.status = 400;
    res.set_content(json{{"error", error}, {"error_description", description}}.dump(), kJson);
  };
  {
    std::lock_guard lock(mutex);
    received.logins.push_back("client_credentials");
  }
  std::string id = req.get_param_value("client_id");
  std::string secret = req.get_param_value("client_secret");
  // Credentials may also come as HTTP Basic authentication.
  std::string basic = req.get_header_value("Authorization");
  if (basic.rfind("Basic ", 0) == 0) {
    auto decoded = DecodeBase64(basic.substr(6));
    if (decoded && decoded->find(':') != std::string::npos) {
      id = httplib::detail::decode_url(decoded->substr(0, decoded->find(':')), true);
      secret = httplib::detail::decode_url(decoded->substr(decoded->find(':') + 1), true);
    }
  }
  if (req.get_param_value("grant_type") != "client_credentials") {
    oauth_error("unsupported_grant_type", "grant type not supported");
    return;
  }
  if (id != settings.sf_client_id || secret != settings.sf_client_secret) {
    oauth_error("invalid_client", "invalid client credentials");
    return;
  }
  std::string token;
  {
    std::lock_guard lock(mutex);
    token = fmt::format("{}!SBX.oauth.{:06}", kOrgId, tokens.size() + 1);
    tokens.insert(token);
    received.sessions.push_back(token);
  }
  std::string base = salesforce.BaseUrl();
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

bool Sandbox::Impl::Authorized(const httplib::Request& req, httplib::Response& res) const {
  std::string header = req.get_header_value("Authorization");
  std::lock_guard lock(mutex);
  if (header.rfind("Bearer ", 0) == 0 && tokens.contains(header.substr(7))) return true;
  SalesforceError(res, 401, "INVALID_SESSION_ID", "Session expired or invalid");
  return false;
}

void Sandbox::Impl::Query(const httplib::Request& req, httplib::Response& res) {
  // The statement must arrive fully escaped as a query component.
  std::string_view target = req.target;
  std::string_view raw = target.substr(target.find('?') + 1);
  bool escaped = raw.rfind("q=", 0) == 0;
  for (unsigned char c : raw.substr(escaped ? 2 : 0)) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
          c == '%')) {
      escaped = false;
    }
  }
  std::string q = req.get_param_value("q");
  if (!escaped || (q != kAccountsQuery && q != kFacturesQuery)) {
    SalesforceError(res, 400, "MALFORMED_QUERY", "unexpected query: " + q);
    return;
  }
  std::lock_guard lock(mutex);
  Cursor cursor;
  cursor.factures = q == kFacturesQuery;
  if (cursor.factures) {
    cursor.total = records.size();
  } else {
    for (const Account& account : data.accounts) cursor.total += !account.sage_id.empty();
  }
  std::string cursor_id;
  if (cursor.total > static_cast<size_t>(settings.page_size)) {
    cursor_id = fmt::format("01gSBX{:010}", cursors.size() + 1);
    cursors[cursor_id] = cursor;
  }
  res.set_content(Page(cursor, cursor_id, 0), kJson);
}

void Sandbox::Impl::QueryPage(const std::string& cursor_id, size_t offset, httplib::Response& res) {
  std::lock_guard lock(mutex);
  auto it = cursors.find(cursor_id);
  if (it == cursors.end() || offset >= it->second.total) {
    SalesforceError(res, 400, "INVALID_QUERY_LOCATOR", "invalid query locator");
    return;
  }
  res.set_content(Page(it->second, cursor_id, offset), kJson);
}

// One page of a query result; the caller holds the lock.
std::string Sandbox::Impl::Page(const Cursor& cursor, std::string_view cursor_id,
                                size_t offset) const {
  size_t end = std::min(cursor.total, offset + static_cast<size_t>(settings.page_size));
  bool done = end >= cursor.total;
  std::string body = fmt::format(R"({{"totalSize":{},"done":{},)", cursor.total, done);
  if (!done) {
    body += fmt::format(R"("nextRecordsUrl":"{}/query/{}-{}",)", kDataPath, cursor_id, end);
  }
  body += R"("records":[)";
  if (cursor.factures) {
    std::map<std::string, std::vector<std::string>> documents;  // by linked record
    for (const DocumentLink& l : received.links) {
      documents[l.linked_entity_id].push_back(l.document_id);
    }
    for (size_t i = offset; i < end; ++i) {
      if (i > offset) body += ',';
      const std::string& id = records[i].id;
      std::vector<std::string> linked = documents[id];
      if (stored_ids.contains(id)) linked.push_back("069SBXSTORED" + id);
      json links = nullptr;
      if (!linked.empty()) {
        links = {{"totalSize", linked.size()}, {"done", true}, {"records", json::array()}};
        for (const std::string& d : linked) {
          links["records"].push_back(
              {{"attributes", {{"type", "ContentDocumentLink"}}}, {"ContentDocumentId", d}});
        }
      }
      // The stored text less its closing brace, then the nested result.
      body.append(record_json[i], 0, record_json[i].size() - 1);
      body += R"(,"ContentDocumentLinks":)" + links.dump() + "}";
    }
  } else {
    size_t index = 0;
    for (const Account& account : data.accounts) {
      if (account.sage_id.empty()) continue;
      if (index >= offset && index < end) {
        if (index > offset) body += ',';
        body += json{{"attributes",
                      {{"type", "Account"},
                       {"url", fmt::format("{}/sobjects/Account/{}", kDataPath, account.id)}}},
                     {"Name", account.name},
                     {"Id", account.id},
                     {"Sage_Id_Compte_Client__c", account.sage_id},
                     {"Type", "Client"}}
                    .dump();
      }
      ++index;
    }
  }
  return body + "]}";
}

void Sandbox::Impl::CreateFacture(const httplib::Request& req, httplib::Response& res) {
  auto body = JsonObject(req, res);
  if (!body) return;
  FactureRecord record;
  for (const auto& [key, value] : body->items()) {
    bool total = key == "Total_HT__c" || key == "Total_TTC__c";
    bool text = key == "Compte__c" || key == "Vadudo_Facture_Id__c" || key == "DateFacture__c";
    if (!total && !text) {
      SalesforceError(res, 400, "INVALID_FIELD",
                      fmt::format("No such column '{}' on sobject of type Facture_Vadudo__c", key));
      return;
    }
    if ((total && !value.is_number()) || (text && !value.is_string())) {
      SalesforceError(res, 400, "JSON_PARSER_ERROR",
                      fmt::format("Cannot deserialize {} from this value", key));
      return;
    }
  }
  for (const char* key :
       {"Compte__c", "Vadudo_Facture_Id__c", "DateFacture__c", "Total_HT__c", "Total_TTC__c"}) {
    if (!body->contains(key)) {
      SalesforceError(res, 400, "REQUIRED_FIELD_MISSING",
                      fmt::format("Required fields are missing: [{}]", key));
      return;
    }
  }
  record.compte = (*body)["Compte__c"];
  record.vadudo_id = (*body)["Vadudo_Facture_Id__c"];
  record.date = (*body)["DateFacture__c"];
  record.ht = (*body)["Total_HT__c"];
  record.ttc = (*body)["Total_TTC__c"];
  if (!account_ids.contains(record.compte)) {
    SalesforceError(res, 400, "FIELD_INTEGRITY_EXCEPTION",
                    "Compte: id value of incorrect type: " + record.compte);
    return;
  }
  auto invoice = by_id.find(record.vadudo_id);
  if (invoice != by_id.end() && invoice->second->fault == Fault::kRecordRefused) {
    res.status = 400;
    res.set_content(std::string(kRecordRefusedBody), kJson);
    return;
  }
  std::lock_guard lock(mutex);
  record.id = NewId("a0B");
  record.name = fmt::format("FV-{:06}", records.size() + 1);
  received.created.push_back(record);
  AddRecord(record);
  res.status = 201;
  res.set_content(json{{"id", record.id}, {"success", true}, {"errors", json::array()}}.dump(),
                  kJson);
}

void Sandbox::Impl::CreateVersion(const httplib::Request& req, httplib::Response& res) {
  auto body = JsonObject(req, res);
  if (!body) return;
  static const std::set<std::string> kFields = {"Title", "ContentLocation", "OwnerId",
                                                "PathOnClient", "VersionData"};
  if (!OnlyTextFields(*body, kFields, "ContentVersion", res)) return;
  UploadedFile file;
  file.title = body->value("Title", "");
  file.path_on_client = body->value("PathOnClient", "");
  file.owner_id = body->value("OwnerId", "");
  auto bytes = DecodeBase64(body->value("VersionData", ""));
  if (!bytes || body->value("ContentLocation", "") != "S" || file.path_on_client.empty()) {
    SalesforceError(res, 400, "INVALID_FIELD",
                    "VersionData, ContentLocation 'S' and PathOnClient are required");
    return;
  }
  if (file.owner_id != kUserId) {
    SalesforceError(res, 400, "FIELD_INTEGRITY_EXCEPTION",
                    "Owner ID: id value of incorrect type: " + file.owner_id);
    return;
  }
  auto invoice = by_file_name.find(file.path_on_client);
  if (invoice != by_file_name.end() && invoice->second->fault == Fault::kUploadRefused) {
    res.status = 400;
    res.set_content(std::string(kUploadRefusedBody), kJson);
    return;
  }
  file.bytes = std::move(*bytes);
  std::lock_guard lock(mutex);
  file.id = NewId("068");
  file.document_id = NewId("069");
  received.files.push_back(file);
  res.status = 201;
  res.set_content(json{{"id", file.id}, {"success", true}, {"errors", json::array()}}.dump(),
                  kJson);
}

void Sandbox::Impl::GetVersion(const std::string& id, httplib::Response& res) const {
  std::lock_guard lock(mutex);
  for (const UploadedFile& file : received.files) {
    if (file.id != id) continue;
    // System fields included, so a PATCH of the record as read back shows whether the job
    // leaves them out.
    res.set_content(json{{"attributes",
                          {{"type", "ContentVersion"},
                           {"url", fmt::format("{}/sobjects/ContentVersion/{}", kDataPath, id)}}},
                         {"Id", file.id},
                         {"ContentDocumentId", file.document_id},
                         {"Title", file.title},
                         {"PathOnClient", file.path_on_client},
                         {"OwnerId", file.owner_id},
                         {"ContentLocation", "S"},
                         {"VersionNumber", "1"},
                         {"ContentSize", file.bytes.size()},
                         {"temp__c", file.temp},
                         {"CreatedById", kUserId},
                         {"CreatedDate", "2024-03-15T08:00:00.000+0000"},
                         {"LastModifiedById", kUserId},
                         {"LastModifiedDate", "2024-03-15T08:00:00.000+0000"},
                         {"SystemModstamp", "2024-03-15T08:00:00.000+0000"},
                         {"IsDeleted", false}}
                        .dump(),
                    kJson);
    return;
  }
  SalesforceError(res, 404, "NOT_FOUND", "The requested resource does not exist");
}

void Sandbox::Impl::PatchVersion(const httplib::Request& req, const std::string& id,
                                 httplib::Response& res) {
  auto body = JsonObject(req, res);
  if (!body) return;
  static const std::set<std::string> kReadOnly = {
      "Id",        "attributes",       "CreatedById",      "CreatedDate",
      "IsDeleted", "LastModifiedById", "LastModifiedDate", "SystemModstamp"};
  for (const auto& [key, value] : body->items()) {
    if (kReadOnly.contains(key)) {
      SalesforceError(res, 400, "INVALID_FIELD_FOR_INSERT_UPDATE",
                      "Unable to create/update fields: " + key);
      return;
    }
  }
  std::lock_guard lock(mutex);
  for (UploadedFile& file : received.files) {
    if (file.id != id) continue;
    if (body->contains("temp__c") && (*body)["temp__c"].is_boolean()) {
      file.temp = (*body)["temp__c"];
    }
    res.status = 204;
    return;
  }
  SalesforceError(res, 404, "NOT_FOUND", "The requested resource does not exist");
}

void Sandbox::Impl::CreateLink(const httplib::Request& req, httplib::Response& res) {
  auto body = JsonObject(req, res);
  if (!body) return;
  static const std::set<std::string> kFields = {"ContentDocumentId", "LinkedEntityId", "ShareType",
                                                "Visibility"};
  if (!OnlyTextFields(*body, kFields, "ContentDocumentLink", res)) return;
  DocumentLink link;
  link.document_id = body->value("ContentDocumentId", "");
  link.linked_entity_id = body->value("LinkedEntityId", "");
  link.share_type = body->value("ShareType", "");
  link.visibility = body->value("Visibility", "");
  std::lock_guard lock(mutex);
  bool document = false;
  for (const UploadedFile& file : received.files) document |= file.document_id == link.document_id;
  if (!document || !record_ids.contains(link.linked_entity_id)) {
    SalesforceError(res, 400, "FIELD_INTEGRITY_EXCEPTION",
                    "Linked Entity ID: id value of incorrect type: " + link.linked_entity_id);
    return;
  }
  if ((link.share_type != "V" && link.share_type != "C" && link.share_type != "I") ||
      (link.visibility != "AllUsers" && link.visibility != "InternalUsers")) {
    SalesforceError(res, 400, "INVALID_OR_NULL_FOR_RESTRICTED_PICKLIST",
                    "bad value for restricted picklist field");
    return;
  }
  link.id = NewId("06A");
  received.links.push_back(link);
  res.status = 201;
  res.set_content(json{{"id", link.id}, {"success", true}, {"errors", json::array()}}.dump(),
                  kJson);
}

void Sandbox::Impl::Teams(const httplib::Request& req, httplib::Response& res, bool workflow) {
  json body = json::parse(req.body, nullptr, false);
  bool valid = false;
  if (!workflow) {
    valid = body.is_object() && body.contains("title") && body["title"].is_string() &&
            body.contains("text") && body["text"].is_string();
  } else if (body.is_object() && body.value("type", "") == "message" &&
             body.contains("attachments") && body["attachments"].is_array() &&
             !body["attachments"].empty()) {
    valid = true;
    for (const json& attachment : body["attachments"]) {
      valid = valid && attachment.is_object() &&
              attachment.value("contentType", "") == "application/vnd.microsoft.card.adaptive" &&
              attachment.contains("content") && attachment["content"].is_object() &&
              attachment["content"].value("type", "") == "AdaptiveCard";
    }
  }
  if (!valid) {
    res.status = 400;
    res.set_content(workflow ? R"({"error":{"code":"InvalidRequestContent"}})"
                             : "Bad payload received by generic incoming webhook.",
                    workflow ? "application/json" : "text/plain");
  } else if (workflow) {
    res.status = 202;
  } else {
    res.status = 200;
    res.set_content("1", "text/plain; charset=utf-8");
  }
  std::lock_guard lock(mutex);
  received.teams.push_back({workflow, req.get_header_value("Content-Type"), req.body, res.status});
}

Sandbox::Sandbox(DataSet data, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(data), std::move(settings))) {}

Sandbox::~Sandbox() { Stop(); }

void Sandbox::Start() {
  impl_->portal.Start();
  impl_->pdf.Start();
  impl_->salesforce.Start();
  impl_->teams.Start();
}

void Sandbox::Stop() {
  impl_->portal.Stop();
  impl_->pdf.Stop();
  impl_->salesforce.Stop();
  impl_->teams.Stop();
}

std::string Sandbox::PortalBaseUrl() const {
  return impl_->portal.BaseUrl() + std::string(kPortalPath);
}

std::string Sandbox::PdfHostUrl() const { return impl_->pdf.BaseUrl(); }

std::string Sandbox::SalesforceUrl() const { return impl_->salesforce.BaseUrl(); }

std::string Sandbox::TeamsUrl(TeamsKind kind) const {
  if (kind == TeamsKind::kConnector) return impl_->teams.BaseUrl() + std::string(kConnectorPath);
  return fmt::format("{}{}?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig={}",
                     impl_->teams.BaseUrl(), kWorkflowPath, kWorkflowSig);
}

std::string Sandbox::UserId() const { return std::string(kUserId); }

std::vector<std::pair<std::string, std::string>> Sandbox::JobSettings() const {
  const Settings& s = impl_->settings;
  bool password = s.auth == Auth::kPassword;
  std::vector<std::pair<std::string, std::string>> out = {
      {"VADUDO_ID", s.vadudo_id},
      {"VADUDO_SECRET", s.vadudo_secret},
      {"TEAMS_URL", TeamsUrl(s.teams)},
  };
  if (password) {
    out.insert(out.end(), {{"SALESFORCE_USER", s.sf_user}, {"SALESFORCE_PWD", s.sf_password}});
  }
  out.push_back({"SALESFORCE_CLIENT_ID", s.sf_client_id});
  if (password) {
    out.push_back({"SALESFORCE_SECURITY_TOKEN", s.sf_security_token});
  } else {
    out.push_back({"SALESFORCE_CLIENT_SECRET", s.sf_client_secret});
  }
  out.insert(out.end(),
             {{"VADUDO_BASE_URL", PortalBaseUrl()},
              {"SALESFORCE_LOGIN_URL", SalesforceUrl()},
              {"SALESFORCE_AUTH", password ? "password" : "client_credentials"},
              {"TEAMS_WEBHOOK_KIND", s.teams == TeamsKind::kConnector ? "connector" : "workflow"}});
  return out;
}

Received Sandbox::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

ConnectionCounts Sandbox::Connections() const {
  return {impl_->portal.Connections(), impl_->pdf.Connections(), impl_->salesforce.Connections(),
          impl_->teams.Connections()};
}

void Sandbox::ResetConnections() {
  impl_->portal.ResetConnections();
  impl_->pdf.ResetConnections();
  impl_->salesforce.ResetConnections();
  impl_->teams.ResetConnections();
}

std::string Sandbox::PdfFor(const std::string& invoice_id) const {
  auto it = impl_->pdfs.find(invoice_id + ".pdf");
  return it == impl_->pdfs.end() ? std::string() : it->second;
}

const DataSet& Sandbox::data() const { return impl_->data; }

const Settings& Sandbox::settings() const { return impl_->settings; }

namespace {

// A value the job's .env reader and a shell both take literally.
std::string Quote(const std::string& value) {
  if (value.find('\'') == std::string::npos) return "'" + value + "'";
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string EnvFile(const Sandbox& fakes) {
  std::string text = "# Settings that point tallybridge at tallybridge-sandbox.\n";
  text += "export LOG_LEVEL='debug'\n";
  for (const auto& [key, value] : fakes.JobSettings()) {
    text += fmt::format("export {}={}\n", key, Quote(value));
  }
  return text;
}

std::string Summary(const Received& received, const ConnectionCounts& connections) {
  std::string out;
  out += fmt::format("Facture_Vadudo__c records created: {}\n", received.created.size());
  for (const FactureRecord& r : received.created) {
    out += fmt::format("  {} {} facture {} compte {} date {} HT {:.2f} TTC {:.2f}\n", r.id, r.name,
                       r.vadudo_id, r.compte, r.date, r.ht, r.ttc);
  }
  out += fmt::format("Files uploaded (ContentVersion): {}\n", received.files.size());
  for (const UploadedFile& f : received.files) {
    out += fmt::format("  {} \"{}\" {} bytes, document {}, temp__c {}\n", f.id, f.title,
                       f.bytes.size(), f.document_id, f.temp);
  }
  out += fmt::format("Links (ContentDocumentLink): {}\n", received.links.size());
  for (const DocumentLink& l : received.links) {
    out += fmt::format("  {} document {} -> record {} ({}, {})\n", l.id, l.document_id,
                       l.linked_entity_id, l.share_type, l.visibility);
  }
  out += fmt::format("Teams messages: {}\n", received.teams.size());
  for (const TeamsPost& t : received.teams) {
    out +=
        fmt::format("  {} webhook, answered {}\n", t.workflow ? "workflow" : "connector", t.status);
    json body = json::parse(t.body, nullptr, false);
    if (!t.workflow && body.is_object()) {
      out += fmt::format("  {}\n", body.value("title", ""));
      std::string text = body.value("text", "");
      for (size_t pos; (pos = text.find("<br />")) != std::string::npos;) {
        text.replace(pos, 6, "\n  ");
      }
      out += fmt::format("  {}\n", text);
    } else if (t.workflow && body.is_object()) {
      CardTexts(body, out);
    } else {
      out += fmt::format("  {}\n", t.body);
    }
  }
  out += fmt::format("Logins: {}\n", received.logins.size());
  if (!received.unexpected.empty()) {
    out += fmt::format("Requests no fake route knows: {}\n", received.unexpected.size());
    for (const std::string& u : received.unexpected) out += "  " + u + "\n";
  }
  out +=
      fmt::format("TCP connections accepted: portal {}, pdf {}, salesforce {}, teams {}\n",
                  connections.portal, connections.pdf, connections.salesforce, connections.teams);
  return out;
}

}  // namespace sandbox
