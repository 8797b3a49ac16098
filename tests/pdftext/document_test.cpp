// The reader on whole files: open refusals, qpdf variants, page order and count, the font
// decodings as fonts declare them, and the rule that a page's first listing of a name holds.
#include <gtest/gtest.h>

#include <string>

#include "fakes/pdf/writer.h"
#include "pdftext/pdftext.h"
#include "test_support.h"

namespace pdftext {
namespace {

using fakes::pdf::Builder;
using namespace std::string_literals;

const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kEuro = "\xE2\x82\xAC";

class DocumentTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes, const std::string& name = "f.pdf") {
    const auto path = (dir_ / name).string();
    testsupport::WriteFile(path, bytes);
    return path;
  }
  errors::Result<std::string> Text(const std::string& bytes) {
    auto doc = Document::Open(Write(bytes));
    if (!doc) return std::unexpected(doc.error());
    return doc->PlainText();
  }
  std::string OpenError(const std::string& bytes) {
    auto doc = Document::Open(Write(bytes));
    return doc ? "<opened>" : doc.error().message();
  }

  testsupport::TempDir dir_;
};

// One page showing `shown` with font /F1 declared by `font`, plus any extra objects it needs.
std::string OneFontPage(const std::string& shown, const std::string& font, Builder b = Builder()) {
  const int f = b.Add(font);
  return b.Pages(
      {{"BT /F1 12 Tf (" + shown + ") Tj ET", "<< /Font << /F1 " + Builder::Ref(f) + " >> >>"}});
}

TEST_F(DocumentTest, OpenRefusesWhatIsNotAPdf) {
  const std::string valid_tail = "\n" + std::string(120, 'x') + "\n%%EOF\n";
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"html under a .pdf name", "<!DOCTYPE html><html><body>404</body></html>\n%%EOF",
       "not a PDF file: invalid header"},
      {"version 1.8", "%PDF-1.8\n" + valid_tail, "not a PDF file: invalid header"},
      {"version 2.0", "%PDF-2.0\n" + valid_tail, "not a PDF file: invalid header"},
      {"blank after the version", "%PDF-1.4 \n" + valid_tail, "not a PDF file: invalid header"},
      {"junk before the header", "junk%PDF-1.4\n" + valid_tail, "not a PDF file: invalid header"},
      {"empty file", "", "not a PDF file: invalid header"},
      {"header checked before the tail", "%PDF-1.9\n", "not a PDF file: invalid header"},
      {"no %%EOF", "%PDF-1.4\n" + std::string(200, 'x'), "not a PDF file: missing %%EOF"},
      {"shorter than 100 bytes", "%PDF-1.4\n%%EO", "not a PDF file: missing %%EOF"},
      {"shorter than 100 bytes, ending with %%EOF", "%PDF-1.4\n%%EOF\n",
       "not a PDF file: missing %%EOF"},
      {"tail of line ends only", "%PDF-1.4\n%%EOF" + std::string(100, '\n'),
       "not a PDF file: missing %%EOF"},
      {"%%EOF beyond the last 100 bytes", "%PDF-1.4\n%%EOF" + std::string(96, 'x') + "\r\n",
       "not a PDF file: missing %%EOF"},
      {"CR header but no %%EOF", "%PDF-1.7\r" + std::string(20, ' '),
       "not a PDF file: missing %%EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenError(c.bytes), c.message) << c.name;
}

TEST_F(DocumentTest, TrailingWhiteSpaceAfterEofIsAllowed) {
  std::string pdf = Builder().Pages({{"(a) Tj", ""}});
  pdf += std::string(90, ' ') + "\t\r\n";
  auto text = Text(pdf);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "a");
}

TEST_F(DocumentTest, MissingFileGivesTheSystemError) {
  auto doc = Document::Open((dir_ / "absent.pdf").string());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            "open " + (dir_ / "absent.pdf").string() + ": No such file or directory");
}

TEST_F(DocumentTest, DamagedCrossReferenceIsRefused) {
  std::string pdf = Builder().Pages({{"(a) Tj", ""}});
  const auto at = pdf.rfind("startxref\n") + 10;
  pdf.replace(at, pdf.find('\n', at) - at, "17");
  testsupport::CapturedStderr err;
  // qpdf names the file first; the caller names it already.
  EXPECT_EQ(OpenError(pdf), "offset 17: xref not found");
  EXPECT_EQ(err.Finish(), "");  // qpdf's warnings stay inside
}

