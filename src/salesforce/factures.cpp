#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "logging/log.h"
#include "salesforce/internal.h"
#include "salesforce/mend.h"
#include "salesforce/query_all.h"
#include "salesforce/salesforce.h"
#include "salesforce/schema.h"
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
    // Built once: the names are looked up for every record of every page.
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      for (const schema::FactureField& f : schema::kFactureFields) out.emplace_back(f.name);
      return out;
    }();
    Facture f;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const schema::FactureField& field = schema::kFactureFields[i];
      if (field.text != nullptr) f.*field.text = takeString(r, names[i]);
      if (field.number != nullptr) f.*field.number = numberField(r, names[i]);
    }
    f.hasFile = internal::HasLinkedDocument(r);
    if (internal::HasSeveralLinkedDocuments(r)) stored_.crowded.push_back(f);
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

errors::Result<StoredFactures> Store::GetFactures() const {
  FactureMapper mapper;
  auto status = queryAll(*session_, schema::kFacture, schema::FacturesQuery(),
                         [&](std::vector<crmlink::SObject>& records) {
                           for (crmlink::SObject& r : records) {
                             mapper.Add(r);
                             // Dropped at once, while still in cache, rather than with its page.
                             r = crmlink::SObject();
                           }
                         });
  if (!status) return std::unexpected(status.error());
  return std::move(mapper).Finish();
}

errors::Result<std::optional<Facture>> Store::FindFacture(
    const std::string& vadudoFactureId) const {
  std::optional<Facture> found;
  auto status = queryAll(*session_, schema::kFacture, schema::FactureLookupQuery(vadudoFactureId),
                         [&](std::vector<crmlink::SObject>& records) {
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

crmlink::SObject NewFactureRecord(crmlink::Client& c, const Facture& facture) {
  crmlink::SObject record = c.NewSObject(schema::kFacture);
  for (const schema::FactureField& f : schema::kFactureFields) {
    if (!f.created) continue;
    if (f.text != nullptr) record.Set(f.name, nlohmann::json(facture.*f.text));
    if (f.number != nullptr) record.Set(f.name, nlohmann::json(facture.*f.number));
  }
  return record;
}

bool DuplicateFacture(const crmlink::SalesforceError& refusal) {
  static constexpr std::string_view kField = schema::kVadudoId;
  if (refusal.ErrorCode != "DUPLICATE_VALUE") return false;
  if (std::ranges::find(refusal.fields, kField) != refusal.fields.end()) return true;
  // "duplicate value found: Vadudo_Facture_Id__c duplicates value on record with id: a0B...",
  // where the answer's field list is often empty.
  return refusal.ErrorMessage.find(fmt::format("duplicate value found: {} duplicates", kField)) !=
         std::string::npos;
}

bool HasLinkedDocument(const crmlink::SObject& record) {
  static const std::string kLinks = schema::kLinks;
  const crmlink::Value* v = record.InterfaceField(kLinks);
  if (v == nullptr) return false;
  const auto* j = std::get_if<nlohmann::json>(v);
  if (j == nullptr || !j->is_object()) return false;
  if (auto it = j->find("records"); it != j->end() && it->is_array() && !it->empty()) return true;
  auto total = j->find("totalSize");
  return total != j->end() && total->is_number() && total->get<double>() > 0;
}

bool HasSeveralLinkedDocuments(const crmlink::SObject& record) {
  static const std::string kLinks = schema::kLinks;
  const crmlink::Value* v = record.InterfaceField(kLinks);
  if (v == nullptr) return false;
  const auto* j = std::get_if<nlohmann::json>(v);
  if (j == nullptr || !j->is_object()) return false;
  if (auto it = j->find("records"); it != j->end() && it->is_array() && it->size() > 1) return true;
  auto total = j->find("totalSize");
  return total != j->end() && total->is_number() && total->get<double>() > 1;
}

}  // namespace internal

errors::Result<Created> Store::Create(const Facture& facture) const {
  crmlink::Client& c = *session_;
  auto failed = [&](const errors::Error* cause) {
    return schema::CreateFailed(facture.VadudoFactureId, cause);
  };
  // Taken before anything is sent: a record this create makes is at least this new.
  const std::optional<std::chrono::sys_seconds> since = c.ServerTime();
  internal::Write<Created> create{
      .send = [&]() -> errors::Result<Created> {
        crmlink::SObject record = internal::NewFactureRecord(c, facture);
        auto created = record.Create();
        if (!created) return std::unexpected(created.error());
        return Created{(*created)->ID(), false};
      },
      // The record may exist now: sending it again could store the invoice twice.
      .lookUp = [&]() -> errors::Result<std::optional<Created>> {
        auto found = FindFacture(facture.VadudoFactureId);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::nullopt;
        if ((*found)->hasFile) return Created{(*found)->ID, true};
        // A record made before this create was sent is another run's, still getting its file:
        // left to that run as a refused duplicate is.
        auto mine = internal::CanBeThisCreates(c, (*found)->ID, since);
        if (!mine) return std::unexpected(mine.error());
        if (!*mine) return Created{.ID = "", .hasFile = false, .byAnotherRun = true};
        return Created{(*found)->ID, false};
      },
      // Another run stored this invoice since the run began: Salesforce keeps its one record.
      .done = [](const crmlink::SalesforceError& refusal) -> std::optional<Created> {
        if (!internal::DuplicateFacture(refusal)) return std::nullopt;
        return Created{.ID = "", .hasFile = false, .byAnotherRun = true};
      },
      .failed = [&](const errors::Error& cause) { return failed(&cause); },
  };
  return internal::WriteOnce(c.instanceURL(), create);
}

}  // namespace salesforce
