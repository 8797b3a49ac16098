#include "fakes/salesforce_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <utility>

namespace fakes {
namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A standard field, from the Object Reference for the Salesforce Platform: its type and
// whether a call may set it. `fls`: its access is set per field (a permission set grants it);
// the others come with the object.
struct StandardField {
  std::string_view object;  // "*": every custom object
  std::string_view name;
  std::string_view label;
  std::string_view type;
  int length;
  bool createable;
  bool updateable;
  bool nillable;
  bool defaulted;
  bool fls;
  std::string_view referenceTo;  // comma-separated
};

constexpr StandardField kStandardFields[] = {
    {"*", "Id", "Record ID", "id", 18, false, false, false, true, false, ""},
    {"*", "OwnerId", "Owner ID", "reference", 18, true, true, false, true, false, "Group,User"},
    {"*", "IsDeleted", "Deleted", "boolean", 0, false, false, false, true, false, ""},
    {"*", "Name", "", "", 0, false, false, false, false, false, ""},  // from the nameField
    {"*", "CreatedDate", "Created Date", "datetime", 0, false, false, false, true, false, ""},
    {"*", "CreatedById", "Created By ID", "reference", 18, false, false, false, true, false,
     "User"},
    {"*", "LastModifiedDate", "Last Modified Date", "datetime", 0, false, false, false, true, false,
     ""},
    {"*", "LastModifiedById", "Last Modified By ID", "reference", 18, false, false, false, true,
     false, "User"},
    {"*", "SystemModstamp", "System Modstamp", "datetime", 0, false, false, false, true, false, ""},
    {"*", "LastViewedDate", "Last Viewed Date", "datetime", 0, false, false, true, false, false,
     ""},
    {"*", "LastReferencedDate", "Last Referenced Date", "datetime", 0, false, false, true, false,
     false, ""},

    {"Account", "Id", "Account ID", "id", 18, false, false, false, true, false, ""},
    {"Account", "IsDeleted", "Deleted", "boolean", 0, false, false, false, true, false, ""},
    {"Account", "Name", "Account Name", "string", 255, true, true, false, false, false, ""},
    {"Account", "Type", "Account Type", "picklist", 255, true, true, true, false, true, ""},
    {"Account", "ParentId", "Parent Account ID", "reference", 18, true, true, true, false, true,
     "Account"},
    {"Account", "Phone", "Account Phone", "phone", 40, true, true, true, false, true, ""},
    {"Account", "Website", "Website", "url", 255, true, true, true, false, true, ""},
    {"Account", "OwnerId", "Owner ID", "reference", 18, true, true, false, true, false, "User"},
    {"Account", "CreatedDate", "Created Date", "datetime", 0, false, false, false, true, false, ""},
    {"Account", "CreatedById", "Created By ID", "reference", 18, false, false, false, true, false,
     "User"},
    {"Account", "LastModifiedDate", "Last Modified Date", "datetime", 0, false, false, false, true,
     false, ""},
    {"Account", "LastModifiedById", "Last Modified By ID", "reference", 18, false, false, false,
     true, false, "User"},
    {"Account", "SystemModstamp", "System Modstamp", "datetime", 0, false, false, false, true,
     false, ""},

    {"ContentVersion", "Id", "ContentVersion ID", "id", 18, false, false, false, true, false, ""},
    {"ContentVersion", "ContentDocumentId", "ContentDocument ID", "reference", 18, true, false,
     true, true, false, "ContentDocument"},
    {"ContentVersion", "IsLatest", "Is Latest", "boolean", 0, false, false, false, true, false, ""},
    {"ContentVersion", "ContentUrl", "Content URL", "url", 1300, true, true, true, false, false,
     ""},
    {"ContentVersion", "ContentBodyId", "Content Body ID", "reference", 18, false, false, true,
     false, false, "ContentBody"},
    {"ContentVersion", "VersionNumber", "Version Number", "string", 20, false, false, true, false,
     false, ""},
    {"ContentVersion", "Title", "Title", "string", 255, true, true, true, false, false, ""},
    {"ContentVersion", "Description", "Description", "textarea", 1000, true, true, true, false,
     false, ""},
    {"ContentVersion", "ReasonForChange", "Reason For Change", "string", 1000, true, true, true,
     false, false, ""},
    {"ContentVersion", "PathOnClient", "Path On Client", "string", 500, true, false, true, false,
     false, ""},
    {"ContentVersion", "IsDeleted", "Deleted", "boolean", 0, false, false, false, true, false, ""},
    {"ContentVersion", "ContentModifiedDate", "Content Modified Date", "datetime", 0, true, false,
     true, true, false, ""},
    {"ContentVersion", "ContentModifiedById", "User ID", "reference", 18, false, false, true, true,
     false, "User"},
    {"ContentVersion", "OwnerId", "Owner ID", "reference", 18, true, true, false, true, false,
     "User"},
    {"ContentVersion", "TagCsv", "Tags", "textarea", 2000, true, true, true, false, false, ""},
    {"ContentVersion", "FileType", "File Type", "string", 20, false, false, false, true, false, ""},
    {"ContentVersion", "VersionData", "Version Data", "base64", 0, true, false, true, false, false,
     ""},
    {"ContentVersion", "ContentSize", "Size", "int", 0, false, false, true, false, false, ""},
    {"ContentVersion", "FileExtension", "File Extension", "string", 40, false, false, true, false,
     false, ""},
    {"ContentVersion", "FirstPublishLocationId", "First Publish Location ID", "reference", 18, true,
     false, true, true, false, "Account,User"},
    {"ContentVersion", "Origin", "Content Origin", "picklist", 255, true, false, false, true, false,
     ""},
    {"ContentVersion", "ContentLocation", "Content Location", "picklist", 255, true, false, false,
     true, false, ""},
    {"ContentVersion", "IsMajorVersion", "Major Version", "boolean", 0, true, false, false, true,
     false, ""},
    {"ContentVersion", "Checksum", "Checksum", "string", 50, false, false, true, false, false, ""},
    {"ContentVersion", "CreatedById", "Created By ID", "reference", 18, false, false, false, true,
     false, "User"},
    {"ContentVersion", "CreatedDate", "Created Date", "datetime", 0, false, false, false, true,
     false, ""},
    {"ContentVersion", "LastModifiedById", "Last Modified By ID", "reference", 18, false, false,
     false, true, false, "User"},
    {"ContentVersion", "LastModifiedDate", "Last Modified Date", "datetime", 0, false, false, false,
     true, false, ""},
    {"ContentVersion", "SystemModstamp", "System Modstamp", "datetime", 0, false, false, false,
     true, false, ""},

    {"ContentDocumentLink", "Id", "ContentDocumentLink ID", "id", 18, false, false, false, true,
     false, ""},
    {"ContentDocumentLink", "LinkedEntityId", "Linked Entity ID", "reference", 18, true, false,
     false, false, false, "Account,Facture_Vadudo__c,User"},
    {"ContentDocumentLink", "ContentDocumentId", "ContentDocument ID", "reference", 18, true, false,
     false, false, false, "ContentDocument"},
    {"ContentDocumentLink", "IsDeleted", "Deleted", "boolean", 0, false, false, false, true, false,
     ""},
    {"ContentDocumentLink", "SystemModstamp", "System Modstamp", "datetime", 0, false, false, false,
     true, false, ""},
    {"ContentDocumentLink", "ShareType", "Share Type", "picklist", 40, true, true, true, false,
     false, ""},
    {"ContentDocumentLink", "Visibility", "Visibility", "picklist", 40, true, true, true, true,
     false, ""},
};

struct StandardObject {
  std::string_view name, label, labelPlural, keyPrefix;
  bool crud;  // its access is set per object (a permission set grants it)
};

constexpr StandardObject kStandardObjects[] = {
    {"Account", "Account", "Accounts", "001", true},
    {"ContentVersion", "Content Version", "Content Versions", "068", false},
    {"ContentDocumentLink", "Content Document Link", "Content Document Links", "06A", false},
};

std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// A parsed metadata document and what it describes.
struct Doc {
  std::string path;
  pugi::xml_document xml;
};

struct ObjectAccess {
  bool read = false, create = false, edit = false;
};
struct FieldAccess {
  bool readable = false, editable = false;
};

std::string Text(const pugi::xml_node& node, const char* child) {
  return node.child(child).text().as_string();
}
bool Flag(const pugi::xml_node& node, const char* child) {
  return node.child(child).text().as_bool();
}
int Number(const pugi::xml_node& node, const char* child) {
  return node.child(child).text().as_int();
}

// Sets `child` of `node` to `value`, adding it when absent.
void SetChild(pugi::xml_node node, const char* child, const std::string& value) {
  pugi::xml_node c = node.child(child);
  if (!c) c = node.append_child(child);
  c.text().set(value.c_str());
}

// "objects/<Object>/fields/<Field>.field-meta.xml" and the like: the part after
// ".../default/".
std::string_view Below(std::string_view path) {
  std::size_t at = path.find("/default/");
  return at == std::string_view::npos ? path : path.substr(at + 9);
}

struct Parsed {
  std::map<std::string, pugi::xml_node> objects;  // name -> CustomObject root
  std::map<std::string, pugi::xml_node> fields;   // "Object.Field" -> CustomField root
  std::vector<pugi::xml_node> permissionSets;
};

std::expected<Parsed, std::string> Classify(std::vector<Doc>& docs) {
  Parsed parsed;
  for (Doc& doc : docs) {
    std::string_view rel = Below(doc.path);
    pugi::xml_node root = doc.xml.document_element();
    std::string_view kind = root.name();
    auto base = [&](std::string_view suffix) {
      std::string_view name = rel.substr(rel.rfind('/') + 1);
      return std::string(name.substr(0, name.size() - suffix.size()));
    };
    if (kind == "CustomObject" && rel.ends_with(".object-meta.xml")) {
      parsed.objects[base(".object-meta.xml")] = root;
    } else if (kind == "CustomField" && rel.ends_with(".field-meta.xml") &&
               rel.starts_with("objects/")) {
      std::string_view rest = rel.substr(8);
      std::string object(rest.substr(0, rest.find('/')));
      parsed.fields[object + "." + base(".field-meta.xml")] = root;
    } else if (kind == "PermissionSet") {
      parsed.permissionSets.push_back(root);
    }
  }
  return parsed;
}

std::optional<std::string> Apply(Parsed& parsed, const MetadataChange& change) {
  if (change.kind == MetadataChange::Kind::kRevoke) {
    const bool field = change.target.find('.') != std::string::npos;
    bool found = false;
    for (pugi::xml_node set : parsed.permissionSets) {
      const char* list = field ? "fieldPermissions" : "objectPermissions";
      for (pugi::xml_node entry : set.children(list)) {
        if (Text(entry, field ? "field" : "object") != change.target) continue;
        found = true;
        if (field) {
          if (change.value == "read") SetChild(entry, "readable", "false");
          SetChild(entry, "editable", "false");
        } else if (change.value == "read") {
          for (const char* right : {"allowRead", "allowCreate", "allowEdit", "allowDelete",
                                    "viewAllRecords", "modifyAllRecords"}) {
            SetChild(entry, right, "false");
          }
        } else {
          SetChild(entry, change.value == "create" ? "allowCreate" : "allowEdit", "false");
        }
      }
    }
    if (!found) return fmt::format("the permission set grants nothing on {}", change.target);
    return std::nullopt;
  }
  std::size_t dot = change.target.find('.');
  std::string object = change.target.substr(0, dot);
  std::string name = change.target.substr(dot + 1);
  if (name == "Name") {
    auto it = parsed.objects.find(object);
    if (it == parsed.objects.end()) return fmt::format("no custom object {}", object);
    pugi::xml_node nameField = it->second.child("nameField");
    SetChild(nameField, "type", change.value);
    if (change.value == "Text") {
      nameField.remove_child("displayFormat");
      nameField.remove_child("startingNumber");
    } else if (change.value == "AutoNumber") {
      SetChild(nameField, "displayFormat", "FV-{000000}");
    } else {
      return fmt::format("a name field is Text or AutoNumber, not {}", change.value);
    }
    return std::nullopt;
  }
  auto it = parsed.fields.find(change.target);
  if (it == parsed.fields.end()) return fmt::format("no custom field {}", change.target);
  pugi::xml_node f = it->second;
  static constexpr std::string_view kTypes[] = {"Text",    "TextArea", "Number",   "Currency",
                                                "Percent", "Date",     "DateTime", "Checkbox",
                                                "Lookup",  "Picklist", "Email"};
  if (std::ranges::find(kTypes, change.value) == std::end(kTypes)) {
    return fmt::format("unknown field type {}", change.value);
  }
  SetChild(f, "type", change.value);
  for (const char* gone : {"length", "precision", "scale", "defaultValue", "referenceTo"}) {
    f.remove_child(gone);
  }
  if (change.value == "Text") SetChild(f, "length", "255");
  if (change.value == "Number" || change.value == "Currency" || change.value == "Percent") {
    SetChild(f, "precision", "18");
    SetChild(f, "scale", "2");
  }
  if (change.value == "Checkbox") SetChild(f, "defaultValue", "false");
  if (change.value == "Lookup") SetChild(f, "referenceTo", "Account");
  return std::nullopt;
}

// The describe's view of a field of metadata type `type`.
void TypeFields(const pugi::xml_node& f, const std::string& type, SchemaField& out) {
  if (type == "Text" || type == "Email" || type == "Phone" || type == "Url") {
    out.type = type == "Text"    ? "string"
               : type == "Email" ? "email"
               : type == "Phone" ? "phone"
                                 : "url";
    out.length = type == "Text" ? Number(f, "length") : type == "Email" ? 80 : 255;
  } else if (type == "TextArea") {
    out.type = "textarea";
    out.length = 255;
  } else if (type == "LongTextArea" || type == "Html") {
    out.type = "textarea";
    out.length = Number(f, "length");
  } else if (type == "Number" || type == "Currency" || type == "Percent") {
    out.type = type == "Number" ? "double" : type == "Currency" ? "currency" : "percent";
    out.precision = Number(f, "precision");
    out.scale = Number(f, "scale");
  } else if (type == "Date") {
    out.type = "date";
  } else if (type == "DateTime") {
    out.type = "datetime";
  } else if (type == "Checkbox") {
    out.type = "boolean";
    out.nillable = false;
    out.defaultedOnCreate = true;
  } else if (type == "Lookup" || type == "MasterDetail") {
    out.type = "reference";
    out.length = 18;
    out.referenceTo = {Text(f, "referenceTo")};
  } else if (type == "Picklist") {
    out.type = "picklist";
    out.length = 255;
  } else {
    out.type = "string";
    out.length = 255;
  }
}

std::expected<std::vector<Doc>, std::string> ParseAll(const std::vector<MetadataFile>& files) {
  std::vector<Doc> docs(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    docs[i].path = files[i].path;
    pugi::xml_parse_result result =
        docs[i].xml.load_buffer(files[i].text.data(), files[i].text.size());
    if (!result) {
      return std::unexpected(
          fmt::format("{}: {} at offset {}", files[i].path, result.description(), result.offset));
    }
  }
  return docs;
}

}  // namespace

