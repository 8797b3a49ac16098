#include "tallybridge/run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "logging/log.h"
#include "tallybridge/stop.h"
#include "tallybridge/workers.h"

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

Imported failedBy(const StoreError& err, notifs::FailedStep step) {
  return {err.apiLimit ? Outcome::kFailedOnAPILimit : Outcome::kFailed, step,
          notifs::Cause(err.error)};
}

// An invoice's PDF from before its first byte is written until the invoice is done.
class OnDisk {
 public:
  OnDisk(FileLedger& files, std::string name) : files_(files), name_(std::move(name)) {
    files_.Add(name_);
  }
  ~OnDisk() { files_.Done(name_, written_); }
  OnDisk(const OnDisk&) = delete;
  OnDisk& operator=(const OnDisk&) = delete;

  void Written() { written_ = true; }

 private:
  FileLedger& files_;
  std::string name_;
  bool written_ = false;
};

// One invoice: a new one, or a stored one whose record lacks its document (then `existingID`
// names that record and nothing is created). Its PDF is deleted when it is done. `storedHere`:
// this run already stored an invoice of that id (the portal lists it more than once).
Imported importOne(const Seams& s, const salesforce::Account& account,
                   const vadudo::Facture& facture, const std::string* existingID, bool storedHere) {
  const std::string fileName = FactureFileName(facture.IDFacture, facture.DateFacture);
  if (existingID != nullptr) {
    // Asked before the download: a record left for later costs no PDF.
    auto young = s.store.TooYoungToComplete(*existingID);
    if (!young) {
      logging::Logf(Level::kError, "While posting file '{}' to facture id '{}': {}",
                    Outside(fileName), Outside(facture.IDFacture),
                    Outside(young.error().error.message()));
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
  auto url = s.portal.FactureURL(facture.NumFacture);
  if (!url) {
    logging::Logf(Level::kError, "Error while getting facture URL: {}",
                  Outside(url.error().message()));
    return failedAt(notifs::FailedStep::kFactureURL, url.error());
  }

  OnDisk pdf(s.files, fileName);
  if (auto st = s.portal.Download(*url, fileName); !st) {
    logging::Logf(Level::kError, "While downloading facture id '{}': {}",
                  Outside(facture.IDFacture), Outside(st.error().message()));
    return failedAt(notifs::FailedStep::kDownload, st.error());
  }
  pdf.Written();

  salesforce::Facture fields;
  fields.Compte = account.ID;
  fields.VadudoFactureId = facture.IDFacture;
  fields.DateFacture = facture.DateFacture;
  if (existingID != nullptr) {
    fields.ID = *existingID;
  } else {
    auto totals = s.portal.Totals(fileName);
    if (!totals) {
      logging::Logf(Level::kError, "While extracting total from facture id '{}': {}",
                    Outside(facture.IDFacture), Outside(totals.error().message()));
      return failedAt(notifs::FailedStep::kTotals, totals.error());
    }
    fields.TotalHT = totals->ht;
    fields.TotalTTC = totals->ttc;
  }

  auto written = s.store.Write(fields, fileName);
  if (!written) {
    const WriteFailure& failure = written.error();
    if (failure.part == salesforce::StorePart::kRecord) {
      logging::Error(Outside(failure.error.error.message()));
      return failedBy(failure.error, notifs::FailedStep::kCreate);
    }
    logging::Logf(Level::kError, "While posting file '{}' to facture id '{}': {}",
                  Outside(fileName), Outside(facture.IDFacture),
                  Outside(failure.error.error.message()));
    // The file's upload, link or update; in composite mode, the file's part of the write.
    return failedBy(failure.error, notifs::FailedStep::kFile);
  }
  if (written->how == salesforce::Settled::kByAnotherRun && storedHere) {
    // The org's guard refused this run's own second record: no other run is involved.
    logging::Logf(Level::kWarn,
                  "Facture {} is listed more than once by the portal and was already stored by "
                  "this run.",
                  Outside(facture.IDFacture));
    return {Outcome::kByAnotherRun};
  }
  if (written->how == salesforce::Settled::kByAnotherRun) {
    logging::Logf(Level::kWarn,
                  "Facture {} was stored in Salesforce by another run during this one, leaving "
                  "it to that run.",
                  Outside(facture.IDFacture));
    return {Outcome::kByAnotherRun};
  }
  return {};
}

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

const char* importedWord(const RunOptions& options) {
  return options.dryRun ? "would be imported" : "imported";
}

void count(notifs::Report& report, const salesforce::Account& account, const std::string& idFacture,
           const Imported& imported) {
  // Neither imported nor failed by this run: a later run attempts it.
  if (imported.outcome == Outcome::kLeftForLater) return;
  ++report.FacturesTotal;
  if (imported.outcome == Outcome::kImported || imported.outcome == Outcome::kByAnotherRun) {
    ++report.FacturesSuccess;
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

// A line now and then, so that a long run shows it is alive: when an account is done, once a
// minute has passed since the run began or since the last such line.
class Progress {
 public:
  static constexpr std::chrono::minutes kEvery{1};

  Progress(Clock& clock, const notifs::Instant& start, std::size_t accounts,
           const RunOptions& options)
      : clock_(clock), last_(start.mono), accounts_(accounts), options_(options) {}

  void Finished(const Imported& imported) {
    if (imported.outcome == Outcome::kLeftForLater) return;
    ++attempted_;
    if (imported.outcome == Outcome::kImported || imported.outcome == Outcome::kByAnotherRun) {
      ++imported_;
    } else {
      ++failed_;
    }
  }
  void Unreadable() { ++unreadable_; }

  void AccountDone() {
    ++done_;
    const auto now = clock_.Now().mono;
    if (now - last_ < kEvery) return;
    last_ = now;
    logging::Logf(Level::kInfo,
                  "Progress: {} of {} accounts done, {} invoices attempted, {} {}, {} failed, {} "
                  "accounts unreadable",
                  done_, accounts_, attempted_, imported_, importedWord(options_), failed_,
                  unreadable_);
  }

 private:
  Clock& clock_;
  std::chrono::steady_clock::time_point last_;
  std::size_t accounts_;
  const RunOptions& options_;
  std::size_t done_ = 0;
  std::int64_t attempted_ = 0, imported_ = 0, failed_ = 0, unreadable_ = 0;
};

// The lists read ahead of the account under way, per invoice in flight beyond the first at most:
// with one in flight, an account's list is read once the driver comes to that account.
constexpr std::size_t kListsAhead = 16;

struct Walked {
  std::int64_t accountsRead = 0;
  int stopSignal = 0;
};

// The one loop, for any number in flight. The stored invoices are read on a worker of their own;
// besides, at most `inflight` requests are under way at once, each on a worker: invoice lists and
// imports alike. The driver's thread keeps the run's order: it takes the accounts and their
// invoices in turn, applies the skip rules once a worker is free, and starts each import; a
// worker left free while the driver waits for something else reads the next lists ahead, from
// the start. Results are kept by position, so the report reads as a run in order would, whatever
// order the workers finished in. Two invoices that share a file name or an id (listed twice) are
// never in progress at once. With one in flight nothing is read ahead, so every request waits for
// the one before: the stored invoices, then each account's list and its invoices, in order.
class Walk {
 public:
  Walk(const Seams& s, const RunOptions& options, const std::vector<salesforce::Account>& accounts,
       notifs::Report& report, const notifs::Instant& start)
      : s_(s),
        inflight_(std::max(options.inflight, 1)),
        ahead_(kListsAhead * static_cast<std::size_t>(inflight_ - 1)),
        accounts_(accounts),
        report_(report),
        lists_(accounts.size()),
        started_(accounts.size()),
        pending_(accounts.size(), 0),
        handedOver_(accounts.size(), false),
        progress_(s.clock, start, accounts.size(), options),
        workers_(inflight_ + 1) {}

  // Every request handed over is answered before this returns. The error: the stored invoices
  // could not be read, for another cause than the API limit.
  errors::Result<Walked> Run() {
    workers_.Submit([this] {
      auto stored = s_.store.Stored();
      std::lock_guard done(mutex_);
      stored_ = std::move(stored);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    waitFor(lock, [&] { return stored_.has_value(); });
    lock.unlock();

    errors::Result<Walked> walked = walkAccounts();

    lock.lock();
    // Nothing is read ahead any more; what is under way is answered.
    noMoreLists_ = true;
    changed_.wait(lock, [&] { return running_ == 0; });
    lock.unlock();

    if (walked) {
      for (std::size_t i = 0; i < accounts_.size(); ++i) {
        for (const Started& started : started_[i]) {
          count(report_, accounts_[i], started.idFacture, started.imported);
        }
      }
    }
    return walked;
  }

 private:
  struct Started {
    std::string idFacture;
    Imported imported;
  };

  errors::Result<Walked> walkAccounts() {
    if (!*stored_) {
      const StoreError& err = stored_->error();
      if (!err.apiLimit) {
        return errors::Fail("Error while getting factures: " + Outside(err.error.message()));
      }
      logging::Error("Error while getting factures: " + Outside(err.error.message()));
      apiLimitMet();
      report_.stoppedOnAPILimit = true;
      return walked_;
    }
    warnDuplicates((*stored_)->duplicates);
    const salesforce::FactureList& salesforceFactures = (*stored_)->factures;

    for (std::size_t i = 0; i < accounts_.size(); ++i) {
      if (stopped()) break;
      std::optional<errors::Result<vadudo::Factures>> listed;
      {
        std::unique_lock lock(mutex_);
        taken_ = i + 1;
        waitFor(lock, [&] { return lists_[i].has_value() || (requested_ <= i && stopped()); });
        if (!lists_[i]) break;
        listed = std::move(lists_[i]);
        lists_[i].reset();
      }
      if (!*listed) {
        unreadable(report_, accounts_[i], listed->error());
        std::lock_guard lock(mutex_);
        progress_.Unreadable();
        handedOver_[i] = true;
        progress_.AccountDone();
        continue;
      }
      ++walked_.accountsRead;
      started_[i].reserve((*listed)->size());
      for (const vadudo::Facture& facture : **listed) {
        // Once an import could start: with one in flight, an invoice's skip rules come after the
        // import before it; lists read ahead hold nothing back.
        {
          std::unique_lock lock(mutex_);
          waitFor(lock, [&] { return importing_ < inflight_; });
        }
        // Checked between invoices only: those under way always finish.
        if (stopped()) break;
        std::optional<const std::string*> existingID = toImport(facture, salesforceFactures);
        if (!existingID) continue;
        start(i, facture, *existingID);
      }
      std::lock_guard lock(mutex_);
      handedOver_[i] = true;
      if (pending_[i] == 0) progress_.AccountDone();
    }
    return walked_;
  }

  // Hands the invoice to a worker once it can run: a worker is free and no invoice of its id or
  // file name is in progress.
  void start(std::size_t i, const vadudo::Facture& facture, const std::string* existingID) {
    std::string fileName = FactureFileName(facture.IDFacture, facture.DateFacture);
    std::size_t slot = 0;
    // Read once no import of that id is in progress, so an earlier one has finished.
    bool storedHere = false;
    {
      std::unique_lock lock(mutex_);
      waitFor(lock, [&] {
        return running_ < inflight_ && !busyNames_.contains(fileName) &&
               !busyIDs_.contains(facture.IDFacture);
      });
      ++running_;
      ++importing_;
      ++pending_[i];
      busyNames_.insert(fileName);
      busyIDs_.insert(facture.IDFacture);
      slot = started_[i].size();
      started_[i].push_back({facture.IDFacture, {}});
      storedHere = storedHere_.contains(facture.IDFacture);
    }
    // A copy: the account's list goes once its invoices are handed over.
    workers_.Submit(
        [this, i, slot, fileName = std::move(fileName), existingID, storedHere, invoice = facture] {
          Imported imported = importOne(s_, accounts_[i], invoice, existingID, storedHere);
          if (imported.outcome == Outcome::kFailedOnAPILimit && !apiLimit_.exchange(true)) {
            apiLimitReached();
          }
          std::lock_guard lock(mutex_);
          started_[i][slot].imported = imported;
          if (imported.outcome == Outcome::kImported) storedHere_.insert(invoice.IDFacture);
          busyNames_.erase(busyNames_.find(fileName));
          busyIDs_.erase(busyIDs_.find(invoice.IDFacture));
          progress_.Finished(imported);
          --importing_;
          if (--pending_[i] == 0 && handedOver_[i]) progress_.AccountDone();
          finishedOne();
        });
  }

  // Under the lock: waits until `ready` holds, reading lists ahead whenever a worker is free
  // meanwhile.
  template <class Ready>
  void waitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      if (ready()) return;
      std::vector<std::size_t> toRead;
      while (!noMoreLists_ && running_ < inflight_ && requested_ < accounts_.size() &&
             requested_ < taken_ + ahead_) {
        if (stopped()) {
          noMoreLists_ = true;
          break;
        }
        ++running_;
        toRead.push_back(requested_++);
      }
      if (toRead.empty()) {
        changed_.wait(lock);
        continue;
      }
      lock.unlock();
      for (std::size_t k : toRead) {
        workers_.Submit([this, k] {
          auto factures = s_.portal.Factures(accounts_[k].SageID);
          std::lock_guard done(mutex_);
          lists_[k] = std::move(factures);
          finishedOne();
        });
      }
      lock.lock();
    }
  }

  // Under the lock.
  void finishedOne() {
    --running_;
    changed_.notify_all();
  }

  void apiLimitMet() {
    if (!apiLimit_.exchange(true)) apiLimitReached();
  }

  // Asked on the driver's thread only.
  bool stopped() {
    if (int signal = s_.stop.Signal(); signal != 0) walked_.stopSignal = signal;
    return walked_.stopSignal != 0 || apiLimit_.load();
  }

  const Seams& s_;
  const int inflight_;
  const std::size_t ahead_;
  const std::vector<salesforce::Account>& accounts_;
  notifs::Report& report_;
  Walked walked_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Under mutex_ from here on. Requests under way: lists and imports.
  int running_ = 0;
  // Of those, imports.
  int importing_ = 0;
  std::optional<StoreResult<salesforce::StoredFactures>> stored_;
  std::vector<std::optional<errors::Result<vadudo::Factures>>> lists_;
  // Lists asked for: those of accounts [0, requested_).
  std::size_t requested_ = 0;
  // The accounts the driver has come to: [0, taken_).
  std::size_t taken_ = 0;
  bool noMoreLists_ = false;
  // The file names and invoice ids in progress.
  std::multiset<std::string> busyNames_, busyIDs_;
  // Invoice ids this run imported, to tell its own second record of one from another run's.
  std::set<std::string> storedHere_;
  std::vector<std::vector<Started>> started_;
  // Per account: imports in progress, and whether all were handed over.
  std::vector<int> pending_;
  std::vector<bool> handedOver_;
  Progress progress_;
  std::atomic<bool> apiLimit_{false};
  // Last, so that every worker is done before the rest goes.
  Workers workers_;
};

// The summary line, the report and the final line, however the run went until then.
RunResult finish(const Seams& s, const RunOptions& options, const notifs::Instant& start,
                 RunResult result) {
  notifs::Report& report = result.report;
  // Before the post, so a report that cannot be sent loses none of the run's figures.
  // Mends are named only when there were some, so a plain run's line stays as it was.
  const std::int64_t mended = s.store.FilesMended();
  logging::Logf(Level::kInfo,
                "Run summary: {} invoices attempted, {} {}, {} failed, {} accounts unreadable{}",
                report.FacturesTotal, report.FacturesSuccess, importedWord(options),
                report.FacturesErrors, report.accountsErrors,
                mended > 0 ? fmt::format(", {} files mended", mended) : std::string());

  report.EndAt = s.clock.Now();
  auto sent = s.reporter.Send(report);
  if (!sent) {
    // The imports happened: the caller still hands their counts to the monitors.
    result.fatal = sent.error().message();
    result.exitStatus = 1;
    return result;
  }
  result.reportDelivered = *sent;
  if (!*sent) logging::Error("Error while sending teams report");

  // Measured after the post, so the final line covers the whole run.
  logging::Logf(Level::kInfo, "{} done in {}", appName,
                notifs::DurationText(s.clock.Now().mono - start.mono));
  return result;
}

RunResult begin(const notifs::Instant& start) {
  RunResult result;
  result.report.AppName = appName;
  result.report.BeginAt = start;
  return result;
}

RunResult stoppedOnAPILimit(RunResult result) {
  result.report.stoppedOnAPILimit = true;
  result.exitStatus = 3;
  return result;
}

}  // namespace

std::string FactureFileName(const std::string& idFacture, const std::string& dateFacture) {
  return fmt::format("{}_{}.pdf", withoutSlashes(idFacture), withoutSlashes(dateFacture));
}

errors::Result<RunResult> Run(const Seams& s, const notifs::Instant& start,
                              const RunOptions& options) {
  RunResult result = begin(start);
  notifs::Report& finaleReport = result.report;

  auto accounts = s.store.Accounts();
  if (!accounts) {
    const std::string line =
        "Error while getting accounts: " + Outside(accounts.error().error.message());
    if (!accounts.error().apiLimit) return errors::Fail(line);
    logging::Error(line);
    apiLimitReached();
    return finish(s, options, start, stoppedOnAPILimit(std::move(result)));
  }

  auto walked = Walk(s, options, *accounts, finaleReport, start).Run();
  if (!walked) return std::unexpected(walked.error());

  finaleReport.stoppedOnRequest = walked->stopSignal != 0;
  if (walked->stopSignal != 0) {
    result.exitStatus = StopStatus(walked->stopSignal);
  } else if (finaleReport.stoppedOnAPILimit || (!accounts->empty() && walked->accountsRead == 0)) {
    result.exitStatus = 3;
  }
  return finish(s, options, start, std::move(result));
}

RunResult StopOnAPILimitAtStart(const Seams& s, const notifs::Instant& start,
                                const RunOptions& options) {
  apiLimitReached();
  return finish(s, options, start, stoppedOnAPILimit(begin(start)));
}

}  // namespace tallybridge