TEST_F(DocumentTest, QpdfVariantsReadTheSameText) {
  const std::string pdf = OneFontPage(
      "1\x80"
      "234,56",
      fakes::pdf::WinAnsiFont());
  using fakes::pdf::Crypt;
  using fakes::pdf::How;
  const struct {
    const char* name;
    fakes::pdf::Rewrite how;
  } cases[] = {
      {"flate", How(Crypt::kNone)},           {"object and xref streams", How(Crypt::kNone, true)},
      {"RC4 40", How(Crypt::kRc4_40)},        {"RC4 128", How(Crypt::kRc4_128)},
      {"AES 128", How(Crypt::kAes128, true)}, {"AES 256", How(Crypt::kAes256)},
  };
  for (const auto& c : cases) {
    const std::string variant = fakes::pdf::RewriteWithQpdf(pdf, c.how);
    auto text = Text(variant);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, "1" + kEuro + "234,56") << c.name;
  }
}

TEST_F(DocumentTest, FileNeedingAPasswordIsRefused) {
  const std::string pdf = Builder().Pages({{"(a) Tj", ""}});
  using fakes::pdf::Crypt;
  using fakes::pdf::How;
  const struct {
    const char* name;
    fakes::pdf::Rewrite how;
  } cases[] = {
      {"AES 256, owner password set", How(Crypt::kAes256, false, "user")},
      {"RC4 128, empty owner password", How(Crypt::kRc4_128, false, "user", "")},
      {"AES 256, empty owner password", How(Crypt::kAes256, false, "user", "")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenError(fakes::pdf::RewriteWithQpdf(pdf, c.how)), "encrypted PDF: invalid password")
        << c.name;
  }
}

