#include "tallybridge/dry_run.h"

#include <fmt/format.h>

#include "tallybridge/check.h"

namespace tallybridge {

errors::Result<std::vector<salesforce::Account>> DryRunOperations::GetAccounts() {
  return inner_.GetAccounts();
}

errors::Result<salesforce::StoredFactures> DryRunOperations::GetSalesforceFactures() {
  auto stored = inner_.GetSalesforceFactures();
  if (stored) {
    for (const auto& [portalId, record] : stored->Factures) portalIdOfRecord_[record.ID] = portalId;
  }
  return stored;
}

errors::Result<vadudo::Factures> DryRunOperations::GetVadudoFactures(const std::string& sageID) {
  return inner_.GetVadudoFactures(sageID);
}

errors::Result<vadudo::FactureURL> DryRunOperations::GetFactureURL(const std::string& numFacture) {
  return inner_.GetFactureURL(numFacture);
}

errors::Status DryRunOperations::DownloadPDF(const vadudo::FactureURL& url,
                                             const std::string& path) {
  return inner_.DownloadPDF(url, path);
}

errors::Result<vadudo::Totals> DryRunOperations::ExtractTotalFromPDF(const std::string& filename) {
  return inner_.ExtractTotalFromPDF(filename);
}

errors::Result<salesforce::Created> DryRunOperations::Create(const salesforce::Facture& facture) {
  // Amounts as Salesforce would store them, written without locale.
  out_ << fmt::format("import {} account {} date {} HT {:.2f} TTC {:.2f}",
                      OneLine(facture.VadudoFactureId), OneLine(facture.Compte),
                      OneLine(facture.DateFacture), facture.TotalHT, facture.TotalTTC)
       << std::endl;
  // No record exists: the attachment that follows has nothing to attach to and is skipped.
  return salesforce::Created{};
}

errors::Status DryRunOperations::PostFile(const std::string&, const std::string& linkedToId) {
  // An empty id follows a pretended create; a stored record's id is an attachment to complete.
  if (auto it = portalIdOfRecord_.find(linkedToId); it != portalIdOfRecord_.end()) {
    out_ << fmt::format("attach {} to {}", OneLine(it->second), OneLine(linkedToId)) << std::endl;
  }
  return {};
}

void DryRunOperations::CleanFile(const std::vector<std::string>& paths) { inner_.CleanFile(paths); }

errors::Result<bool> DryRunOperations::SendTeamsReport(const notifs::Report& report) {
  out_ << fmt::format(
              "summary: {} invoices attempted, {} would be imported, {} failed, {} accounts "
              "unreadable",
              report.FacturesTotal, report.FacturesSuccess, report.FacturesErrors,
              report.AccountsErrors)
       << std::endl;
  return true;
}

}  // namespace tallybridge
