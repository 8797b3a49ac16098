// A Salesforce org on a loopback host: the SOAP and OAuth logins, paged SOQL queries (accounts,
// stored invoices with their linked documents, the look-up of one invoice), record reads,
// creates, uploads, links, PATCH and the all-or-nothing /composite. It keeps the org's records,
// files and links, so a test can check what the org holds after a fault.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/data.h"
#include "fakes/host.h"
#include "fakes/salesforce_schema.h"

namespace fakes {

struct SalesforceOptions {
  std::string user = "integration@sandbox.example";
  std::string password = "S&ndbox<pwd>";  // travels XML-escaped in the SOAP login
  std::string securityToken = "SBXSECTOKEN93";
  std::string clientId = "tallybridge-sandbox";
  std::string clientSecret = "sbx-client-secret-52c8";
  int pageSize = 2000;    // records per query page
  int linksPageSize = 0;  // documents per nested ContentDocumentLinks result; 0: no limit
  // Session ids: empty, the org's own; otherwise this prefix and the login's number (1, 2, ...),
  // for tests that name the session they expect.
  std::string sessionPrefix = "";
  // Vadudo_Facture_Id__c is marked Unique (and External ID): a second record of one invoice is
  // refused with DUPLICATE_VALUE, and the describe says so.
  bool uniqueFactureId = true;
  // The org's objects, fields and the integration user's rights come from the metadata the
  // project ships (salesforce-org/), or from the copy in this folder when set, with these
  // changes made first. A metadata file or change that cannot be read makes the constructor
  // throw std::runtime_error.
  std::string metadataDir = "";
  std::vector<MetadataChange> metadataChanges = {};
  // JWT bearer: the X.509 certificate (PEM) uploaded to the app, against which the assertions'
  // signatures are checked; empty: every assertion is refused.
  std::string jwtCertificate = "";
  // The users pre-authorised for the app (the assertion's sub); empty: `user` alone.
  std::vector<std::string> jwtUsers = {};
  // The org's daily API allocation, and the calls it had counted before this fake started.
  std::int64_t apiAllocation = 100000;
  std::int64_t apiUsed = 0;
};

struct UploadedFile {
  std::string id;  // ContentVersion
  std::string documentId;
  std::string title;
  std::string pathOnClient;
  std::string ownerId;
  std::string bytes;             // VersionData, decoded
  bool temp = false;             // temp__c
  std::string createdDate = "";  // by the org's clock
};

struct DocumentLink {
  std::string id;
  std::string documentId;
  std::string linkedEntityId;
  std::string shareType;
  std::string visibility;
};

// The routes, as Fail() and Calls() name them.
namespace sfroute {
inline constexpr const char* kLogin = "login";           // POST /services/Soap/u/NN.N
inline constexpr const char* kToken = "token";           // POST /services/oauth2/token
inline constexpr const char* kQuery = "query";           // GET .../query?q=
inline constexpr const char* kQueryMore = "query-more";  // GET .../query/01g...-N
inline constexpr const char* kCreate = "create";         // POST .../sobjects/Facture_Vadudo__c
inline constexpr const char* kUpload = "upload";         // POST .../sobjects/ContentVersion
inline constexpr const char* kLink = "link";             // POST .../sobjects/ContentDocumentLink
inline constexpr const char* kRead = "read";             // GET .../sobjects/TYPE/ID
inline constexpr const char* kPatch = "patch";           // PATCH .../sobjects/TYPE/ID
inline constexpr const char* kComposite = "composite";   // POST .../composite
inline constexpr const char* kDescribe = "describe";     // GET .../sobjects/TYPE/describe
}  // namespace sfroute

// The SOAP login's answer and fault, built once for every fake and test.
std::string SoapLoginAnswer(const std::string& server_url, const std::string& session_id,
                            const std::string& user_id, const std::string& user_name);
std::string SoapFault(std::string_view code, std::string_view message);

// The two refusals of the data set's invoice faults (status 400).
inline constexpr std::string_view kRecordRefusedBody =
    R"([{"message":"Montant hors plage autorisée","errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION","fields":[]}])";
inline constexpr std::string_view kUploadRefusedBody =
    R"([{"message":"Storage limit exceeded","errorCode":"STORAGE_LIMIT_EXCEEDED","fields":[]}])";

// The queries the job sends, as tests send them; the org reads any of their kind.
inline constexpr std::string_view kAccountsQuery =
    "SELECT Name, Id, Sage_Id_Compte_Client__c, Type FROM Account WHERE Type = 'Client' AND "
    "Sage_Id_Compte_Client__c != ''";
inline constexpr std::string_view kFacturesQuery =
    "SELECT Name, Id, Compte__c, Vadudo_Facture_Id__c, DateFacture__c, Total_HT__c, "
    "Total_TTC__c, (SELECT ContentDocumentId FROM ContentDocumentLinks) FROM Facture_Vadudo__c";
// Followed by the portal id as a SOQL string literal.
inline constexpr std::string_view kLookupQueryPrefix =
    "SELECT Id, (SELECT ContentDocumentId FROM ContentDocumentLinks) FROM Facture_Vadudo__c "
    "WHERE Vadudo_Facture_Id__c = ";

// A time as an HTTP Date header writes it ("Sat, 02 Jan 2027 15:04:05 GMT") and as a
// Salesforce dateTime field holds it ("2027-01-02T15:04:05.000+0000").
std::string HttpDate(std::chrono::system_clock::time_point t);
std::string SalesforceDateTime(std::chrono::system_clock::time_point t);

// `text` as a SOQL string literal: quotes around, a backslash before \ and ', and the escapes
// \n \r \t \b \f \".
std::string SoqlLiteral(std::string_view text);

class Salesforce {
 public:
  explicit Salesforce(SalesforceOptions options = {});
  ~Salesforce();
  Salesforce(const Salesforce&) = delete;
  Salesforce& operator=(const Salesforce&) = delete;

