#include "crmlink/crmlink.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include "crmlink/internal.h"
#include "http/http.h"
#include "logging/log.h"

namespace crmlink {
namespace {

using json = nlohmann::json;

constexpr const char* kLoginEnvelope = R"(<?xml version="1.0" encoding="utf-8" ?>
<env:Envelope
        xmlns:xsd="http://www.w3.org/2001/XMLSchema"
        xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
        xmlns:env="http://schemas.xmlsoap.org/soap/envelope/"
        xmlns:urn="urn:partner.soap.sforce.com">
    <env:Header>
        <urn:CallOptions>
            <urn:client>{}</urn:client>
            <urn:defaultNamespace>sf</urn:defaultNamespace>
        </urn:CallOptions>
    </env:Header>
    <env:Body>
        <n1:login xmlns:n1="urn:partner.soap.sforce.com">
            <n1:username>{}</n1:username>
            <n1:password>{}{}</n1:password>
        </n1:login>
    </env:Body>
</env:Envelope>)";

bool Success(long status) { return status >= 200 && status <= 299; }

// Query pages hold at most 2,000 rows; an answer this large is a fault, not data.
constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{32} << 20;

// A field of the first entry of a REST error list, or empty.
std::string FirstErrorField(const std::string& body, const char* field) {
  json list = json::parse(body, nullptr, false);
  if (!list.is_array() || list.empty() || !list[0].is_object()) return {};
  auto it = list[0].find(field);
  return it != list[0].end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string FirstErrorCode(const std::string& body) { return FirstErrorField(body, "errorCode"); }

// The retry policy's test of an answer; a success is never decoded.
std::optional<std::string> TransientAnswer(const http::Response& response) {
  if (Success(response.status)) return std::nullopt;
  return TransientRefusal(response.status, FirstErrorCode(response.body),
                          FirstErrorField(response.body, "message"));
}

// A login must hand the session to an address that keeps it secret.
errors::Status CheckInstance(const std::string& serverURL) {
  if (http::IsHttpsOrLoopback(serverURL)) return {};
  std::string shown = http::SchemeAndHost(serverURL);
  return errors::Fail(fmt::format(
      "error occurred parsing login response: instance address {} is neither https nor loopback",
      logging::Outside(shown.empty() ? serverURL : shown)));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool ConcurrentRequestLimit(std::string_view errorCode, std::string_view message) {
  // "ConcurrentPerOrgLongTxn Limit exceeded", "ConcurrentRequests (Concurrent API Requests) ...";
  // the daily allocation says "TotalRequests Limit exceeded."
  return errorCode == "REQUEST_LIMIT_EXCEEDED" && message.find("Concurrent") != message.npos;
}

std::optional<std::string> TransientRefusal(std::int64_t statusCode, std::string_view errorCode,
                                            std::string_view message) {
  if (Success(statusCode)) return std::nullopt;
  if (errorCode != "SERVER_UNAVAILABLE" && errorCode != "UNABLE_TO_LOCK_ROW" &&
      !ConcurrentRequestLimit(errorCode, message)) {
    return std::nullopt;
  }
  return fmt::format("{} {}", statusCode, errorCode);
}

http::Answer SalesforceError::Outcome() const {
  return http::Answer{.status = static_cast<long>(HttpCode),
                      .complete = complete,
                      .timedOut = timedOut,
                      .retryAfter = retryAfter,
                      .passes = TransientRefusal(HttpCode, ErrorCode, ErrorMessage)};
}

errors::Result<std::string> internal::ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return errors::Fail(fmt::format("open {}: {}", path, std::generic_category().message(errno)));
  }
  std::string bytes;
  char buffer[65536];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) bytes.append(buffer, n);
  if (std::ferror(file.get())) {
    return errors::Fail(fmt::format("read {}: {}", path, std::generic_category().message(errno)));
  }
  return bytes;
}

