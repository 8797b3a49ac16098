#include "fakes/services.h"

#include <fmt/format.h>

namespace fakes {
namespace {

SalesforceOptions OrgOptions(const Settings& s) {
  SalesforceOptions o;
  o.user = s.sfUser;
  o.password = s.sfPassword;
  o.securityToken = s.sfSecurityToken;
  o.clientId = s.sfClientId;
  o.clientSecret = s.sfClientSecret;
  o.pageSize = s.pageSize;
  o.linksPageSize = s.linksPageSize;
  o.uniqueFactureId = s.uniqueFactureId;
  o.metadataChanges = s.orgChanges;
  o.jwtCertificate = s.sfCertificate;
  o.apiAllocation = s.apiAllocation;
  o.apiUsed = s.apiUsed;
  return o;
}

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

struct Services::Impl {
  Impl(DataSet data_in, Settings settings_in)
      : data(std::move(data_in)),
        settings(std::move(settings_in)),
        portal(data.accounts, PortalOptions{settings.vadudoId, settings.vadudoSecret}),
        salesforce(OrgOptions(settings)) {
    for (const Account& account : data.accounts) {
      salesforce.AddAccount(account);
      for (const Invoice& invoice : account.invoices) {
        if (invoice.fault == InvoiceFault::kRecordRefused) salesforce.RefuseRecord(invoice.id);
        if (invoice.fault == InvoiceFault::kUploadRefused) {
          salesforce.RefuseUpload(PdfFileName(invoice));
        }
      }
    }
    // Stored by earlier runs: old enough for a run to complete one left without its file.
    for (const FactureRecord& record : data.stored)
      salesforce.AddRecord(record, std::chrono::hours(24));
    storedFiles = salesforce.Files().size();
    storedLinks = salesforce.Links().size();
  }

