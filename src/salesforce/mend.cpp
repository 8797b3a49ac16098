#include "salesforce/mend.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "salesforce/internal.h"
#include "salesforce/query_all.h"
#include "salesforce/salesforce.h"
#include "salesforce/schema.h"
#include "salesforce/store.h"
#include "salesforce/write_once.h"

namespace salesforce {
namespace {

using logging::Level;
using logging::Outside;

std::atomic<std::int64_t> mended{0};

// `message` as an error that carries Salesforce's refusal when `cause` has one.
errors::Error WithCause(std::string message, const errors::Error* cause) {
  if (cause != nullptr) {
    if (const auto* sf = cause->Payload<crmlink::SalesforceError>()) {
      return errors::Error::WithPayload(std::move(message), *sf);
    }
  }
  return errors::Error(std::move(message));
}

struct Version {
  std::string id;
  std::string documentID;
  std::string pathOnClient;
  std::string ownerID;
  std::string checksum;
};

struct Link {
  std::string id;
  std::string documentID;
  std::string linkedEntityID;
  std::string systemModstamp;
};

std::string InList(const std::set<std::string>& values) {
  std::string out = "(";
  for (const std::string& v : values) {
    if (out.size() > 1) out += ", ";
    out += SOQLString(v);
  }
  return out + ")";
}

errors::Result<std::vector<Version>> Versions(crmlink::Client& c, const std::string& where) {
  const std::string query = fmt::format(
      "SELECT Id, ContentDocumentId, PathOnClient, OwnerId, Checksum FROM ContentVersion WHERE {} "
      "AND IsLatest = true",
      where);
  std::vector<Version> out;
  auto status = queryAll(c, "ContentVersion", query, [&](std::vector<crmlink::SObject>& records) {
    for (crmlink::SObject& r : records) {
      out.push_back({r.ID(), takeString(r, "ContentDocumentId"), takeString(r, "PathOnClient"),
                     takeString(r, "OwnerId"), takeString(r, "Checksum")});
    }
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

errors::Result<std::vector<Link>> Links(crmlink::Client& c, const std::string& where) {
  const std::string query = fmt::format(
      "SELECT Id, ContentDocumentId, LinkedEntityId, SystemModstamp FROM ContentDocumentLink "
      "WHERE {}",
      where);
  std::vector<Link> out;
  auto status =
      queryAll(c, "ContentDocumentLink", query, [&](std::vector<crmlink::SObject>& records) {
        for (crmlink::SObject& r : records) {
          out.push_back({r.ID(), takeString(r, "ContentDocumentId"),
                         takeString(r, "LinkedEntityId"), takeString(r, "SystemModstamp")});
        }
      });
  if (!status) return std::unexpected(status.error());
  return out;
}

// Every document has a link to the user who owns it; only a link to a record attaches it.
bool LinksARecord(const Link& l) { return !l.linkedEntityID.starts_with("005"); }

// Deleting a document deletes its versions and links with it. Sent again freely: a document
// already gone counts as deleted.
errors::Status DeleteDocument(crmlink::Client& c, const std::string& documentID) {
  const std::string failedText = fmt::format("failed to delete file '{}'", documentID);
  internal::Write<bool> remove{
      .send = [&]() -> errors::Result<bool> {
        auto answers = c.Composite({{.method = "DELETE",
                                     .path = "sobjects/ContentDocument/" + documentID,
                                     .referenceId = "document",
                                     .body = std::nullopt}},
                                   false);
        if (!answers) return std::unexpected(answers.error());
        if (answers->empty()) return std::unexpected(errors::Error(failedText));
        const crmlink::CompositeSubresponse& a = answers->front();
        if (a.Succeeded() || a.httpStatusCode == 404) return true;
        errors::Error refusal = a.Refusal();
        return std::unexpected(
            WithCause(fmt::format("{}: {}", failedText, refusal.message()), &refusal));
      },
      .failed =
          [&](const errors::Error& cause) {
            return WithCause(fmt::format("{}: {}", failedText, cause.message()), &cause);
          },
  };
  auto done = internal::WriteOnce(c.instanceURL(), remove);
  if (!done) return std::unexpected(done.error());
  return {};
}

errors::Status MarkTemp(crmlink::Client& c, const std::string& versionID) {
  auto flagged = internal::FlagOnce(c, versionID);
  if (!flagged) return std::unexpected(flagged.error());
  return {};
}

// Whether a version read from Salesforce is this job's upload of `fileName`.
bool Ours(const Version& v, const std::string& fileName, const std::string& userID) {
  return v.pathOnClient == fileName && v.ownerID == userID && !userID.empty();
}

// The age of a version by Salesforce's clock, or nothing when it cannot be read.
std::optional<std::chrono::seconds> VersionAge(crmlink::Client& c, const std::string& versionID) {
  auto dated = c.GetDated("ContentVersion", versionID, {"CreatedDate"});
  if (!dated) return std::nullopt;
  auto created = crmlink::ParseDateTime(dated->record.StringField("CreatedDate"));
  if (!created) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(dated->serverTime - *created);
}

// Settles the record's files of this job: with `mine`, only ours goes when it is not the
// keeper; without, every one but the keeper goes (a run meeting what an earlier one left).
bool Settle(crmlink::Client& c, const std::string& recordID, const std::string& fileName,
            const std::string* mine) {
  auto links = Links(c, "LinkedEntityId = " + SOQLString(recordID));
  if (!links) return false;
  std::set<std::string> documents;
  for (const Link& l : *links) documents.insert(l.documentID);
  if (documents.size() < 2) return false;
  auto versions = Versions(c, "ContentDocumentId IN " + InList(documents));
  if (!versions) return false;
  const std::string userID = c.user().id;
  std::set<std::string> ours;
  for (const Version& v : *versions) {
    if (Ours(v, fileName, userID)) ours.insert(v.documentID);
  }
  if (ours.size() < 2) return false;
  // The link made first stays: a run that links later always sees it, so two runs that race
  // agree. SystemModstamp is written in one fixed format, so its text orders as its time.
  const Link* keeper = nullptr;
  for (const Link& l : *links) {
    if (!ours.contains(l.documentID)) continue;
    if (keeper == nullptr ||
        std::tie(l.systemModstamp, l.id) < std::tie(keeper->systemModstamp, keeper->id)) {
      keeper = &l;
    }
  }
  std::vector<std::string> going;
  if (mine != nullptr) {
    if (ours.contains(*mine) && *mine != keeper->documentID) going.push_back(*mine);
  } else {
    for (const std::string& d : ours) {
      if (d != keeper->documentID) going.push_back(d);
    }
  }
  bool mineGone = false;
  for (const std::string& d : going) {
    if (!DeleteDocument(c, d)) continue;
    logging::Logf(Level::kInfo,
                  "Record {} held {} files of {}: kept {}, the one linked first, and deleted {}.",
                  Outside(recordID), ours.size(), Outside(fileName), Outside(keeper->documentID),
                  Outside(d));
    internal::CountMend();
    if (mine != nullptr && d == *mine) mineGone = true;
  }
  return mineGone;
}

}  // namespace

namespace internal {

std::optional<std::string> FileMD5(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  std::vector<unsigned char> buffer(64 * 1024);
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) return std::nullopt;
  }
  if (std::ferror(file.get())) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void CountMend() { ++mended; }

std::string JobFileName(const std::string& vadudoFactureId, const std::string& dateFacture) {
  std::string name = fmt::format("{}_{}.pdf", vadudoFactureId, dateFacture);
  std::ranges::replace(name, '/', '_');
  return name;
}

bool SettleFiles(crmlink::Client& c, const std::string& recordID, const std::string& fileName,
                 const std::string& documentID) {
  return Settle(c, recordID, fileName, &documentID);
}

errors::Result<bool> ReuseUpload(crmlink::Client& c, const std::string& filePath,
                                 const std::string& recordID) {
  auto versions = Versions(c, "PathOnClient = " + SOQLString(filePath));
  if (!versions) return false;  // uploaded anew; a later run removes what is left
  const std::string userID = c.user().id;
  std::set<std::string> documents;
  for (const Version& v : *versions) {
    if (Ours(v, filePath, userID)) documents.insert(v.documentID);
  }
  if (documents.empty()) return false;
  auto links = Links(c, "ContentDocumentId IN " + InList(documents));
  if (!links) return false;
  for (const Link& l : *links) {
    if (LinksARecord(l)) documents.erase(l.documentID);
  }
  if (documents.empty()) return false;
  std::optional<std::string> md5 = internal::FileMD5(filePath);
  if (!md5) return false;
  for (const Version& v : *versions) {
    if (!documents.contains(v.documentID) || v.checksum != *md5) continue;
    if (auto st = internal::LinkOnce(c, v.id, v.documentID, recordID); !st) {
      return std::unexpected(st.error());
    }
    logging::Logf(Level::kInfo,
                  "File {} of {} was uploaded by an earlier run and linked to nothing, linking it "
                  "to {} instead of uploading it again.",
                  Outside(v.id), Outside(filePath), Outside(recordID));
    CountMend();
    if (Settle(c, recordID, filePath, &v.documentID)) return true;
    if (auto st = MarkTemp(c, v.id); !st) return std::unexpected(st.error());
    return true;
  }
  return false;
}

errors::Result<bool> CanBeThisCreates(crmlink::Client& c, const std::string& recordID,
                                      std::optional<std::chrono::sys_seconds> since) {
  if (!since) return true;
  const std::string failedText =
      fmt::format("failed to read when record '{}' was created", recordID);
  auto dated = c.GetDated(schema::kFacture, recordID, {schema::kCreatedDate});
  if (!dated) {
    return std::unexpected(
        WithCause(fmt::format("{}: {}", failedText, dated.error().message()), &dated.error()));
  }
  auto created = crmlink::ParseDateTime(dated->record.StringField(schema::kCreatedDate));
  if (!created) return std::unexpected(errors::Error(failedText));
  return *created >= *since;
}

}  // namespace internal

std::int64_t FilesMended() { return mended.load(); }

void Store::MendFiles(const StoredFactures& stored) const {
  crmlink::Client* c = session_;
  // Records that came out of a run with several files of this job.
  for (const Facture& f : stored.crowded) {
    Settle(*c, f.ID, internal::JobFileName(f.VadudoFactureId, f.DateFacture), nullptr);
  }
  const std::string userID = c->user().id;
  if (userID.empty()) return;
  // Uploads of this user never marked: linked to a record (the flag failed or the run ended
  // first), or linked to nothing (the link failed or the run ended first).
  auto versions = Versions(*c, "OwnerId = " + SOQLString(userID) + " AND temp__c = false");
  if (!versions || versions->empty()) return;
  std::unordered_map<std::string, const Facture*> byFileName;
  for (const auto& [id, f] : stored.factures) {
    byFileName.emplace(internal::JobFileName(f.VadudoFactureId, f.DateFacture), &f);
  }
  std::set<std::string> documents;
  std::vector<const Version*> ours;
  for (const Version& v : *versions) {
    // Only what this job uploads for an invoice it stored: any other file is not ours to touch.
    if (!byFileName.contains(v.pathOnClient)) continue;
    ours.push_back(&v);
    documents.insert(v.documentID);
  }
  if (ours.empty()) return;
  auto links = Links(*c, "ContentDocumentId IN " + InList(documents));
  if (!links) return;
  std::set<std::string> linked;
  for (const Link& l : *links) {
    if (LinksARecord(l)) linked.insert(l.documentID);
  }
  for (const Version* v : ours) {
    const Facture& facture = *byFileName[v->pathOnClient];
    if (linked.contains(v->documentID)) {
      if (!MarkTemp(*c, v->id)) continue;
      logging::Logf(Level::kInfo,
                    "File {} of facture {} was attached without temp__c, setting it to true.",
                    Outside(v->id), Outside(facture.VadudoFactureId));
      internal::CountMend();
      continue;
    }
    // Linked to nothing. While its invoice still lacks its file, the run completing it links
    // this one instead of uploading again; once the invoice has one, it goes. A young one may
    // be another run's, about to be linked.
    if (!facture.hasFile) continue;
    std::optional<std::chrono::seconds> age = VersionAge(*c, v->id);
    if (!age || *age < kCompletionDelay) continue;
    if (!DeleteDocument(*c, v->documentID)) continue;
    logging::Logf(Level::kInfo,
                  "File {} of facture {} was uploaded by an earlier run and linked to nothing, "
                  "deleting it.",
                  Outside(v->id), Outside(facture.VadudoFactureId));
    internal::CountMend();
  }
}

}  // namespace salesforce
