// The diagnostic tool as a process: exact text on standard output, one-line errors, statuses.
#include <gtest/gtest.h>

#include <string>

#include "fakes/pdf/writer.h"
#include "test_support.h"

namespace {

const std::string kTool = std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge-pdftext";

class ToolTest : public ::testing::Test {
 protected:
  testsupport::ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return testsupport::RunProcess(args, dir_.path(), {});
  }
  testsupport::TempDir dir_;
};

TEST_F(ToolTest, PrintsExactlyThePlainText) {
  testsupport::WriteFile(dir_ / "f.pdf",
                         fakes::pdf::Builder().Pages({{"(a) Tj T* (b) Tj", ""}, {"(c) Tj", ""}}));
  auto r = Run({"f.pdf"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "a\nbc");
  EXPECT_EQ(r.err, "");
}

TEST_F(ToolTest, PrintsTheTotalsWithTwoDecimals) {
  testsupport::WriteFile(dir_ / "f.pdf",
                         fakes::pdf::Builder().Pages({{"(130,00100,00Total) Tj", ""}}));
  auto r = Run({"--totals", "f.pdf"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "120.00 100.00\n");
  EXPECT_EQ(r.err, "");  // the debug line stays below the default level
}

TEST_F(ToolTest, ReadsEncryptedFiles) {
  const std::string pdf = fakes::pdf::Builder().Pages({{"(120,00100,00Total) Tj", ""}});
  for (auto crypt : {fakes::pdf::Crypt::kRc4_40, fakes::pdf::Crypt::kAes256}) {
    testsupport::WriteFile(dir_ / "f.pdf",
                           fakes::pdf::RewriteWithQpdf(pdf, fakes::pdf::How(crypt)));
    auto r = Run({"--totals", "f.pdf"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "120.00 100.00\n");
  }
  // The trailer's key spelled with a #-escape: nothing in the bytes says "/Encrypt", so only
  // the first read's failure tells that crypto is needed.
  std::string hidden =
      fakes::pdf::RewriteWithQpdf(pdf, fakes::pdf::How(fakes::pdf::Crypt::kAes256));
  hidden.replace(hidden.rfind("/Encrypt"), 8, "/Encr#79pt");
  testsupport::WriteFile(dir_ / "hidden.pdf", hidden);
  auto h = Run({"--totals", "hidden.pdf"});
  EXPECT_EQ(h.exitStatus, 0) << h.err;
  EXPECT_EQ(h.out, "120.00 100.00\n");
  testsupport::WriteFile(
      dir_ / "locked.pdf",
      fakes::pdf::RewriteWithQpdf(pdf, fakes::pdf::How(fakes::pdf::Crypt::kAes256, false, "pw")));
  auto r = Run({"locked.pdf"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "encrypted PDF: invalid password\n");
}

TEST_F(ToolTest, ErrorsAreOneLineOnStandardError) {
  testsupport::WriteFile(dir_ / "page.pdf", "<html></html>\n");
  auto text = Run({"page.pdf"});
  EXPECT_EQ(text.exitStatus, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "not a PDF file: invalid header\n");
  auto totals = Run({"--totals", "page.pdf"});
  EXPECT_EQ(totals.exitStatus, 1);
  EXPECT_EQ(totals.err,
            "impossible d'ouvrir le fichier 'page.pdf': not a PDF file: invalid header\n");
}

TEST_F(ToolTest, BadArgumentsGiveUsage) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"--totals"}, {"a", "b"}, {"--text", "a"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, "usage: tallybridge-pdftext [--totals] FILE\n");
  }
}

}  // namespace
