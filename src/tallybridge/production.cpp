#include "tallybridge/operations.h"

#include "salesforce/composite.h"
#include "tallybridge/run.h"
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

errors::Result<salesforce::Created> ProductionOperations::Create(
    const salesforce::Facture& facture) {
  if (salesforce::GetWriteMode() != salesforce::WriteMode::kComposite) return facture.Create();
  // The record goes with its file, the one the driver downloaded for it. A failure of the file's
  // part is kept for the PostFile that follows, so it is reported as that step's.
  const std::string path = FactureFileName(facture.VadudoFactureId, facture.DateFacture);
  auto written = salesforce::CreateWithFile(facture, path);
  if (written) return written;
  if (const auto* failure = written.error().Payload<salesforce::CompositeFailure>();
      failure != nullptr && failure->step == salesforce::CompositeFailure::kAttach) {
    attachFailures_.insert_or_assign(path, written.error());
    return salesforce::Created{};
  }
  return written;
}

errors::Status ProductionOperations::PostFile(const std::string& filePath,
                                              const std::string& linkedToId) {
  if (salesforce::GetWriteMode() != salesforce::WriteMode::kComposite) {
    return salesforce::PostFile(filePath, linkedToId);
  }
  if (auto kept = attachFailures_.extract(filePath))
    return std::unexpected(std::move(kept.mapped()));
  return salesforce::AttachFile(filePath, linkedToId);
}

void ProductionOperations::CleanFile(const std::vector<std::string>& paths) {
  vadudo::CleanFile(paths);
}

bool ProductionOperations::SendTeamsReport(const notifs::Report& report) {
  reportDelivered_ = report.SendTeamsReport();
  return reportDelivered_;
}

void ProductionOperations::NoteTempFiles(const std::vector<std::string>& paths) {
  if (lock_ != nullptr) lock_->NoteFiles(paths);
}

int ProductionOperations::StopSignal() { return tallybridge::StopSignal(); }

}  // namespace tallybridge
