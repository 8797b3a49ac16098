#include "pdftext/pdftext.h"

namespace pdftext {

errors::Status CheckRawBytes(std::string_view bytes) {
  constexpr std::string_view kPrefix = "%PDF-1.";
  if (bytes.size() < kPrefix.size() + 2 || !bytes.starts_with(kPrefix) || bytes[7] < '0' ||
      bytes[7] > '7' || (bytes[8] != '\r' && bytes[8] != '\n')) {
    return errors::Fail("not a PDF file: invalid header");
  }
  constexpr size_t kTail = 100;
  if (bytes.size() < kTail) return errors::Fail("not a PDF file: missing %%EOF");
  std::string_view tail = bytes.substr(bytes.size() - kTail);
  while (!tail.empty() && (tail.back() == '\r' || tail.back() == '\n' || tail.back() == '\t' ||
                           tail.back() == ' ')) {
    tail.remove_suffix(1);
  }
  if (!tail.ends_with("%%EOF")) return errors::Fail("not a PDF file: missing %%EOF");
  return {};
}

}  // namespace pdftext
