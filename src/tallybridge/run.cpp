#include "tallybridge/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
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
  notifs::FailedStep step = notifs::FailedStep::kFactureURL;
  std::string cause{};
};

Imported failedAt(notifs::FailedStep step, const errors::Error& err) {
  return {Outcome::kFailed, step, notifs::Cause(err)};
}

Imported failedBy(const errors::Error& err, notifs::FailedStep step) {
  return {salesforce::IsAPILimit(err) ? Outcome::kFailedOnAPILimit : Outcome::kFailed, step,
          notifs::Cause(err)};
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
        logging::Logf(Level::kError, "While posting file '{}' to facture id '{}': {}",
                      Outside(FactureFileName(facture.IDFacture, facture.DateFacture)),
                      Outside(facture.IDFacture), Outside(young.error().message()));
        return failedBy(young.error(), notifs::FailedStep::kFile);
      }
      if (*young) {
        logging::Logf(Level::kDebug,
                      "Facture {} was stored without its PDF {} ago by Salesforce's clock, leaving "
                      "it to a later run.",
                      Outside(facture.IDFacture), notifs::DurationText(**young));
        return {Outcome::kLeftForLater};
      }
      logging::Logf(Level::kInfo,
                    "Facture {} is stored in Salesforce without its PDF, attaching it to {}.",
                    Outside(facture.IDFacture), Outside(*existingID));
    }
    auto url = ops_.GetFactureURL(facture.NumFacture);
    if (!url) {
      logging::Logf(Level::kError, "Error while getting facture URL: {}",
                    Outside(url.error().message()));
      return failedAt(notifs::FailedStep::kFactureURL, url.error());
    }

    const std::string fileName = FactureFileName(facture.IDFacture, facture.DateFacture);
    // Noted before the first byte is written, so a kill never leaves an unknown file.
    std::vector<std::string> inFlight = tempFiles_;
    inFlight.push_back(fileName);
    ops_.NoteTempFiles(inFlight);
    if (auto st = ops_.DownloadPDF(*url, fileName); !st) {
      logging::Logf(Level::kError, "While downloading facture id '{}': {}",
                    Outside(facture.IDFacture), Outside(st.error().message()));
      return failedAt(notifs::FailedStep::kDownload, st.error());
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
        logging::Logf(Level::kError, "While extracting total from facture id '{}': {}",
                      Outside(facture.IDFacture), Outside(totals.error().message()));
        return failedAt(notifs::FailedStep::kTotals, totals.error());
      }
      fields.TotalHT = totals->ht;
      fields.TotalTTC = totals->ttc;
    }

    if (auto stored = ops_.StoreFacture(fields, fileName); !stored) {
      const salesforce::StoreFailure& failure = stored.error();
      if (failure.part == salesforce::StorePart::kRecord) {
        logging::Error(Outside(failure.error.message()));
        return failedBy(failure.error, notifs::FailedStep::kCreate);
      }
      logging::Logf(Level::kError, "While posting file '{}' to facture id '{}': {}",
                    Outside(fileName), Outside(facture.IDFacture),
                    Outside(failure.error.message()));
      // The file's upload, link or update; in composite mode, the file's part of the write.
      return failedBy(failure.error, notifs::FailedStep::kFile);
    } else if (stored->how == salesforce::Settled::kByAnotherRun) {
      logging::Logf(Level::kWarn,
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
    ids.reserve(d.ids.size());
    for (const std::string& id : d.ids) ids.push_back(Outside(id));
    logging::Logf(Level::kWarn, "Facture {} is stored {} times in Salesforce: {}",
                  Outside(d.VadudoFactureId), d.ids.size(), fmt::join(ids, ", "));
  }
}

