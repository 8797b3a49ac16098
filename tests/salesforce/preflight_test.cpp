// The set-up check of one describe, on describes no shipped metadata makes: what an org set up
// by hand may answer.
#include "salesforce/preflight.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace salesforce {
namespace {

crmlink::FieldDescribe Field(std::string name, std::string type, bool settable = true) {
  crmlink::FieldDescribe f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.createable = f.updateable = settable;
  f.nillable = true;
  if (f.type == "reference") f.referenceTo = {"Account"};
  return f;
}

// Facture_Vadudo__c as the shipped metadata makes it, for the job's user.
crmlink::SObjectDescribe Factures() {
  crmlink::SObjectDescribe d;
  d.name = "Facture_Vadudo__c";
  d.createable = d.updateable = true;
  d.fields = {Field("Id", "id", false),          Field("Name", "string", false),
              Field("Compte__c", "reference"),   Field("Vadudo_Facture_Id__c", "string"),
              Field("DateFacture__c", "string"), Field("Total_HT__c", "double"),
              Field("Total_TTC__c", "currency")};
  d.fields[1].autoNumber = d.fields[1].defaultedOnCreate = true;
  d.fields[1].nillable = false;
  return d;
}

TEST(CheckDescribeTest, NamesEachThingToFix) {
  struct Case {
    const char* name;
    std::function<void(crmlink::SObjectDescribe&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"as shipped, a Currency total too", [](crmlink::SObjectDescribe&) {}, {}},
      {"a field of the org's own that every create must set",
       [](crmlink::SObjectDescribe& d) {
         d.fields.push_back(Field("Statut__c", "picklist"));
         d.fields.back().nillable = false;
       },
       {"Statut__c is required and the job sends none: make it optional or give it a default "
        "value"}},
      {"a required field with a default is no problem",
       [](crmlink::SObjectDescribe& d) {
         d.fields.push_back(Field("Statut__c", "picklist"));
         d.fields.back().nillable = false;
         d.fields.back().defaultedOnCreate = true;
       },
       {}},
      {"the account a lookup to another object",
       [](crmlink::SObjectDescribe& d) { d.fields[2].referenceTo = {"Contact"}; },
       {"Compte__c is a reference field and the job writes an account's id: make it a Lookup to "
        "Account"}},
      {"names compared without regard to case",
       [](crmlink::SObjectDescribe& d) { d.fields[5].name = "total_ht__c"; },
       {}},
      {"two problems, in the order of the job's fields",
       [](crmlink::SObjectDescribe& d) {
         d.createable = false;
         d.fields[3].createable = false;
         d.fields.erase(d.fields.begin() + 6);
       },
       {"u@example.com may not create Facture_Vadudo__c records: assign the permission set "
        "Tallybridge_Integration",
        "Vadudo_Facture_Id__c is read-only for u@example.com: assign the permission set "
        "Tallybridge_Integration",
        "Total_TTC__c is missing or hidden from u@example.com: deploy the org metadata "
        "(salesforce-org) and assign the permission set Tallybridge_Integration"}},
  };
  for (const Case& c : cases) {
    crmlink::SObjectDescribe d = Factures();
    c.change(d);
    EXPECT_EQ(CheckDescribe(d, "Facture_Vadudo__c", "u@example.com"), c.want) << c.name;
  }
}

TEST(CheckDescribeTest, TheFlagMustBeSettableAtUploadAndAfter) {
  crmlink::SObjectDescribe d;
  d.name = "ContentVersion";
  d.createable = true;
  for (const char* f : {"Id", "ContentDocumentId"}) d.fields.push_back(Field(f, "id", false));
  for (const char* f : {"PathOnClient", "Title", "ContentLocation", "OwnerId", "VersionData"}) {
    d.fields.push_back(Field(f, "string"));
  }
  d.fields.push_back(Field("temp__c", "boolean"));
  EXPECT_TRUE(CheckDescribe(d, "ContentVersion", "u").empty());
  d.fields.back().updateable = false;
  EXPECT_EQ(CheckDescribe(d, "ContentVersion", "u"),
            std::vector<std::string>{
                "temp__c is read-only for u: assign the permission set Tallybridge_Integration"});
  d.fields.back() = Field("temp__c", "string");
  EXPECT_EQ(CheckDescribe(d, "ContentVersion", "u"),
            std::vector<std::string>{
                "temp__c is a string field and the job writes true or false: make it a Checkbox"});
}

}  // namespace
}  // namespace salesforce