namespace {

// A refused REST call: the decoded Salesforce error, with the wait the org asks for.
errors::Error Refusal(const http::Response& response) {
  errors::Error refusal = ParseSalesforceError(response.status, response.body);
  SalesforceError fields = *refusal.Payload<SalesforceError>();
  fields.retryAfter = response.HeaderValue("Retry-After");
  fields.complete = response.complete;
  fields.timedOut = response.timedOut;
  return errors::Error::WithPayload(refusal.message(), std::move(fields));
}

// The refusal of a token request: the OAuth error object's code and description, escaped and
// cut for the log, or the status alone.
errors::Error OAuthError(long status, const std::string& body) {
  json answer = json::parse(body, nullptr, false);
  if (answer.is_object()) {
    auto error = answer.find("error");
    auto description = answer.find("error_description");
    bool hasDescription = description != answer.end() && description->is_string();
    if (error != answer.end() && error->is_string() &&
        (description == answer.end() || description->is_null() || hasDescription)) {
      return internal::MakeSalesforceError(
          status,
          hasDescription ? logging::Outside(description->get<std::string>()) : std::string(),
          logging::Outside(error->get<std::string>()));
    }
  }
  // Salesforce's own error list or fault, but never the body itself: a proxy that echoes the
  // request would show the client secret.
  errors::Error decoded = ParseSalesforceError(status, body);
  const SalesforceError* fields = decoded.Payload<SalesforceError>();
  if (fields != nullptr && fields->Message == body) {
    return internal::MakeSalesforceError(status, "", "");
  }
  return decoded;
}

std::string LastPathSegment(std::string_view url) {
  size_t end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

Client::Client(std::string baseURL, std::string clientID, std::string apiVersion)
    : locks_(std::make_shared<Locks>()),
      clientID_(std::move(clientID)),
      apiVersion_(std::move(apiVersion)),
      baseURL_(std::move(baseURL)),
      httpClient_(std::make_shared<http::Client>()),
      // No total limit, so a large upload can take its time; a dead peer still ends the call.
      limits_{std::chrono::seconds(30), std::chrono::seconds(120)} {}

std::unique_ptr<Client> NewClient(const std::string& url, const std::string& clientID,
                                  const std::string& apiVersion) {
  std::string base = url;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return std::make_unique<Client>(std::move(base), clientID, apiVersion);
}

std::string internal::parseHost(const std::string& input) {
  std::string host = http::SchemeAndHost(input);
  return host.empty() ? std::string("Failed to parse URL input") : host;
}

errors::Result<http::Response> Client::postLogin(http::Request request) {
  request.connectTimeout = limits_.connectTimeout;
  request.stallTimeout = limits_.stallTimeout;
  // The password or client secret is in the body: it goes nowhere but the address given.
  request.redirects = http::Redirects::kNone;
  request.resend = http::Resend::kIdempotent;
  if (errors::Status s = http::CheckURL(request.url); !s) {
    return errors::Fail("error occurred creating request: " + s.error().message());
  }
  errors::Result<http::Response> response = httpClient_->Do(request);
  if (!response) {
    return errors::Fail("error occurred submitting request: " + response.error().message());
  }
  noteAPIUsage(*response);
  noteServerTime(*response);
  return response;
}

errors::Status Client::LoginPassword(const std::string& username, const std::string& password,
                                     const std::string& token) {
  // The token is escaped too: Salesforce's are letters and digits, but a "<" or "&" would make
  // an envelope that Salesforce refuses.
  std::string envelope = fmt::format(fmt::runtime(kLoginEnvelope), clientID_, username,
                                     internal::EscapeXML(password), internal::EscapeXML(token));
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/services/Soap/u/{}", baseURL_, apiVersion_);
  request.headers = {{"Content-Type", "text/xml"}, {"Charset", "UTF-8"}, {"SOAPAction", "login"}};
  request.body = std::move(envelope);
  errors::Result<http::Response> response = postLogin(std::move(request));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200)
    return std::unexpected(ParseSalesforceError(response->status, response->body));
  if (!response->complete) {
    return errors::Fail("error occurred reading response data: " + response->failure);
  }

  pugi::xml_document doc;
  if (errors::Status s = internal::ParseFirstElement(response->body, doc); !s) {
    return errors::Fail("error occurred parsing login response: " + s.error().message());
  }
  pugi::xml_node root = doc.document_element();
  std::string_view rootName = root.name();
  if (size_t colon = rootName.rfind(':'); colon != std::string_view::npos) {
    rootName.remove_prefix(colon + 1);
  }
  if (rootName != "Envelope") {
    return errors::Fail(fmt::format(
        "error occurred parsing login response: expected element <Envelope> but have <{}>",
        rootName));
  }
  auto field = [&](std::initializer_list<std::string_view> tail) {
    std::vector<std::string_view> path{"Body", "loginResponse", "result"};
    path.insert(path.end(), tail);
    pugi::xml_node node = root;
    for (std::string_view step : path) node = internal::PathByLocalName(node, {step});
    return internal::DirectText(node);
  };
  std::string serverURL = field({"serverUrl"});
  // An answer without a server address opens no session to protect (see Query).
  if (!serverURL.empty()) {
    if (errors::Status s = CheckInstance(serverURL); !s) return s;
  }
  User user;
  user.id = field({"userId"});
  user.name = field({"userInfo", "userName"});
  user.email = field({"userInfo", "userEmail"});
  user.fullName = field({"userInfo", "userFullName"});
  setSession(field({"sessionId"}), internal::parseHost(serverURL), std::move(user),
             [username, password, token](Client& c) {
               return c.LoginPassword(username, password, token);
             });
  return {};
}

errors::Status Client::LoginClientCredentials(const std::string& clientID,
                                              const std::string& clientSecret) {
  return tokenLogin("grant_type=client_credentials&client_id=" + internal::QueryEscape(clientID) +
                        "&client_secret=" + internal::QueryEscape(clientSecret),
                    [clientID, clientSecret](Client& c) {
                      return c.LoginClientCredentials(clientID, clientSecret);
                    });
}

errors::Status Client::LoginJWTBearer(const std::string& clientID, const std::string& username,
                                      const SigningKey& key) {
  // Salesforce takes an assertion valid at most 3 minutes.
  const auto expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                               std::chrono::minutes(3));
  errors::Result<std::string> assertion =
      internal::JWTAssertion(key, {.issuer = clientID,
                                   .subject = username,
                                   .audience = baseURL_,
                                   .expiry = expiry.time_since_epoch().count()});
  if (!assertion) {
    return errors::Fail("error occurred creating request: " + assertion.error().message());
  }
  return tokenLogin(
      "grant_type=" + internal::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
          "&assertion=" + internal::QueryEscape(*assertion),
      [clientID, username, key](Client& c) { return c.LoginJWTBearer(clientID, username, key); });
}

