// tallybridge-pdftext: prints a PDF's plain text as the totals extraction sees it, or with
// --totals the two totals it finds.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "pdftext/pdftext.h"
#include "vadudo/vadudo.h"

namespace {

int Usage() {
  std::fputs("usage: tallybridge-pdftext [--totals] FILE\n", stderr);
  return 2;
}

int Failure(std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  fmt::print(stderr, "{}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--totals") {
    auto totals = vadudo::ExtractTotalFromPDF(argv[2]);
    if (!totals) return Failure(totals.error().message());
    fmt::print("{:.2f} {:.2f}\n", totals->ttc, totals->ht);
    return 0;
  }
  if (argc != 2 || std::string_view(argv[1]).starts_with("--")) return Usage();
  auto doc = pdftext::Document::Open(argv[1]);
  if (!doc) return Failure(doc.error().message());
  auto text = doc->PlainText();
  if (!text) return Failure(text.error().message());
  std::fwrite(text->data(), 1, text->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
