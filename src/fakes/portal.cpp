#include "fakes/portal.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "fakes/pdf/writer.h"
#include "fakes/wire.h"

namespace fakes {
namespace {

using nlohmann::json;

constexpr std::string_view kPortalPath = "/api/public/";
constexpr const char* kPortalJson = "application/json; charset=utf-8";

}  // namespace

std::string InvoicePdf(const Account& account, const Invoice& invoice) {
  std::vector<pdf::Line> lines = {
      {"VADUDO TELECOM"},
      {"Facture n° " + invoice.num + " du " + invoice.date},
      {"Client : " + account.name + " (" + account.sageId + ")"},
      {"Période : " + invoice.periode},
      {"Abonnements et consommations"},
  };
  if (invoice.fault == InvoiceFault::kNoTotals) {
    lines.push_back({"Montant : voir le détail joint"});
    lines.push_back({"Page n° 1"});
  } else {
    // The footer, the two totals and their label shown back to back, as the real invoices
    // lay them out: "Page n° 11€234,561€028,80Total".
    lines.push_back({"Page n° 1", true});
    lines.push_back({pdf::FormatAmount(invoice.ttcCents), true});
    lines.push_back({pdf::FormatAmount(invoice.htCents), true});
    lines.push_back({"Total"});
  }
  return pdf::OnePageInvoice(lines);
}

struct Portal::Impl {
  Impl(std::vector<Account> accounts_in, PortalOptions options_in);
  void Routes();
  bool Authorized(const httplib::Request& req, httplib::Response& res) const;
  void Unknown(Host& host);

  std::vector<Account> accounts;
  PortalOptions options;
  Host portal, pdf;
  // Fixed after construction.
  std::map<std::string, const Account*> bySage;
  std::map<std::string, const Invoice*> byNum;

  mutable std::mutex mutex;                 // guards everything below
  std::map<std::string, std::string> pdfs;  // invoice id -> bytes
  std::vector<std::string> unexpected;
};

Portal::Impl::Impl(std::vector<Account> accounts_in, PortalOptions options_in)
    : accounts(std::move(accounts_in)), options(std::move(options_in)) {
  for (const Account& account : accounts) {
    bySage[account.sageId] = &account;
    for (const Invoice& invoice : account.invoices) {
      byNum[invoice.num] = &invoice;
      if (invoice.hasDocument && invoice.fault != InvoiceFault::kPdfMissing) {
        pdfs[invoice.id] = InvoicePdf(account, invoice);
      }
    }
  }
  Routes();
}

bool Portal::Impl::Authorized(const httplib::Request& req, httplib::Response& res) const {
  if (req.get_header_value("Token") == options.secret &&
      req.get_header_value("Codeapi") == options.id) {
    return true;
  }
  res.status = 401;
  res.set_content(R"({"message":"Unauthorized"})", kPortalJson);
  return false;
}

void Portal::Impl::Unknown(Host& host) {
  host.Otherwise([this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      unexpected.push_back(req.method + " " + req.target);
    }
    wire::SalesforceError(res, 404, "NOT_FOUND", "The requested resource does not exist");
  });
}

void Portal::Impl::Routes() {
  // Matched on the raw target as well, so an id the job forgot to escape is not found.
  portal.Get(
      fmt::format("{}Factures/(.*)", kPortalPath),
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!Authorized(req, res)) return;
        std::string sage = req.matches[1];
        if (req.target != fmt::format("{}Factures/{}", kPortalPath, wire::EscapeSegment(sage))) {
          res.status = 404;
          return;
        }
        auto it = bySage.find(sage);
        if (it != bySage.end() && it->second->portalFails) {
          res.status = 500;
          res.set_content("Internal Server Error", "text/plain");
          return;
        }
        json list = json::array();
        if (it != bySage.end()) {
          const Account& account = *it->second;
          for (const Invoice& invoice : account.invoices) {
            list.push_back({
                {"id_facture", invoice.id},
                {"periode", invoice.periode},
                {"num_facture", invoice.num},
                {"date_facture", invoice.date},
                {"client", account.sageId},
                {"refClientVadudo", "VAD-" + account.sageId},
                {"operateur", "Vadudo"},
                {"raisonSociale", account.name},
                {"token", invoice.hasDocument ? "tok-" + invoice.id : ""},
            });
          }
        }
        res.set_content(list.dump(), kPortalJson);
      },
      portalroute::kInvoices);
  portal.Get(
      fmt::format("{}Facture/(.*)", kPortalPath),
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!Authorized(req, res)) return;
        std::string num = req.matches[1];
        auto it = byNum.find(num);
        if (it == byNum.end() ||
            req.target != fmt::format("{}Facture/{}", kPortalPath, wire::EscapeSegment(num))) {
          res.status = 404;
          res.set_content(R"({"message":"Facture introuvable"})", kPortalJson);
          return;
        }
        if (it->second->fault == InvoiceFault::kLinkRefused) {
          res.status = 500;
          res.set_content("Internal Server Error", "text/plain");
          return;
        }
        std::string url =
            fmt::format("{}/pdf/{}.pdf", pdf.BaseUrl(), wire::EscapeSegment(it->second->id));
        res.set_content(json{{"url", url}}.dump(), kPortalJson);
      },
      portalroute::kInvoice);
  Unknown(portal);
  pdf.Get(
      "/pdf/(.+)\\.pdf",
      [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        auto it = pdfs.find(req.matches[1]);
        if (it == pdfs.end()) {
          res.status = 404;
          res.set_content("<html><body>Not Found</body></html>", "text/html");
          return;
        }
        res.set_content(it->second, "application/pdf");
      },
      portalroute::kPdf);
  Unknown(pdf);
}

Portal::Portal(std::vector<Account> accounts, PortalOptions options)
    : impl_(std::make_unique<Impl>(std::move(accounts), std::move(options))) {}

Portal::~Portal() { Stop(); }

void Portal::Start() {
  impl_->portal.Start();
  impl_->pdf.Start();
}

void Portal::Stop() {
  impl_->portal.Stop();
  impl_->pdf.Stop();
}

std::string Portal::BaseUrl() const { return impl_->portal.BaseUrl() + std::string(kPortalPath); }
std::string Portal::PdfHostUrl() const { return impl_->pdf.BaseUrl(); }
Host& Portal::portal_host() { return impl_->portal; }
Host& Portal::pdf_host() { return impl_->pdf; }
const Host& Portal::portal_host() const { return impl_->portal; }
const Host& Portal::pdf_host() const { return impl_->pdf; }

void Portal::Fail(const std::string& route, int call, Fault fault) {
  (impl_->pdf.HasRoute(route) ? impl_->pdf : impl_->portal).Fail(route, call, std::move(fault));
}

std::string Portal::PdfFor(const std::string& invoice_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->pdfs.find(invoice_id);
  return it == impl_->pdfs.end() ? std::string() : it->second;
}

void Portal::ServePdf(const std::string& invoice_id, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->pdfs[invoice_id] = std::move(bytes);
}

std::vector<std::string> Portal::Unexpected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unexpected;
}

const std::vector<Account>& Portal::accounts() const { return impl_->accounts; }

}  // namespace fakes
