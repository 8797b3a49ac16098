// Pieces of crmlink shared between its sources and reachable by its tests and fuzz target:
// text escaping, value printing, JSON encoding and decoding of records and query pages.
#pragma once

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crmlink/crmlink.h"
#include "errors/error.h"

namespace crmlink::internal {

struct Access {
  static std::string makeURL(Client& c, const std::string& req) { return c.makeURL(req); }
  static std::string dataPath(const Client& c, const std::string& req) { return c.dataPath(req); }
  static errors::Result<std::string> httpRequest(Client& c, const std::string& method,
                                                 const std::string& url,
                                                 std::optional<std::string> body) {
    return c.httpRequest(method, url, std::move(body));
  }
  static std::map<std::string, Value> makeCopy(const SObject& r) { return r.makeCopy(); }
  static errors::Status setIDFromResponseData(SObject& r, std::string_view respData) {
    return r.setIDFromResponseData(respData);
  }
};

// The error of a call whose request never went out: `message`, with a NotSent payload.
inline errors::Error NotSentError(std::string message) {
  return errors::Error::WithPayload(std::move(message), NotSent{});
}

// The full REST URL of `req`, a resource below the versioned data API.
inline std::string makeURL(Client& c, const std::string& req) { return Access::makeURL(c, req); }
// "/services/data/vXX.X/" followed by `req`, as a composite subrequest names its resource.
inline std::string dataPath(const Client& c, const std::string& req) {
  return Access::dataPath(c, req);
}
// One authenticated REST exchange; a SalesforceError for any status outside 2xx.
inline errors::Result<std::string> httpRequest(Client& c, const std::string& method,
                                               const std::string& url,
                                               std::optional<std::string> body) {
  return Access::httpRequest(c, method, url, std::move(body));
}
// The fields a create or update sends.
inline std::map<std::string, Value> makeCopy(const SObject& r) { return Access::makeCopy(r); }
// Decodes the answer to a create; stores the new id on success.
inline errors::Status setIDFromResponseData(SObject& r, std::string_view respData) {
  return Access::setIDFromResponseData(r, respData);
}

// Scheme and host of a URL, or the text "Failed to parse URL input".
std::string parseHost(const std::string& input);

// The fields a create or update never sends.
extern const std::vector<std::string> BlacklistedUpdateFields;

// XML text escaping of the five special characters, in one pass.
std::string EscapeXML(std::string_view text);

// URL query-component escaping: blank as "+", unreserved bytes kept, the rest as %XX.
std::string QueryEscape(std::string_view text);

// The whole file; the error names the path and the system's reason.
errors::Result<std::string> ReadWholeFile(const std::string& path);

// Standard Base64 with padding and no line breaks.
std::string Base64Encode(std::string_view bytes);

// Base64 with the URL alphabet ("-", "_") and no padding, as JSON Web Tokens write their parts.
std::string Base64URLEncode(std::string_view bytes);

struct JWTClaims {
  std::string issuer;       // iss: the app's consumer key
  std::string subject;      // sub: the user name
  std::string audience;     // aud: the login address
  std::int64_t expiry = 0;  // exp: seconds since the epoch
};

// header.claims.signature, each part base64url: the header {"alg":"RS256"}, the claims in the
// order iss, sub, aud, exp, and the RS256 signature of the first two parts joined by ".".
errors::Result<std::string> JWTAssertion(const SigningKey& key, const JWTClaims& claims);

// Bytes as their decimal values inside square brackets: "[104 105]", "[]".
std::string FormatBytes(std::string_view bytes);

// A double with the fewest digits that read back to it; exponent form below 1e-4 or from 1e6.
std::string GoFloatText(double value);

// The default text form of a decoded JSON value: "[a b]", "map[k:v]", "<nil>", "true".
std::string GoValueText(const nlohmann::json& value);

// The title of an uploaded file: its base name less its last extension.
std::string UploadTitle(std::string_view path);

// A decoded JSON value with every number turned into a double, as records hold them.
void NumbersToDouble(nlohmann::json& value);

// One JSON object, members in ascending byte order of their names, numbers in their shortest
// round-trip form; fails on a number that is not finite.
errors::Result<std::string> EncodeFields(const std::map<std::string, Value>& fields);

// One page of a query answer; every record gets `client` under "__client__".
errors::Result<QueryResult> DecodeQueryResult(std::string_view body, Client* client);

// The first element of `text` with everything before it skipped and nothing after it read;
// nothing when no element starts or the first one never ends.
std::optional<std::string_view> FirstElement(std::string_view text);

// The element reached from `node` through children of these local names, or a null node.
pugi::xml_node PathByLocalName(pugi::xml_node node, std::initializer_list<std::string_view> path);

// The character data directly inside `node`, unchanged.
std::string DirectText(pugi::xml_node node);

// Parses the first element of `text` (see FirstElement); the error is pugixml's description.
errors::Status ParseFirstElement(std::string_view text, pugi::xml_document& doc);

// The SalesforceError of a decoded refusal, its message in the usual format.
errors::Error MakeSalesforceError(std::int64_t statusCode, std::string_view errorMessage,
                                  std::string_view errorCode);

// JSON from a server holds at most this many levels of nested arrays and objects: the decoded
// values are copied and printed recursively, so a deeper answer could exhaust the stack.
inline constexpr std::size_t kMaxJSONDepth = 64;
std::string TooDeepText();

// A whole JSON document, nested at most kMaxJSONDepth levels; the error is the decoder's own
// text (with its echo of the input) or TooDeepText().
errors::Result<nlohmann::json> ParseJSON(std::string_view text);

// The decoder's error text without the echo of the input that nlohmann appends.
std::string ParseErrorText(const std::exception& e);

}  // namespace crmlink::internal
