// Hostile PDFs end with "pdf too large: ..." at the reader's own caps, long before they cost
// what they would cost a reader without them (their memory and time: bench/pdftext).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fakes/pdf/bombs.h"
#include "fakes/pdf/writer.h"
#include "pdftext/pdftext.h"
#include "test_support.h"

namespace {

using fakes::pdf::Builder;
using pdftext::Document;
using pdftext::Limits;

class BombTest : public ::testing::Test {
 protected:
  errors::Result<std::string> Text(const std::string& bytes, const Limits& limits = {}) {
    const auto path = (dir_ / "bomb.pdf").string();
    testsupport::WriteFile(path, bytes);
    auto doc = Document::Open(path);
    if (!doc) return std::unexpected(doc.error());
    return doc->PlainText(limits);
  }
  std::string Error(const std::string& bytes, const Limits& limits = {}) {
    auto text = Text(bytes, limits);
    return text ? "<read " + std::to_string(text->size()) + " bytes>" : text.error().message();
  }
  testsupport::TempDir dir_;
};

TEST_F(BombTest, EachBombEndsAtItsCap) {
  const struct {
    const char* name;
    std::function<std::string()> pdf;
    std::string error;
  } cases[] = {
      {"twice-deflated zeros past the stream cap",
       [] { return fakes::pdf::InflationBomb(40ull << 20); },
       "pdf too large: a stream decodes to more than 32 MiB"},
      {"an object stream inflating past the stream cap",
       [] { return fakes::pdf::ObjectStreamBomb(40ull << 20); },
       "pdf too large: a stream decodes to more than 32 MiB"},
      {"one page listed a million times", [] { return fakes::pdf::PageListBomb(1000, 1000000); },
       "pdf too large: 1000000 pages, more than 10000"},
      {"a million empty page-tree nodes", [] { return fakes::pdf::EmptyTreeBomb(1000); },
       "pdf too large: page tree with more than 20000 nodes"},
      {"a code mapped to 1 MiB of text", [] { return fakes::pdf::MappedTextBomb(1 << 20, 1000); },
       "pdf too large: a ToUnicode map gives one code more than 512 bytes of text"},
      {"4,000 fonts", [] { return fakes::pdf::FontsBomb(4000); },
       "pdf too large: more than 256 fonts"},
      {"50,000 codespace ranges", [] { return fakes::pdf::CodespaceBomb(50000, 1000); },
       "pdf too large: a ToUnicode map has more than 100 codespace ranges"},
      {"text past the text cap", [] { return fakes::pdf::TextBomb(20ull << 20); },
       "pdf too large: more than 16 MiB of text"},
      {"operands piling up",
       [] {
         std::string ones;
         for (int i = 0; i < 70000; ++i) ones += "1 ";
         return Builder().Pages({{ones + "(a) Tj", ""}});
       },
       "pdf too large: more than 65536 operands before one operator"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(c.pdf()), c.error) << c.name;
}

TEST_F(BombTest, AListedPageIsReadOnlyAsOftenAsTheCountSays) {
  // The same tree as the million-page bomb, declaring 10 pages: the walk stops at the tenth.
  auto text = Text(fakes::pdf::PageListBomb(1000, 10));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, std::string(10, 'a'));
}

TEST_F(BombTest, ACrossReferenceStreamPastTheCapIsRefusedAtOpen) {
  const auto path = (dir_ / "bomb.pdf").string();
  testsupport::WriteFile(path, fakes::pdf::XrefStreamBomb(40ull << 20));
  auto doc = Document::Open(path);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "pdf too large: a stream decodes to more than 32 MiB");
}

TEST_F(BombTest, TheCrossReferenceCheckLeavesDamagedFilesToQpdfQuietly) {
  // startxref pointing at a stream whose dictionary does not parse: qpdf's parser warns, and
  // its warnings must not reach standard error.
  Builder b;
  const int odd = b.Add("<< /Type /XRef 1 2 /Size 3 >>\nstream\nx\nendstream");
  std::string pdf = b.Build(odd);
  const auto object = pdf.find(std::to_string(odd) + " 0 obj");
  const auto at = pdf.rfind("startxref\n") + 10;
  pdf.replace(at, pdf.find('\n', at) - at, std::to_string(object));
  testsupport::CapturedStderr err;
  const auto path = (dir_ / "damaged.pdf").string();
  testsupport::WriteFile(path, pdf);
  EXPECT_FALSE(Document::Open(path));
  EXPECT_EQ(err.Finish(), "");
}

TEST_F(BombTest, StreamsWithinTheCapsAreRead) {
  // The same hand-made object and cross-reference streams, small: the checks let them through.
  for (const auto& pdf : {fakes::pdf::ObjectStreamBomb(1000), fakes::pdf::XrefStreamBomb(1000)}) {
    auto text = Text(pdf);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "a");
  }
}

TEST_F(BombTest, DecodedBytesOfAllStreamsShareOneCap) {
  // Each page alone is far below the stream cap; together they pass the document's.
  const std::string show = "(" + std::string(300 << 10, 'a') + ") Tj";
  const std::string pdf = Builder().Pages({{show, ""}, {show, ""}, {show, ""}, {show, ""}});
  Limits limits;
  limits.documentBytes = 1 << 20;
  EXPECT_EQ(Error(pdf, limits), "pdf too large: its streams decode to more than 1 MiB");
  EXPECT_EQ(Error(pdf), "<read " + std::to_string(4 * (300 << 10)) + " bytes>");
}

TEST_F(BombTest, CpuTimeHasABudget) {
  Limits limits;
  limits.cpu = std::chrono::milliseconds(0);
  EXPECT_EQ(Error(Builder().Pages({{"(a) Tj", ""}}), limits),
            "pdf too large: reading takes more than 0 s of CPU time");
}

TEST_F(BombTest, MapCapsCountEntriesAndCoveredCodes) {
  auto map_page = [](const std::string& cmap) {
    Builder b;
    const int stream = b.AddStream(cmap);
    const int font = b.Add(fakes::pdf::FontWithEncoding("/ToUnicode " + Builder::Ref(stream)));
    return b.Pages(
        {{"BT /F1 1 Tf <0001> Tj ET", "<< /Font << /F1 " + Builder::Ref(font) + " >> >>"}});
  };
  std::string many_chars;
  for (int i = 0; i < 3; ++i) many_chars += "<0001> <0041>\n";
  std::string wide_ranges;
  for (int i = 0; i < 3; ++i) wide_ranges += "<0000> <FFFF> <0041>\n";
  Limits limits;
  limits.cmapEntries = 2;
  EXPECT_EQ(Error(map_page(fakes::pdf::CMap("<0000> <FFFF>", many_chars)), limits),
            "pdf too large: a ToUnicode map has more than 2 entries");
  limits = Limits();
  limits.cmapCodes = 2 * 65536;
  EXPECT_EQ(Error(map_page(fakes::pdf::CMap("<0000> <FFFF>", "", wide_ranges)), limits),
            "pdf too large: a ToUnicode map covers more than 131072 codes");
  // The same maps within the caps read as usual.
  EXPECT_EQ(Error(map_page(fakes::pdf::CMap("<0000> <FFFF>", "", wide_ranges))), "<read 1 bytes>");
}

}  // namespace
