// Every outside service of the job at once, over one data set: the portal and its PDF host,
// Salesforce and Teams, each on its own loopback port (so connections count per host), with
// the job's settings that point at them. The sandbox program and the end-to-end tests and
// benchmarks run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/data.h"
#include "fakes/host.h"
#include "fakes/portal.h"
#include "fakes/salesforce.h"
#include "fakes/teams.h"

namespace fakes {

enum class Auth { kPassword, kClientCredentials, kJwtBearer };

struct Settings {
  std::string vadudoId = "sbx-codeapi";
  std::string vadudoSecret = "sbx-portal-token-7d41";
  std::string sfUser = "integration@sandbox.example";
  std::string sfPassword = "S&ndbox<pwd>";  // travels XML-escaped in the SOAP login
  std::string sfSecurityToken = "SBXSECTOKEN93";
  std::string sfClientId = "tallybridge-sandbox";
  std::string sfClientSecret = "sbx-client-secret-52c8";
  Auth auth = Auth::kPassword;              // the login the job's settings select
  TeamsKind teams = TeamsKind::kConnector;  // the webhook the job's settings select
  int pageSize = 2000;                      // records per SOQL page
  int linksPageSize = 0;                    // documents per nested ContentDocumentLinks page
  bool uniqueFactureId = true;              // the org refuses a second record of an invoice
  // Made to the org's metadata before the fake org reads it (a right taken away, a field
  // retyped): an org set up differently from what the project ships.
  std::vector<MetadataChange> orgChanges = {};
  // JWT bearer: the certificate the org checks assertions with, and the job's key file.
  std::string sfCertificate = "";
  std::string sfPrivateKeyFile = "";
  // The org's daily API allocation and the calls counted before the run.
  std::int64_t apiAllocation = 100000;
  std::int64_t apiUsed = 0;
};

// What the fakes received and answered.
struct Received {
  std::vector<FactureRecord> created;
  std::vector<UploadedFile> files;  // uploaded during the run (not the stored records' files)
  std::vector<DocumentLink> links;  // made during the run
  std::vector<TeamsPost> teams;
  std::vector<std::string> logins;  // "password", "client_credentials" or "jwt_bearer", refused too
  std::vector<std::string> sessions;    // every session id handed out
  std::vector<std::string> unexpected;  // requests no fake route knows: "METHOD target"
};

struct ConnectionCounts {
  std::size_t portal = 0;
  std::size_t pdf = 0;
  std::size_t salesforce = 0;
  std::size_t teams = 0;
};

class Services {
 public:
  Services(DataSet data, Settings settings);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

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

  // Scripts a fault on the route of whichever fake has it (portalroute, sfroute, kTeamsRoute
  // names); false when none has.
  bool Fail(const std::string& route, int call, Fault fault);
  // Every route name, for help texts: "invoices, invoice, pdf, login, ...".
  static std::vector<std::string> Routes();

  Received received() const;
  // TCP connections each host accepted that carried at least one request.
  ConnectionCounts Connections() const;
  void ResetConnections();
  // The bytes the PDF host serves for an invoice; empty when it serves none.
  std::string PdfFor(const std::string& invoice_id) const;
  const DataSet& data() const;
  const Settings& settings() const;

  Portal& portal();
  Salesforce& salesforce();
  Teams& teams();
  const Salesforce& salesforce() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The job's settings as "export KEY='value'" lines: a .env file for the job's working
// directory, or a file to source in a shell.
std::string EnvFile(const Services& fakes);

// A readable account of what the fakes received, for people.
std::string Summary(const Received& received, const ConnectionCounts& connections);

}  // namespace fakes
