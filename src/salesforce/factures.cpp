#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "logging/log.h"
#include "salesforce/facture_record.h"
#include "salesforce/query_all.h"
#include "salesforce/salesforce.h"
#include "salesforce/write_once.h"

namespace salesforce {
namespace {

// A JSON number gives its value; null, absent or any other kind gives 0.
double numberField(const crmlink::SObject& r, const std::string& key) {
  const crmlink::Value* v = r.InterfaceField(key);
  if (v == nullptr) return 0;
  const auto* j = std::get_if<nlohmann::json>(v);
  if (j == nullptr || !j->is_number()) return 0;
  return j->get<double>();
}

// Keeps the last record of each portal id and notes the ids carried more than once.
class FactureMapper {
 public:
  void Add(crmlink::SObject& r) {
    static const std::string kId = "Id", kName = "Name", kCompte = "Compte__c",
                             kVadudoID = "Vadudo_Facture_Id__c", kDate = "DateFacture__c",
                             kHT = "Total_HT__c", kTTC = "Total_TTC__c";
    Facture f{
        .ID = takeString(r, kId),
        .Name = takeString(r, kName),
        .Compte = takeString(r, kCompte),
        .VadudoFactureId = takeString(r, kVadudoID),
        .DateFacture = takeString(r, kDate),
        .TotalHT = numberField(r, kHT),
        .TotalTTC = numberField(r, kTTC),
        .hasFile = internal::HasLinkedDocument(r),
    };
    FactureList& list = stored_.factures;
    // Ids that come in ascending order are added at the end without a search.
    auto it = !list.empty() && list.rbegin()->first < f.VadudoFactureId
                  ? list.end()
                  : list.lower_bound(f.VadudoFactureId);
    if (it != list.end() && it->first == f.VadudoFactureId) {
      std::vector<std::string>& ids = repeated_[f.VadudoFactureId];
      if (ids.empty()) ids.push_back(it->second.ID);
      ids.push_back(f.ID);
      f.hasFile = f.hasFile || it->second.hasFile;
      it->second = std::move(f);  // the later record wins
    } else {
      std::string key = f.VadudoFactureId;
      it = list.emplace_hint(it, std::move(key), std::move(f));
      firstSeen_.push_back(&it->first);
    }
  }

  StoredFactures Finish() && {
    if (!repeated_.empty()) {
      for (const std::string* key : firstSeen_) {
        auto it = repeated_.find(*key);
        if (it != repeated_.end()) {
          stored_.duplicates.push_back(Duplicate{*key, std::move(it->second)});
        }
      }
    }
    return std::move(stored_);
  }