// The skip rules, in their order, each logging its line. Nothing when the invoice is skipped;
// else the stored record whose document it completes, or null for a new one.
std::optional<const std::string*> toImport(const vadudo::Facture& facture,
                                           const salesforce::FactureList& salesforceFactures) {
  // The link test comes first: an invoice without a document is reported even when stored.
  if (facture.URL.empty()) {
    logging::Logf(Level::kWarn, "Facture {} has no URL, skipping it.", Outside(facture.IDFacture));
    return std::nullopt;
  }
  const std::string* existingID = nullptr;
  if (auto it = salesforceFactures.find(facture.IDFacture); it != salesforceFactures.end()) {
    if (it->second.hasFile) {
      logging::Logf(Level::kDebug, "Facture {} already exists in Salesforce, skipping it.",
                    Outside(facture.IDFacture));
      return std::nullopt;
    }
    existingID = &it->second.ID;
  }
  return existingID;
}

void apiLimitReached() {
  logging::Error(
      "Salesforce API request limit reached, no further invoice is imported in this run.");
}

void count(notifs::Report& report, const salesforce::Account& account, const std::string& idFacture,
           const Imported& imported) {
  if (imported.outcome == Outcome::kImported || imported.outcome == Outcome::kByAnotherRun) {
    ++report.FacturesSuccess;
  } else if (imported.outcome == Outcome::kLeftForLater) {
    // Neither imported nor failed by this run: a later run attempts it.
    --report.FacturesTotal;
  } else {
    ++report.FacturesErrors;
    report.failedFactures.push_back({idFacture, account.Name, imported.step, imported.cause});
  }
  if (imported.outcome == Outcome::kFailedOnAPILimit) report.stoppedOnAPILimit = true;
}

void unreadable(notifs::Report& report, const salesforce::Account& account,
                const errors::Error& error) {
  logging::Logf(Level::kWarn, "Error while getting factures: {}", Outside(error.message()));
  ++report.accountsErrors;
  report.unreadableAccounts.push_back({account.Name, account.SageID, notifs::Cause(error)});
}

struct Walked {
  std::int64_t accountsRead = 0;
  int stopSignal = 0;
};

// One account, then one invoice, at a time; an account's files are deleted when it is done.
Walked walkInOrder(Operations& ops, const std::vector<salesforce::Account>& accounts,
                   const salesforce::FactureList& salesforceFactures,
                   notifs::Report& finaleReport) {
  Walked walked;
  int& stopSignal = walked.stopSignal;
  for (const salesforce::Account& account : accounts) {
    if ((stopSignal = ops.StopSignal()) != 0) break;
    auto factures = ops.GetVadudoFactures(account.SageID);
    if (!factures) {
      unreadable(finaleReport, account, factures.error());
      continue;
    }
    ++walked.accountsRead;

    std::vector<std::string> tempFiles;
    Importer importer(ops, tempFiles);
    for (const vadudo::Facture& facture : *factures) {
      // Checked between invoices only: the one under way always finishes.
      if ((stopSignal = ops.StopSignal()) != 0) break;
      std::optional<const std::string*> existingID = toImport(facture, salesforceFactures);
      if (!existingID) continue;

      ++finaleReport.FacturesTotal;
      Imported imported = importer.Import(account, facture, *existingID);
      count(finaleReport, account, facture.IDFacture, imported);
      if (imported.outcome == Outcome::kFailedOnAPILimit) {
        apiLimitReached();
        break;
      }
    }
    ops.CleanFile(tempFiles);
    ops.NoteTempFiles({});
    if (finaleReport.stoppedOnAPILimit || stopSignal != 0) break;
  }
  return walked;
}

// A fixed set of threads running tasks in the order they are handed over. Destruction waits
// for every task handed over.
class Workers {
 public:
  explicit Workers(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  // Last, so that the threads are joined before the queue goes.
  std::vector<std::jthread> threads_;
};

// Every worker's files that may be on disk, as the lock file keeps them. While any is in flight
// the noted list only grows (a shorter list is written by emptying the file first, which a kill
// could catch half done); it is emptied once none is.
class FilesInFlight {
 public:
  // Past this many names noted, no invoice starts until those in flight are done, so that the
  // list can be emptied.
  static constexpr std::size_t kMostNoted = 256;

