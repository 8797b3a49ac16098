// The text rules on plain bytes: operators, strings, ToUnicode maps and pass-through UTF-8.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pdftext/cmap.h"
#include "pdftext/content.h"
#include "pdftext/decoder.h"
#include "pdftext/glyphlist.h"
#include "pdftext/utf8.h"

namespace pdftext {
namespace {

using namespace std::string_literals;

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kEuro = "\xE2\x82\xAC";

// /W is WinAnsi and /M MacRoman; any other name is unknown; /Bad fails.
class FakeFonts : public FontResolver {
 public:
  FakeFonts() {
    Budget budget;
    FontDesc w;
    w.encoding = FontDesc::Encoding::kWinAnsi;
    FontDesc m;
    m.encoding = FontDesc::Encoding::kMacRoman;
    fonts_.emplace("W", *Decoder::ForFont(w, budget));
    fonts_.emplace("M", *Decoder::ForFont(m, budget));
  }
  errors::Result<const Decoder*> Find(std::string_view name) override {
    if (name == "Bad") return errors::Fail("font object is damaged");
    auto it = fonts_.find(std::string(name));
    return it == fonts_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Decoder> fonts_;
};

errors::Result<std::string> PageText(std::string_view content, const Limits& limits = {}) {
  FakeFonts fonts;
  std::string out;
  Budget budget(limits);
  if (auto ok = AppendPageText(content, fonts, out, budget); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

struct TextCase {
  const char* name;
  std::string content;
  std::string text;
};

TEST(PageTextTest, OnlyShownStringsAndNextLineAddText) {
  const TextCase cases[] = {
      {"Tj", "BT (abc) Tj ET", "abc"},
      {"quote adds no line feed", "(a) ' (b) '", "ab"},
      {"TJ skips kerning numbers", "[(a) -20 (b) 3.5 (c) -.5] TJ", "abc"},
      {"T* gives one line feed", "(a) Tj T* T* (b) Tj", "a\n\nb"},
      {"positioning adds nothing",
       "BT 1 0 0 1 5 5 Tm (a) Tj 10 0 Td (b) Tj 0 -12 TD (c) Tj ET BT (d) Tj ET", "abcd"},
      {"graphics and marked content ignored",
       "q 1 0 0 1 0 0 cm /P << /MCID 0 >> BDC (a) Tj EMC Q 0.5 g", "a"},
      {"comment", "% (x) Tj\n(a) Tj % (y) Tj", "a"},
      {"inline image skipped",
       "BI /W 2 /H 1 /BPC 8 ID \x00\xFF"
       "EI\x01 EI (a) Tj"s,
       "a"},
      {"form xobject adds nothing", "/Fm0 Do (a) Tj", "a"},
      {"no operator no text", "(a) (b)", ""},
  };
  for (const auto& c : cases) {
    auto text = PageText(c.content);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(PageTextTest, StringsReadAsTheStandardSays) {
  const TextCase cases[] = {
      {"escapes", R"((\n\r\t\b\f\(\)\\) Tj)", "\n\r\t\b\f()\\"},
      {"octal escapes", R"((\101\60\0601\7) Tj)",
       "A00"
       "1\x07"},
      {"octal wraps to a byte", R"((\501) Tj)", "A"},
      {"unknown escape drops its backslash", R"((\q\€) Tj)", "q" + kEuro},
      {"backslash before end of line", "(a\\\nb\\\r\nc\\\rd) Tj", "abcd"},
      {"raw CR and CR LF read as LF", "(a\rb\r\nc\nd) Tj", "a\nb\nc\nd"},
      {"balanced parentheses", "(a(b)c) Tj", "a(b)c"},
      {"hex with spaces and odd digit", "<41 42\n4> Tj", "AB@"},
      {"hex lower case", "<6162> Tj", "ab"},
  };
  for (const auto& c : cases) {
    auto text = PageText(c.content);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(PageTextTest, OnlyTfChangesTheDecoding) {
  const TextCase cases[] = {
      {"pass-through before any Tf", "(\xDB) Tj", kFFFD},
      {"Tf selects", "/W 1 Tf (\x80) Tj /M 1 Tf (\xDB) Tj", kEuro + kEuro},
      {"ET keeps the font", "BT /W 1 Tf ET BT (\x80) Tj ET", kEuro},
      {"Q keeps the font", "q /M 1 Tf Q (\xDB) Tj", kEuro},
      {"unknown font is pass-through", "/W 1 Tf /Nope 1 Tf (\xE2\x82\xAC\x80) Tj", kEuro + kFFFD},
      {"escaped name", "/#57 1 Tf (\x80) Tj", kEuro},
  };
  for (const auto& c : cases) {
    auto text = PageText(c.content);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(PageTextTest, MalformedContentFailsThePage) {
  const struct {
    const char* content;
    const char* message;
  } cases[] = {
      {"1 2 (x) \"", "content stream: the \" operator is not supported"},
      {"Tj", "content stream: Tj needs one string operand"},
      {"(a) (b) Tj", "content stream: Tj needs one string operand"},
      {"12 '", "content stream: ' needs one string operand"},
      {"(a) TJ", "content stream: TJ needs one array operand"},
      {"[(a) [(b)]] TJ", "content stream: TJ array holds something other than strings and numbers"},
      {"/W Tf", "content stream: Tf needs a font name and a size"},
      {"(abc", "content stream: unterminated string"},
      {"<41G> Tj", "content stream: invalid character in hexadecimal string"},
      {"[(a) Tj]", "content stream: operator Tj inside an array or dictionary"},
      {"(a)) Tj", "content stream: unexpected ')'"},
      {"BI ID xxxx", "content stream: inline image without EI"},
      {"/Bad 1 Tf", "font object is damaged"},
  };
  for (const auto& c : cases) {
    auto text = PageText(c.content);
    ASSERT_FALSE(text) << c.content;
    EXPECT_EQ(text.error().message(), c.message) << c.content;
  }
}

TEST(PassThroughTest, EachByteOutsideAValidSequenceGivesOneReplacement) {
  const TextCase cases[] = {
      {"valid", "a\xC3\xA9" + kEuro + "\xF0\x9F\x98\x80", "a\xC3\xA9" + kEuro + "\xF0\x9F\x98\x80"},
      {"lone continuation", "\x80", kFFFD},
      {"truncated euro", "\xE2\x82", kFFFD + kFFFD},
      {"overlong", "\xC0\xAF", kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"latin-1 byte", "caf\xE9!", "caf" + kFFFD + "!"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValidUtf8(c.content, out);
    EXPECT_EQ(out, c.text) << c.name;
  }
}

std::string Mapped(const std::string& cmap, const std::string& bytes) {
  Budget budget;
  auto map = ToUnicodeMap::Parse(cmap, budget);
  if (!map) return map.error().message();
  if (!*map) return "<malformed>";
  std::string out;
  (*map)->Append(bytes, out, budget);
  return out;
}

constexpr const char* kTwoByte = "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";

TEST(ToUnicodeMapTest, EntriesGiveUtf16Destinations) {
  const std::string two = kTwoByte;
  const struct {
    const char* name;
    std::string cmap;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"bfchar", two + "1 beginbfchar <0001> <20AC> endbfchar", "\x00\x01"s, kEuro},
      {"unmapped code", two + "1 beginbfchar <0001> <0041> endbfchar", "\x00\x02"s, kFFFD},
      {"bfrange increments", two + "1 beginbfrange <0010> <0012> <0041> endbfrange",
       "\x00\x10\x00\x12"s, "AC"},
      {"bfrange array form",
       two + "1 beginbfrange <0010> <0012> [<0058> <D83DDE00> <00660069>] endbfrange",
       "\x00\x12\x00\x11\x00\x10"s, "fi\xF0\x9F\x98\x80X"},
      {"array shorter than the range", two + "1 beginbfrange <0010> <0012> [<0058>] endbfrange",
       "\x00\x11"s, kFFFD},
      {"surrogate pair", two + "1 beginbfchar <0001> <D83DDE00> endbfchar", "\x00\x01"s,
       "\xF0\x9F\x98\x80"},
      {"lone surrogate", two + "1 beginbfchar <0001> <D83D0041> endbfchar", "\x00\x01"s,
       kFFFD + "A"},
      {"later entry wins",
       two + "1 beginbfrange <0000> <00FF> <0061> endbfrange 1 beginbfchar <0001> <005A> endbfchar",
       "\x00\x01\x00\x02"s, "Zc"},
      {"line feed under two-byte codes", two + "1 beginbfchar <000A> <0041> endbfchar", "\n",
       kFFFD},
      {"trailing byte", two + "1 beginbfchar <0041> <0041> endbfchar", "\x00\x41\x00"s,
       "A" + kFFFD},
      {"mixed lengths, shortest first",
       "2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange "
       "1 beginbfrange <61> <62> <0041> endbfrange 1 beginbfchar <8182> <00E9> endbfchar",
       "ab\x81\x82", "AB\xC3\xA9"},
      {"byte outside every range",
       "2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange "
       "1 beginbfchar <61> <0041> endbfchar",
       "\xFF"
       "a\x81\x20"
       "a",
       kFFFD + "A" + kFFFD + kFFFD + "A"},
      {"three and four byte codes",
       "2 begincodespacerange <000000> <7FFFFF> <80000000> <FFFFFFFF> endcodespacerange "
       "1 beginbfchar <000001> <0041> endbfchar 1 beginbfrange <80000000> <80000010> <0061> "
       "endbfrange",
       "\x00\x00\x01\x80\x00\x00\x02"s, "Ac"},
      {"glyph-name destination skipped", two + "1 beginbfchar <0001> /A <0002> <0042> endbfchar",
       "\x00\x01\x00\x02"s, kFFFD + "B"},
      {"no codespace range", "1 beginbfchar <01> <0041> endbfchar", "\x01", "<malformed>"},
      {"unreadable tokens", two + "1 beginbfchar <0001> <00G1> endbfchar", "\x00\x01"s,
       "<malformed>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mapped(c.cmap, c.bytes), c.text) << c.name;
}

}  // namespace
}  // namespace pdftext

namespace pdftext {
namespace {

TEST(GlyphListTest, ExactNamesOnlyWithAllTheirCharacters) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"A", "A"},
      {"Euro", "\xE2\x82\xAC"},
      {"zukatakana", "\xE3\x82\xBA"},
      {"rehyehaleflamarabic", "\xD8\xB1\xEF\xBB\xB3\xEF\xBA\x8E\xD9\x84"},
      {"uni20AC", ""},
      {"u20AC", ""},
      {"a.sc", ""},
      {"f_i", ""},
      {"euro", "\xE2\x82\xAC"},
      {"Euro.alt", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GlyphListLookup(c.name), c.text) << c.name;
}

}  // namespace
}  // namespace pdftext
