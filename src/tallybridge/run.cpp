#include "tallybridge/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "logging/log.h"
#include "tallybridge/stop.h"

namespace tallybridge {
namespace {

using logging::Level;
using logging::Outside;

std::string withoutSlashes(std::string text) {
  std::ranges::replace(text, '/', '_');
  return text;
}

// kByAnotherRun: the invoice is in Salesforce, stored by another run; kLeftForLater: its stored
// record was too young to complete, so this run did not import it.
enum class Outcome { kImported, kByAnotherRun, kLeftForLater, kFailed, kFailedOnAPILimit };

// How an import ended and, when it failed, at which step.
struct Imported {
  Outcome outcome = Outcome::kImported;
  notifs::FailedStep step = notifs::FailedStep::FactureURL;
};

Imported failedAt(notifs::FailedStep step) { return {Outcome::kFailed, step}; }

Imported failedBy(const errors::Error& err, notifs::FailedStep step) {
  return {salesforce::IsAPILimit(err) ? Outcome::kFailedOnAPILimit : Outcome::kFailed, step};
}

// One invoice of the run: a new one, or a stored one whose record lacks its document (then
// `existingID` names that record and nothing is created).
class Importer {
 public:
  Importer(Operations& ops, std::vector<std::string>& tempFiles)
      : ops_(ops), tempFiles_(tempFiles) {}

  Imported Import(const salesforce::Account& account, const vadudo::Facture& facture,
                  const std::string* existingID) {
    if (existingID != nullptr) {
      // Asked before the download: a record left for later costs no PDF.
      auto young = ops_.TooYoungToComplete(*existingID);
      if (!young) {
        logging::Logf(Level::Error, "While posting file '{}' to facture id '{}': {}",
                      Outside(FactureFileName(facture.IDFacture, facture.DateFacture)),
                      Outside(facture.IDFacture), Outside(young.error().message()));
        return failedBy(young.error(), notifs::FailedStep::File);
      }
      if (*young) {
        logging::Logf(Level::Debug,
                      "Facture {} was stored without its PDF {} ago by Salesforce's clock, leaving "
                      "it to a later run.",
                      Outside(facture.IDFacture), notifs::DurationText(**young));
        return {Outcome::kLeftForLater};
      }
      logging::Logf(Level::Info,
                    "Facture {} is stored in Salesforce without its PDF, attaching it to {}.",
                    Outside(facture.IDFacture), Outside(*existingID));
    }
    auto url = ops_.GetFactureURL(facture.NumFacture);
    if (!url) {
      logging::Logf(Level::Error, "Error while getting facture URL: {}",
                    Outside(url.error().message()));
      return failedAt(notifs::FailedStep::FactureURL);
    }

    const std::string fileName = FactureFileName(facture.IDFacture, facture.DateFacture);
    // Noted before the first byte is written, so a kill never leaves an unknown file.
    std::vector<std::string> inFlight = tempFiles_;
    inFlight.push_back(fileName);
    ops_.NoteTempFiles(inFlight);
    if (auto st = ops_.DownloadPDF(*url, fileName); !st) {
      logging::Logf(Level::Error, "While downloading facture id '{}': {}",
                    Outside(facture.IDFacture), Outside(st.error().message()));
      return failedAt(notifs::FailedStep::Download);
    }
    tempFiles_.push_back(fileName);

    salesforce::Facture fields;
    fields.Compte = account.ID;
    fields.VadudoFactureId = facture.IDFacture;
    fields.DateFacture = facture.DateFacture;
    if (existingID != nullptr) {
      fields.ID = *existingID;
    } else {
      auto totals = ops_.ExtractTotalFromPDF(fileName);
      if (!totals) {
        logging::Logf(Level::Error, "While extracting total from facture id '{}': {}",
                      Outside(facture.IDFacture), Outside(totals.error().message()));
        return failedAt(notifs::FailedStep::Totals);
      }
      fields.TotalHT = totals->ht;
      fields.TotalTTC = totals->ttc;
    }

    if (auto stored = ops_.StoreFacture(fields, fileName); !stored) {
      const salesforce::StoreFailure& failure = stored.error();
      if (failure.part == salesforce::StorePart::kRecord) {
        logging::Error(Outside(failure.error.message()));
        return failedBy(failure.error, notifs::FailedStep::Create);
      }
      logging::Logf(Level::Error, "While posting file '{}' to facture id '{}': {}",
                    Outside(fileName), Outside(facture.IDFacture),
                    Outside(failure.error.message()));
      // The file's upload, link or update; in composite mode, the file's part of the write.
      return failedBy(failure.error, notifs::FailedStep::File);
    } else if (stored->how == salesforce::Settled::kByAnotherRun) {
      logging::Logf(Level::Warn,
                    "Facture {} was stored in Salesforce by another run during this one, leaving "
                    "it to that run.",
                    Outside(facture.IDFacture));
      return {Outcome::kByAnotherRun};
    }
    return {};
  }

