// Local stand-ins for the services the job talks to: the Vadudo portal, the host of its
// invoice PDFs, Salesforce (SOAP and OAuth login, SOQL, records, files) and a Teams webhook.
// Each fake listens on its own 127.0.0.1 port, so connections can be counted per host, and
// keeps in memory what the job wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

// How one invoice's import is made to fail.
enum class Fault {
  kNone,
  kPdfMissing,     // the PDF host answers 404
  kNoTotals,       // the PDF holds no totals
  kRecordRefused,  // Salesforce refuses its Facture_Vadudo__c record
  kUploadRefused,  // Salesforce refuses the upload of its PDF
};

struct Invoice {
  std::string id;    // id_facture
  std::string num;   // num_facture
  std::string date;  // date_facture, as the portal writes it ("15/03/2024")
  std::string periode;
  bool has_document = true;
  std::int64_t ht_cents = 0;
  std::int64_t ttc_cents = 0;  // as printed, which may disagree with HT × 1.2
  Fault fault = Fault::kNone;
};

struct Account {
  std::string id;  // Salesforce Account Id
  std::string name;
  std::string sage_id;
  bool portal_fails = false;  // the portal answers 500 for this client's invoice list
  std::vector<Invoice> invoices;
};

// One Facture_Vadudo__c record.
struct FactureRecord {
  std::string id;
  std::string name;
  std::string compte;
  std::string vadudo_id;
  std::string date;
  double ht = 0;
  double ttc = 0;
};

struct DataSet {
  std::vector<Account> accounts;
  std::vector<FactureRecord> stored;  // already in Salesforce before the run
};

// A few clients with new, stored, document-less and failing invoices.
DataSet DemoData();
// `accounts` clients of `invoices` new invoices each, and `stored` records of other invoices.
DataSet ScaleData(int accounts, int invoices, int stored);

// The name the job gives an invoice's downloaded PDF: id and date, "/" made "_", ".pdf".
std::string PdfFileName(const Invoice& invoice);

enum class Auth { kPassword, kClientCredentials };
enum class TeamsKind { kConnector, kWorkflow };

struct Settings {
  std::string vadudo_id = "sbx-codeapi";
  std::string vadudo_secret = "sbx-portal-token-7d41";
  std::string sf_user = "integration@sandbox.example";
  std::string sf_password = "S&ndbox<pwd>";  // travels XML-escaped in the SOAP login
  std::string sf_security_token = "SBXSECTOKEN93";
  std::string sf_client_id = "tallybridge-sandbox";
  std::string sf_client_secret = "sbx-client-secret-52c8";
  Auth auth = Auth::kPassword;              // the login the job's settings select
  TeamsKind teams = TeamsKind::kConnector;  // the webhook the job's settings select
  int page_size = 2000;                     // records per SOQL page
};

struct UploadedFile {
  std::string id;  // ContentVersion
  std::string document_id;
  std::string title;
  std::string path_on_client;
  std::string owner_id;
  std::string bytes;  // VersionData, decoded
  bool temp = false;  // temp__c, set by a PATCH
};

struct DocumentLink {
  std::string id;
  std::string document_id;
  std::string linked_entity_id;
  std::string share_type;
  std::string visibility;
};

struct TeamsPost {
  bool workflow = false;  // which of the two webhook addresses it reached
  std::string content_type;
  std::string body;
  int status = 0;
};

// What the fakes received and answered.
struct Received {
  std::vector<FactureRecord> created;
  std::vector<UploadedFile> files;
  std::vector<DocumentLink> links;
  std::vector<TeamsPost> teams;
  std::vector<std::string> logins;      // "password" or "client_credentials", refused ones too
  std::vector<std::string> sessions;    // every session id handed out
  std::vector<std::string> unexpected;  // requests no fake route knows: "METHOD target"
};

struct ConnectionCounts {
  size_t portal = 0;
  size_t pdf = 0;
  size_t salesforce = 0;
  size_t teams = 0;
};

class Sandbox {
 public:
  Sandbox(DataSet data, Settings settings);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Binds the four ports and starts serving; throws std::runtime_error when a port cannot
  // be bound.
  void Start();
  void Stop();

  std::string PortalBaseUrl() const;  // ends in "/"
  std::string PdfHostUrl() const;
  std::string SalesforceUrl() const;  // login and instance address, no path
  std::string TeamsUrl(TeamsKind kind) const;
  std::string UserId() const;  // owner of uploaded files

  // The settings that point the job at the fakes, in the order the job reads them.
  std::vector<std::pair<std::string, std::string>> JobSettings() const;

  Received received() const;
  // TCP connections each host accepted that carried at least one request.
  ConnectionCounts Connections() const;
  void ResetConnections();
  // The bytes the PDF host serves for an invoice; empty when it serves none.
  std::string PdfFor(const std::string& invoice_id) const;
  const DataSet& data() const;
  const Settings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answers to the two refusals a Fault asks for (status 400).
inline constexpr std::string_view kRecordRefusedBody =
    R"([{"message":"Montant hors plage autorisée","errorCode":"FIELD_CUSTOM_VALIDATION_EXCEPTION","fields":[]}])";
inline constexpr std::string_view kUploadRefusedBody =
    R"([{"message":"Storage limit exceeded","errorCode":"STORAGE_LIMIT_EXCEEDED","fields":[]}])";

// The job's settings as "export KEY='value'" lines: a .env file for the job's working
// directory, or a file to source in a shell.
std::string EnvFile(const Sandbox& fakes);

// A readable account of what the fakes received, for people.
std::string Summary(const Received& received, const ConnectionCounts& connections);

}  // namespace sandbox
