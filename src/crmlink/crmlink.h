// crmlink: a small general Salesforce client. Password (SOAP), OAuth client-credentials or
// OAuth JWT bearer login, authenticated REST calls, Salesforce error decoding, SOQL queries,
// records held as field maps, and file upload as ContentVersion.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.h"

#include "http/http.h"

struct evp_pkey_st;

namespace crmlink {

// A refused Salesforce call. Reach it from an error with err.Payload<SalesforceError>().
struct SalesforceError {
  std::string Message;
  std::int64_t HttpCode = 0;
  std::string ErrorCode;
  std::string ErrorMessage;
  // The answer's Retry-After header, when it had one: how long the org asks callers to wait.
  std::string retryAfter;
  // The fields the first error names, when it names any (Salesforce often leaves this empty).
  std::vector<std::string> fields;
  // False when the refusal's answer broke off before its end; timedOut when a time limit cut it.
  bool complete = true;
  bool timedOut = false;

  // The refusal as the HTTP layer's retry policy judges it, with Salesforce's own test of it
  // (TransientRefusal), for a caller who sends the call again by itself.
  http::Answer Outcome() const;
};

// What the error of a call carries when its request never went out (the record could not be
// encoded, the file could not be read, the record has no type): nothing can have been stored.
struct NotSent {};

// Always returns an error carrying a SalesforceError; never fails.
errors::Error ParseSalesforceError(std::int64_t statusCode, std::string_view responseBody);

// Salesforce's own words for a refusal that passes (maintenance, a row lock, too many
// long-running requests at once): the cause that the retry line names ("503 SERVER_UNAVAILABLE"),
// or nothing. The message tells the two limits behind REQUEST_LIMIT_EXCEEDED apart. Every call of
// a Client hands this test to the HTTP layer's retry policy.
std::optional<std::string> TransientRefusal(std::int64_t statusCode, std::string_view errorCode,
                                            std::string_view message);

// REQUEST_LIMIT_EXCEEDED for the org's concurrent-request limit, which passes within seconds,
// rather than its daily allocation.
bool ConcurrentRequestLimit(std::string_view errorCode, std::string_view message);

// "authentication failure": Query on a client without a session. Compare with err.Is().
const errors::Error& ErrAuthentication();

class Client;
struct CompositeSubrequest;

namespace internal {
// The library's own way into the members below that its users do not see.
struct Access;
}  // namespace internal

// One field of an object as its describe reports it.
struct FieldDescribe {
  std::string name;
  std::string type;
  bool unique = false;
  bool externalId = false;
  bool caseSensitive = false;
  // For the calling user: whether a create or an update may set it.
  bool createable = false;
  bool updateable = false;
  bool nillable = false;
  bool defaultedOnCreate = false;
  bool autoNumber = false;
  std::int64_t length = 0;
  std::vector<std::string> referenceTo = {};
};

// What the describe of an object says of it and its fields (only those the calling user may
// read).
struct SObjectDescribe {
  std::string name;
  std::vector<FieldDescribe> fields;
  bool createable = false;
  bool updateable = false;

  // The field of that API name (compared without regard to case, as Salesforce does); null
  // when the object has none.
  const FieldDescribe* Field(std::string_view fieldName) const;
};

// An HTTP date (RFC 7231 IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"); nothing when `text` is
// not one.
std::optional<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text);
// A Salesforce dateTime value ("2027-01-02T15:04:05.000+0000", also with "Z" or "+01:00", with
// or without the fraction), in UTC; nothing when `text` is not one.
std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseDateTime(
    std::string_view text);

struct SObjectAttributes {
  std::string Type;
  std::string URL;
};

// A field value: any JSON value (numbers always held as double), or one of the two reserved
// kinds: the record's attributes and the client that serves it (shared, not owned).
using Value = std::variant<nlohmann::json, SObjectAttributes, Client*>;

// One Salesforce record: a map from field name to value. Record operations return this same
// record on success, or the cause of their failure, logging their reason on the plain logger:
// the exchange's error (with a SalesforceError payload when Salesforce answered outside 2xx,
// with an http::Failure one on a transport failure), the decoding error of a 2xx answer, or,
// with a NotSent payload, why nothing was sent.
class SObject {
 public:
  SObject() = default;

