// The real subsystems behind the driver's seams, with the settings written at start-up.
#pragma once

#include "salesforce/store.h"
#include "tallybridge/ledger.h"
#include "tallybridge/seams.h"

namespace tallybridge {

class RunLock;

// True when Salesforce refused a call because the org's daily API allocation is spent (not the
// concurrent-request limit, which passes), whether a REST call or the SOAP login met it.
bool SpentAPIAllocation(const errors::Error& err);

class VadudoPortal final : public Portal {
 public:
  errors::Result<vadudo::Factures> Factures(const std::string& sageID) override;
  errors::Result<vadudo::FactureURL> FactureURL(const std::string& numFacture) override;
  errors::Status Download(const vadudo::FactureURL& url, const std::string& path) override;
  errors::Result<vadudo::Totals> Totals(const std::string& path) override;
};

// The salesforce package's store: its session, in the write mode of the settings.
class SalesforceStore final : public Store {
 public:
  explicit SalesforceStore(salesforce::Store store) : store_(store) {}

  StoreResult<std::vector<salesforce::Account>> Accounts() override;
  StoreResult<salesforce::StoredFactures> Stored() override;
  StoreResult<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) override;
  WriteResult Write(const salesforce::Facture& facture, const std::string& path) override;
  std::int64_t FilesMended() override;
  // What earlier runs left half done then stays as it is (a dry run writes nothing).
  void LeaveHalfDone() { mend_ = false; }

 private:
  salesforce::Store store_;
  bool mend_ = true;
};

class TeamsReporter final : public Reporter {
 public:
  errors::Result<bool> Send(const notifs::Report& report) override;
};

class SystemClock final : public Clock {
 public:
  notifs::Instant Now() override { return notifs::Instant::Now(); }
};

// The first SIGTERM or SIGINT, once InstallStopSignals is done.
class SignalStop final : public StopRequest {
 public:
  int Signal() override;
};

// Every real party, the ledger mirrored in `lock`'s file.
struct Production {
  Production(RunLock& lock, salesforce::Store salesforceStore);
  Seams seams() { return {portal, store, reporter, clock, stop, files}; }

  VadudoPortal portal;
  SalesforceStore store;
  TeamsReporter reporter;
  SystemClock clock;
  SignalStop stop;
  DiskLedger files;
};

}  // namespace tallybridge
