// Fuzz target for the reader's text rules and the totals: an input is a content stream,
// optionally followed by a ToUnicode map and a Differences list for two of its fonts:
//
//   <content stream bytes>
//   %%TOUNICODE            (font /U: Identity-H with this map)
//   <cmap bytes>
//   %%DIFFERENCES          (font /D: "code name code name ...")
//   <differences>
//
// Fonts /W (WinAnsi), /M (MacRoman), /P (PDFDocEncoding) and /X (pass-through) always exist;
// /E fails as an unreadable font would.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "pdftext/cmap.h"
#include "pdftext/content.h"
#include "pdftext/decoder.h"
#include "pdftext/pdftext.h"
#include "pdftext/utf8.h"
#include "vadudo/totals.h"

namespace {

constexpr std::string_view kToUnicodeMark = "%%TOUNICODE\n";
constexpr std::string_view kDifferencesMark = "%%DIFFERENCES\n";

std::string_view Section(std::string_view input, std::string_view mark) {
  const auto at = input.find(mark);
  if (at == std::string_view::npos) return {};
  auto rest = input.substr(at + mark.size());
  return rest.substr(0, rest.find("%%"));
}

// Caps far below the reader's, so that short inputs reach every one of them.
pdftext::Limits SmallLimits() {
  pdftext::Limits l;
  l.textBytes = 16 << 10;
  l.operands = 64;
  l.cmapRanges = 8;
  l.cmapEntries = 64;
  l.cmapCodes = 1024;
  l.cmapText = 32;
  return l;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool TooLarge(const errors::Error& e) { return e.message().starts_with("pdf too large: "); }

class Fonts : public pdftext::FontResolver {
 public:
  explicit Fonts(std::string_view input) {
    pdftext::Budget budget(SmallLimits());
    auto make = [&](pdftext::FontDesc::Encoding e) {
      pdftext::FontDesc d;
      d.encoding = e;
      return *pdftext::Decoder::ForFont(d, budget);
    };
    using E = pdftext::FontDesc::Encoding;
    win_ = make(E::kWinAnsi);
    mac_ = make(E::kMacRoman);
    pdfdoc_ = make(E::kUnicode);
    pass_ = make(E::kPassThrough);
    pdftext::FontDesc u;
    u.encoding = E::kUnicode;
    u.toUnicode = std::string(Section(input, kToUnicodeMark));
    if (auto made = pdftext::Decoder::ForFont(u, budget)) {
      unicode_ = std::move(*made);
    } else {
      Check(TooLarge(made.error()), "a map fails only on a cap");
    }
    pdftext::FontDesc d;
    d.encoding = E::kDifferences;
    std::istringstream list{std::string(Section(input, kDifferencesMark))};
    std::string word;
    int code = -1;
    while (list >> word) {
      if (word[0] >= '0' && word[0] <= '9') {
        code = std::atoi(word.c_str());
      } else if (code >= 0) {
        d.differences.emplace_back(code++, word);
      }
    }
    differences_ = *pdftext::Decoder::ForFont(d, budget);
  }

  errors::Result<const pdftext::Decoder*> Find(std::string_view name) override {
    if (name == "W") return &*win_;
    if (name == "M") return &*mac_;
    if (name == "P") return &*pdfdoc_;
    if (name == "X") return &*pass_;
    if (name == "U") {
      if (!unicode_) return errors::Fail("pdf too large: map");
      return &*unicode_;
    }
    if (name == "D") return &*differences_;
    if (name == "E") return errors::Fail("unreadable font");
    return nullptr;
  }

 private:
  std::optional<pdftext::Decoder> win_, mac_, pdfdoc_, pass_, unicode_, differences_;
};

bool IsValidUtf8(std::string_view s) {
  std::string copy;
  pdftext::AppendValidUtf8(s, copy);
  return copy == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view content = input.substr(0, input.find("%%"));

  const pdftext::Limits limits = SmallLimits();
  Fonts fonts(input);
  std::string text;
  pdftext::Budget budget(limits);
  const auto page = pdftext::AppendPageText(content, fonts, text, budget);
  Check(IsValidUtf8(text), "page text is UTF-8");
  Check(text.size() <= 3 * limits.textBytes + 4096, "text stays near its cap");
  Check(budget.ok() || (!page && TooLarge(page.error())), "a passed cap fails the page");

  pdftext::Budget map_budget(limits);
  auto map = pdftext::ToUnicodeMap::Parse(Section(input, kToUnicodeMark), map_budget);
  if (map && *map) {
    std::string mapped;
    (*map)->Append(content, mapped, map_budget);
    Check(IsValidUtf8(mapped), "mapped text is UTF-8");
    Check(mapped.size() <= limits.textBytes + 4 * limits.cmapText, "mapped text stays capped");
  } else if (!map) {
    Check(TooLarge(map.error()), "a map fails only on a cap");
  }

  (void)pdftext::CheckRawBytes(input);

  for (std::string_view candidate : {std::string_view(text), input}) {
    if (auto totals = vadudo::TotalsFromText(candidate, "fuzz.pdf")) {
      Check(totals->ht == totals->ht && totals->ttc == totals->ttc, "totals are numbers");
    }
  }
  return 0;
}

#ifndef TALLYBRIDGE_LIBFUZZER
// Replays the files named on the command line, so that g++ builds can run the corpus.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("replayed %d inputs\n", argc - 1);
  return 0;
}
#endif