errors::Status Client::tokenLogin(std::string grantBody,
                                  std::function<errors::Status(Client&)> relogin) {
  http::Request request;
  request.method = "POST";
  request.url = baseURL_ + "/services/oauth2/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(grantBody);
  errors::Result<http::Response> response = postLogin(std::move(request));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return std::unexpected(OAuthError(response->status, response->body));
  if (!response->complete) {
    return errors::Fail("error occurred reading response data: " + response->failure);
  }

  auto parseFailure = [](std::string_view why) {
    return errors::Fail("error occurred parsing login response: " + std::string(why));
  };
  json answer;
  try {
    answer = json::parse(response->body);
  } catch (const json::exception& e) {
    // Without the echo of the input: the answer may hold the access token.
    return parseFailure(internal::ParseErrorText(e));
  }
  if (!answer.is_object()) {
    return parseFailure(
        fmt::format("cannot decode JSON {} into a token response", answer.type_name()));
  }
  auto text = [&](const char* key, bool required) -> errors::Result<std::string> {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
    if (!required && (it == answer.end() || it->is_null())) return std::string();
    return parseFailure(
        fmt::format("token response member \"{}\" is missing or not a string", key));
  };
  errors::Result<std::string> accessToken = text("access_token", true);
  if (!accessToken) return std::unexpected(accessToken.error());
  errors::Result<std::string> instanceURL = text("instance_url", true);
  if (!instanceURL) return std::unexpected(instanceURL.error());
  errors::Result<std::string> identity = text("id", false);
  if (!identity) return std::unexpected(identity.error());

  if (errors::Status s = CheckInstance(*instanceURL); !s) return s;

  User user;
  user.id = LastPathSegment(*identity);
  setSession(std::move(*accessToken), internal::parseHost(*instanceURL), std::move(user),
             std::move(relogin));
  return {};
}

void Client::setSession(std::string sessionID, std::string instanceURL, User user,
                        std::function<errors::Status(Client&)> relogin) {
  std::lock_guard lock(locks_->mutex);
  sessionID_ = std::move(sessionID);
  instanceURL_ = std::move(instanceURL);
  user_ = std::move(user);
  relogin_ = std::move(relogin);
}

std::string Client::sessionID() const {
  std::lock_guard lock(locks_->mutex);
  return sessionID_;
}

User Client::user() const {
  std::lock_guard lock(locks_->mutex);
  return user_;
}

std::string Client::instanceURL() const {
  std::lock_guard lock(locks_->mutex);
  return instanceURL_;
}

std::string Client::makeURL(const std::string& req) const { return instanceURL() + dataPath(req); }

std::uint64_t Client::APICalls() const { return httpClient_->Sent(); }

