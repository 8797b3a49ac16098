// The SOQL the fake org reads: SELECT of fields and of child relationships' fields, FROM one
// object, WHERE comparisons joined by AND, ORDER BY one field, LIMIT.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes::soql {

struct Select {
  std::vector<std::string> fields;
  std::string from;
};

// One item of the SELECT list: a field, or a child relationship's query.
struct Item {
  std::string field;
  std::optional<Select> children;
};

struct Condition {
  std::string field;
  std::string op;  // = != < <= > >= IN
  // The literal: a text (dateTime literals kept as written), a number, a boolean or null; for
  // IN, an array of them.
  nlohmann::json value;
};

struct Query {
  std::vector<Item> select;
  std::string from;
  std::vector<Condition> where;  // all must hold
  std::string orderBy;
  bool descending = false;
  std::optional<std::size_t> limit;
};

// The statement, or Salesforce's words for why it is malformed.
std::expected<Query, std::string> Parse(std::string_view text);

// Whether `value` (a record's field: a text, number, boolean or null) meets `c`. Texts compare
// without regard to case unless `caseSensitive`; '' stands for null, as in Salesforce.
bool Holds(const Condition& c, const nlohmann::json& value, bool caseSensitive);

// Order of two field values for ORDER BY: nulls first.
bool Less(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace fakes::soql
