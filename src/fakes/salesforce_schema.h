// The fake org's objects and fields, and what its integration user may do with them, read from
// the metadata the project ships for a real org (salesforce-org/): the objects and fields it
// deploys, the standard objects' own fields from Salesforce's object reference, and the
// permission set the job's user is given.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

// One metadata file: its path below the metadata folder ("force-app/main/default/objects/...")
// and its text.
struct MetadataFile {
  std::string path;
  std::string text;
};

// The shipped metadata, built into the fakes.
const std::vector<MetadataFile>& ShippedMetadata();

// Every "*-meta.xml" below `dir`, or why it cannot be read.
std::expected<std::vector<MetadataFile>, std::string> ReadMetadataDir(const std::string& dir);

// One change made to the metadata before the org reads it: what an administrator may have done
// to the org differently.
struct MetadataChange {
  enum class Kind {
    kRevoke,  // a right taken from the permission set
    kRetype,  // a field given another type
  };
  Kind kind = Kind::kRevoke;
  // kRevoke: "Object.Field" (right "read" or "edit") or "Object" ("read", "create" or "edit").
  // kRetype: "Object.Field" and a metadata field type ("Date", "Text", "Number", "Checkbox",
  // ...); "Object.Name" and "Text" or "AutoNumber" for the name field.
  std::string target;
  std::string value;
};

// "TARGET:VALUE" as above; nothing when it is not one.
std::optional<MetadataChange> ParseMetadataChange(MetadataChange::Kind kind, std::string_view text);

struct SchemaField {
  std::string name;
  std::string label;
  std::string type;  // as a describe names it: "string", "double", "reference", "date", ...
  bool custom = false;
  int length = 0;
  int precision = 0;
  int scale = 0;
  bool unique = false;
  bool externalId = false;
  bool caseSensitive = false;
  bool nillable = true;
  bool autoNumber = false;
  bool defaultedOnCreate = false;
  std::vector<std::string> referenceTo;
  // For the integration user.
  bool createable = false;
  bool updateable = false;
};

struct SchemaObject {
  std::string name;
  std::string label;
  std::string labelPlural;
  std::string keyPrefix;
  bool custom = false;
  bool createable = false;
  bool updateable = false;
  // Only the fields the integration user may read: the others do not exist for it.
  std::vector<SchemaField> fields;

  // Compared without regard to case, as Salesforce does; null when hidden or absent.
  const SchemaField* Field(std::string_view name) const;
};

class OrgSchema {
 public:
  // Built from `files`, changed by `changes` first; the error names the file or change at fault.
  static std::expected<OrgSchema, std::string> Load(const std::vector<MetadataFile>& files,
                                                    const std::vector<MetadataChange>& changes);

  // Null when the integration user may not read the object, or the org has none of that name.
  const SchemaObject* Object(std::string_view name) const;
  SchemaObject* MutableObject(std::string_view name);

 private:
  std::vector<SchemaObject> objects_;
};

}  // namespace fakes
