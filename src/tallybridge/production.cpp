#include "tallybridge/operations.h"

#include "salesforce/composite.h"
#include "tallybridge/run_lock.h"
#include "tallybridge/stop.h"

namespace tallybridge {

errors::Result<std::vector<salesforce::Account>> ProductionOperations::GetAccounts() {
  return salesforce::GetAccounts();
}

errors::Result<salesforce::StoredFactures> ProductionOperations::GetSalesforceFactures() {
  return salesforce::GetFactures();
}

errors::Result<vadudo::Factures> ProductionOperations::GetVadudoFactures(
    const std::string& sageID) {
  return vadudo::GetFactures(sageID);
}

errors::Result<vadudo::FactureURL> ProductionOperations::GetFactureURL(
    const std::string& numFacture) {
  return vadudo::GetFactureURL(numFacture);
}

errors::Status ProductionOperations::DownloadPDF(const vadudo::FactureURL& url,
                                                 const std::string& path) {
  return url.DownloadPDF(path);
}

errors::Result<vadudo::Totals> ProductionOperations::ExtractTotalFromPDF(
    const std::string& filename) {
  return vadudo::ExtractTotalFromPDF(filename);
}

salesforce::Stored ProductionOperations::StoreFacture(const salesforce::Facture& facture,
                                                      const std::string& filePath) {
  if (salesforce::GetWriteMode() == salesforce::WriteMode::kComposite) {
    return salesforce::StoreInOneCall(facture, filePath);
  }
  return salesforce::StoreInSteps(facture, filePath);
}

errors::Result<std::optional<std::chrono::seconds>> ProductionOperations::TooYoungToComplete(
    const std::string& recordID) {
  return salesforce::TooYoungToComplete(recordID);
}

void ProductionOperations::CleanFile(const std::vector<std::string>& paths) {
  vadudo::CleanFile(paths);
}

errors::Result<bool> ProductionOperations::SendTeamsReport(const notifs::Report& report) {
  auto sent = report.SendTeamsReport();
  reportDelivered_ = sent.value_or(false);
  return sent;
}

void ProductionOperations::NoteTempFiles(const std::vector<std::string>& paths) {
  if (lock_ != nullptr) lock_->NoteFiles(paths);
}

int ProductionOperations::StopSignal() { return tallybridge::StopSignal(); }

}  // namespace tallybridge