 private:
  Operations& ops_;
  std::vector<std::string>& tempFiles_;
};

void warnDuplicates(const std::vector<salesforce::Duplicate>& duplicates) {
  for (const salesforce::Duplicate& d : duplicates) {
    std::vector<std::string> ids;
    ids.reserve(d.IDs.size());
    for (const std::string& id : d.IDs) ids.push_back(Outside(id));
    logging::Logf(Level::Warn, "Facture {} is stored {} times in Salesforce: {}",
                  Outside(d.VadudoFactureId), d.IDs.size(), fmt::join(ids, ", "));
  }
}

}  // namespace

std::string FactureFileName(const std::string& idFacture, const std::string& dateFacture) {
  return fmt::format("{}_{}.pdf", withoutSlashes(idFacture), withoutSlashes(dateFacture));
}

errors::Result<RunResult> Run(Operations& ops, const notifs::Instant& start) {
  RunResult result;
  notifs::Report& finaleReport = result.report;
  finaleReport.AppName = appName;
  finaleReport.BeginAt = start;

  auto accounts = ops.GetAccounts();
  if (!accounts) {
    return errors::Fail("Error while getting accounts: " + Outside(accounts.error().message()));
  }

  auto stored = ops.GetSalesforceFactures();
  if (!stored) {
    return errors::Fail("Error while getting factures: " + Outside(stored.error().message()));
  }
  warnDuplicates(stored->Duplicates);
  const salesforce::FactureList& salesforceFactures = stored->Factures;

  std::int64_t accountsRead = 0;
  int stopSignal = 0;
  for (const salesforce::Account& account : *accounts) {
    if ((stopSignal = ops.StopSignal()) != 0) break;
    auto factures = ops.GetVadudoFactures(account.SageID);
    if (!factures) {
      logging::Logf(Level::Warn, "Error while getting factures: {}",
                    Outside(factures.error().message()));
      ++finaleReport.AccountsErrors;
      finaleReport.UnreadableAccounts.push_back({account.Name, account.SageID});
      continue;
    }
    ++accountsRead;

    std::vector<std::string> tempFiles;
    Importer importer(ops, tempFiles);
    for (const vadudo::Facture& facture : *factures) {
      // Checked between invoices only: the one under way always finishes.
      if ((stopSignal = ops.StopSignal()) != 0) break;
      // The link test comes first: an invoice without a document is reported even when stored.
      if (facture.URL.empty()) {
        logging::Logf(Level::Warn, "Facture {} has no URL, skipping it.",
                      Outside(facture.IDFacture));
        continue;
      }
      const std::string* existingID = nullptr;
      if (auto it = salesforceFactures.find(facture.IDFacture); it != salesforceFactures.end()) {
        if (it->second.HasFile) {
          logging::Logf(Level::Debug, "Facture {} already exists in Salesforce, skipping it.",
                        Outside(facture.IDFacture));
          continue;
        }
        existingID = &it->second.ID;
      }

      ++finaleReport.FacturesTotal;
      Imported imported = importer.Import(account, facture, existingID);
      if (imported.outcome == Outcome::kImported || imported.outcome == Outcome::kByAnotherRun) {
        ++finaleReport.FacturesSuccess;
      } else if (imported.outcome == Outcome::kLeftForLater) {
        // Neither imported nor failed by this run: a later run attempts it.
        --finaleReport.FacturesTotal;
      } else {
        ++finaleReport.FacturesErrors;
        finaleReport.FailedFactures.push_back({facture.IDFacture, account.Name, imported.step});
      }
      if (imported.outcome == Outcome::kFailedOnAPILimit) {
        finaleReport.StoppedOnAPILimit = true;
        logging::Error(
            "Salesforce API request limit reached, no further invoice is imported in this run.");
        break;
      }
    }
    ops.CleanFile(tempFiles);
    ops.NoteTempFiles({});
    if (finaleReport.StoppedOnAPILimit || stopSignal != 0) break;
  }

  finaleReport.StoppedOnRequest = stopSignal != 0;
  if (stopSignal != 0) {
    result.exitStatus = StopStatus(stopSignal);
  } else if (finaleReport.StoppedOnAPILimit || (!accounts->empty() && accountsRead == 0)) {
    result.exitStatus = 3;
  }

  // Before the post, so a report that cannot be sent loses none of the run's figures.
  logging::Logf(
      Level::Info,
      "Run summary: {} invoices attempted, {} imported, {} failed, {} accounts unreadable",
      finaleReport.FacturesTotal, finaleReport.FacturesSuccess, finaleReport.FacturesErrors,
      finaleReport.AccountsErrors);

  finaleReport.EndAt = ops.Now();
  auto sent = ops.SendTeamsReport(finaleReport);
  if (!sent) {
    // The imports happened: the caller still hands their counts to the monitors.
    return std::unexpected(errors::Error::WithPayload(sent.error().message(), result));
  }
  if (!*sent) logging::Error("Error while sending teams report");

  // Measured after the post, so the final line covers the whole run.
  logging::Logf(Level::Info, "{} done in {}", appName,
                notifs::DurationText(ops.Now().mono - start.mono));
  return result;
}

}  // namespace tallybridge