  const Value* InterfaceField(const std::string& key) const;
  // The field itself, for taking its value out; nullptr when absent.
  Value* MutableField(const std::string& key);
  std::string StringField(const std::string& key) const;
  std::string ID() const;
  void Set(const std::string& key, Value value);
  void setID(const std::string& id);
  Client* client() const;
  void setClient(Client* client);
  std::string ExternalIDFieldName() const;
  std::optional<SObjectAttributes> AttributesField() const;
  std::string Type() const;
  void setType(const std::string& typeName);
  // The subrequest of a composite call that creates this record, as Create would.
  CompositeSubrequest CreateSubrequest(const std::string& referenceId) const;

  errors::Result<SObject*> Get();
  errors::Result<SObject*> Get(const std::string& id);
  errors::Result<SObject*> Create();
  errors::Result<SObject*> Update();

  const std::map<std::string, Value>& fields() const { return fields_; }

 private:
  friend struct internal::Access;

  // The fields a create or update sends.
  std::map<std::string, Value> makeCopy() const;
  // Decodes the answer to a create; stores the new id on success.
  errors::Status setIDFromResponseData(std::string_view respData);

  std::map<std::string, Value> fields_;
};

// A record read with the time of Salesforce's answer: its Date header, the server's own clock.
struct DatedRecord {
  SObject record;
  std::chrono::sys_seconds serverTime;
};

struct QueryResult {
  std::int64_t TotalSize = 0;
  bool Done = false;
  std::string NextRecordsURL;
  std::vector<SObject> Records;
};

// One subrequest of a composite call. A later subrequest names an earlier answer's field as
// "@{referenceId.field}" in its path or body.
struct CompositeSubrequest {
  std::string method;
  // The resource below the versioned data API, such as "sobjects/Account/"; the call sends it
  // as "/services/data/vXX.X/" followed by this path.
  std::string path;
  std::string referenceId;
  std::optional<std::map<std::string, Value>> body;  // sent as a record's request copy is
};

struct CompositeSubresponse {
  std::int64_t httpStatusCode = 0;
  std::string referenceId;
  nlohmann::json body;

  bool Succeeded() const { return httpStatusCode >= 200 && httpStatusCode <= 299; }
  // A refused subrequest's answer decoded as a refused call's would be.
  errors::Error Refusal() const;
  // A subrequest that Salesforce did not carry out because another one failed.
  bool Halted() const;
};

inline constexpr std::size_t kMaxCompositeSubrequests = 25;

// An RSA private key that signs the assertions of the JWT bearer login (RS256). Copies share
// the key.
class SigningKey {
 public:
  // An unencrypted PEM RSA private key ("BEGIN PRIVATE KEY" or "BEGIN RSA PRIVATE KEY"); the
  // error says why not, in OpenSSL's words, and never holds the key.
  static errors::Result<SigningKey> FromPEM(std::string_view pem);
  // The RSASSA-PKCS1-v1_5 SHA-256 signature of `data`.
  errors::Result<std::string> SignRS256(std::string_view data) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// The org's use of its daily API allocation, as Salesforce reports it with every answer
// (Sforce-Limit-Info: api-usage=<used>/<limit>).
struct APIUsage {
  std::int64_t used = 0;
  std::int64_t limit = 0;
};

// The api-usage entry of a Sforce-Limit-Info header value ("api-usage=18/5000", possibly among
// other entries such as "per-app-api-usage=..."); nothing when it holds none.
std::optional<APIUsage> ParseLimitInfo(std::string_view header);

struct User {
  std::string id;
  std::string name;
  std::string fullName;
  std::string email;
};

// Transport bounds applied to every request of a client; zero means none.
struct Limits {
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::seconds stallTimeout{0};
};

class Client {
 public:
  Client(std::string baseURL, std::string clientID, std::string apiVersion);

  errors::Status LoginPassword(const std::string& username, const std::string& password,
                               const std::string& token);
  // OAuth 2.0 client credentials flow against baseURL + "/services/oauth2/token".
  errors::Status LoginClientCredentials(const std::string& clientID,
                                        const std::string& clientSecret);
  // OAuth 2.0 JWT bearer flow against baseURL + "/services/oauth2/token": an assertion that the
  // app `clientID` (its consumer key) issues for the user `username`, for the audience baseURL,
  // valid 3 minutes and signed with `key`. A renewal signs a new one.
  errors::Status LoginJWTBearer(const std::string& clientID, const std::string& username,
                                const SigningKey& key);

  errors::Result<QueryResult> Query(const std::string& q);
  // A new record served by this client (`SObject` of `Client`); with a type name, of that type.
  SObject NewSObject();
  SObject NewSObject(const std::string& typeName);
  errors::Result<std::string> UploadFile(const std::string& filepath);

