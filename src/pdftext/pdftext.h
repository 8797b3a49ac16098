// The PDF text reader: opens a PDF (refusing what is not one) and yields the plain text of its
// pages, the strings its text operators show, so that the invoice totals can be matched in it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "pdftext/limits.h"

namespace pdftext {

// The open checks made on the raw bytes before any parsing: the "%PDF-1.0" to "%PDF-1.7"
// header line, then "%%EOF" at the end of the last 100 bytes, trailing white space aside; a
// file shorter than 100 bytes has no such tail.
errors::Status CheckRawBytes(std::string_view bytes);

class Document {
 public:
  // Reads and checks the file. An encrypted file opens only with an empty user password. The
  // cross-reference streams, which qpdf decodes whole while opening, must decode within the
  // stream cap of `limits`.
  static errors::Result<Document> Open(const std::string& path);
  static errors::Result<Document> Open(const std::string& path, const Limits& limits);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();  // closes the file

  // The text of every page, in page-tree order, joined with nothing; the first page that fails
  // fails the whole text with its message, and a document that passes a cap of `limits` fails
  // with "pdf too large: ...".
  errors::Result<std::string> PlainText();
  errors::Result<std::string> PlainText(const Limits& limits);

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pdftext