std::optional<APIUsage> ParseLimitInfo(std::string_view header) {
  static constexpr std::string_view kKey = "api-usage=";
  for (size_t at = header.find(kKey); at != std::string_view::npos;
       at = header.find(kKey, at + 1)) {
    // Not the tail of "per-app-api-usage=".
    if (at > 0 && header[at - 1] != ',' && header[at - 1] != ' ') continue;
    std::string_view rest = header.substr(at + kKey.size());
    APIUsage usage;
    auto [slash, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), usage.used);
    if (ec != std::errc() || slash == rest.data() + rest.size() || *slash != '/') return {};
    auto [end, ec2] = std::from_chars(slash + 1, rest.data() + rest.size(), usage.limit);
    if (ec2 != std::errc() || usage.used < 0 || usage.limit <= 0) return {};
    if (end != rest.data() + rest.size() && *end != ',' && *end != ' ') return {};
    return usage;
  }
  return std::nullopt;
}

void Client::noteAPIUsage(const http::Response& response) {
  const std::string header = response.HeaderValue("Sforce-Limit-Info");
  if (header.empty()) return;
  std::optional<APIUsage> usage = ParseLimitInfo(header);
  if (!usage) return;
  std::lock_guard lock(locks_->mutex);
  apiUsage_ = usage;
}

std::optional<APIUsage> Client::LastAPIUsage() const {
  std::lock_guard lock(locks_->mutex);
  return apiUsage_;
}

std::optional<std::chrono::sys_seconds> Client::ServerTime() const {
  std::lock_guard lock(locks_->mutex);
  return serverTime_;
}

void Client::noteServerTime(const http::Response& response) {
  std::optional<std::chrono::sys_seconds> date = ParseHTTPDate(response.HeaderValue("Date"));
  if (!date) return;
  std::lock_guard lock(locks_->mutex);
  if (!serverTime_ || *serverTime_ < *date) serverTime_ = date;
}

errors::Result<http::Response> Client::send(http::Request request) {
  request.connectTimeout = limits_.connectTimeout;
  request.stallTimeout = limits_.stallTimeout;
  request.maxBody = kMaxAnswerBytes;
  request.redirects = http::Redirects::kSameOrigin;
  request.transientAnswer = TransientAnswer;
  auto bearer = [&request](const std::string& session) {
    for (http::Header& h : request.headers) {
      if (h.name == "Authorization") h.value = "Bearer " + session;
    }
  };
  std::string usedSession, oldInstance;
  std::function<errors::Status(Client&)> relogin;
  {
    std::lock_guard lock(locks_->mutex);
    usedSession = sessionID_;
    oldInstance = instanceURL_;
    // The login replaces relogin_ while it runs: call a copy.
    relogin = relogin_;
  }
  bearer(usedSession);
  errors::Result<http::Response> response = httpClient_->Do(request);
  if (response) noteAPIUsage(*response);
  if (response) noteServerTime(*response);
  if (!response || response->status != 401 || !relogin ||
      FirstErrorCode(response->body) != "INVALID_SESSION_ID") {
    return response;
  }
  {
    std::lock_guard renewing(locks_->renewal);
    // Another thread may have renewed it while this exchange was under way.
    if (sessionID() == usedSession) {
      logging::Info("Salesforce session expired, logging in again.");
      if (!relogin(*this)) return response;
    }
  }
  const std::string newInstance = instanceURL();
  if (newInstance != oldInstance && request.url.starts_with(oldInstance)) {
    request.url = newInstance + request.url.substr(oldInstance.size());
  }
  bearer(sessionID());
  response = httpClient_->Do(request);
  if (response) noteAPIUsage(*response);
  if (response) noteServerTime(*response);
  return response;
}

errors::Result<std::string> Client::httpRequest(const std::string& method, const std::string& url,
                                                std::optional<std::string> body) {
  errors::Result<http::Response> response = httpExchange(method, url, std::move(body));
  if (!response) return std::unexpected(response.error());
  return std::move(response->body);
}

errors::Result<http::Response> Client::httpExchange(const std::string& method,
                                                    const std::string& url,
                                                    std::optional<std::string> body) {
  if (errors::Status s = http::CheckURL(url); !s)
    return std::unexpected(internal::NotSentError(s.error().message()));
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", ""}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  // A POST creates: it is sent once, and the caller finds out what was kept before another.
  request.resend = method == "POST" ? http::Resend::kNever : http::Resend::kIdempotent;
  errors::Result<http::Response> response = send(std::move(request));
  if (!response) return std::unexpected(response.error());
  if (!Success(response->status)) return std::unexpected(Refusal(*response));
  if (!response->complete) return errors::Fail(response->failure);
  return response;
}

