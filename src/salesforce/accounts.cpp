#include "salesforce/salesforce.h"

#include "salesforce/query_all.h"

namespace salesforce {

errors::Result<std::vector<Account>> GetAccounts() {
  static const std::string kQuery =
      "SELECT Name, Id, Sage_Id_Compte_Client__c, Type FROM Account WHERE Type = 'Client' AND "
      "Sage_Id_Compte_Client__c != ''";
  // Every page is read: accounts beyond the first page would otherwise get no invoices.
  static const std::string kId = "Id", kName = "Name", kSageID = "Sage_Id_Compte_Client__c",
                           kType = "Type";
  std::vector<Account> accounts;
  auto status = queryAll("Account", kQuery, [&](std::vector<crmlink::SObject>& records) {
    for (crmlink::SObject& r : records) {
      accounts.push_back(Account{
          .ID = takeString(r, kId),
          .Name = takeString(r, kName),
          .SageID = takeString(r, kSageID),
          .Type = takeString(r, kType),
      });
      // Dropped at once, while still in cache, rather than with its whole page.
      r = crmlink::SObject();
    }
  });
  if (!status) return std::unexpected(status.error());
  return accounts;
}

}  // namespace salesforce
