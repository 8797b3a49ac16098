// The invoice store in Salesforce, as the run sees it: the client accounts, the invoices already
// stored, and the writing of a new invoice with its PDF, by the write mode the store was built
// with, over the session it was given. Its errors say themselves when the org's API allocation
// is spent (IsAPILimit), so that a caller needs nothing of the client below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace crmlink {
class Client;
}  // namespace crmlink

namespace salesforce {

struct Account {
  std::string ID;
  std::string Name;
  std::string SageID;
  std::string Type;
};

struct Facture {
  std::string ID;
  std::string Name;
  std::string Compte;
  std::string VadudoFactureId;
  std::string DateFacture;
  double TotalHT = 0;
  double TotalTTC = 0;
  // As read from Salesforce: some record with this portal id has a linked document.
  bool hasFile = false;
};

using FactureList = std::map<std::string, Facture>;

// A portal id carried by several records: their ids in query order.
struct Duplicate {
  std::string VadudoFactureId;
  std::vector<std::string> ids;
};

struct StoredFactures {
  // The last record of each portal id; hasFile when any of its records has a document.
  FactureList factures;
  // In the order of each portal id's first record.
  std::vector<Duplicate> duplicates;
  // Records with more than one linked document, as read.
  std::vector<Facture> crowded;
};

// What Create gives back: the record that now holds the invoice, and whether it already has
// its document (a record found after an uncertain create may have one).
struct Created {
  std::string ID;
  bool hasFile = false;
  // Salesforce refused the record as a second one of its invoice: another run stored it, and
  // ID is empty.
  bool byAnotherRun = false;
};

// The part of an invoice's write that failed: its record's create, or its file (the upload, the
// document id, the link or the flag).
enum class StorePart { kRecord, kFile };

struct StoreFailure {
  StorePart part;
  errors::Error error;  // the failed step's own error
};

// How a write that did not fail ended.
enum class Settled {
  kWritten,       // the record holds its file
  kByAnotherRun,  // Salesforce refused the record as a duplicate: another run stored it
};

struct Written {
  std::string id;  // the record's id; empty for kByAnotherRun
  Settled how = Settled::kWritten;
};

// An invoice written with its file, or the part that failed.
using Stored = std::expected<Written, StoreFailure>;

// True when Salesforce refused a call because the org's API allocation is spent (not the
// concurrent-request limit, which passes), whether a call of the store or the SOAP login met it.
bool IsAPILimit(const errors::Error& err);

// kSteps: the record, then the upload, read, link and update, each its own call. kComposite: the
// record, the upload, its document id and the link in one all-or-nothing call.
enum class WriteMode { kSteps, kComposite };

// "steps" or "composite"; nothing for any other text.
std::optional<WriteMode> ParseWriteMode(std::string_view text);

// The largest Base64 file data Salesforce takes in a JSON body (37.5 MB, its documented limit
// for a request that is not multipart).
inline constexpr std::size_t kCompositeMaxBase64 = 37'500'000;

// A record stored without its file is completed only once it is this old by Salesforce's
// clock: a younger one may still be getting its file from the run that created it.
inline constexpr std::chrono::minutes kCompletionDelay{15};

class Store {
 public:
  // Works on `session`, which must outlive the store. In composite mode, a file whose Base64
  // data would exceed `maxBase64` is written step by step.
  explicit Store(crmlink::Client& session, WriteMode mode = WriteMode::kSteps,
                 std::size_t maxBase64 = kCompositeMaxBase64);

  WriteMode mode() const { return mode_; }

  // Every client account that carries a Sage id, every page read.
  errors::Result<std::vector<Account>> GetAccounts() const;
  // Every stored invoice record, by portal id.
  errors::Result<StoredFactures> GetFactures() const;
  // The records that carry `vadudoFactureId`, as GetFactures would map them; nullopt when none.
  errors::Result<std::optional<Facture>> FindFacture(const std::string& vadudoFactureId) const;

  // Writes the invoice with the PDF at `filePath` by the store's write mode: creates its record
  // (or, when `facture.ID` names a stored record, uses that one) and attaches the file, each
  // write exactly once.
  Stored StoreFacture(const Facture& facture, const std::string& filePath) const;

  // The age of the stored record `recordID` by Salesforce's clock when it is younger than
  // kCompletionDelay; nothing when it may be completed now. An error when its age cannot be
  // read.
  errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(
      const std::string& recordID) const;

  // The settings check's probes: the run's two queries cut down to one record each, so the same
  // objects, fields and rights; the errors are the query's own. The first client account, with
  // its ID and SageID only, when there is one.
  errors::Result<std::optional<Account>> ProbeAccounts() const;
  errors::Status ProbeFactures() const;

  // Whether Salesforce itself refuses a second record of an invoice: Vadudo_Facture_Id__c is
  // unique in the org, by the object's describe.
  errors::Result<bool> FactureIdIsUnique() const;

  // The two steps of a write in steps mode, each its own calls: the record, created exactly
  // once (a create whose outcome is unknown is looked up before anything is sent again), and
  // the file attached to `linkedToId` (upload, document id, link, flag).
  errors::Result<Created> Create(const Facture& facture) const;
  errors::Status PostFile(const std::string& filePath, const std::string& linkedToId) const;

  // Mends what earlier runs left half done, once per run before the invoices: a record with
  // several files of this job keeps one; an upload of this job linked to a record but never
  // marked gets temp__c; one linked to nothing is deleted once its invoice has its file (until
  // then, the run completing that invoice links it instead of uploading again). Each mend is
  // logged at info; whatever cannot be read is left for a later run.
  void MendFiles(const StoredFactures& stored) const;

 private:
  crmlink::Client* session_;
  WriteMode mode_;
  std::size_t maxBase64_;
};

// The mends of this process so far, those made while attaching files included.
std::int64_t FilesMended();

}  // namespace salesforce