  // The org's content; add before Start().
  void AddAccount(const Account& account);  // its invoices are ignored
  // A record stored before the run (an empty id gets one), `age` before the org's clock; with
  // `record.withFile`, a file is uploaded and linked to it. Returns the record's id.
  std::string AddRecord(FactureRecord record, std::chrono::system_clock::duration age = {});
  // A file uploaded `age` before the org's clock (owned by the org's user unless `file.ownerId`
  // says otherwise), linked to `linkedTo` when it names a record, its link as old. Ids left empty
  // are given. Returns the document's id.
  std::string AddFile(UploadedFile file, const std::string& linkedTo = "",
                      std::chrono::system_clock::duration age = {});
  // Creates of a record for this portal id, or uploads of a file of this PathOnClient, are
  // refused with `body` (status 400), whatever the call number.
  void RefuseRecord(const std::string& vadudoId,
                    std::string body = std::string(kRecordRefusedBody));
  void RefuseUpload(const std::string& pathOnClient,
                    std::string body = std::string(kUploadRefusedBody));

  void Start();
  void Stop();
  std::string BaseUrl() const;  // login and instance address, no path
  std::string UserId() const;   // the logged-in user, owner of uploaded files
  const SalesforceOptions& options() const;
  Host& host();
  const Host& host() const;
  // Shorthands for host().Fail and host().Script with the sfroute names.
  void Fail(const std::string& route, int call, Fault fault);
  void Script(const std::string& route, std::vector<Fault> answers);
  // A canned answer for requests whose method is `method` and whose decoded path matches
  // `pattern` (req.matches holds the groups): it stands in for the org's own route, which still
  // counts the call and keeps its faults, and serves paths the org does not know. Add before
  // Start().
  void Answer(std::string method, const std::string& pattern, Host::Handler handler);
  // The org's clock, which its Date headers and the CreatedDate of new records read; the
  // system clock unless set. May be changed while serving.
  void SetClock(std::function<std::chrono::system_clock::time_point()> clock);
  // The clock set to the system clock plus `offset`: a later run, without waiting.
  void ShiftClock(std::chrono::system_clock::duration offset);
  // Every session handed out so far becomes invalid: the next REST call is answered 401
  // INVALID_SESSION_ID.
  void ExpireSessions();
  // The org's API calls counted so far and its daily allocation, as Sforce-Limit-Info reports
  // them; may be changed while serving.
  void SetAPIUsage(std::int64_t used, std::int64_t allocation);
  std::int64_t APIUsed() const;

  // What the org holds now, in creation order (stored records first).
  std::vector<FactureRecord> Records() const;
  std::vector<FactureRecord> RecordsFor(const std::string& vadudoId) const;
  std::vector<UploadedFile> Files() const;
  std::vector<DocumentLink> Links() const;
  // The documents linked to a record, in link order.
  std::vector<std::string> LinkedDocuments(const std::string& record_id) const;
  // Records created through the API (not the stored ones).
  std::vector<FactureRecord> Created() const;
  // "password", "client_credentials" or "jwt_bearer", refused ones too
  std::vector<std::string> Logins() const;
  std::vector<std::string> Sessions() const;    // every session id handed out
  std::vector<std::string> Unexpected() const;  // "METHOD target" of requests no route knows
  // "METHOD target" of every REST request (under /services/data), in order.
  std::vector<std::string> RestCalls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
