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
  FactureList list;
  auto status = queryAll("Facture_Vadudo__c", kQuery, [&](std::vector<crmlink::SObject>& records) {
    for (const crmlink::SObject& r : records) {
      Facture f{
          .ID = r.StringField("Id"),
          .Name = r.StringField("Name"),
          .Compte = r.StringField("Compte__c"),
          .VadudoFactureId = r.StringField("Vadudo_Facture_Id__c"),
          .DateFacture = r.StringField("DateFacture__c"),
          .TotalHT = numberField(r, "Total_HT__c"),
          .TotalTTC = numberField(r, "Total_TTC__c"),
      };
      // The later record wins when two carry the same portal id.
      std::string key = f.VadudoFactureId;
      list.insert_or_assign(std::move(key), std::move(f));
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
