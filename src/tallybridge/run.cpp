#include "tallybridge/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "logging/log.h"

namespace tallybridge {
namespace {

using logging::Level;

std::string withoutSlashes(std::string text) {
  std::ranges::replace(text, '/', '_');
  return text;
}

// Imports one new invoice; returns true when every step succeeded. A downloaded file is added
// to `tempFiles` as soon as it exists, so it is deleted whatever fails afterwards.
bool importFacture(Operations& ops, const salesforce::Account& account,
                   const vadudo::Facture& facture, std::vector<std::string>& tempFiles) {
  auto url = ops.GetFactureURL(facture.NumFacture);
  if (!url) {
    logging::Logf(Level::Error, "Error while getting facture URL: {}", url.error().message());
    return false;
  }

  const std::string fileName = FactureFileName(facture.IDFacture, facture.DateFacture);
  if (auto st = ops.DownloadPDF(*url, fileName); !st) {
    logging::Logf(Level::Error, "While downloading facture id '{}': {}", facture.IDFacture,
                  st.error().message());
    return false;
  }
  tempFiles.push_back(fileName);

  auto totals = ops.ExtractTotalFromPDF(fileName);
  if (!totals) {
    logging::Logf(Level::Error, "While extracting total from facture id '{}': {}",
                  facture.IDFacture, totals.error().message());
    return false;
  }

  salesforce::Facture record;
  record.Compte = account.ID;
  record.VadudoFactureId = facture.IDFacture;
  record.DateFacture = facture.DateFacture;
  record.TotalHT = totals->ht;
  record.TotalTTC = totals->ttc;
  auto id = ops.Create(record);
  if (!id) {
    logging::Error(id.error().message());
    return false;
  }

  if (auto st = ops.PostFile(fileName, *id); !st) {
    logging::Logf(Level::Error, "While posting file '{}' to facture id '{}': {}", fileName,
                  facture.IDFacture, st.error().message());
    return false;
  }
  return true;
}

}  // namespace

std::string FactureFileName(const std::string& idFacture, const std::string& dateFacture) {
  return fmt::format("{}_{}.pdf", withoutSlashes(idFacture), withoutSlashes(dateFacture));
}

notifs::Report Run(Operations& ops, const notifs::Instant& start) {
  notifs::Report finaleReport;
  finaleReport.AppName = appName;
  finaleReport.BeginAt = start;

  auto accounts = ops.GetAccounts();
  if (!accounts) logging::Fatal("Error while getting accounts: " + accounts.error().message());

  auto salesforceFactures = ops.GetSalesforceFactures();
  if (!salesforceFactures) {
    logging::Fatal("Error while getting factures: " + salesforceFactures.error().message());
  }

  for (const salesforce::Account& account : *accounts) {
    auto factures = ops.GetVadudoFactures(account.SageID);
    if (!factures) {
      logging::Logf(Level::Warn, "Error while getting factures: {}", factures.error().message());
      continue;
    }

    std::vector<std::string> tempFiles;
    for (const vadudo::Facture& facture : *factures) {
      // The link test comes first: an invoice without a document is reported even when stored.
      if (facture.URL.empty()) {
        logging::Logf(Level::Warn, "Facture {} has no URL, skipping it.", facture.IDFacture);
        continue;
      }
      if (salesforceFactures->contains(facture.IDFacture)) {
        logging::Logf(Level::Debug, "Facture {} already exists in Salesforce, skipping it.",
                      facture.IDFacture);
        continue;
      }

      ++finaleReport.FacturesTotal;
      if (importFacture(ops, account, facture, tempFiles)) {
        ++finaleReport.FacturesSuccess;
      } else {
        ++finaleReport.FacturesErrors;
      }
    }
    ops.CleanFile(tempFiles);
  }

  finaleReport.EndAt = ops.Now();
  if (!ops.SendTeamsReport(finaleReport)) logging::Error("Error while sending teams report");

  // Measured after the post, so the final line covers the whole run.
  logging::Logf(Level::Info, "{} done in {}", appName,
                notifs::DurationText(ops.Now().mono - start.mono));
  return finaleReport;
}

}  // namespace tallybridge
