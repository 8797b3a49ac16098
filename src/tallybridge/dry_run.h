// `tallybridge --dry-run`: the whole run with every write to Salesforce and the Teams post
// replaced by a line on standard output saying what would have been done.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "tallybridge/operations.h"
#include "tallybridge/startup.h"

namespace tallybridge {

// The dry run's line on whether Salesforce refuses a second record of an invoice.
void PrintDuplicateGuard(const GuardReading& reading, std::ostream& out);

// Reads, downloads, extracts and cleans up through `inner`; prints, instead of writing, one
// line per invoice it would import or attach, and the summary in place of the report.
class DryRunOperations final : public Operations {
 public:
  DryRunOperations(Operations& inner, std::ostream& out) : inner_(inner), out_(out) {}

  errors::Result<std::vector<salesforce::Account>> GetAccounts() override;
  errors::Result<salesforce::StoredFactures> GetSalesforceFactures() override;
  errors::Result<vadudo::Factures> GetVadudoFactures(const std::string& sageID) override;
  errors::Result<vadudo::FactureURL> GetFactureURL(const std::string& numFacture) override;
  errors::Status DownloadPDF(const vadudo::FactureURL& url, const std::string& path) override;
  errors::Result<vadudo::Totals> ExtractTotalFromPDF(const std::string& filename) override;
  salesforce::Stored StoreFacture(const salesforce::Facture& facture,
                                  const std::string& filePath) override;
  errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) override {
    return inner_.TooYoungToComplete(recordID);
  }
  void CleanFile(const std::vector<std::string>& paths) override;
  errors::Result<bool> SendTeamsReport(const notifs::Report& report) override;
  notifs::Instant Now() override { return inner_.Now(); }
  void NoteTempFiles(const std::vector<std::string>& paths) override {
    inner_.NoteTempFiles(paths);
  }
  int StopSignal() override { return inner_.StopSignal(); }

 private:
  Operations& inner_;
  std::ostream& out_;
  // Stored record id -> portal id, to name the invoice an attachment completes.
  std::map<std::string, std::string> portalIdOfRecord_;
};

}  // namespace tallybridge