 private:
  StoredFactures stored_;
  // Map keys (stable in the map's nodes) in the order of their first record.
  std::vector<const std::string*> firstSeen_;
  std::map<std::string, std::vector<std::string>> repeated_;
};

}  // namespace

std::string SOQLString(std::string_view text) {
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

errors::Result<StoredFactures> GetFactures() {
  static const std::string kQuery =
      "SELECT Name, Id, Compte__c, Vadudo_Facture_Id__c, DateFacture__c, Total_HT__c, "
      "Total_TTC__c, (SELECT ContentDocumentId FROM ContentDocumentLinks) FROM Facture_Vadudo__c";
  FactureMapper mapper;
  auto status = queryAll("Facture_Vadudo__c", kQuery, [&](std::vector<crmlink::SObject>& records) {
    for (crmlink::SObject& r : records) {
      mapper.Add(r);
      // Dropped at once, while still in cache, rather than with its whole page.
      r = crmlink::SObject();
    }
  });
  if (!status) return std::unexpected(status.error());
  return std::move(mapper).Finish();
}

errors::Result<std::optional<Facture>> FindFacture(const std::string& vadudoFactureId) {
  const std::string query = fmt::format(
      "SELECT Id, (SELECT ContentDocumentId FROM ContentDocumentLinks) FROM Facture_Vadudo__c "
      "WHERE Vadudo_Facture_Id__c = {}",
      SOQLString(vadudoFactureId));
  std::optional<Facture> found;
  auto status = queryAll("Facture_Vadudo__c", query, [&](std::vector<crmlink::SObject>& records) {
    for (crmlink::SObject& r : records) {
      bool hadFile = found && found->hasFile;
      found.emplace();
      found->ID = r.ID();
      found->VadudoFactureId = vadudoFactureId;
      found->hasFile = hadFile || internal::HasLinkedDocument(r);
    }
  });
  if (!status) return std::unexpected(status.error());
  return found;
}

namespace internal {

errors::Error WithCause(std::string message, const errors::Error* cause) {
  if (cause != nullptr) {
    if (const auto* sf = cause->Payload<crmlink::SalesforceError>()) {
      return errors::Error::WithPayload(std::move(message), *sf);
    }
  }
  return errors::Error(std::move(message));
}

crmlink::SObject NewFactureRecord(crmlink::Client& c, const Facture& facture) {
  crmlink::SObject record = c.NewSObject("Facture_Vadudo__c");
  record.Set("Compte__c", nlohmann::json(facture.Compte));
  record.Set("Vadudo_Facture_Id__c", nlohmann::json(facture.VadudoFactureId));
  record.Set("DateFacture__c", nlohmann::json(facture.DateFacture));
  record.Set("Total_HT__c", nlohmann::json(facture.TotalHT));
  record.Set("Total_TTC__c", nlohmann::json(facture.TotalTTC));
  return record;
}

bool DuplicateFacture(const crmlink::SalesforceError& refusal) {
  static constexpr std::string_view kField = "Vadudo_Facture_Id__c";
  if (refusal.ErrorCode != "DUPLICATE_VALUE") return false;
  if (std::ranges::find(refusal.fields, kField) != refusal.fields.end()) return true;
  // "duplicate value found: Vadudo_Facture_Id__c duplicates value on record with id: a0B...",
  // where the answer's field list is often empty.
  return refusal.ErrorMessage.find(fmt::format("duplicate value found: {} duplicates", kField)) !=
         std::string::npos;
}

bool HasLinkedDocument(const crmlink::SObject& record) {
  const crmlink::Value* v = record.InterfaceField("ContentDocumentLinks");
  if (v == nullptr) return false;
  const auto* j = std::get_if<nlohmann::json>(v);
  if (j == nullptr || !j->is_object()) return false;
  if (auto it = j->find("records"); it != j->end() && it->is_array() && !it->empty()) return true;
  auto total = j->find("totalSize");
  return total != j->end() && total->is_number() && total->get<double>() > 0;
}

}  // namespace internal

errors::Result<std::optional<std::chrono::seconds>> TooYoungToComplete(
    const std::string& recordID) {
  const std::string failedText =
      fmt::format("failed to read when record '{}' was created", recordID);
  crmlink::Client* c = client();
  if (c == nullptr) return std::unexpected(errors::Error(failedText));
  auto dated = c->GetDated("Facture_Vadudo__c", recordID, {"CreatedDate"});
  if (!dated) {
    return std::unexpected(internal::WithCause(
        fmt::format("{}: {}", failedText, dated.error().message()), &dated.error()));
  }
  const std::string createdText = dated->record.StringField("CreatedDate");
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

errors::Result<Created> Facture::Create() const {
  const std::string failedText =
      fmt::format("failed to create facture '{}' into salesforce", VadudoFactureId);
  crmlink::Client* c = client();
  if (c == nullptr) return std::unexpected(errors::Error(failedText));

  internal::Write<Created> create{
      .send = [&](std::optional<errors::Error>& cause) -> std::optional<errors::Result<Created>> {
        crmlink::SObject record = internal::NewFactureRecord(*c, *this);
        if (crmlink::SObject* created = record.Create()) return Created{created->ID(), false};
        cause = record.LastExchangeError();
        return std::nullopt;
      },
      // The record may exist now: sending it again could store the invoice twice.
      .lookUp = [&]() -> errors::Result<std::optional<Created>> {
        auto found = FindFacture(VadudoFactureId);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::nullopt;
        return Created{(*found)->ID, (*found)->hasFile};
      },
      // Another run stored this invoice since the run began: Salesforce keeps its one record.
      .done = [](const crmlink::SalesforceError& refusal) -> std::optional<Created> {
        if (!internal::DuplicateFacture(refusal)) return std::nullopt;
        return Created{.ID = "", .hasFile = false, .byAnotherRun = true};
      },
      .failed = [&](const errors::Error* cause) { return internal::WithCause(failedText, cause); },
  };
  return internal::WriteOnce(c->instanceURL(), create);
}

errors::Result<bool> FactureIdIsUnique() {
  crmlink::Client* c = client();
  if (c == nullptr) return std::unexpected(crmlink::ErrAuthentication());
  auto describe = c->Describe("Facture_Vadudo__c");
  if (!describe) return std::unexpected(describe.error());
  const crmlink::FieldDescribe* field = describe->Field("Vadudo_Facture_Id__c");
  if (field == nullptr) {
    return errors::Fail("Facture_Vadudo__c has no field Vadudo_Facture_Id__c");
  }
  return field->unique;
}

}  // namespace salesforce
