// `tallybridge --dry-run`: the whole run with every write to Salesforce and the Teams post
// replaced by a line on standard output saying what would have been done.
#pragma once

#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "tallybridge/seams.h"
#include "tallybridge/startup.h"

namespace tallybridge {

// The dry run's line on whether Salesforce refuses a second record of an invoice.
void PrintDuplicateGuard(const GuardReading& reading, std::ostream& out);

// Reads through `inner`; prints, instead of writing, one line per invoice it would import or
// attach.
class DryRunStore final : public Store {
 public:
  DryRunStore(Store& inner, std::ostream& out) : inner_(inner), out_(out) {}

  StoreResult<std::vector<salesforce::Account>> Accounts() override { return inner_.Accounts(); }
  StoreResult<salesforce::StoredFactures> Stored() override;
  StoreResult<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) override {
    return inner_.TooYoungToComplete(recordID);
  }
  WriteResult Write(const salesforce::Facture& facture, const std::string& path) override;

 private:
  Store& inner_;
  std::ostream& out_;
  std::mutex mutex_;
  // Stored record id -> portal id, to name the invoice an attachment completes.
  std::map<std::string, std::string> portalIdOfRecord_;
};

// Prints the summary in place of the report.
class DryRunReporter final : public Reporter {
 public:
  explicit DryRunReporter(std::ostream& out) : out_(out) {}
  errors::Result<bool> Send(const notifs::Report& report) override;

 private:
  std::ostream& out_;
};

}  // namespace tallybridge
