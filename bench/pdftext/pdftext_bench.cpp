// In-process cost of ExtractTotalFromPDF on invoice-like PDFs that this program generates: a
// one-page invoice (Flate-compressed, three fonts: WinAnsi, PDFDocEncoding, Identity-H with a
// ToUnicode map) and a 20-page statement of the same kind.
//
//   pdftext_bench --write-inputs DIR   writes invoice-1page.pdf and statement-20pages.pdf
//   pdftext_bench [benchmark flags]    times ExtractTotalFromPDF on both (google benchmark)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../tests/pdftext/pdf_builder.h"
#include "vadudo/vadudo.h"

namespace {

using pdftest::PdfBuilder;

// One page's content: header, twenty invoice lines, and on the last page the footer and totals.
std::string PageContent(int page, int pages) {
  std::string c =
      "q 0.9 g 40 760 515 30 re f Q\nBT /F1 14 Tf 50 770 Td (FACTURE N\\260 2024-0315-" +
      std::to_string(page) + ") Tj ET\n";
  c += "BT /F2 9 Tf 50 740 Td (Vadudo T\\351l\\351com, 12 rue de la Paix, 75002 Paris) Tj T* "
       "(Client : Soci\\351t\\351 Exemple SARL) Tj ET\n";
  for (int line = 0; line < 20; ++line) {
    const int y = 700 - 22 * line;
    c += "BT /F2 9 Tf 50 " + std::to_string(y) + " Td (Abonnement fibre pro ligne " +
         std::to_string(page * 100 + line) + ") Tj 300 0 Td [(1)-20(2)] TJ 60 0 Td (49,90) Tj " +
         "60 0 Td <00030004000500060007> Tj ET\n";
  }
  c += "BT /F2 8 Tf 270 30 Td (Page n\\260 " + std::to_string(page % 10) + ") Tj ET\n";
  if (page == pages) {
    c += "BT /F1 10 Tf 380 120 Td (1\\200234,56) Tj ET BT /F1 10 Tf 460 120 Td (1\\200028,80) Tj "
         "ET BT /F1 10 Tf 520 120 Td (Total) Tj ET\n";
  }
  return c;
}

std::string Invoice(int pages) {
  PdfBuilder b;
  const int win = b.Add(pdftest::WinAnsiFont());
  const int doc = b.Add(pdftest::FontWithEncoding(""));
  const int map = b.AddStream(
      pdftest::CMap("<0000> <FFFF>", "<0003> <0031>\n<0004> <0032>", "<0005> <0007> <0033>"));
  const int uni =
      b.Add(pdftest::FontWithEncoding("/Encoding /Identity-H /ToUnicode " + PdfBuilder::Ref(map)));
  const std::string res = "<< /Font << /F1 " + PdfBuilder::Ref(win) + " /F2 " +
                          PdfBuilder::Ref(doc) + " /F3 " + PdfBuilder::Ref(uni) + " >> >>";
  std::vector<PdfBuilder::Page> list;
  for (int p = 1; p <= pages; ++p) list.push_back({PageContent(p, pages), res});
  return pdftest::RewriteWithQpdf(b.Pages(list), pdftest::How(pdftest::Crypt::kNone));
}

void WriteInputs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "invoice-1page.pdf", std::ios::binary) << Invoice(1);
  std::ofstream(dir / "statement-20pages.pdf", std::ios::binary) << Invoice(20);
}

std::filesystem::path g_inputs;

void BM_ExtractTotalFromPDF(benchmark::State& state, const char* name) {
  const std::string path = (g_inputs / name).string();
  for (auto _ : state) {
    auto totals = vadudo::ExtractTotalFromPDF(path);
    if (!totals) {
      state.SkipWithError(totals.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(totals->ttc);
  }
}
BENCHMARK_CAPTURE(BM_ExtractTotalFromPDF, invoice_1page, "invoice-1page.pdf")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ExtractTotalFromPDF, statement_20pages, "statement-20pages.pdf")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-inputs") {
    WriteInputs(argv[2]);
    return 0;
  }
  char dir[] = "/tmp/pdftext-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  g_inputs = dir;
  WriteInputs(g_inputs);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_inputs);
  return 0;
}
