// The one PDF writer of the fakes: small, real PDF files for tests, the sandbox and benchmarks.
// Hand-written objects with computed cross-reference offsets, plain one-page invoices, and
// rewrites through qpdf (object and cross-reference streams, compression, encryption).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fakes::pdf {

// Objects written by hand; Build() numbers them from 1 in the order added.
class Builder {
 public:
  // Adds an object and returns its number; Reserve() and Set() allow forward references.
  int Add(std::string body);
  int AddStream(const std::string& data, const std::string& extra_dict = "");
  int Reserve();
  void Set(int number, std::string body);
  static std::string Ref(int number) { return std::to_string(number) + " 0 R"; }

  // The file, with `root` as the catalog.
  std::string Build(int root, const std::string& header = "%PDF-1.4\n") const;

  struct Page {
    std::string content;
    std::string resources;  // a dictionary's text, or empty for none
  };
  // A catalog and a flat page tree over `pages`, then Build().
  std::string Pages(const std::vector<Page>& pages);

 private:
  std::vector<std::string> objects_;
};

// Font dictionaries (Type1 Helvetica).
std::string WinAnsiFont();
std::string MacRomanFont();
std::string FontWithEncoding(const std::string& encoding_entry);  // e.g. "/Encoding /Foo"

// A ToUnicode CMap stream's data with the given codespace, bfchar and bfrange lines.
std::string CMap(const std::string& codespace, const std::string& bfchar,
                 const std::string& bfrange = "");

// A PDF literal string of `bytes`: parentheses and backslashes escaped, bytes outside printable
// ASCII as octal escapes.
std::string LiteralString(const std::string& bytes);

// An amount in cents as the invoices print it: "€" between groups of three digits, a comma
// before the cents ("1€234,56", "-12,00"). UTF-8.
std::string FormatAmount(std::int64_t cents);

// One line of invoice text. Lines are shown one after the other, each ended by T*, except that
// `glued` lines are shown by consecutive Tj with no line break (the totals block).
struct Line {
  std::string text;  // UTF-8; characters outside Windows-1252 become "?"
  bool glued = false;
};

// A complete one-page A4 PDF showing `lines` in order in one WinAnsiEncoding Helvetica font,
// content uncompressed.
std::string OnePageInvoice(const std::vector<Line>& lines);

enum class Crypt { kNone, kRc4_40, kRc4_128, kAes128, kAes256 };
struct Rewrite {
  bool objectStreams = false;  // object streams and a cross-reference stream
  Crypt crypt = Crypt::kNone;
  std::string userPassword;
  std::string ownerPassword = "owner";
};
inline Rewrite How(Crypt crypt, bool objectStreams = false, std::string user = "",
                   std::string owner = "owner") {
  Rewrite r;
  r.objectStreams = objectStreams;
  r.crypt = crypt;
  r.userPassword = std::move(user);
  r.ownerPassword = std::move(owner);
  return r;
}
// The file written again by qpdf; streams come out Flate-compressed.
std::string RewriteWithQpdf(const std::string& pdf, const Rewrite& how);

// Flate (zlib) compression of `data`, for hand-built compressed streams.
std::string Deflate(const std::string& data);

}  // namespace fakes::pdf
