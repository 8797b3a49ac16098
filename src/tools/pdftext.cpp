// tallybridge-pdftext: prints a PDF's plain text as the totals extraction sees it, or with
// --totals the two totals it finds.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "pdftext/pdftext.h"
#include "vadudo/vadudo.h"

#ifdef TALLYBRIDGE_DEFER_GNUTLS_INIT
#include <gnutls/gnutls.h>
#endif

namespace {

#ifdef TALLYBRIDGE_DEFER_GNUTLS_INIT
// gnutls, qpdf's crypto provider, initialises itself when the program starts, which costs more
// than reading a whole plain invoice. This constructor runs before gnutls's own (priority
// constructors come first) and asks it to wait. A file that needs crypto then fails with
// qpdf's "gnutls: ..." message: only such a file is read again, once gnutls is set up, so
// every other file (one without totals included) is read once.
__attribute__((constructor(101))) void DeferGnutlsInit() {
  ::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 0);
}

template <class Result>
Result WithCrypto(const std::function<Result()>& read) {
  Result result = read();
  if (!result && result.error().message().find("gnutls: ") != std::string::npos) {
    gnutls_global_init();
    result = read();
  }
  return result;
}
#else
template <class Result>
Result WithCrypto(const std::function<Result()>& read) {
  return read();
}
#endif

int Usage() {
  std::fputs("usage: tallybridge-pdftext [--totals] FILE\n", stderr);
  return 2;
}

int Failure(std::string message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  fmt::print(stderr, "{}\n", message);
  return 1;
}

errors::Result<std::string> PlainText(const char* path) {
  auto doc = pdftext::Document::Open(path);
  if (!doc) return std::unexpected(doc.error());
  return doc->PlainText();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--totals") {
    const char* path = argv[2];
    auto totals = WithCrypto<errors::Result<vadudo::Totals>>(
        [&] { return vadudo::ExtractTotalFromPDF(path); });
    if (!totals) return Failure(totals.error().message());
    fmt::print("{:.2f} {:.2f}\n", totals->ttc, totals->ht);
    return 0;
  }
  if (argc != 2 || std::string_view(argv[1]).starts_with("--")) return Usage();
  const char* path = argv[1];
  auto text = WithCrypto<errors::Result<std::string>>([&] { return PlainText(path); });
  if (!text) return Failure(text.error().message());
  std::fwrite(text->data(), 1, text->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
