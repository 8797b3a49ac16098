// The seam between the run driver and the outside world: one call per operation that the run
// makes, so the driver can run on in-memory fakes in tests and on the real subsystems in
// production.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "notifs/notifs.h"
#include "salesforce/salesforce.h"
#include "vadudo/vadudo.h"

namespace tallybridge {

class Operations {
 public:
  virtual ~Operations() = default;

  virtual errors::Result<std::vector<salesforce::Account>> GetAccounts() = 0;
  virtual errors::Result<salesforce::StoredFactures> GetSalesforceFactures() = 0;
  virtual errors::Result<vadudo::Factures> GetVadudoFactures(const std::string& sageID) = 0;
  virtual errors::Result<vadudo::FactureURL> GetFactureURL(const std::string& numFacture) = 0;
  virtual errors::Status DownloadPDF(const vadudo::FactureURL& url, const std::string& path) = 0;
  virtual errors::Result<vadudo::Totals> ExtractTotalFromPDF(const std::string& filename) = 0;
  // Writes the invoice's record and attaches the PDF at `filePath` to it; a stored record (its id
  // in `facture.ID`) gets only the file. On failure, the part that failed and its error.
  virtual salesforce::Stored StoreFacture(const salesforce::Facture& facture,
                                          const std::string& filePath) = 0;
  // The age of the stored record `recordID` by Salesforce's clock while it is too young to
  // complete (the run that created it may still be attaching its file); nothing once it may be.
  virtual errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) = 0;
  virtual void CleanFile(const std::vector<std::string>& paths) = 0;
  // False when the webhook refused the report; an error when it could not be sent at all.
  virtual errors::Result<bool> SendTeamsReport(const notifs::Report& report) = 0;
  // The clock, so that durations can be checked without waiting.
  virtual notifs::Instant Now() { return notifs::Instant::Now(); }
  // Every file of the run that may be on disk and is not deleted yet, kept where the next run
  // finds it if this one is killed.
  virtual void NoteTempFiles(const std::vector<std::string>& /*paths*/) {}
  // SIGTERM or SIGINT once one has asked the run to stop, else 0.
  virtual int StopSignal() { return 0; }
};

// Forwards every operation to the real subsystems, with the settings written at start-up.
class RunLock;

class ProductionOperations final : public Operations {
 public:
  // With a lock, the run's files in flight are kept in the lock file.
  explicit ProductionOperations(RunLock* lock = nullptr) : lock_(lock) {}

  errors::Result<std::vector<salesforce::Account>> GetAccounts() override;
  errors::Result<salesforce::StoredFactures> GetSalesforceFactures() override;
  errors::Result<vadudo::Factures> GetVadudoFactures(const std::string& sageID) override;
  errors::Result<vadudo::FactureURL> GetFactureURL(const std::string& numFacture) override;
  errors::Status DownloadPDF(const vadudo::FactureURL& url, const std::string& path) override;
  errors::Result<vadudo::Totals> ExtractTotalFromPDF(const std::string& filename) override;
  salesforce::Stored StoreFacture(const salesforce::Facture& facture,
                                  const std::string& filePath) override;
  errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) override;
  void CleanFile(const std::vector<std::string>& paths) override;
  errors::Result<bool> SendTeamsReport(const notifs::Report& report) override;
  void NoteTempFiles(const std::vector<std::string>& paths) override;
  int StopSignal() override;

  // Whether the last SendTeamsReport was accepted; false before any.
  bool ReportDelivered() const { return reportDelivered_; }

 private:
  RunLock* lock_;
  bool reportDelivered_ = false;
};

}  // namespace tallybridge