  explicit FilesInFlight(Operations& ops) : ops_(ops) {}

  void Add(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++inFlight_[name];
    if (std::ranges::find(noted_, name) != noted_.end()) return;
    noted_.push_back(name);
    ops_.NoteTempFiles(noted_);
  }

  // `names` are deleted or were never written.
  void Release(const std::set<std::string>& names) {
    std::lock_guard lock(mutex_);
    for (const std::string& name : names) {
      if (auto it = inFlight_.find(name); it != inFlight_.end() && --it->second == 0) {
        inFlight_.erase(it);
      }
    }
    if (inFlight_.empty() && !noted_.empty()) {
      noted_.clear();
      ops_.NoteTempFiles({});
    }
  }

  bool Crowded() {
    std::lock_guard lock(mutex_);
    return noted_.size() >= kMostNoted;
  }

 private:
  Operations& ops_;
  std::mutex mutex_;
  std::map<std::string, int> inFlight_;
  std::vector<std::string> noted_;
};

// What one worker's import sees: the run's operations, with its files noted among every
// worker's. Every operation is forwarded, those with a default too: one added to Operations must
// be forwarded here as well.
class WorkerOperations final : public Operations {
 public:
  WorkerOperations(Operations& ops, FilesInFlight& files) : ops_(ops), files_(files) {}
  ~WorkerOperations() override { files_.Release(mine_); }

  errors::Result<std::vector<salesforce::Account>> GetAccounts() override {
    return ops_.GetAccounts();
  }
  errors::Result<salesforce::StoredFactures> GetSalesforceFactures() override {
    return ops_.GetSalesforceFactures();
  }
  errors::Result<vadudo::Factures> GetVadudoFactures(const std::string& sageID) override {
    return ops_.GetVadudoFactures(sageID);
  }
  errors::Result<vadudo::FactureURL> GetFactureURL(const std::string& numFacture) override {
    return ops_.GetFactureURL(numFacture);
  }
  errors::Status DownloadPDF(const vadudo::FactureURL& url, const std::string& path) override {
    return ops_.DownloadPDF(url, path);
  }
  errors::Result<vadudo::Totals> ExtractTotalFromPDF(const std::string& filename) override {
    return ops_.ExtractTotalFromPDF(filename);
  }
  salesforce::Stored StoreFacture(const salesforce::Facture& facture,
                                  const std::string& filePath) override {
    return ops_.StoreFacture(facture, filePath);
  }
  errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) override {
    return ops_.TooYoungToComplete(recordID);
  }
  void CleanFile(const std::vector<std::string>& paths) override { ops_.CleanFile(paths); }
  errors::Result<bool> SendTeamsReport(const notifs::Report& report) override {
    return ops_.SendTeamsReport(report);
  }
  notifs::Instant Now() override { return ops_.Now(); }
  void NoteTempFiles(const std::vector<std::string>& paths) override {
    for (const std::string& path : paths) {
      if (mine_.insert(path).second) files_.Add(path);
    }
  }
  int StopSignal() override { return ops_.StopSignal(); }

 private:
  Operations& ops_;
  FilesInFlight& files_;
  std::set<std::string> mine_;
};

// One invoice on a worker: the same import as in order, its file deleted as soon as it is done,
// so that there are never more PDFs on disk than invoices in flight.
Imported importOn(Operations& ops, FilesInFlight& files, const salesforce::Account& account,
                  const vadudo::Facture& facture, const std::string* existingID) {
  WorkerOperations worker(ops, files);
  std::vector<std::string> tempFiles;
  Importer importer(worker, tempFiles);
  Imported imported = importer.Import(account, facture, existingID);
  if (!tempFiles.empty()) ops.CleanFile(tempFiles);
  return imported;
}

