#include "salesforce/store.h"

#include <fmt/format.h>

#include <algorithm>

#include "crmlink/crmlink.h"
#include "logging/log.h"
#include "salesforce/internal.h"
#include "salesforce/mend.h"
#include "salesforce/schema.h"

namespace salesforce {

bool IsAPILimit(const errors::Error& err) {
  static constexpr std::string_view kCode = "REQUEST_LIMIT_EXCEEDED";
  const auto* sf = err.Payload<crmlink::SalesforceError>();
  if (sf == nullptr) return false;
  // The SOAP login's fault names the code with its namespace prefix: sf:REQUEST_LIMIT_EXCEEDED.
  std::string_view code = sf->ErrorCode;
  if (code.starts_with("sf:")) code.remove_prefix(3);
  return code == kCode && !crmlink::ConcurrentRequestLimit(kCode, sf->ErrorMessage);
}

std::optional<WriteMode> ParseWriteMode(std::string_view text) {
  if (text == "steps") return WriteMode::kSteps;
  if (text == "composite") return WriteMode::kComposite;
  return std::nullopt;
}

Store::Store(crmlink::Client& session, WriteMode mode, std::size_t maxBase64)
    : session_(&session), mode_(mode), maxBase64_(maxBase64) {}

Stored Store::StoreFacture(const Facture& facture, const std::string& filePath) const {
  // Decided once for the whole invoice: a write never goes back from one mode to the other.
  bool oneCall = mode_ == WriteMode::kComposite;
  if (oneCall && internal::TooLarge(filePath, maxBase64_)) {
    oneCall = false;
    if (facture.ID.empty()) {
      logging::Logf(logging::Level::kDebug,
                    "Facture {} is too large for one composite call, writing it step by step.",
                    logging::Outside(facture.VadudoFactureId));
    }
  }
  if (oneCall && facture.ID.empty()) {
    return internal::CreateInOneCall(*this, *session_, facture, filePath);
  }
  std::string recordID = facture.ID;
  if (!recordID.empty()) {
    // An upload an earlier run left linked to nothing is linked instead of a new one.
    auto reused = internal::ReuseUpload(*session_, filePath, recordID);
    if (!reused) return std::unexpected(StoreFailure{StorePart::kFile, reused.error()});
    if (*reused) return Written{.id = recordID};
  }
  if (recordID.empty()) {
    auto created = Create(facture);
    if (!created) return std::unexpected(StoreFailure{StorePart::kRecord, created.error()});
    if (created->byAnotherRun) return Written{.id = "", .how = Settled::kByAnotherRun};
    // A record found after a create with no clear answer may already hold the document.
    recordID = created->ID;
    if (created->hasFile) return Written{.id = recordID};
  }
  auto attached = oneCall ? internal::AttachInOneCall(*session_, filePath, recordID)
                          : PostFile(filePath, recordID);
  if (!attached) return std::unexpected(StoreFailure{StorePart::kFile, attached.error()});
  return Written{.id = recordID};
}

errors::Result<std::optional<std::chrono::seconds>> Store::TooYoungToComplete(
    const std::string& recordID) const {
  const std::string failedText =
      fmt::format("failed to read when record '{}' was created", recordID);
  auto dated = session_->GetDated(schema::kFacture, recordID, {schema::kCreatedDate});
  if (!dated) {
    const errors::Error& cause = dated.error();
    const auto* sf = cause.Payload<crmlink::SalesforceError>();
    std::string message = fmt::format("{}: {}", failedText, cause.message());
    if (sf != nullptr) return std::unexpected(errors::Error::WithPayload(std::move(message), *sf));
    return std::unexpected(errors::Error(std::move(message)));
  }
  const std::string createdText = dated->record.StringField(schema::kCreatedDate);
  auto created = crmlink::ParseDateTime(createdText);
  if (!created) {
    return std::unexpected(
        errors::Error(fmt::format("{}: CreatedDate \"{}\" is not a date and time", failedText,
                                  logging::Outside(createdText))));
  }
  // Both readings come from Salesforce, so this host's clock plays no part.
  auto age = std::chrono::floor<std::chrono::seconds>(dated->serverTime - *created);
  if (age >= kCompletionDelay) return std::nullopt;
  // The Date header counts whole seconds, CreatedDate milliseconds: a record made in the same
  // second may read as made after the answer.
  return std::max(age, std::chrono::seconds(0));
}

errors::Result<bool> Store::FactureIdIsUnique() const {
  auto describe = session_->Describe(schema::kFacture);
  if (!describe) return std::unexpected(describe.error());
  const crmlink::FieldDescribe* field = describe->Field(schema::kVadudoId);
  if (field == nullptr) {
    return errors::Fail(fmt::format("{} has no field {}", schema::kFacture, schema::kVadudoId));
  }
  return field->unique;
}

}  // namespace salesforce
