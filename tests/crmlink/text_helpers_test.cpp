/*
 * Table-driven checks of crmlink's internal text helpers, its encoder for record fields and its
 * decoder for query result pages. Most tests loop over rows of input and expected text with
 * EXPECT, so one wrong row is reported and the rest still run. ASSERT guards results that may hold
 * an error, since the value or the error may be read only once it is known which one is there.
 * Decoded pages are first flattened into one line per record, which lets a single string
 * comparison cover members, field order, number kinds and the client pointer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "crmlink/internal.h"

namespace crmlink::internal {
namespace {

// Both sides are std::string, not const char*, so a row can hold a zero byte. Such a row must pass
// its length, as in std::string("\0\x7f\xff", 3); without it the text would end at the first zero.
struct TextCase {
  std::string in;
  std::string out;
};

// Input that is already escaped gets escaped again: "&amp;" becomes "&amp;amp;", so callers must
// pass raw text. Quotes come out as numeric references, while tab, newline and non-ASCII bytes
// pass through.
TEST(EscapeXML, EscapesTheFiveSpecialCharactersOnly) {
  const TextCase cases[] = {
      {"plain", "plain"},     {"a&b", "a&amp;b"}, {"<'\">", "&lt;&#39;&#34;&gt;"},
      {"&amp;", "&amp;amp;"}, {"é\t\n", "é\t\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXML(c.in), c.out) << c.in;
}

// Escaping goes byte by byte with upper-case hex, so "é", two bytes in UTF-8, becomes %C3%A9. A
// literal plus must become %2B, because a bare one stands for a blank.
TEST(QueryEscape, KeepsUnreservedBytesAndWritesBlankAsPlus) {
  const TextCase cases[] = {
      {"SELECT Id FROM Account WHERE Type = 'Client'",
       "SELECT+Id+FROM+Account+WHERE+Type+%3D+%27Client%27"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a+b/c?d&e=f%", "a%2Bb%2Fc%3Fd%26e%3Df%25"},
      {"é", "%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

// The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which gives "+/+/" and tells
// this alphabet from the URL-safe one.
TEST(Base64Encode, UsesStandardAlphabetWithPadding) {
  const TextCase cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string(6, 'a'), "YWFhYWFh"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
  // 300 bytes encode to 400 characters, well past the 76 at which MIME encoders break lines.
  EXPECT_EQ(Base64Encode(std::string(300, 'x')).find('\n'), std::string::npos);
}

// Bytes count as unsigned: \xff prints as 255, not -1.
TEST(FormatBytes, PrintsDecimalValuesInBrackets) {
  EXPECT_EQ(FormatBytes(""), "[]");
  EXPECT_EQ(FormatBytes("{}"), "[123 125]");
  EXPECT_EQ(FormatBytes(std::string("\0\xff", 2)), "[0 255]");
}

// The rows sit on both sides of each switch: 999999 stays plain while 1e6 gets an exponent, and
// 0.0001 stays plain while 0.00001 becomes 1e-05. Exponents have at least two digits, and negative
// zero keeps its sign.
TEST(GoFloatText, ShortestDigitsWithExponentBelowMinus4OrFrom6) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {120, "120"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoFloatText(c.value), c.text) << c.text;
}

// Strings are printed without quotes, so ["a","b c"] reads like three items and the text can't be
// parsed back. Map keys are sorted by byte, which puts "B" before "b".
TEST(GoValueText, PrintsListsMapsAndScalarsInDefaultForm) {
  const TextCase cases[] = {
      {R"([])", "[]"},
      {R"(["a","b c"])", "[a b c]"},
      {R"([null,true,false])", "[<nil> true false]"},
      {R"([1,2.5,1000000,-0.00001])", "[1 2.5 1e+06 -1e-05]"},
      {R"([{"statusCode":"X","message":"m","fields":["Name"]}])",
       "[map[fields:[Name] message:m statusCode:X]]"},
      {R"([{"b":{},"B":[[]]}])", "[map[B:[[]] b:map[]]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoValueText(nlohmann::json::parse(c.in)), c.out) << c.in;
}

// Trailing slashes go before the last path element is taken, so "dir/name.pdf/" gives "name". Only
// a dot in that element counts: "a.b/c" gives "c", and ".hidden" is all extension, leaving
// nothing.
TEST(UploadTitle, DropsDirectoryAndLastExtension) {
  const TextCase cases[] = {
      {"F123_2024-01-31.pdf", "F123_2024-01-31"},
      {"/tmp/dir/archive.tar.gz", "archive.tar"},
      {"dir/README", "README"},
      {"dir/.hidden", ""},
      {"dir/name.pdf/", "name"},
      {"a.b/c", "c"},
      {"", ""},
      {"///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadTitle(c.in), c.out) << c.in;
}

TEST(EncodeFields, WritesSortedMembersAndShortestNumbers) {
  using nlohmann::json;
  std::map<std::string, Value> fields = {
      {"b", json(120.0)},  {"B", json("q\"uote")},
      {"a", json(0.1)},    {"c", json::parse(R"({"z":[1.0,true,null],"y":1e21})")},
      {"d", json(1.5e-7)}, {"e", SObjectAttributes{"Account", "/x"}},
  };
  // std::get returns a reference into the map, so the conversion works on the very value that is
  // encoded next.
  NumbersToDouble(std::get<json>(fields["c"]));
  auto body = EncodeFields(fields);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            R"({"B":"q\"uote","a":0.1,"b":120,"c":{"y":1e+21,"z":[1,true,null]},"d":1.5e-07,)"
            R"("e":{"type":"Account","url":"/x"}})");
  EXPECT_EQ(json::parse(*body)["b"], json(120));
}

// nlohmann's own dump() would write null for these numbers and silently lose the value. The bad
// number sits inside an array, so the check has to reach nested values.
TEST(EncodeFields, RefusesNumbersThatAreNotFinite) {
  using nlohmann::json;
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::map<std::string, Value> fields = {{"ok", json("x")}, {"n", json::array({json(bad)})}};
    auto body = EncodeFields(fields);
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().message().starts_with("unsupported value: "))
        << body.error().message();
  }
}

TEST(DecodeQueryResult, RefusesRecordsThatAreNotObjects) {
  auto page = DecodeQueryResult(R"({"totalSize":1,"done":true,"records":[null]})", nullptr);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(), "cannot decode JSON null into query result record 0");
}

TEST(DecodeQueryResult, RefusesMembersOfTheWrongKind) {
  const TextCase cases[] = {
      {R"([])", "cannot decode JSON array into a query result"},
      {R"({"totalSize":1.5})",
       R"(cannot decode JSON number into query result member "totalSize" of type integer)"},
      {R"({"done":"yes"})",
       R"(cannot decode JSON string into query result member "done" of type boolean)"},
      {R"({"records":{}})",
       R"(cannot decode JSON object into query result member "records" of type array)"},
  };
  for (const auto& c : cases) {
    auto page = DecodeQueryResult(c.in, nullptr);
    ASSERT_FALSE(page.has_value()) << c.in;
    EXPECT_EQ(page.error().message(), c.out);
  }
  auto syntax = DecodeQueryResult("{", nullptr);
  ASSERT_FALSE(syntax.has_value());
  // Only the start is compared, as the rest of the parser's message depends on the position and
  // the text read.
  EXPECT_TRUE(syntax.error().message().starts_with("[json.exception.parse_error.101]"));
}

// A decoded page as text: its members, then each record's fields with their values as JSON.
std::string DescribePage(const errors::Result<QueryResult>& page, const Client* client) {
  if (!page) return "error: " + page.error().message();
  std::string out =
      std::to_string(page->TotalSize) + (page->Done ? " done " : " more ") + page->NextRecordsURL;
  for (const SObject& record : page->Records) {
    out += "\n";
    // The expected texts depend on key order by byte: "Id" comes before "__client__", which comes
    // before "a".
    for (const auto& [key, value] : record.fields()) {
      out += key + "=";
      if (const auto* j = std::get_if<nlohmann::json>(&value)) {
        // dump() writes a double as 7.0 and an integer as 7, so the text also shows which kind of
        // number was stored.
        out += j->dump();
      } else {
        out += std::get<Client*>(value) == client ? "client" : "other";
      }
      out += " ";
    }
  }
  return out;
}

// Absent or null members leave defaults, hence "0 more " with no records. Of several wrong records
// the first is named, counting from 0.
TEST(DecodeQueryResult, KeepsWhatAWholeDocumentDecodeKeeps) {
  const TextCase cases[] = {
      // Every number of a record is a double, however deep.
      {R"({"totalSize":1,"done":true,"records":[{"a":{"b":[1,-2,3.5,{"c":18446744073709551615}]},)"
       R"("n":7,"s":"x","z":null}]})",
       "1 done \n__client__=client a={\"b\":[1.0,-2.0,3.5,{\"c\":1.8446744073709552e+19}]} "
       "n=7.0 s=\"x\" z=null "},
      // A repeated name keeps its last value, records included.
      {R"({"records":[{"Id":"1"}],"totalSize":5,"nextRecordsUrl":"/a",)"
       R"("records":[{"Id":"2","Id":"3","o":{"k":1,"k":[2]}}],"totalSize":1})",
       "1 more /a\nId=\"3\" __client__=client o={\"k\":[2.0]} "},
      {R"({"records":[null],"records":null})", "0 more "},
      // Other members are read past, whatever they hold.
      {R"({"extra":{"records":[null]},"other":[[{}]],"records":[{"a":[[]]},{}],"done":true})",
       "0 done \n__client__=client a=[[]] \n__client__=client "},
      {R"({"records":[{"a":1},[{"b":2}],null]})",
       "error: cannot decode JSON array into query result record 1"},
      {R"({"records":[{},{},"x",{}]})",
       "error: cannot decode JSON string into query result record 2"},
      // Members are judged in a fixed order, not in the order they come.
      {R"({"records":[null],"done":"no"})",
       R"(error: cannot decode JSON string into query result member "done" of type boolean)"},
      {R"({"records":[],"records":{}})",
       R"(error: cannot decode JSON object into query result member "records" of type array)"},
      {R"("text")", "error: cannot decode JSON string into a query result"},
  };
  Client client("http://127.0.0.1", "id", "51.0");
  for (const auto& c : cases) {
    EXPECT_EQ(DescribePage(DecodeQueryResult(c.in, &client), &client), c.out) << c.in;
  }
  // A syntax error anywhere wins over a wrong record before it.
  auto late = DecodeQueryResult(R"({"records":[null]} x)", &client);
  // Up to its closing brace this text would give the error for record 0; the stray x makes the
  // whole document invalid.
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message().starts_with("[json.exception.parse_error.101]"));
}

}  // namespace
}  // namespace crmlink::internal