// Up to `inflight` invoice lists read at once and `inflight` invoices in progress, on
// `inflight` workers. The lists are read ahead (up to kListsAhead per worker), from the start:
// the stored invoices are read meanwhile, on the driver's thread. That thread keeps the run's
// order: it takes the accounts and their invoices in turn, applies the skip rules, and starts
// each import when a worker is free; results are kept by position, so the report reads as a run
// in order would. Two invoices that share a file name or an id (listed twice) are never in
// progress at once, so that they are imported one after the other as in order. The error: the
// stored invoices could not be read.
constexpr std::size_t kListsAhead = 16;

errors::Result<Walked> walkAtOnce(Operations& ops, int inflight,
                                  const std::vector<salesforce::Account>& accounts,
                                  notifs::Report& finaleReport) {
  Walked walked;
  int& stopSignal = walked.stopSignal;
  const std::size_t ahead = kListsAhead * static_cast<std::size_t>(inflight);

  struct Started {
    std::string idFacture;
    Imported imported;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<errors::Result<vadudo::Factures>>> listed(accounts.size());
  std::vector<std::vector<Started>> started(accounts.size());
  int importing = 0;
  // The file names and invoice ids in progress.
  std::multiset<std::string> busyNames, busyIDs;
  std::atomic<bool> apiLimit{false};
  FilesInFlight files(ops);
  std::optional<errors::Result<salesforce::StoredFactures>> stored;
  // The lists asked for, being read, and taken by the driver's thread; guarded by `mutex`.
  std::size_t submitted = 0, reading = 0, taken = 0;
  bool noMoreLists = false;
  // Under `mutex`: asks for the next lists while fewer than `inflight` are being read and fewer
  // than `ahead` wait for the driver; none once a stop is asked or the API limit reached.
  std::function<void()> listMore;
  {
    Workers workers(inflight);
    listMore = [&] {
      while (!noMoreLists && submitted < accounts.size() &&
             reading < static_cast<std::size_t>(inflight) && submitted < taken + ahead) {
        if (ops.StopSignal() != 0 || apiLimit.load()) {
          noMoreLists = true;
          break;
        }
        const std::size_t k = submitted++;
        ++reading;
        workers.Submit([&, k] {
          auto factures = ops.GetVadudoFactures(accounts[k].SageID);
          std::lock_guard lock(mutex);
          listed[k] = std::move(factures);
          --reading;
          listMore();
          changed.notify_all();
        });
      }
    };
    {
      std::lock_guard lock(mutex);
      listMore();
    }
    stored = ops.GetSalesforceFactures();
    if (!*stored) {
      std::lock_guard lock(mutex);
      noMoreLists = true;
      // The lists under way are read to their end, as everything in flight is.
      return std::unexpected(stored->error());
    }
    warnDuplicates((*stored)->duplicates);
    const salesforce::FactureList& salesforceFactures = (*stored)->factures;
    auto stopped = [&] { return (stopSignal = ops.StopSignal()) != 0 || apiLimit.load(); };

    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (stopped()) break;
      const errors::Result<vadudo::Factures>* factures = nullptr;
      {
        std::unique_lock lock(mutex);
        taken = i;
        listMore();
        changed.wait(lock,
                     [&] { return listed[i].has_value() || (submitted <= i && noMoreLists); });
        if (listed[i]) factures = &*listed[i];
      }
      // A list read ahead counts for nothing once the run is stopped.
      if (factures == nullptr || stopped()) break;
      if (!*factures) {
        unreadable(finaleReport, accounts[i], factures->error());
        std::lock_guard lock(mutex);
        listed[i].reset();
        continue;
      }
      ++walked.accountsRead;
      started[i].reserve((*factures)->size());
      for (const vadudo::Facture& facture : **factures) {
        // Checked between invoices only: those under way always finish.
        if (stopped()) break;
        std::optional<const std::string*> existingID = toImport(facture, salesforceFactures);
        if (!existingID) continue;
        const std::string fileName = FactureFileName(facture.IDFacture, facture.DateFacture);
        std::size_t slot = 0;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] {
            return importing < inflight && !busyNames.contains(fileName) &&
                   !busyIDs.contains(facture.IDFacture) && (importing == 0 || !files.Crowded());
          });
        }
        // The wait may have been long.
        if (stopped()) break;
        {
          std::lock_guard lock(mutex);
          ++importing;
          busyNames.insert(fileName);
          busyIDs.insert(facture.IDFacture);
          slot = started[i].size();
          started[i].push_back({facture.IDFacture, {}});
        }
        ++finaleReport.FacturesTotal;
        // A copy: the account's list goes once its invoices are handed over.
        workers.Submit([&, i, slot, fileName, existing = *existingID, invoice = facture] {
          Imported imported = importOn(ops, files, accounts[i], invoice, existing);
          if (imported.outcome == Outcome::kFailedOnAPILimit && !apiLimit.exchange(true)) {
            apiLimitReached();
          }
          std::lock_guard lock(mutex);
          started[i][slot].imported = imported;
          --importing;
          busyNames.erase(busyNames.find(fileName));
          busyIDs.erase(busyIDs.find(invoice.IDFacture));
          changed.notify_all();
        });
      }
      {
        std::lock_guard lock(mutex);
        listed[i].reset();
      }
      if (stopSignal != 0 || apiLimit.load()) break;
    }
    std::lock_guard lock(mutex);
    noMoreLists = true;
  }  // every task handed over is done here

  // In the run's order, whatever order the workers finished in.
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    for (const Started& s : started[i]) count(finaleReport, accounts[i], s.idFacture, s.imported);
  }
  return walked;
}

}  // namespace

