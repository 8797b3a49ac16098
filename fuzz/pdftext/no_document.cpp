// Stands in for the qpdf adapter in the clang build (qpdf's headers do not compile with clang
// here): the fuzz target only reaches the text rules and TotalsFromText.
#include "pdftext/pdftext.h"

namespace pdftext {

struct Document::Impl {};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

errors::Result<Document> Document::Open(const std::string& path) { return Open(path, Limits()); }

errors::Result<Document> Document::Open(const std::string&, const Limits&) {
  return errors::Fail("no PDF reader in this build");
}

errors::Result<std::string> Document::PlainText() { return PlainText(Limits()); }

errors::Result<std::string> Document::PlainText(const Limits&) {
  return errors::Fail("no PDF reader in this build");
}

}  // namespace pdftext
