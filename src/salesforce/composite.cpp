#include "salesforce/composite.h"

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "salesforce/query_all.h"
#include "salesforce/retry.h"

namespace salesforce {
namespace {

using nlohmann::json;

std::atomic<WriteMode> writeMode{WriteMode::kSteps};

constexpr const char* kRecordRef = "facture";
constexpr const char* kVersionRef = "version";
constexpr const char* kDocumentRef = "document";
constexpr const char* kLinkRef = "link";

errors::Error Failure(CompositeFailure::Step step, std::string message) {
  return errors::Error::WithPayload(std::move(message), CompositeFailure{step});
}

// The record's create failed: Create's error, carrying Salesforce's refusal when there is one
// (the API limit is recognised by it).
errors::Error CreateFailure(const Facture& facture, const errors::Error* cause) {
  std::string message =
      fmt::format("failed to create facture '{}' into salesforce", facture.VadudoFactureId);
  if (cause != nullptr) {
    if (const auto* refusal = cause->Payload<crmlink::SalesforceError>()) {
      return errors::Error::WithPayload(std::move(message), *refusal);
    }
  }
  return errors::Error(std::move(message));
}

// The cause of a refused call, on the plain logger as the separate calls write it.
void LogCause(std::string_view reason, const errors::Error& cause) {
  logging::Println({"[crmlink]", reason, logging::Outside(cause.message())});
}

bool TooLarge(const std::string& filePath, std::size_t maxBase64) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(filePath, ec);
  // An unreadable file fails in the upload, with the upload's own error.
  if (ec) return false;
  return (size + 2) / 3 * 4 > maxBase64;
}

// The upload, the read of its document id and the link to `linkedTo` (an id or a reference).
errors::Result<std::vector<crmlink::CompositeSubrequest>> AttachRequests(
    crmlink::Client& c, const std::string& filePath, const std::string& linkedTo) {
  errors::Result<crmlink::CompositeSubrequest> upload =
      c.UploadSubrequest(filePath, kVersionRef, {{"temp__c", json(true)}});
  if (!upload) return std::unexpected(upload.error());
  std::vector<crmlink::CompositeSubrequest> requests;
  requests.push_back(std::move(*upload));
  requests.push_back({.method = "GET",
                      .path = fmt::format("sobjects/ContentVersion/@{{{}.id}}?fields="
                                          "ContentDocumentId",
                                          kVersionRef),
                      .referenceId = kDocumentRef,
                      .body = std::nullopt});
  requests.push_back(
      {.method = "POST",
       .path = "sobjects/ContentDocumentLink/",
       .referenceId = kLinkRef,
       .body = std::map<std::string, crmlink::Value>{
           {"ContentDocumentId", json(fmt::format("@{{{}.ContentDocumentId}}", kDocumentRef))},
           {"LinkedEntityId", json(linkedTo)},
           {"ShareType", json("V")},
           {"Visibility", json("AllUsers")}}});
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

// The error of the step that `culprit` stands for, its cause logged as that step logs it.
// `recordId` is the record linked to, when it exists outside this call.
errors::Error StepError(const crmlink::CompositeSubresponse& culprit,
                        const std::vector<crmlink::CompositeSubresponse>& answers,
                        const Facture* facture, const std::string& filePath,
                        const std::string& recordId) {
  const std::string& ref = culprit.referenceId;
  if (ref == kRecordRef && facture != nullptr) {
    errors::Error refusal = culprit.Refusal();
    LogCause("failed to process http request,", refusal);
    return CreateFailure(*facture, &refusal);
  }
  if (ref == kVersionRef) {
    // Worded as a refused upload is: the status and the answer's body.
    return Failure(CompositeFailure::kAttach,
                   fmt::format("failed to upload file '{}', error : ERROR: statuscode: {}, "
                               "body: {}",
                               filePath, culprit.httpStatusCode,
                               culprit.body.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  // Rolled back, the version and the record have no id any more; the file and the invoice
  // then name them.
  std::string versionID = IdOf(answers, kVersionRef);
  if (versionID.empty()) versionID = filePath;
  if (ref == kDocumentRef) {
    LogCause("http request failed,", culprit.Refusal());
    return Failure(CompositeFailure::kAttach, fmt::format("failed to get file '{}'", versionID));
  }
  std::string linkedTo = recordId;
  if (linkedTo.empty()) linkedTo = IdOf(answers, kRecordRef);
  if (linkedTo.empty() && facture != nullptr) linkedTo = facture->VadudoFactureId;
  LogCause("failed to process http request,", culprit.Refusal());
  return Failure(CompositeFailure::kAttach,
                 fmt::format("failed to link file '{}' to object '{}'", versionID, linkedTo));
}

// Whether the record holds a linked document now. Only the file's part is looked for: after an
// all-or-nothing call, a link means the whole call went through.
errors::Result<bool> HasLinkedDocument(const std::string& recordID) {
  const std::string query = fmt::format(
      "SELECT Id, (SELECT ContentDocumentId FROM ContentDocumentLinks) FROM Facture_Vadudo__c "
      "WHERE Id = {}",
      SOQLString(recordID));
  bool linked = false;
  auto status = queryAll("Facture_Vadudo__c", query, [&](std::vector<crmlink::SObject>& records) {
    for (const crmlink::SObject& r : records) {
      const crmlink::Value* links = r.InterfaceField("ContentDocumentLinks");
      const json* j = links == nullptr ? nullptr : std::get_if<json>(links);
      linked = linked || (j != nullptr && j->is_object() && j->value("totalSize", 0) > 0);
    }
  });
  if (!status) return std::unexpected(status.error());
  return linked;
}

}  // namespace

std::optional<WriteMode> ParseWriteMode(std::string_view text) {
  if (text == "steps") return WriteMode::kSteps;
  if (text == "composite") return WriteMode::kComposite;
  return std::nullopt;
}

void SetWriteMode(WriteMode mode) { writeMode = mode; }

WriteMode GetWriteMode() { return writeMode; }

errors::Status AttachFile(const std::string& filePath, const std::string& linkedToId,
                          std::size_t maxBase64) {
  crmlink::Client* c = client();
  if (c == nullptr || TooLarge(filePath, maxBase64)) return PostFile(filePath, linkedToId);
  auto uploadFailed = [&](const errors::Error& cause) {
    return std::unexpected(
        Failure(CompositeFailure::kAttach,
                fmt::format("failed to upload file '{}', error : {}", filePath, cause.message())));
  };
  auto requests = AttachRequests(*c, filePath, linkedToId);
  if (!requests) return uploadFailed(requests.error());
  for (int retry = 0;; ++retry) {
    auto answers = c->Composite(*requests, true);
    if (answers) {
      if (const auto* culprit = Culprit(*answers)) {
        return std::unexpected(StepError(*culprit, *answers, nullptr, filePath, linkedToId));
      }
      return {};
    }
    const errors::Error& cause = answers.error();
    if (!internal::OutcomeUncertain(cause)) return uploadFailed(cause);
    // Sent again only when nothing of it was stored: a second call would add a second file.
    auto linked = HasLinkedDocument(linkedToId);
    if (!linked) return uploadFailed(cause);
    if (*linked) return {};
    if (!internal::Transient(cause) || retry >= internal::Retries()) return uploadFailed(cause);
    internal::PauseBeforeRetry("POST", c->instanceURL(), cause, retry + 1);
  }
}

errors::Result<Created> CreateWithFile(const Facture& facture, const std::string& filePath,
                                       std::size_t maxBase64) {
  crmlink::Client* c = client();
  if (c == nullptr) return std::unexpected(CreateFailure(facture, nullptr));
  if (TooLarge(filePath, maxBase64)) {
    logging::Logf(logging::Level::Debug,
                  "Facture {} is too large for one composite call, writing it step by step.",
                  logging::Outside(facture.VadudoFactureId));
    auto created = facture.Create();
    if (!created || created->HasFile) return created;
    if (auto st = PostFile(filePath, created->ID); !st) {
      return std::unexpected(Failure(CompositeFailure::kAttach, st.error().message()));
    }
    return Created{created->ID, true};
  }

  crmlink::SObject record = c->NewSObject("Facture_Vadudo__c");
  record.Set("Compte__c", json(facture.Compte));
  record.Set("Vadudo_Facture_Id__c", json(facture.VadudoFactureId));
  record.Set("DateFacture__c", json(facture.DateFacture));
  record.Set("Total_HT__c", json(facture.TotalHT));
  record.Set("Total_TTC__c", json(facture.TotalTTC));
  std::vector<crmlink::CompositeSubrequest> requests;
  requests.push_back(record.CreateSubrequest(kRecordRef));
  auto attach = AttachRequests(*c, filePath, fmt::format("@{{{}.id}}", kRecordRef));
  if (!attach) {
    return std::unexpected(Failure(
        CompositeFailure::kAttach,
        fmt::format("failed to upload file '{}', error : {}", filePath, attach.error().message())));
  }
  for (auto& r : *attach) requests.push_back(std::move(r));

  for (int retry = 0;; ++retry) {
    auto answers = c->Composite(requests, true);
    if (answers) {
      if (const auto* culprit = Culprit(*answers)) {
        return std::unexpected(StepError(*culprit, *answers, &facture, filePath, ""));
      }
      std::string id = IdOf(*answers, kRecordRef);
      if (id.empty()) {
        LogCause("failed to parse response,", errors::Error("request was unsuccessful"));
        return std::unexpected(CreateFailure(facture, nullptr));
      }
      return Created{id, true};
    }
    const errors::Error& cause = answers.error();
    LogCause("failed to process http request,", cause);
    if (!internal::OutcomeUncertain(cause)) return std::unexpected(CreateFailure(facture, &cause));
    // The invoice may be stored now: sending the call again could store it twice.
    auto found = FindFacture(facture.VadudoFactureId);
    if (!found) return std::unexpected(CreateFailure(facture, &cause));
    if (*found) {
      if ((*found)->HasFile) return Created{(*found)->ID, true};
      // Stored without its file by an earlier write: complete it.
      if (auto st = AttachFile(filePath, (*found)->ID, maxBase64); !st) {
        return std::unexpected(st.error());
      }
      return Created{(*found)->ID, true};
    }
    if (!internal::Transient(cause) || retry >= internal::Retries()) {
      return std::unexpected(CreateFailure(facture, &cause));
    }
    internal::PauseBeforeRetry("POST", c->instanceURL(), cause, retry + 1);
  }
}

}  // namespace salesforce