  DataSet data;
  Settings settings;
  Portal portal;
  Salesforce salesforce;
  Teams teams;
  std::size_t storedFiles = 0, storedLinks = 0;
};

Services::Services(DataSet data, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(data), std::move(settings))) {}

Services::~Services() { Stop(); }

void Services::Start() {
  impl_->portal.Start();
  impl_->salesforce.Start();
  impl_->teams.Start();
}

void Services::Stop() {
  impl_->portal.Stop();
  impl_->salesforce.Stop();
  impl_->teams.Stop();
}

std::string Services::PortalBaseUrl() const { return impl_->portal.BaseUrl(); }
std::string Services::PdfHostUrl() const { return impl_->portal.PdfHostUrl(); }
std::string Services::SalesforceUrl() const { return impl_->salesforce.BaseUrl(); }
std::string Services::TeamsUrl(TeamsKind kind) const { return impl_->teams.Url(kind); }
std::string Services::UserId() const { return impl_->salesforce.UserId(); }

std::vector<std::pair<std::string, std::string>> Services::JobSettings() const {
  const Settings& s = impl_->settings;
  bool password = s.auth == Auth::kPassword;
  bool jwt = s.auth == Auth::kJwtBearer;
  std::vector<std::pair<std::string, std::string>> out = {
      {"VADUDO_ID", s.vadudoId},
      {"VADUDO_SECRET", s.vadudoSecret},
      {"TEAMS_URL", TeamsUrl(s.teams)},
  };
  if (password || jwt) out.push_back({"SALESFORCE_USER", s.sfUser});
  if (password) out.push_back({"SALESFORCE_PWD", s.sfPassword});
  out.push_back({"SALESFORCE_CLIENT_ID", s.sfClientId});
  if (password) {
    out.push_back({"SALESFORCE_SECURITY_TOKEN", s.sfSecurityToken});
  } else if (jwt) {
    out.push_back({"SALESFORCE_PRIVATE_KEY_FILE", s.sfPrivateKeyFile});
  } else {
    out.push_back({"SALESFORCE_CLIENT_SECRET", s.sfClientSecret});
  }
  out.insert(out.end(),
             {{"VADUDO_BASE_URL", PortalBaseUrl()},
              {"SALESFORCE_LOGIN_URL", SalesforceUrl()},
              {"SALESFORCE_AUTH", password ? "password"
                                  : jwt    ? "jwt_bearer"
                                           : "client_credentials"},
              {"TEAMS_WEBHOOK_KIND", s.teams == TeamsKind::kConnector ? "connector" : "workflow"}});
  return out;
}

bool Services::Fail(const std::string& route, int call, Fault fault) {
  Portal& portal = impl_->portal;
  if (portal.portal_host().HasRoute(route) || portal.pdf_host().HasRoute(route)) {
    portal.Fail(route, call, std::move(fault));
  } else if (impl_->salesforce.host().HasRoute(route)) {
    impl_->salesforce.Fail(route, call, std::move(fault));
  } else if (impl_->teams.host().HasRoute(route)) {
    impl_->teams.host().Fail(route, call, std::move(fault));
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> Services::Routes() {
  return {portalroute::kInvoices, portalroute::kInvoice, portalroute::kPdf,   sfroute::kLogin,
          sfroute::kToken,        sfroute::kQuery,       sfroute::kQueryMore, sfroute::kCreate,
          sfroute::kUpload,       sfroute::kRead,        sfroute::kLink,      sfroute::kPatch,
          sfroute::kComposite,    sfroute::kDescribe,    kTeamsRoute};
}

Received Services::received() const {
  Received r;
  const Salesforce& sf = impl_->salesforce;
  r.created = sf.Created();
  auto files = sf.Files();
  r.files.assign(files.begin() + static_cast<std::ptrdiff_t>(impl_->storedFiles), files.end());
  auto links = sf.Links();
  r.links.assign(links.begin() + static_cast<std::ptrdiff_t>(impl_->storedLinks), links.end());
  r.teams = impl_->teams.Posts();
  r.logins = sf.Logins();
  r.sessions = sf.Sessions();
  r.unexpected = impl_->portal.Unexpected();
  for (std::string& u : sf.Unexpected()) r.unexpected.push_back(std::move(u));
  for (std::string& u : impl_->teams.Unexpected()) r.unexpected.push_back(std::move(u));
  return r;
}

ConnectionCounts Services::Connections() const {
  return {impl_->portal.portal_host().Connections(), impl_->portal.pdf_host().Connections(),
          impl_->salesforce.host().Connections(), impl_->teams.host().Connections()};
}

void Services::ResetConnections() {
  impl_->portal.portal_host().ResetConnections();
  impl_->portal.pdf_host().ResetConnections();
  impl_->salesforce.host().ResetConnections();
  impl_->teams.host().ResetConnections();
}

std::string Services::PdfFor(const std::string& invoice_id) const {
  return impl_->portal.PdfFor(invoice_id);
}

const DataSet& Services::data() const { return impl_->data; }
const Settings& Services::settings() const { return impl_->settings; }
Portal& Services::portal() { return impl_->portal; }
Salesforce& Services::salesforce() { return impl_->salesforce; }
const Salesforce& Services::salesforce() const { return impl_->salesforce; }
Teams& Services::teams() { return impl_->teams; }

std::string EnvFile(const Services& fakes) {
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
                       r.vadudoId, r.compte, r.date, r.ht, r.ttc);
  }
  out += fmt::format("Files uploaded (ContentVersion): {}\n", received.files.size());
  for (const UploadedFile& f : received.files) {
    out += fmt::format("  {} \"{}\" {} bytes, document {}, temp__c {}\n", f.id, f.title,
                       f.bytes.size(), f.documentId, f.temp);
  }
  out += fmt::format("Links (ContentDocumentLink): {}\n", received.links.size());
  for (const DocumentLink& l : received.links) {
    out += fmt::format("  {} document {} -> record {} ({}, {})\n", l.id, l.documentId,
                       l.linkedEntityId, l.shareType, l.visibility);
  }
  out += fmt::format("Teams messages: {}\n", received.teams.size());
  for (const TeamsPost& t : received.teams) {
    out +=
        fmt::format("  {} webhook, answered {}\n", t.workflow ? "workflow" : "connector", t.status);
    out += TeamsText(t);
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

}  // namespace fakes