  // One POST of up to 25 subrequests to the composite resource, sent once; with allOrNone,
  // Salesforce rolls every subrequest back when one fails. The answers come in request order.
  errors::Result<std::vector<CompositeSubresponse>> Composite(
      const std::vector<CompositeSubrequest>& requests, bool allOrNone);
  // The subrequest that UploadFile's request would be, with `extraFields` added to its body.
  errors::Result<CompositeSubrequest> UploadSubrequest(
      const std::string& filePath, const std::string& referenceId,
      const std::map<std::string, Value>& extraFields = {});
  // GET sobjects/<objectName>/describe: the object's fields and their properties.
  errors::Result<SObjectDescribe> Describe(const std::string& objectName);
  // The named fields of one record (all of them when `fields` is empty), with the Date of the
  // answer. Unlike SObject::Get, a failure is returned, not logged.
  errors::Result<DatedRecord> GetDated(const std::string& objectName, const std::string& id,
                                       const std::vector<std::string>& fields);
  void SetLimits(Limits limits) { limits_ = limits; }
  // Requests sent to Salesforce by this client, logins and retries included.
  std::uint64_t APICalls() const;
  // The latest reading of the org's API usage among the answers this client got; nothing
  // before an answer carried one.
  std::optional<APIUsage> LastAPIUsage() const;
  // Salesforce's clock: the latest Date header of its answers to this client, logins included;
  // nothing before the first answer. A time that every answer sent after it is at least.
  std::optional<std::chrono::sys_seconds> ServerTime() const;

  // Copies: a renewal may replace the session while other threads use the client.
  std::string sessionID() const;
  User user() const;
  const std::string& clientID() const { return clientID_; }
  const std::string& apiVersion() const { return apiVersion_; }
  const std::string& baseURL() const { return baseURL_; }
  std::string instanceURL() const;

 private:
  friend struct internal::Access;

  // "/services/data/vXX.X/" followed by `req`: how a subrequest names its resource.
  std::string dataPath(const std::string& req) const;
  std::string makeURL(const std::string& req) const;
  errors::Result<std::string> httpRequest(const std::string& method, const std::string& url,
                                          std::optional<std::string> body);
  // httpRequest with the whole answer: its headers too.
  errors::Result<http::Response> httpExchange(const std::string& method, const std::string& url,
                                              std::optional<std::string> body);
  errors::Result<std::string> upload(const std::string& apiPath, const std::string& filePath);
  // Both logins: limits, then the failure texts shared by the password and OAuth flows.
  errors::Result<http::Response> postLogin(http::Request request);
  // A REST exchange with the session's bearer token. A session that Salesforce no longer
  // accepts is renewed once, by the login that opened it, and the exchange repeated; when
  // several threads find it expired, one logs in again and the others use its new session.
  errors::Result<http::Response> send(http::Request request);
  // The token endpoint's answer to a grant; stores the session it opens.
  errors::Status tokenLogin(std::string grantBody, std::function<errors::Status(Client&)> relogin);
  // Keeps the answer's Sforce-Limit-Info reading, if it has one.
  void noteAPIUsage(const http::Response& response);
  // Keeps the answer's Date as ServerTime when it is later.
  void noteServerTime(const http::Response& response);
  // Stores what a login opened.
  void setSession(std::string sessionID, std::string instanceURL, User user,
                  std::function<errors::Status(Client&)> relogin);

  // One client may serve several threads: the session's fields below are read and written
  // under `mutex`, and `renewal` lets one thread at a time log in again.
  struct Locks {
    std::mutex mutex;
    std::mutex renewal;
  };
  std::shared_ptr<Locks> locks_;
  std::string sessionID_;
  User user_;
  std::string clientID_;
  std::string apiVersion_;
  std::string baseURL_;
  std::string instanceURL_;
  std::optional<APIUsage> apiUsage_;
  std::shared_ptr<http::Client> httpClient_;
  Limits limits_;
  std::optional<std::chrono::sys_seconds> serverTime_;  // under locks_->mutex
  // Repeats the last successful login; empty before one.
  std::function<errors::Status(Client&)> relogin_;
};

// Returns a new client; `url` loses one trailing "/".
std::unique_ptr<Client> NewClient(const std::string& url, const std::string& clientID,
                                  const std::string& apiVersion);

}  // namespace crmlink
