// The org's SOAP and OAuth logins (client credentials, JWT bearer), the session check of every
// REST call and the count of its daily API allocation.
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "fakes/salesforce_org.h"

namespace fakes {
namespace {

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

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // JSON Web Tokens leave out the padding; a padded part is no JWT.
  if (standard.find('=') != std::string::npos) return std::nullopt;
  while (standard.size() % 4 != 0) standard += '=';
  return wire::DecodeBase64(standard);
}

// Whether `signature` is the RS256 signature of `data` by the key of the PEM certificate.
bool VerifiedRS256(const std::string& certificatePem, std::string_view data,
                   std::string_view signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()),
                                                          &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!key || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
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
  if (user != options.user || password != options.password + options.securityToken) {
    fault("sf:INVALID_LOGIN",
          "INVALID_LOGIN: Invalid username, password, security token; or user locked out.");
    return;
  }
  const std::string session = IssueSession("session");
  res.set_content(SoapLoginAnswer(host.BaseUrl(), session, std::string(kUserId), user),
                  "text/xml;charset=utf-8");
}

void Salesforce::Impl::Token(const httplib::Request& req, httplib::Response& res) {
  auto oauth_error = [&res](std::string_view error, std::string_view description) {
    res.status = 400;
    res.set_content(json{{"error", error}, {"error_description", description}}.dump(), kJson);
  };
  if (req.get_param_value("grant_type") == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    JwtBearer(req, res);
    return;
  }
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
  if (id != options.clientId || secret != options.clientSecret) {
    oauth_error("invalid_client", "invalid client credentials");
    return;
  }
  const std::string token = IssueSession("oauth");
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

// The answers and refusals recorded from Salesforce's token endpoint for this flow.
void Salesforce::Impl::JwtBearer(const httplib::Request& req, httplib::Response& res) {
  auto oauth_error = [&res](std::string_view error, std::string_view description) {
    res.status = 400;
    res.set_content(json{{"error", error}, {"error_description", description}}.dump(), kJson);
  };
  {
    std::lock_guard lock(mutex);
    logins.push_back("jwt_bearer");
  }
  const std::string assertion = req.get_param_value("assertion");
  const std::size_t first = assertion.find('.');
  const std::size_t second = first == std::string::npos ? first : assertion.find('.', first + 1);
  if (second == std::string::npos || assertion.find('.', second + 1) != std::string::npos) {
    oauth_error("invalid_grant", "invalid assertion");
    return;
  }
  auto header_text = Base64UrlDecode(std::string_view(assertion).substr(0, first));
  auto claims_text =
      Base64UrlDecode(std::string_view(assertion).substr(first + 1, second - first - 1));
  auto signature = Base64UrlDecode(std::string_view(assertion).substr(second + 1));
  json header = header_text ? json::parse(*header_text, nullptr, false) : json();
  json claims = claims_text ? json::parse(*claims_text, nullptr, false) : json();
  if (!signature || !header.is_object() || !claims.is_object() ||
      header.value("alg", "") != "RS256" ||
      !VerifiedRS256(options.jwtCertificate, std::string_view(assertion).substr(0, second),
                     *signature)) {
    oauth_error("invalid_grant", "invalid assertion");
    return;
  }
  auto text = [&claims](const char* key) {
    auto it = claims.find(key);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("iss") != options.clientId) {
    oauth_error("invalid_client_id", "client identifier invalid");
    return;
  }
  const std::string base = host.BaseUrl();
  if (text("aud") != base && text("aud") != "https://login.salesforce.com") {
    oauth_error("invalid_grant", "audience is invalid");
    return;
  }
  auto exp = claims.find("exp");
  std::int64_t now = 0;
  {
    std::lock_guard lock(mutex);
    now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  if (exp == claims.end() || !exp->is_number_integer() || exp->get<std::int64_t>() <= now) {
    oauth_error("invalid_grant", "expired authorization code");
    return;
  }
  // At most 3 minutes ahead, as Salesforce asks.
  if (exp->get<std::int64_t>() > now + 180) {
    oauth_error("invalid_grant", "invalid assertion");
    return;
  }
  const std::vector<std::string> approved =
      options.jwtUsers.empty() ? std::vector<std::string>{options.user} : options.jwtUsers;
  if (std::find(approved.begin(), approved.end(), text("sub")) == approved.end()) {
    oauth_error("invalid_grant", "user hasn't approved this consumer");
    return;
  }
  const std::string token = IssueSession("jwt");
  res.set_content(json{{"access_token", token},
                       {"scope", "api"},
                       {"instance_url", base},
                       {"id", fmt::format("{}/id/{}/{}", base, kOrgId, kUserId)},
                       {"token_type", "Bearer"}}
                      .dump(),
                  kJson);
}

bool Salesforce::Impl::Authorized(const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("Authorization");
  std::lock_guard lock(mutex);
  if (header.starts_with("Bearer ") && tokens.contains(header.substr(7))) {
    if (apiUsed >= apiAllocation) {
      res.set_header("Sforce-Limit-Info", fmt::format("api-usage={}/{}", apiUsed, apiAllocation));
      wire::SalesforceError(res, 403, "REQUEST_LIMIT_EXCEEDED", "TotalRequests Limit exceeded.");
      return false;
    }
    ++apiUsed;
    res.set_header("Sforce-Limit-Info", fmt::format("api-usage={}/{}", apiUsed, apiAllocation));
    return true;
  }
  res.status = 401;
  res.set_content(R"([{"message":"Session expired or invalid","errorCode":"INVALID_SESSION_ID"}])",
                  kJson);
  return false;
}

}  // namespace fakes
