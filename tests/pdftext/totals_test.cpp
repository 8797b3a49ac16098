// The totals read from the plain text, and from files through the reader.
#include <gtest/gtest.h>

#include <string>

#include "fakes/pdf/bombs.h"
#include "fakes/pdf/writer.h"
#include "logging/log.h"
#include "test_support.h"
#include "vadudo/totals.h"

namespace vadudo {
namespace {

const std::string kEuro = "\xE2\x82\xAC";
const std::string kPage = "Page n\xC2\xB0 ";
const char* kNoLog = "";

class TotalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logging::GetLevel();
    logging::SetLevel(logging::Level::kDebug);
  }
  void TearDown() override { logging::SetLevel(saved_); }

 private:
  logging::Level saved_ = logging::Level::kInfo;
};

TEST_F(TotalsTest, TextGivesTotalsAndTheDebugLine) {
  const struct {
    std::string text;
    double ttc;
    double ht;
    const char* log;  // the debug message, or kNoLog
  } cases[] = {
      {"x" + kPage + "11" + kEuro + "234,561" + kEuro + "028,80Total y", 1234.56, 1028.8, kNoLog},
      {kPage + "112,00100,00Total", 120, 100, "TTC (12.00) != HT (100.00) * 1.2 (120.00)"},
      {"120,00100,00Total", 120, 100, kNoLog},
      {"-120,00-100,00Total", -120, -100, kNoLog},
      {"100,00100,00Total", 100, 100, kNoLog},
      {"130,00100,00Total", 120, 100, "TTC (130.00) != HT (100.00) * 1.2 (120.00)"},
      {"120,02100,00Total", 120.02, 100, kNoLog},
      {"119,98100,00Total", 119.98, 100, kNoLog},
      {"120,03100,00Total", 120, 100, "TTC (120.03) != HT (100.00) * 1.2 (120.00)"},
      {"119,97100,00Total", 120, 100, "TTC (119.97) != HT (100.00) * 1.2 (120.00)"},
      {"1,000,00Total", 0, 0, "TTC (1.00) != HT (0.00) * 1.2 (0.00)"},
      {"1" + kEuro + "234" + kEuro + "567,891" + kEuro + "028" + kEuro + "806,58Total", 1234567.89,
       1028806.58, kNoLog},
      {"1234,56100,00Total", 120, 100, "TTC (234.56) != HT (100.00) * 1.2 (120.00)"},
      {"12,0010,00Total 99,0099,00Total", 12, 10, kNoLog},                    // leftmost match only
      {"0,100,03Total", 0.04, 0.03, "TTC (0.10) != HT (0.03) * 1.2 (0.04)"},  // 3.6 rounds up
      {"-0,10-0,03Total", -0.04, -0.03, "TTC (-0.10) != HT (-0.03) * 1.2 (-0.04)"},
      {"12,50-10,00Total", -12, -10, "TTC (12.50) != HT (-10.00) * 1.2 (-12.00)"},
  };
  for (const auto& c : cases) {
    testsupport::CapturedStderr err;
    auto totals = TotalsFromText(c.text, "f.pdf");
    const std::string log = err.Finish();
    ASSERT_TRUE(totals) << c.text << ": " << totals.error().message();
    EXPECT_EQ(totals->ttc, c.ttc) << c.text;
    EXPECT_EQ(totals->ht, c.ht) << c.text;
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.text << " logged: " << log;
    } else {
      EXPECT_EQ(log, "") << c.text;
    }
  }
}

TEST_F(TotalsTest, TextWithoutAMatchFails) {
  const std::string texts[] = {
      "1234,561028,80Total",  // thousands need the euro separator
      "120,00 100,00Total",
      "120,00\n100,00Total",
      "120,00100,00 Total",
      "120,00100,00total",
      "12,0Total",
      "\xD9\xA1\xD9\xA2,00100,00Total",  // \d is ASCII only
      "",
  };
  for (const auto& t : texts) {
    auto totals = TotalsFromText(t, "dir/f.pdf");
    ASSERT_FALSE(totals) << t;
    EXPECT_EQ(totals.error().message(),
              "impossible d'extraire deux nombres d\xC3\xA9"
              "cimaux \xC3\xA0 partir du fichier 'dir/f.pdf'");
  }
}

