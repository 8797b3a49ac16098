#include "tallybridge/production.h"

#include "logging/log.h"
#include "salesforce/salesforce.h"
#include "tallybridge/run_lock.h"
#include "tallybridge/stop.h"

namespace tallybridge {
namespace {

template <class T>
StoreResult<T> fromSalesforce(errors::Result<T> result) {
  if (result) return std::move(*result);
  const bool limit = SpentAPIAllocation(result.error());
  return std::unexpected(StoreError{std::move(result.error()), limit});
}

// The client's lines of a store call wait for its outcome: a fault the store got past (retried
// and then answered, or settled as done) is a warning in the journal, one that stands an error.
template <class R>
R settled(logging::Hold& hold, R result) {
  if (result) hold.Handled();
  return result;
}

}  // namespace

bool SpentAPIAllocation(const errors::Error& err) { return salesforce::IsAPILimit(err); }

errors::Result<vadudo::Factures> VadudoPortal::Factures(const std::string& sageID) {
  return vadudo::GetFactures(sageID);
}

errors::Result<vadudo::FactureURL> VadudoPortal::FactureURL(const std::string& numFacture) {
  return vadudo::GetFactureURL(numFacture);
}

errors::Status VadudoPortal::Download(const vadudo::FactureURL& url, const std::string& path) {
  return url.DownloadPDF(path);
}

errors::Result<vadudo::Totals> VadudoPortal::Totals(const std::string& path) {
  return vadudo::ExtractTotalFromPDF(path);
}

StoreResult<std::vector<salesforce::Account>> SalesforceStore::Accounts() {
  logging::Hold hold;
  return settled(hold, fromSalesforce(store_.GetAccounts()));
}

StoreResult<salesforce::StoredFactures> SalesforceStore::Stored() {
  StoreResult<salesforce::StoredFactures> stored;
  {
    logging::Hold hold;
    stored = settled(hold, fromSalesforce(store_.GetFactures()));
  }
  // Before any invoice, so that completing one finds the upload an earlier run left unlinked.
  // A mend that fails is left for a later run: its client lines are warnings.
  if (stored && mend_) {
    logging::Hold hold;
    store_.MendFiles(*stored);
    hold.Handled();
  }
  return stored;
}

std::int64_t SalesforceStore::FilesMended() { return salesforce::FilesMended(); }

StoreResult<std::optional<std::chrono::seconds>> SalesforceStore::TooYoungToComplete(
    const std::string& recordID) {
  logging::Hold hold;
  return settled(hold, fromSalesforce(store_.TooYoungToComplete(recordID)));
}

WriteResult SalesforceStore::Write(const salesforce::Facture& facture, const std::string& path) {
  // Asked before each invoice's first write, so that an invoice under way is never cut in two.
  if (auto within = salesforce::WithinAPIReserve(); !within) {
    const bool limit = SpentAPIAllocation(within.error());
    return std::unexpected(WriteFailure{
        facture.ID.empty() ? salesforce::StorePart::kRecord : salesforce::StorePart::kFile,
        {within.error(), limit}});
  }
  logging::Hold hold;
  salesforce::Stored stored = store_.StoreFacture(facture, path);
  if (stored) {
    hold.Handled();
    return *stored;
  }
  salesforce::StoreFailure& failure = stored.error();
  const bool limit = SpentAPIAllocation(failure.error);
  return std::unexpected(WriteFailure{failure.part, {std::move(failure.error), limit}});
}

errors::Result<bool> TeamsReporter::Send(const notifs::Report& report) {
  return report.SendTeamsReport();
}

int SignalStop::Signal() { return StopSignal(); }

Production::Production(RunLock& lock, salesforce::Store salesforceStore)
    : store(salesforceStore),
      files([&lock](const std::vector<std::string>& names) { lock.NoteFiles(names); },
            [](const std::string& name) { vadudo::CleanFile({name}); }) {}

}  // namespace tallybridge
