#include "tallybridge/dry_run.h"

#include <fmt/format.h>

#include "tallybridge/check.h"

namespace tallybridge {

void PrintDuplicateGuard(const GuardReading& reading, std::ostream& out) {
  switch (reading.guard) {
    case DuplicateGuard::kOn:
      out << "guard on: Salesforce refuses duplicate invoices (Vadudo_Facture_Id__c is unique)";
      break;
    case DuplicateGuard::kOff:
      out << "guard off: Vadudo_Facture_Id__c is not unique in Salesforce";
      break;
    case DuplicateGuard::kUnknown:
      out << "guard unknown: " << OneLine(reading.error);
      break;
  }
  out << std::endl;
}

StoreResult<salesforce::StoredFactures> DryRunStore::Stored() {
  auto stored = inner_.Stored();
  if (stored) {
    std::lock_guard lock(mutex_);
    for (const auto& [portalId, record] : stored->factures) portalIdOfRecord_[record.ID] = portalId;
  }
  return stored;
}

WriteResult DryRunStore::Write(const salesforce::Facture& facture, const std::string&) {
  std::lock_guard lock(mutex_);
  if (facture.ID.empty()) {
    // Amounts as Salesforce would store them, written without locale.
    out_ << fmt::format("import {} account {} date {} HT {:.2f} TTC {:.2f}",
                        OneLine(facture.VadudoFactureId), OneLine(facture.Compte),
                        OneLine(facture.DateFacture), facture.TotalHT, facture.TotalTTC)
         << std::endl;
  } else if (auto it = portalIdOfRecord_.find(facture.ID); it != portalIdOfRecord_.end()) {
    // A stored record without its document: the attachment that would complete it.
    out_ << fmt::format("attach {} to {}", OneLine(it->second), OneLine(facture.ID)) << std::endl;
  }
  // No record exists after a pretended create.
  return salesforce::Written{.id = facture.ID};
}

errors::Result<bool> DryRunReporter::Send(const notifs::Report& report) {
  out_ << fmt::format(
              "summary: {} invoices attempted, {} would be imported, {} failed, {} accounts "
              "unreadable",
              report.FacturesTotal, report.FacturesSuccess, report.FacturesErrors,
              report.accountsErrors)
       << std::endl;
  return true;
}

}  // namespace tallybridge
