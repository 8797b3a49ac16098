// The Vadudo portal and the host of its invoice PDFs, on two loopback hosts: the invoice list
// of a client, the link request of one invoice, and the PDF behind the link. Both check what
// the job must send: the two credential headers, and path segments escaped byte for byte.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/data.h"
#include "fakes/host.h"

namespace fakes {

struct PortalOptions {
  std::string id = "sbx-codeapi";                // Codeapi header
  std::string secret = "sbx-portal-token-7d41";  // Token header
};

// The routes, as Fail() and Calls() name them.
namespace portalroute {
inline constexpr const char* kInvoices = "invoices";  // GET /api/public/Factures/{client}
inline constexpr const char* kInvoice = "invoice";    // GET /api/public/Facture/{num}
inline constexpr const char* kPdf = "pdf";            // GET /pdf/{id}.pdf on the PDF host
}  // namespace portalroute

class Portal {
 public:
  // Serves `accounts` and a one-page PDF for each invoice with a document (none for
  // InvoiceFault::kPdfMissing, one without totals for kNoTotals).
  explicit Portal(std::vector<Account> accounts, PortalOptions options = {});
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  void Start();
  void Stop();
  std::string BaseUrl() const;     // the portal's API address, ends in "/"
  std::string PdfHostUrl() const;  // no path
  Host& portal_host();
  Host& pdf_host();
  const Host& portal_host() const;
  const Host& pdf_host() const;
  // Host::Fail on whichever host has the route.
  void Fail(const std::string& route, int call, Fault fault);

  // The bytes served for an invoice's PDF; empty when none.
  std::string PdfFor(const std::string& invoice_id) const;
  // Serves `bytes` as the invoice's PDF from now on.
  void ServePdf(const std::string& invoice_id, std::string bytes);
  std::vector<std::string> Unexpected() const;  // "METHOD target" no route knows
  const std::vector<Account>& accounts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The PDF of one invoice as the fake serves it.
std::string InvoicePdf(const Account& account, const Invoice& invoice);

}  // namespace fakes