TEST_F(DocumentTest, EachEncodingEntryDecodesAsItsTableSays) {
  const std::string two_byte_map =
      fakes::pdf::CMap("<0000> <FFFF>", "<0001> <20AC>\n<0002> <0031>");
  const struct {
    const char* name;
    std::string font;  // may reference object 1, the ToUnicode stream
    std::string shown;
    std::string text;
  } cases[] = {
      {"WinAnsi", fakes::pdf::WinAnsiFont(), "\x80\x98\x81\x8DZ",
       kEuro + "\xCB\x9C" + kFFFD + kFFFD + "Z"},
      {"MacRoman", fakes::pdf::MacRomanFont(), "\xDB\xBD\xF0\x41",
       kEuro + "\xCE\xA9\xEF\xA3\xBF"
               "A"},
      {"Identity-H with ToUnicode",
       fakes::pdf::FontWithEncoding("/Encoding /Identity-H /ToUnicode 1 0 R"),
       "\x00\x02\x00\x01\x00\x03"s, "1" + kEuro + kFFFD},
      {"no entry with ToUnicode", fakes::pdf::FontWithEncoding("/ToUnicode 1 0 R"), "\x00\x01"s,
       kEuro},
      {"no entry, no ToUnicode: PDFDocEncoding", fakes::pdf::FontWithEncoding(""),
       "1\xA0"
       "234\x7F\x9F\x18\x80\xAD",
       "1" + kEuro + "234" + kFFFD + kFFFD + "\xCB\x98\xE2\x80\xA2\xC2\xAD"},
      {"Identity-H without ToUnicode: PDFDocEncoding",
       fakes::pdf::FontWithEncoding("/Encoding /Identity-H"), "\xA0", kEuro},
      {"ToUnicode as a name: PDFDocEncoding",
       fakes::pdf::FontWithEncoding("/ToUnicode /Identity-H"), "\xA0", kEuro},
      {"Differences over Latin-1, base encoding ignored",
       fakes::pdf::FontWithEncoding("/Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding "
                                    "/Differences [65 /Euro /f_i /Aacute 200 /dalethatafpatah] >>"),
       "ABC\x80\xC8\xE9", kEuro + "B\xC3\x81\xC2\x80\xD7\x93\xD6\xB2\xC3\xA9"},
      {"dictionary without Differences: Latin-1", fakes::pdf::FontWithEncoding("/Encoding << >>"),
       "\x80\xE9", "\xC2\x80\xC3\xA9"},
      {"other name: pass-through", fakes::pdf::FontWithEncoding("/Encoding /StandardEncoding"),
       kEuro + "\xFF", kEuro + kFFFD},
      {"ToUnicode ignored under WinAnsi",
       fakes::pdf::FontWithEncoding("/Encoding /WinAnsiEncoding /ToUnicode 1 0 R"), "\x80", kEuro},
      {"embedded CMap stream: pass-through", fakes::pdf::FontWithEncoding("/Encoding 1 0 R"),
       "\xC3\xA9\x80", "\xC3\xA9" + kFFFD},
  };
  for (const auto& c : cases) {
    Builder b;
    b.AddStream(two_byte_map);  // object 1
    std::string shown;
    for (unsigned char ch : c.shown)
      shown += "\\" + std::to_string(ch / 64) + std::to_string(ch / 8 % 8) + std::to_string(ch % 8);
    auto text = Text(OneFontPage(shown, c.font, b));
    ASSERT_TRUE(text) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST_F(DocumentTest, MalformedToUnicodeFallsBackToPassThrough) {
  Builder b;
  b.AddStream("begincmap 1 beginbfchar <41> <20AC> endbfchar endcmap");  // no codespace range
  auto text = Text(OneFontPage("A\\303\\251", fakes::pdf::FontWithEncoding("/ToUnicode 1 0 R"), b));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "A\xC3\xA9");
}

TEST_F(DocumentTest, PagesJoinWithNothingInTreeOrder) {
  Builder b;
  const int tree = b.Reserve();
  const int branch = b.Reserve();
  auto page = [&](int parent, const std::string& shown) {
    const int content = b.AddStream("BT (" + shown + ") Tj ET");
    return b.Add("<< /Type /Page /Parent " + Builder::Ref(parent) + " /Contents " +
                 Builder::Ref(content) + " >>");
  };
  const int p1 = page(tree, "120,");
  const int p2 = page(branch, "00100,00");
  const int p3 = page(branch, "Total");
  const int p4 = page(tree, "!");
  b.Set(branch, "<< /Type /Pages /Parent " + Builder::Ref(tree) + " /Kids [" + Builder::Ref(p2) +
                    " " + Builder::Ref(p3) + "] /Count 2 >>");
  b.Set(tree, "<< /Type /Pages /Kids [" + Builder::Ref(p1) + " " + Builder::Ref(branch) + " " +
                  Builder::Ref(p4) + "] /Count 4 >>");
  auto text = Text(b.Build(b.Add("<< /Type /Catalog /Pages " + Builder::Ref(tree) + " >>")));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "120,00100,00Total!");
}

std::string ThreeLeavesCounting(int count) {
  Builder b;
  const int tree = b.Reserve();
  std::string kids;
  for (const char* shown : {"a", "b", "c"}) {
    const int content = b.AddStream(std::string("(") + shown + ") Tj");
    kids += Builder::Ref(b.Add("<< /Type /Page /Parent " + Builder::Ref(tree) + " /Contents " +
                               Builder::Ref(content) + " >>")) +
            " ";
  }
  b.Set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>");
  return b.Build(b.Add("<< /Type /Catalog /Pages " + Builder::Ref(tree) + " >>"));
}

TEST_F(DocumentTest, DeclaredPageCountDecides) {
  auto two = Text(ThreeLeavesCounting(2));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, "ab");
  auto four = Text(ThreeLeavesCounting(4));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), "page tree: /Count is 4 but the tree holds 3 pages");
}

TEST_F(DocumentTest, FirstPageListingAFontNameFixesItsFont) {
  Builder b;
  const int win = b.Add(fakes::pdf::WinAnsiFont());
  const int mac = b.Add(fakes::pdf::MacRomanFont());
  const std::string f1_win = "<< /Font << /F1 " + Builder::Ref(win) + " >> >>";
  const std::string f1_mac_f2_mac =
      "<< /Font << /F1 " + Builder::Ref(mac) + " /F2 " + Builder::Ref(mac) + " >> >>";
  auto text = Text(b.Pages({
      {"/F2 1 Tf (\\333) Tj /F1 1 Tf (\\333) Tj", f1_win},  // F2 not listed yet: pass-through
      {"/F1 1 Tf (\\333) Tj /F2 1 Tf (\\333) Tj", f1_mac_f2_mac},  // F1 stays WinAnsi
      {"(\\333) Tj /F2 1 Tf (\\333) Tj", ""},  // each page starts in pass-through
  }));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kFFFD + "\xC3\x9B" + "\xC3\x9B" + kEuro + kFFFD + kEuro);
}

