// Writing an invoice with Salesforce's composite resource: the record, its file, the file's
// document id and the link to the record in one all-or-nothing call.
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "salesforce/internal.h"
#include "salesforce/mend.h"
#include "salesforce/query_all.h"
#include "salesforce/salesforce.h"
#include "salesforce/schema.h"
#include "salesforce/write_once.h"

namespace salesforce {
namespace {

using nlohmann::json;

constexpr const char* kRecordRef = "facture";
constexpr const char* kVersionRef = "version";
constexpr const char* kDocumentRef = "document";
constexpr const char* kLinkRef = "link";

StoreFailure RecordFailure(const Facture& facture, const errors::Error* cause) {
  return {StorePart::kRecord, schema::CreateFailed(facture.VadudoFactureId, cause)};
}

StoreFailure FileFailure(errors::Error error) { return {StorePart::kFile, std::move(error)}; }

// The upload's failure: the cause's text, but not its refusal (as the calls made one by one).
errors::Error UploadFailure(const std::string& filePath, const errors::Error& cause) {
  return schema::UploadFailed(filePath, cause.message(), nullptr);
}

// The cause of a refused call, on the plain logger as the separate calls write it.
void LogCause(std::string_view reason, const errors::Error& cause) {
  logging::Println({"[crmlink]", reason, logging::Outside(cause.message())});
}

// The upload, the read of its document id and the link to `linkedTo` (an id or a reference).
errors::Result<std::vector<crmlink::CompositeSubrequest>> AttachRequests(
    crmlink::Client& c, const std::string& filePath, const std::string& linkedTo) {
  errors::Result<crmlink::CompositeSubrequest> upload =
      c.UploadSubrequest(filePath, kVersionRef, schema::FlagFields());
  if (!upload) return std::unexpected(upload.error());
  std::vector<crmlink::CompositeSubrequest> requests;
  requests.push_back(std::move(*upload));
  requests.push_back({.method = "GET",
                      .path = fmt::format("sobjects/{}/@{{{}.id}}?fields={}", schema::kVersion,
                                          kVersionRef, schema::kDocumentId),
                      .referenceId = kDocumentRef,
                      .body = std::nullopt});
  requests.push_back({.method = "POST",
                      .path = fmt::format("sobjects/{}/", schema::kDocumentLink),
                      .referenceId = kLinkRef,
                      .body = schema::LinkFields(
                          fmt::format("@{{{}.{}}}", kDocumentRef, schema::kDocumentId), linkedTo)});
  return requests;
}

// The subrequest that failed on its own; the others were only rolled back with it.
const crmlink::CompositeSubresponse* Culprit(
    const std::vector<crmlink::CompositeSubresponse>& answers) {
  const crmlink::CompositeSubresponse* first = nullptr;
  for (const auto& a : answers) {
    if (a.Succeeded()) continue;
    if (!a.Halted()) return &a;
    if (first == nullptr) first = &a;
  }
  return first;
}

std::string IdOf(const std::vector<crmlink::CompositeSubresponse>& answers,
                 std::string_view referenceId) {
  for (const auto& a : answers) {
    if (a.referenceId != referenceId || !a.body.is_object()) continue;
    auto id = a.body.find("id");
    if (id != a.body.end() && id->is_string()) return id->get<std::string>();
  }
  return {};
}

// The failure of the step that `culprit` stands for, its cause logged as that step logs it.
// `recordId` is the record linked to, when it exists outside this call.
StoreFailure StepFailure(const crmlink::CompositeSubresponse& culprit,
                         const std::vector<crmlink::CompositeSubresponse>& answers,
                         const Facture* facture, const std::string& filePath,
                         const std::string& recordId) {
  const std::string& ref = culprit.referenceId;
  if (ref == kRecordRef && facture != nullptr) {
    errors::Error refusal = culprit.Refusal();
    LogCause("failed to process http request,", refusal);
    return RecordFailure(*facture, &refusal);
  }
  if (ref == kVersionRef) {
    // Worded as a refused upload is: the status and the answer's body.
    return FileFailure(schema::UploadFailed(
        filePath,
        fmt::format("ERROR: statuscode: {}, body: {}", culprit.httpStatusCode,
                    culprit.body.dump(-1, ' ', false, json::error_handler_t::replace)),
        nullptr));
  }
  // Rolled back, the version and the record have no id any more; the file and the invoice
  // then name them.
  std::string versionID = IdOf(answers, kVersionRef);
  if (versionID.empty()) versionID = filePath;
  if (ref == kDocumentRef) {
    LogCause("http request failed,", culprit.Refusal());
    return FileFailure(schema::GetFileFailed(versionID, nullptr));
  }
  std::string linkedTo = recordId;
  if (linkedTo.empty()) linkedTo = IdOf(answers, kRecordRef);
  if (linkedTo.empty() && facture != nullptr) linkedTo = facture->VadudoFactureId;
  LogCause("failed to process http request,", culprit.Refusal());
  return FileFailure(schema::LinkFailed(versionID, linkedTo, nullptr));
}

// Whether the record holds a linked document now. Only the file's part is looked for: after an
// all-or-nothing call, a link means the whole call went through.
errors::Result<bool> RecordHasDocument(crmlink::Client& c, const std::string& recordID) {
  bool linked = false;
  auto status = queryAll(c, schema::kFacture, schema::RecordLinksQuery(recordID),
                         [&](std::vector<crmlink::SObject>& records) {
                           for (const crmlink::SObject& r : records) {
                             linked = linked || internal::HasLinkedDocument(r);
                           }
                         });
  if (!status) return std::unexpected(status.error());
  return linked;
}

// What a composite call that went through left: nothing failed, or the part that did. The
// write-once routine's own error stands for the record (CreateInOneCall) or the file
// (AttachInOneCall).
struct CallOutcome {
  std::optional<StoreFailure> failure = std::nullopt;
  std::string recordID = "";  // on success
  // The record was refused as a second one of its invoice; nothing of the call was stored.
  bool byAnotherRun = false;
  std::string documentID = "";  // the file's document, when the answer named it
};

// The document id the call's read of its version gave.
std::string DocumentOf(const std::vector<crmlink::CompositeSubresponse>& answers) {
  for (const auto& a : answers) {
    if (a.referenceId != kDocumentRef || !a.body.is_object()) continue;
    auto id = a.body.find("ContentDocumentId");
    if (id != a.body.end() && id->is_string()) return id->get<std::string>();
  }
  return {};
}

// The answer of a call whose exchange went through, or the exchange's error.
errors::Result<CallOutcome> SendCall(
    crmlink::Client& c, const std::vector<crmlink::CompositeSubrequest>& requests,
    const std::function<CallOutcome(const std::vector<crmlink::CompositeSubresponse>&)>& read) {
  auto answers = c.Composite(requests, true);
  if (!answers) return std::unexpected(answers.error());
  return read(*answers);
}

}  // namespace

namespace internal {

bool TooLarge(const std::string& filePath, std::size_t maxBase64) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(filePath, ec);
  if (ec) return false;
  return (size + 2) / 3 * 4 > maxBase64;
}

Stored CreateInOneCall(const Store& store, crmlink::Client& c, const Facture& facture,
                       const std::string& filePath) {
  std::vector<crmlink::CompositeSubrequest> requests;
  requests.push_back(NewFactureRecord(c, facture).CreateSubrequest(kRecordRef));
  auto attach = AttachRequests(c, filePath, fmt::format("@{{{}.id}}", kRecordRef));
  if (!attach) {
    return std::unexpected(StoreFailure{StorePart::kFile, UploadFailure(filePath, attach.error())});
  }
  for (auto& r : *attach) requests.push_back(std::move(r));

  Write<CallOutcome> write{
      .send =
          [&] {
            auto answer = SendCall(c, requests, [&](const auto& answers) -> CallOutcome {
              if (const auto* culprit = Culprit(answers)) {
                if (culprit->referenceId == kRecordRef) {
                  errors::Error refusal = culprit->Refusal();
                  const auto* sf = refusal.Payload<crmlink::SalesforceError>();
                  if (sf != nullptr && DuplicateFacture(*sf)) {
                    LogCause("failed to process http request,", refusal);
                    return {.byAnotherRun = true};
                  }
                }
                return {StepFailure(*culprit, answers, &facture, filePath, "")};
              }
              std::string id = IdOf(answers, kRecordRef);
              if (id.empty()) {
                LogCause("failed to parse response,", errors::Error("request was unsuccessful"));
                return {RecordFailure(facture, nullptr)};
              }
              return {std::nullopt, id};
            });
            if (!answer) LogCause("failed to process http request,", answer.error());
            return answer;
          },
      // The invoice may be stored now: sending the call again could store it twice.
      .lookUp = [&]() -> errors::Result<std::optional<CallOutcome>> {
        auto found = store.FindFacture(facture.VadudoFactureId);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::nullopt;
        // This call stores the record with its file or nothing: a record without one is another
        // run's, still getting its file, and left to that run.
        if (!(*found)->hasFile) return CallOutcome{.byAnotherRun = true};
        return CallOutcome{std::nullopt, (*found)->ID};
      },
      .failed = [&](const errors::Error& cause) { return RecordFailure(facture, &cause).error; },
  };
  auto written = WriteOnce(c.instanceURL(), write);
  if (!written) return std::unexpected(StoreFailure{StorePart::kRecord, written.error()});
  if (written->failure) return std::unexpected(std::move(*written->failure));
  if (written->byAnotherRun) return Written{.id = "", .how = Settled::kByAnotherRun};
  return Written{.id = written->recordID};
}

errors::Status AttachInOneCall(crmlink::Client& c, const std::string& filePath,
                               const std::string& linkedToId) {
  auto requests = AttachRequests(c, filePath, linkedToId);
  if (!requests) return std::unexpected(UploadFailure(filePath, requests.error()));
  Write<CallOutcome> write{
      .send =
          [&] {
            return SendCall(c, *requests, [&](const auto& answers) -> CallOutcome {
              if (const auto* culprit = Culprit(answers)) {
                return {StepFailure(*culprit, answers, nullptr, filePath, linkedToId)};
              }
              return {.documentID = DocumentOf(answers)};
            });
          },
      // Sent again only when nothing of it was stored: a second call would add a second file.
      .lookUp = [&]() -> errors::Result<std::optional<CallOutcome>> {
        auto linked = RecordHasDocument(c, linkedToId);
        if (!linked) return std::unexpected(linked.error());
        if (*linked) return CallOutcome{};
        return std::nullopt;
      },
      .failed =
          [&](const errors::Error& cause) {
            return schema::UploadFailed(filePath, cause.message(), &cause);
          },
  };
  auto written = WriteOnce(c.instanceURL(), write);
  if (!written) return std::unexpected(written.error());
  if (written->failure) return std::unexpected(std::move(written->failure->error));
  // Another run may have attached a file to the record meanwhile: the one linked first stays.
  if (!written->documentID.empty()) SettleFiles(c, linkedToId, filePath, written->documentID);
  return {};
}

}  // namespace internal
}  // namespace salesforce
