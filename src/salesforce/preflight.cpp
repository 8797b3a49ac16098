#include "salesforce/preflight.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace salesforce {
namespace {

// The kinds of value the job puts in a field, with the field types that take them.
enum class Kind { kAny, kText, kFilterText, kNumber, kAccount, kCheckbox };

struct Need {
  std::string_view field;
  bool create = false;  // the job sets it when it creates a record
  bool update = false;  // the job sets it on a record it made
  Kind kind = Kind::kAny;
};

struct ObjectNeeds {
  std::string_view object;
  bool create;  // the job creates records of it
  std::initializer_list<Need> fields;
};

// What the job's queries name and what its writes set.
const ObjectNeeds kNeeds[] = {
    {"Account",
     false,
     {{"Id"}, {"Name"}, {"Type"}, {"Sage_Id_Compte_Client__c", false, false, Kind::kFilterText}}},
    {"Facture_Vadudo__c",
     true,
     {{"Id"},
      {"Name"},
      {"Compte__c", true, false, Kind::kAccount},
      {"Vadudo_Facture_Id__c", true, false, Kind::kText},
      {"DateFacture__c", true, false, Kind::kText},
      {"Total_HT__c", true, false, Kind::kNumber},
      {"Total_TTC__c", true, false, Kind::kNumber}}},
    {"ContentVersion",
     true,
     {{"Id"},
      {"ContentDocumentId"},
      {"PathOnClient", true},
      {"Title", true},
      {"ContentLocation", true},
      {"OwnerId", true},
      {"VersionData", true},
      // Set with the upload in one call, or on the upload afterwards.
      {"temp__c", true, true, Kind::kCheckbox}}},
};

bool Fits(Kind kind, const crmlink::FieldDescribe& f) {
  const std::string& t = f.type;
  switch (kind) {
    case Kind::kAny:
      return true;
    case Kind::kText:
      return t == "string" || t == "textarea" || t == "picklist";
    case Kind::kFilterText:
      // The accounts' query compares it, which a long text area cannot be.
      return t == "string" || t == "picklist";
    case Kind::kNumber:
      return t == "double" || t == "currency" || t == "percent";
    case Kind::kAccount:
      return t == "reference" && std::ranges::find(f.referenceTo, "Account") != f.referenceTo.end();
    case Kind::kCheckbox:
      return t == "boolean";
  }
  return false;
}

// What the job puts there, and what the field must be made.
std::pair<std::string_view, std::string_view> Expected(Kind kind, std::string_view field) {
  switch (kind) {
    case Kind::kText:
      if (field == "DateFacture__c")
        return {"the portal's date as text (15/03/2024)", "a Text field"};
      return {"text", "a Text field"};
    case Kind::kFilterText:
      return {"", "a Text field"};
    case Kind::kNumber:
      return {"a number with decimals", "a Number field with 2 decimals"};
    case Kind::kAccount:
      return {"an account's id", "a Lookup to Account"};
    case Kind::kCheckbox:
      return {"true or false", "a Checkbox"};
    case Kind::kAny:
      break;
  }
  return {"", ""};
}

std::string Assign() { return fmt::format("assign the permission set {}", kPermissionSet); }

bool SameNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<std::string> CheckDescribe(const crmlink::SObjectDescribe& describe,
                                       std::string_view object, std::string_view who) {
  std::vector<std::string> problems;
  const ObjectNeeds* needs = nullptr;
  for (const ObjectNeeds& n : kNeeds) {
    if (n.object == object) needs = &n;
  }
  if (needs == nullptr) return problems;
  if (needs->create && !describe.createable) {
    problems.push_back(fmt::format("{} may not create {} records: {}", who, object, Assign()));
  }
  for (const Need& need : needs->fields) {
    const crmlink::FieldDescribe* f = describe.Field(need.field);
    if (f == nullptr) {
      problems.push_back(fmt::format(
          "{} is missing or hidden from {}: deploy the org metadata (salesforce-org) and {}",
          need.field, who, Assign()));
      continue;
    }
    if (!Fits(need.kind, *f)) {
      auto [what, fix] = Expected(need.kind, need.field);
      problems.push_back(
          what.empty() ? fmt::format("{} is a {} field and the job compares it as text: make it {}",
                                     need.field, f->type, fix)
                       : fmt::format("{} is a {} field and the job writes {}: make it {}",
                                     need.field, f->type, what, fix));
      continue;
    }
    if ((need.create && !f->createable) || (need.update && !f->updateable)) {
      problems.push_back(fmt::format("{} is read-only for {}: {}", need.field, who, Assign()));
    }
  }
  // A field that every create must set and the job does not: each create is refused.
  if (needs->create) {
    for (const crmlink::FieldDescribe& f : describe.fields) {
      if (!f.createable || f.nillable || f.defaultedOnCreate) continue;
      bool sent = std::ranges::any_of(
          needs->fields, [&](const Need& n) { return n.create && SameNoCase(n.field, f.name); });
      if (sent) continue;
      if (f.name == "Name") {
        problems.push_back(fmt::format(
            "Name is a required {} field and the job sends none: make the name field an Auto "
            "Number",
            f.type == "string" ? "Text" : f.type));
      } else {
        problems.push_back(fmt::format(
            "{} is required and the job sends none: make it optional or give it a default value",
            f.name));
      }
    }
  }
  return problems;
}

bool SetUp::Broken() const {
  return std::ranges::any_of(objects, [](const ObjectSetUp& o) { return !o.problems.empty(); });
}

std::string SetUp::Problems() const {
  std::vector<std::string> parts;
  for (const ObjectSetUp& o : objects) {
    if (!o.problems.empty()) {
      parts.push_back(fmt::format("{}: {}", o.object, fmt::join(o.problems, "; ")));
    }
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

SetUp CheckSetUp(crmlink::Client& client, std::string_view who) {
  SetUp setUp;
  setUp.uniqueError = "not described";
  for (const ObjectNeeds& needs : kNeeds) {
    ObjectSetUp o;
    o.object = needs.object;
    auto describe = client.Describe(o.object);
    if (!describe) {
      const auto* refusal = describe.error().Payload<crmlink::SalesforceError>();
      // 410: the whole API version is gone, not the object; the caller names the version.
      if (refusal != nullptr && refusal->ErrorCode == "NOT_FOUND" && refusal->HttpCode != 410) {
        o.problems.push_back(fmt::format(
            "the object does not exist for {}: deploy the org metadata (salesforce-org) and {}",
            who, Assign()));
      } else {
        o.unknown = describe.error();
      }
      if (o.object == "Facture_Vadudo__c") setUp.uniqueError = describe.error().message();
    } else {
      o.problems = CheckDescribe(*describe, o.object, who);
      if (o.object == "Facture_Vadudo__c") {
        if (const crmlink::FieldDescribe* id = describe->Field("Vadudo_Facture_Id__c")) {
          setUp.factureIdUnique = id->unique;
          setUp.uniqueError.clear();
        } else {
          setUp.uniqueError = "Facture_Vadudo__c has no field Vadudo_Facture_Id__c";
        }
      }
    }
    setUp.objects.push_back(std::move(o));
  }
  return setUp;
}

}  // namespace salesforce