errors::Result<QueryResult> Client::Query(const std::string& q) {
  if (sessionID().empty()) return std::unexpected(ErrAuthentication());
  std::string url = q.starts_with("/services/data")
                        ? instanceURL() + q
                        : makeURL("query?q=" + internal::QueryEscape(q));
  errors::Result<std::string> data = httpRequest("GET", url, std::nullopt);
  if (!data) {
    std::string text = fmt::format("HTTP GET request ({}) failed: {}", url, data.error().message());
    // Salesforce's refusal stays reachable, so that a caller can tell a spent API allocation.
    if (const auto* refusal = data.error().Payload<SalesforceError>()) {
      return std::unexpected(errors::Error::WithPayload(std::move(text), *refusal));
    }
    return errors::Fail(std::move(text));
  }
  return internal::DecodeQueryResult(*data, this);
}

SObject Client::NewSObject() {
  SObject record;
  record.setClient(this);
  return record;
}

SObject Client::NewSObject(const std::string& typeName) {
  SObject record = NewSObject();
  record.setType(typeName);
  return record;
}

errors::Result<std::string> Client::UploadFile(const std::string& filepath) {
  return upload(dataPath("sobjects/ContentVersion"), filepath);
}

errors::Result<std::string> Client::upload(const std::string& apiPath,
                                           const std::string& filePath) {
  errors::Result<std::string> bytes = internal::ReadWholeFile(filePath);
  if (!bytes) return std::unexpected(internal::NotSentError(bytes.error().message()));

  nlohmann::ordered_json body;
  body["Title"] = internal::UploadTitle(filePath);
  body["ContentLocation"] = "S";
  body["OwnerId"] = user().id;
  body["PathOnClient"] = filePath;
  body["VersionData"] = internal::Base64Encode(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();

  std::string base = instanceURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request request;
  request.method = "POST";
  request.url = base + apiPath;
  request.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                     {"Accept", "application/json"},
                     {"Authorization", ""}};
  // Invalid UTF-8 in the path becomes U+FFFD rather than failing the upload.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.resend = http::Resend::kNever;
  if (errors::Status s = http::CheckURL(request.url); !s) {
    return std::unexpected(internal::NotSentError(s.error().message()));
  }

  errors::Result<http::Response> response = send(std::move(request));
  if (!response) return std::unexpected(response.error());
  if (!Success(response->status)) {
    // The decoded refusal rides along, so a caller can tell a refusal from a server fault.
    errors::Error refusal = Refusal(*response);
    return std::unexpected(errors::Error::WithPayload(
        fmt::format("ERROR: statuscode: {}, body: {}", response->status, response->body),
        *refusal.Payload<SalesforceError>()));
  }
  if (!response->complete) return errors::Fail(response->failure);

  errors::Result<json> decoded = internal::ParseJSON(response->body);
  if (!decoded) return std::unexpected(decoded.error());
  json answer = std::move(*decoded);
  std::string id;
  bool success = false;
  json errorList = json::array();
  if (!answer.is_null()) {
    if (!answer.is_object()) {
      return errors::Fail(
          fmt::format("cannot decode JSON {} into an upload response", answer.type_name()));
    }
    auto member = [&](const char* key, bool (json::*ok)() const noexcept,
                      const char* want) -> errors::Result<const json*> {
      auto it = answer.find(key);
      if (it == answer.end() || it->is_null()) return nullptr;
      if (!((*it).*ok)()) {
        return errors::Fail(fmt::format("upload response member \"{}\" is not {}", key, want));
      }
      return &*it;
    };
    auto idMember = member("id", &json::is_string, "a string");
    if (!idMember) return std::unexpected(idMember.error());
    auto successMember = member("success", &json::is_boolean, "a boolean");
    if (!successMember) return std::unexpected(successMember.error());
    auto errorsMember = member("errors", &json::is_array, "an array");
    if (!errorsMember) return std::unexpected(errorsMember.error());
    if (*idMember) id = (*idMember)->get<std::string>();
    if (*successMember) success = (*successMember)->get<bool>();
    if (*errorsMember) errorList = **errorsMember;
  }
  if (success) return id;
  return errors::Fail("ERROR: " + internal::GoValueText(errorList));
}

}  // namespace crmlink