TEST_F(TotalsTest, AmountBeyondTheDoubleRangeFailsItsConversion) {
  std::string huge = "1";
  for (int i = 0; i < 110; ++i) huge += kEuro + "000";
  auto ttc_fails = TotalsFromText(huge + ",00100,00Total", "f.pdf");
  ASSERT_FALSE(ttc_fails);
  std::string digits = "1" + std::string(330, '0');
  EXPECT_EQ(ttc_fails.error().message(), "impossible de convertir \"" + digits +
                                             ",00\" en float64: Numerical result out of range");
  auto ht_fails = TotalsFromText("100,00-" + huge + ",00Total", "f.pdf");
  ASSERT_FALSE(ht_fails);
  EXPECT_EQ(ht_fails.error().message(), "impossible de convertir \"-" + digits +
                                            ",00\" en float64: Numerical result out of range");
}

class ExtractTest : public TotalsTest {
 protected:
  std::string Write(const std::string& bytes, const std::string& name) {
    const auto path = (dir_ / name).string();
    testsupport::WriteFile(path, bytes);
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(ExtractTest, InvoiceAcrossPagesGivesItsTotals) {
  // PDFDocEncoding's 0xA0 is the euro sign; the amount ending page 1 meets the one starting page 2.
  fakes::pdf::Builder b;
  const int font = b.Add(fakes::pdf::FontWithEncoding(""));
  const std::string res = "<< /Font << /F1 " + fakes::pdf::Builder::Ref(font) + " >> >>";
  const std::string pdf = fakes::pdf::RewriteWithQpdf(
      b.Pages({{"BT /F1 9 Tf (Page n\\260 1) Tj (1\\240234,56) Tj ET", res},
               {"BT /F1 9 Tf [(1\\240028) -10 (,80)] TJ (Total) Tj ET", res}}),
      fakes::pdf::How(fakes::pdf::Crypt::kNone, true));
  const auto path = Write(pdf, "inv.pdf");
  auto totals = ExtractTotalFromPDF(path);
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_EQ(totals->ttc, 1234.56);
  EXPECT_EQ(totals->ht, 1028.8);
}

TEST_F(ExtractTest, ReaderFailuresKeepTheirStage) {
  const std::string bad_page = fakes::pdf::Builder().Pages({{"1 2 (12,0010,00Total) \"", ""}});
  const std::string no_amounts = fakes::pdf::Builder().Pages({{"(Total) Tj", ""}});
  std::string no_root = no_amounts;
  no_root.replace(no_root.rfind("/Root"), 5, "/Info");
  const struct {
    const char* name;
    std::string bytes;
    std::string message;  // with PATH for the file's path
  } cases[] = {
      {"html under a .pdf name", "<html><body>Not found</body></html>",
       "impossible d'ouvrir le fichier 'PATH': not a PDF file: invalid header"},
      {"no %%EOF", "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n",
       "impossible d'ouvrir le fichier 'PATH': not a PDF file: missing %%EOF"},
      {"shorter than 100 bytes, ending with %%EOF", "%PDF-1.4\n%%EOF\n",
       "impossible d'ouvrir le fichier 'PATH': not a PDF file: missing %%EOF"},
      {"no /Root: qpdf's message without the file name", no_root,
       "impossible de lire le fichier 'PATH': unable to find /Root dictionary"},
      {"a stream inflating past its cap", fakes::pdf::InflationBomb(40ull << 20),
       "impossible de lire le fichier 'PATH': pdf too large: a stream decodes to more than 32 "
       "MiB"},
      {"page fails", bad_page,
       "impossible de lire le fichier 'PATH': page 1: content stream: the \" operator is not "
       "supported"},
      {"no amounts", no_amounts,
       "impossible d'extraire deux nombres d\xC3\xA9"
       "cimaux \xC3\xA0 partir du fichier 'PATH'"},
  };
  for (const auto& c : cases) {
    const auto path = Write(c.bytes, "facture.pdf");
    auto totals = ExtractTotalFromPDF(path);
    ASSERT_FALSE(totals) << c.name;
    std::string want = c.message;
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(totals.error().message(), want) << c.name;
  }
}

TEST_F(ExtractTest, MissingFileCannotBeOpened) {
  const auto path = (dir_ / "absent.pdf").string();
  auto totals = ExtractTotalFromPDF(path);
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().message(), "impossible d'ouvrir le fichier '" + path + "': open " +
                                          path + ": No such file or directory");
}

}  // namespace
}  // namespace vadudo
