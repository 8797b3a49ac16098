// An object's describe, records read with the server's time, and the two date formats that
// Salesforce writes: the HTTP Date header and its dateTime field values.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"
#include "http/http.h"

namespace crmlink {
namespace {

using json = nlohmann::json;
using std::chrono::sys_seconds;

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Exactly `width` decimal digits at `pos`.
std::optional<int> Digits(std::string_view text, size_t pos, size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<sys_seconds> Civil(int year, int month, int day, int hour, int minute, int second) {
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A failed GET in the words of Query's failure, still carrying Salesforce's refusal.
errors::Error GetFailed(const std::string& url, const errors::Error& cause) {
  std::string message = fmt::format("HTTP GET request ({}) failed: {}", url, cause.message());
  if (const auto* refusal = cause.Payload<SalesforceError>()) {
    return errors::Error::WithPayload(std::move(message), *refusal);
  }
  return errors::Error(std::move(message));
}

}  // namespace

std::optional<sys_seconds> ParseHTTPDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu",
                                                            "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::ranges::find(kDays, text.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto month = std::ranges::find(kMonths, text.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  auto day = Digits(text, 5, 2), year = Digits(text, 12, 4), hour = Digits(text, 17, 2),
       minute = Digits(text, 20, 2), second = Digits(text, 23, 2);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  return Civil(*year, static_cast<int>(month - kMonths.begin()) + 1, *day, *hour, *minute, *second);
}

std::optional<std::chrono::sys_time<std::chrono::milliseconds>> ParseDateTime(
    std::string_view text) {
  // "2027-01-02T15:04:05.000+0000"
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  auto year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2),
       hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::optional<sys_seconds> whole = Civil(*year, *month, *day, *hour, *minute, *second);
  if (!whole) return std::nullopt;
  size_t pos = 19;
  std::chrono::milliseconds fraction{0};
  if (text[pos] == '.') {
    size_t end = pos + 1;
    int scale = 100;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      fraction += std::chrono::milliseconds((text[end] - '0') * scale);
      scale /= 10;
      ++end;
    }
    if (end == pos + 1) return std::nullopt;
    pos = end;
  }
  std::string_view zone = text.substr(pos);
  std::chrono::minutes offset{0};
  if (zone != "Z") {
    if (zone.size() != 5 && zone.size() != 6) return std::nullopt;
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    if (zone.size() == 6 && zone[3] != ':') return std::nullopt;
    auto hh = Digits(zone, 1, 2), mm = Digits(zone, zone.size() - 2, 2);
    if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
    offset = std::chrono::hours(*hh) + std::chrono::minutes(*mm);
    if (zone[0] == '-') offset = -offset;
  }
  return std::chrono::time_point_cast<std::chrono::milliseconds>(*whole) + fraction - offset;
}

const FieldDescribe* SObjectDescribe::Field(std::string_view fieldName) const {
  for (const FieldDescribe& f : fields) {
    if (SameNoCase(f.name, fieldName)) return &f;
  }
  return nullptr;
}

errors::Result<SObjectDescribe> Client::Describe(const std::string& objectName) {
  if (sessionID().empty()) return std::unexpected(ErrAuthentication());
  const std::string url = makeURL("sobjects/" + objectName + "/describe");
  errors::Result<std::string> data = httpRequest("GET", url, std::nullopt);
  if (!data) return std::unexpected(GetFailed(url, data.error()));
  errors::Result<json> answer = internal::ParseJSON(*data);
  if (!answer) return std::unexpected(answer.error());
  auto fields = answer->is_object() ? answer->find("fields") : answer->end();
  if (!answer->is_object() || fields == answer->end() || !fields->is_array()) {
    return errors::Fail(
        fmt::format("cannot decode describe of {}: no \"fields\" array", objectName));
  }
  SObjectDescribe describe;
  describe.name = Text(*answer, "name");
  describe.createable = Flag(*answer, "createable");
  describe.updateable = Flag(*answer, "updateable");
  for (const json& f : *fields) {
    if (!f.is_object()) continue;
    std::vector<std::string> referenceTo;
    if (auto to = f.find("referenceTo"); to != f.end() && to->is_array()) {
      for (const json& t : *to) {
        if (t.is_string()) referenceTo.push_back(t.get<std::string>());
      }
    }
    auto length = f.find("length");
    describe.fields.push_back({.name = Text(f, "name"),
                               .type = Text(f, "type"),
                               .unique = Flag(f, "unique"),
                               .externalId = Flag(f, "externalId"),
                               .caseSensitive = Flag(f, "caseSensitive"),
                               .createable = Flag(f, "createable"),
                               .updateable = Flag(f, "updateable"),
                               .nillable = Flag(f, "nillable"),
                               .defaultedOnCreate = Flag(f, "defaultedOnCreate"),
                               .autoNumber = Flag(f, "autoNumber"),
                               .length = length != f.end() && length->is_number_integer()
                                             ? length->get<std::int64_t>()
                                             : 0,
                               .referenceTo = std::move(referenceTo)});
  }
  return describe;
}

errors::Result<DatedRecord> Client::GetDated(const std::string& objectName, const std::string& id,
                                             const std::vector<std::string>& fields) {
  if (sessionID().empty()) return std::unexpected(ErrAuthentication());
  std::string url = makeURL("sobjects/" + objectName + "/" + id);
  if (!fields.empty()) url += fmt::format("?fields={}", fmt::join(fields, ","));
  errors::Result<http::Response> response = httpExchange("GET", url, std::nullopt);
  if (!response) return std::unexpected(GetFailed(url, response.error()));
  const std::string date = response->HeaderValue("Date");
  std::optional<sys_seconds> serverTime = ParseHTTPDate(date);
  if (!serverTime) {
    return errors::Fail(
        fmt::format("the answer to GET {} has no valid Date header: \"{}\"", url, date));
  }
  errors::Result<json> answer = internal::ParseJSON(response->body);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_object()) {
    return errors::Fail(fmt::format("cannot decode JSON {} into a record", answer->type_name()));
  }
  DatedRecord dated{NewSObject(objectName), *serverTime};
  for (auto& [key, member] : answer->items()) {
    internal::NumbersToDouble(member);
    dated.record.Set(key, std::move(member));
  }
  return dated;
}

}  // namespace crmlink
