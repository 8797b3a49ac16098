// The shared fake org, started and with the package's session logged in to it.
#pragma once

#include <gtest/gtest.h>

#include "fakes/salesforce.h"
#include "salesforce/salesforce.h"

namespace salesforce::testing {

// The store on the package session.
inline Store SessionStore(WriteMode mode = WriteMode::kSteps,
                          std::size_t maxBase64 = kCompositeMaxBase64) {
  return Store(*client(), mode, maxBase64);
}

// Starts `org` holding `account` and logs the package session in with the org's own settings.
inline void StartAndLogIn(fakes::Salesforce& org, const fakes::Account& account) {
  org.AddAccount(account);
  org.Start();
  const fakes::SalesforceOptions& o = org.options();
  ASSERT_TRUE(InitClient(o.user, o.password, o.clientId, o.securityToken, org.BaseUrl()));
}

// The client account the suites' invoices belong to.
inline fakes::Account Acme() {
  fakes::Account account;
  account.id = "001A";
  account.name = "Acme";
  account.sageId = "C1";
  return account;
}

// A new invoice `id` of Acme's, with its totals read.
inline Facture SampleFacture(const std::string& id = "F1") {
  Facture f;
  f.Compte = "001A";
  f.VadudoFactureId = id;
  f.DateFacture = "01/03/2024";
  f.TotalHT = 100;
  f.TotalTTC = 120;
  return f;
}

}  // namespace salesforce::testing