TEST_F(DocumentTest, InheritedResourcesListFontsButFormResourcesDoNot) {
  Builder b;
  const int tree = b.Reserve();
  const int win = b.Add(fakes::pdf::WinAnsiFont());
  const int form =
      b.AddStream("BT /F9 1 Tf (x) Tj ET",
                  "/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /Font << /F9 " +
                      Builder::Ref(win) + " >> >>");
  const int content = b.AddStream("/X0 Do /F1 1 Tf (\\200) Tj /F9 1 Tf (\\200) Tj");
  const int page = b.Add("<< /Type /Page /Parent " + Builder::Ref(tree) + " /Contents " +
                         Builder::Ref(content) + " >>");
  b.Set(tree, "<< /Type /Pages /Kids [" + Builder::Ref(page) +
                  "] /Count 1 /Resources << /Font << /F1 " + Builder::Ref(win) +
                  " >> /XObject << /X0 " + Builder::Ref(form) + " >> >> >>");
  auto text = Text(b.Build(b.Add("<< /Type /Catalog /Pages " + Builder::Ref(tree) + " >>")));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kEuro + kFFFD);
}

TEST_F(DocumentTest, ContentArraysJoinAndMissingContentIsEmpty) {
  Builder b;
  const int tree = b.Reserve();
  const int c1 = b.AddStream("BT (a) Tj");
  const int c2 = b.AddStream("(b)Tj ET");
  const int p1 = b.Add("<< /Type /Page /Parent " + Builder::Ref(tree) + " /Contents [" +
                       Builder::Ref(c1) + " " + Builder::Ref(c2) + "] >>");
  const int p2 = b.Add("<< /Type /Page /Parent " + Builder::Ref(tree) + " >>");
  b.Set(tree,
        "<< /Type /Pages /Kids [" + Builder::Ref(p1) + " " + Builder::Ref(p2) + "] /Count 2 >>");
  auto text = Text(b.Build(b.Add("<< /Type /Catalog /Pages " + Builder::Ref(tree) + " >>")));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "ab");
}

TEST_F(DocumentTest, AFailingPageFailsTheWholeText) {
  const struct {
    const char* name;
    std::string second_page;
    std::string extra;  // stream dictionary entries
    std::string message;
  } cases[] = {
      {"double quote", "1 2 (x) \"", "",
       "page 2: content stream: the \" operator is not supported"},
      {"bad flate data", "not deflated", "/Filter /FlateDecode", ""},
      {"unknown filter", "x", "/Filter /NoSuchDecode", ""},
  };
  for (const auto& c : cases) {
    Builder b;
    const int tree = b.Reserve();
    const int c1 = b.AddStream("(ok) Tj");
    const int c2 = b.AddStream(c.second_page, c.extra);
    const int p1 = b.Add("<< /Type /Page /Parent " + Builder::Ref(tree) + " /Contents " +
                         Builder::Ref(c1) + " >>");
    const int p2 = b.Add("<< /Type /Page /Parent " + Builder::Ref(tree) + " /Contents " +
                         Builder::Ref(c2) + " >>");
    b.Set(tree,
          "<< /Type /Pages /Kids [" + Builder::Ref(p1) + " " + Builder::Ref(p2) + "] /Count 2 >>");
    testsupport::CapturedStderr err;
    auto text = Text(b.Build(b.Add("<< /Type /Catalog /Pages " + Builder::Ref(tree) + " >>")));
    EXPECT_EQ(err.Finish(), "") << c.name;
    ASSERT_FALSE(text) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(text.error().message().starts_with("page 2: "))
          << c.name << ": " << text.error().message();
    } else {
      EXPECT_EQ(text.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace pdftext