std::string FactureFileName(const std::string& idFacture, const std::string& dateFacture) {
  return fmt::format("{}_{}.pdf", withoutSlashes(idFacture), withoutSlashes(dateFacture));
}

errors::Result<RunResult> Run(Operations& ops, const notifs::Instant& start, int inflight) {
  RunResult result;
  notifs::Report& finaleReport = result.report;
  finaleReport.AppName = appName;
  finaleReport.BeginAt = start;

  auto accounts = ops.GetAccounts();
  if (!accounts) {
    return errors::Fail("Error while getting accounts: " + Outside(accounts.error().message()));
  }

  auto storedFailed = [](const errors::Error& err) {
    return errors::Fail("Error while getting factures: " + Outside(err.message()));
  };
  Walked walked;
  if (inflight <= 1) {
    auto stored = ops.GetSalesforceFactures();
    if (!stored) return storedFailed(stored.error());
    warnDuplicates(stored->duplicates);
    walked = walkInOrder(ops, *accounts, stored->factures, finaleReport);
  } else {
    auto atOnce = walkAtOnce(ops, inflight, *accounts, finaleReport);
    if (!atOnce) return storedFailed(atOnce.error());
    walked = *atOnce;
  }
  const std::int64_t accountsRead = walked.accountsRead;
  const int stopSignal = walked.stopSignal;

  finaleReport.stoppedOnRequest = stopSignal != 0;
  if (stopSignal != 0) {
    result.exitStatus = StopStatus(stopSignal);
  } else if (finaleReport.stoppedOnAPILimit || (!accounts->empty() && accountsRead == 0)) {
    result.exitStatus = 3;
  }

  // Before the post, so a report that cannot be sent loses none of the run's figures.
  logging::Logf(
      Level::kInfo,
      "Run summary: {} invoices attempted, {} imported, {} failed, {} accounts unreadable",
      finaleReport.FacturesTotal, finaleReport.FacturesSuccess, finaleReport.FacturesErrors,
      finaleReport.accountsErrors);

  finaleReport.EndAt = ops.Now();
  auto sent = ops.SendTeamsReport(finaleReport);
  if (!sent) {
    // The imports happened: the caller still hands their counts to the monitors.
    return std::unexpected(errors::Error::WithPayload(sent.error().message(), result));
  }
  if (!*sent) logging::Error("Error while sending teams report");

  // Measured after the post, so the final line covers the whole run.
  logging::Logf(Level::kInfo, "{} done in {}", appName,
                notifs::DurationText(ops.Now().mono - start.mono));
  return result;
}

}  // namespace tallybridge
