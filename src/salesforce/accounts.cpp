#include <vector>

#include "crmlink/crmlink.h"
#include "salesforce/query_all.h"
#include "salesforce/schema.h"
#include "salesforce/store.h"

namespace salesforce {

errors::Result<std::vector<Account>> Store::GetAccounts() const {
  // Built once: the names are looked up for every record of every page.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const schema::AccountField& f : schema::kAccountFields) out.emplace_back(f.name);
    return out;
  }();
  // Every page is read: accounts beyond the first page would otherwise get no invoices.
  std::vector<Account> accounts;
  auto status = queryAll(*session_, schema::kAccount, schema::AccountsQuery(),
                         [&](std::vector<crmlink::SObject>& records) {
                           for (crmlink::SObject& r : records) {
                             Account& a = accounts.emplace_back();
                             for (std::size_t i = 0; i < names.size(); ++i) {
                               a.*schema::kAccountFields[i].member = takeString(r, names[i]);
                             }
                             // Dropped at once, while still in cache, rather than with its page.
                             r = crmlink::SObject();
                           }
                         });
  if (!status) return std::unexpected(status.error());
  return accounts;
}

errors::Result<std::optional<Account>> Store::ProbeAccounts() const {
  auto page = session_->Query(schema::AccountProbeQuery());
  if (!page) return std::unexpected(page.error());
  if (page->Records.empty()) return std::nullopt;
  const crmlink::SObject& r = page->Records.front();
  return Account{.ID = r.ID(), .Name = "", .SageID = r.StringField(schema::kSageID), .Type = ""};
}

errors::Status Store::ProbeFactures() const {
  auto page = session_->Query(schema::FactureProbeQuery());
  if (!page) return std::unexpected(page.error());
  return {};
}

}  // namespace salesforce
