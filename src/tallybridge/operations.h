// The seam between the run driver and the outside world: one call per operation that the run
// makes, so the driver can run on in-memory fakes in tests and on the real subsystems in
// production.
#pragma once

#include <map>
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
  virtual errors::Result<salesforce::Created> Create(const salesforce::Facture& facture) = 0;
  virtual errors::Status PostFile(const std::string& filePath, const std::string& linkedToId) = 0;
  virtual void CleanFile(const std::vector<std::string>& paths) = 0;
  // False when the webhook refused the report; may end the process itself.
  virtual bool SendTeamsReport(const notifs::Report& report) = 0;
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
  errors::Result<salesforce::Created> Create(const salesforce::Facture& facture) override;
  errors::Status PostFile(const std::string& filePath, const std::string& linkedToId) override;
  void CleanFile(const std::vector<std::string>& paths) override;
  bool SendTeamsReport(const notifs::Report& report) override;
  void NoteTempFiles(const std::vector<std::string>& paths) override;
  int StopSignal() override;

  // Whether the last SendTeamsReport was accepted; false before any.
  bool ReportDelivered() const { return reportDelivered_; }

 private:
  RunLock* lock_;
  bool reportDelivered_ = false;
  // Composite writes: the failure of the file's part of a record written with its file, by
  // file path, handed to the PostFile that follows so it is reported as that step's.
  std::map<std::string, errors::Error> attachFailures_;
};

}  // namespace tallybridge