const SchemaField* SchemaObject::Field(std::string_view fieldName) const {
  for (const SchemaField& f : fields) {
    if (SameNoCase(f.name, fieldName)) return &f;
  }
  return nullptr;
}

const SchemaObject* OrgSchema::Object(std::string_view objectName) const {
  for (const SchemaObject& o : objects_) {
    if (SameNoCase(o.name, objectName)) return &o;
  }
  return nullptr;
}

SchemaObject* OrgSchema::MutableObject(std::string_view objectName) {
  return const_cast<SchemaObject*>(std::as_const(*this).Object(objectName));
}

std::optional<MetadataChange> ParseMetadataChange(MetadataChange::Kind kind,
                                                  std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::nullopt;
  }
  MetadataChange change{kind, std::string(text.substr(0, colon)),
                        std::string(text.substr(colon + 1))};
  const bool field = change.target.find('.') != std::string::npos;
  if (kind == MetadataChange::Kind::kRevoke) {
    if (field && change.value != "read" && change.value != "edit") return std::nullopt;
    if (!field && change.value != "read" && change.value != "create" && change.value != "edit") {
      return std::nullopt;
    }
  } else if (!field) {
    return std::nullopt;
  }
  return change;
}

std::expected<std::vector<MetadataFile>, std::string> ReadMetadataDir(const std::string& dir) {
  std::vector<MetadataFile> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (!it->is_regular_file() || !path.ends_with("-meta.xml")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return std::unexpected(fmt::format("cannot read {}", path));
    files.push_back({std::filesystem::relative(it->path(), dir).string(), text.str()});
  }
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", dir, ec.message()));
  std::ranges::sort(files, {}, &MetadataFile::path);
  return files;
}

