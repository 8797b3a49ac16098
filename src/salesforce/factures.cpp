#include "salesforce/salesforce.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "salesforce/query_all.h"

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

}  // namespace

errors::Result<FactureList> GetFactures() {
  static const std::string kQuery =
      "SELECT Name, Id, Compte__c, Vadudo_Facture_Id__c, DateFacture__c, Total_HT__c, "
      "Total_TTC__c FROM Facture_Vadudo__c";
  // Built once: a key spelled at each lookup would allocate a string every time.
  static const std::string kId = "Id", kName = "Name", kCompte = "Compte__c",
                           kVadudoID = "Vadudo_Facture_Id__c", kDate = "DateFacture__c",
                           kHT = "Total_HT__c", kTTC = "Total_TTC__c";
  FactureList list;
  auto status = queryAll("Facture_Vadudo__c", kQuery, [&](std::vector<crmlink::SObject>& records) {
    for (crmlink::SObject& r : records) {
      Facture f{
          .ID = takeString(r, kId),
          .Name = takeString(r, kName),
          .Compte = takeString(r, kCompte),
          .VadudoFactureId = takeString(r, kVadudoID),
          .DateFacture = takeString(r, kDate),
          .TotalHT = numberField(r, kHT),
          .TotalTTC = numberField(r, kTTC),
      };
      // The later record wins when two carry the same portal id. The hint makes ids that come
      // in ascending order cheap to add and changes nothing otherwise.
      std::string key = f.VadudoFactureId;
      list.insert_or_assign(list.end(), std::move(key), std::move(f));
      // Dropped at once, while still in cache, rather than with its whole page.
      r = crmlink::SObject();
    }
  });
  if (!status) return std::unexpected(status.error());
  return list;
}

errors::Result<std::string> Facture::Create() const {
  auto failed = [&] {
    return errors::Fail(
        fmt::format("failed to create facture '{}' into salesforce", VadudoFactureId));
  };
  crmlink::Client* c = client();
  if (c == nullptr) return failed();

  crmlink::SObject record = c->NewSObject("Facture_Vadudo__c");
  record.Set("Compte__c", nlohmann::json(Compte));
  record.Set("Vadudo_Facture_Id__c", nlohmann::json(VadudoFactureId));
  record.Set("DateFacture__c", nlohmann::json(DateFacture));
  record.Set("Total_HT__c", nlohmann::json(TotalHT));
  record.Set("Total_TTC__c", nlohmann::json(TotalTTC));
  crmlink::SObject* created = record.Create();
  if (created == nullptr) return failed();
  return created->ID();
}

}  // namespace salesforce
