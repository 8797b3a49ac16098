// What the run driver asks of the world, one small interface per party: the invoice portal,
// the invoice store, the report's recipient, the clock, the stop signal and the ledger of the
// files on disk. Tests hand the driver in-memory fakes; production hands it the real
// subsystems (production.h); a dry run swaps the store and the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "notifs/notifs.h"
#include "salesforce/store.h"
#include "vadudo/vadudo.h"

namespace tallybridge {

// The portal's invoices, one invoice's PDF, and the totals read from that PDF.
class Portal {
 public:
  virtual ~Portal() = default;
  // The account's invoices, in the portal's order.
  virtual errors::Result<vadudo::Factures> Factures(const std::string& sageID) = 0;
  virtual errors::Result<vadudo::FactureURL> FactureURL(const std::string& numFacture) = 0;
  // No error only when the PDF is written at exactly `path`.
  virtual errors::Status Download(const vadudo::FactureURL& url, const std::string& path) = 0;
  virtual errors::Result<vadudo::Totals> Totals(const std::string& path) = 0;
};

// A failed call of the store. `apiLimit`: the org's daily API allocation is spent, so no later
// call of this run can succeed either.
struct StoreError {
  errors::Error error;
  bool apiLimit = false;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The part of an invoice's write that failed, and why.
struct WriteFailure {
  salesforce::StorePart part;
  StoreError error;
};

using WriteResult = std::expected<salesforce::Written, WriteFailure>;

// Where the invoices are kept: the client accounts, what is stored already, and the write of
// one invoice with its PDF.
class Store {
 public:
  virtual ~Store() = default;
  virtual StoreResult<std::vector<salesforce::Account>> Accounts() = 0;
  virtual StoreResult<salesforce::StoredFactures> Stored() = 0;
  // The age of the stored record `recordID` while it is too young to complete (the run that
  // created it may still be attaching its file); nothing once it may be completed.
  virtual StoreResult<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) = 0;
  // Writes the invoice's record and attaches the PDF at `path` to it; a stored record (its id
  // in `facture.ID`) gets only the file.
  virtual WriteResult Write(const salesforce::Facture& facture, const std::string& path) = 0;
  // Files of earlier or racing runs mended so far (set, linked or deleted).
  virtual std::int64_t FilesMended() { return 0; }
};

// Whoever reads the run's report.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // True when the report was accepted, false when it was refused; an error, whose text is the
  // fatal line, when it could not be sent at all.
  virtual errors::Result<bool> Send(const notifs::Report& report) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual notifs::Instant Now() = 0;
};

class StopRequest {
 public:
  virtual ~StopRequest() = default;
  // SIGTERM or SIGINT once one has asked the run to stop, else 0.
  virtual int Signal() = 0;
};

// The run's files that may be on disk, so that none outlives the run, not even a killed one.
class FileLedger {
 public:
  virtual ~FileLedger() = default;
  // Before the first byte of `name` is written. May wait until the ledger has room.
  virtual void Add(const std::string& name) = 0;
  // `name` is done with: deleted when `written`, and forgotten.
  virtual void Done(const std::string& name, bool written) = 0;
};

// Everything a run works with. With several invoices in flight, every one of them is called
// from several threads at once.
struct Seams {
  Portal& portal;
  Store& store;
  Reporter& reporter;
  Clock& clock;
  StopRequest& stop;
  FileLedger& files;
};

}  // namespace tallybridge