std::expected<OrgSchema, std::string> OrgSchema::Load(const std::vector<MetadataFile>& files,
                                                      const std::vector<MetadataChange>& changes) {
  auto docs = ParseAll(files);
  if (!docs) return std::unexpected(docs.error());
  auto parsed = Classify(*docs);
  if (!parsed) return std::unexpected(parsed.error());
  for (const MetadataChange& change : changes) {
    if (auto refused = Apply(*parsed, change)) {
      return std::unexpected(fmt::format("{}:{}: {}", change.target, change.value, *refused));
    }
  }

  std::map<std::string, ObjectAccess> objectAccess;
  std::map<std::string, FieldAccess> fieldAccess;
  for (pugi::xml_node set : parsed->permissionSets) {
    for (pugi::xml_node entry : set.children("objectPermissions")) {
      ObjectAccess& a = objectAccess[Text(entry, "object")];
      a.read = a.read || Flag(entry, "allowRead");
      a.create = a.create || Flag(entry, "allowCreate");
      a.edit = a.edit || Flag(entry, "allowEdit");
    }
    for (pugi::xml_node entry : set.children("fieldPermissions")) {
      FieldAccess& a = fieldAccess[Text(entry, "field")];
      a.readable = a.readable || Flag(entry, "readable");
      a.editable = a.editable || Flag(entry, "editable");
    }
  }

  OrgSchema schema;
  auto addObject = [&](SchemaObject object, bool crud, const pugi::xml_node* custom) {
    const ObjectAccess access = crud ? objectAccess[object.name] : ObjectAccess{true, true, true};
    if (!access.read) return;  // the object does not exist for the user
    object.createable = access.create;
    object.updateable = access.edit;
    const std::string_view key = custom != nullptr ? "*" : std::string_view(object.name);
    for (const StandardField& s : kStandardFields) {
      if (s.object != key) continue;
      SchemaField f;
      f.name = s.name;
      if (custom != nullptr && s.name == "Name") {
        pugi::xml_node nameField = custom->child("nameField");
        f.label = Text(nameField, "label");
        f.type = "string";
        f.length = 80;
        f.nillable = false;
        f.autoNumber = Text(nameField, "type") == "AutoNumber";
        f.createable = f.updateable = !f.autoNumber;
        f.defaultedOnCreate = f.autoNumber;
        object.fields.push_back(std::move(f));
        continue;
      }
      f.label = s.label;
      f.type = s.type;
      f.length = s.length;
      f.nillable = s.nillable;
      f.defaultedOnCreate = s.defaulted;
      if (!s.referenceTo.empty()) f.referenceTo = SplitCommas(s.referenceTo);
      const FieldAccess granted =
          s.fls ? fieldAccess[object.name + "." + std::string(s.name)] : FieldAccess{true, true};
      if (!granted.readable) continue;
      f.createable = s.createable && granted.editable;
      f.updateable = s.updateable && granted.editable;
      object.fields.push_back(std::move(f));
    }
    const std::string prefix = object.name + ".";
    for (const auto& [qualified, node] : parsed->fields) {
      if (!qualified.starts_with(prefix)) continue;
      SchemaField f;
      f.name = qualified.substr(prefix.size());
      f.label = Text(node, "label");
      f.custom = true;
      TypeFields(node, Text(node, "type"), f);
      f.unique = Flag(node, "unique");
      f.externalId = Flag(node, "externalId");
      f.caseSensitive = Flag(node, "caseSensitive");
      // A field required everywhere is seen and set by every user, whatever its permissions.
      const bool required = Flag(node, "required");
      if (required) f.nillable = false;
      if (!node.child("defaultValue").empty()) f.defaultedOnCreate = true;
      const FieldAccess granted = required ? FieldAccess{true, true} : fieldAccess[qualified];
      if (!granted.readable) continue;
      f.createable = f.updateable = granted.editable;
      object.fields.push_back(std::move(f));
    }
    schema.objects_.push_back(std::move(object));
  };
  for (const StandardObject& s : kStandardObjects) {
    addObject({.name = std::string(s.name),
               .label = std::string(s.label),
               .labelPlural = std::string(s.labelPlural),
               .keyPrefix = std::string(s.keyPrefix),
               .fields = {}},
              s.crud, nullptr);
  }
  char prefix = 'B';
  for (const auto& [name, node] : parsed->objects) {
    addObject({.name = name,
               .label = Text(node, "label"),
               .labelPlural = Text(node, "pluralLabel"),
               .keyPrefix = name == "Facture_Vadudo__c" ? "a0B" : fmt::format("a0{}", ++prefix),
               .custom = true,
               .fields = {}},
              true, &node);
  }
  return schema;
}

}  // namespace fakes
