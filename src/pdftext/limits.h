// What reading one document may cost. A hostile file (a stream that inflates without end, a page
// listed a million times, a map that turns one code into a megabyte) is refused with a
// "pdf too large: ..." error before it exhausts memory or time. The defaults leave every real
// invoice, and the manuals on this kind of machine, far below each cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "errors/error.h"

namespace pdftext {

struct Limits {
  std::uint64_t streamBytes = 32ull << 20;     // decoded bytes of one stream
  std::uint64_t documentBytes = 128ull << 20;  // decoded bytes of all the streams read
  std::uint64_t textBytes = 16ull << 20;       // the plain text of the document
  std::uint64_t pages = 10'000;                // the page tree's /Count
  std::uint64_t pageTreeNodes = 20'000;        // nodes visited while walking the page tree
  std::uint64_t fonts = 256;                   // fonts that Tf selects, over the document
  std::uint64_t operands = 65'536;             // operands waiting for one operator
  std::uint64_t cmapRanges = 100;              // codespace ranges of one ToUnicode map
  std::uint64_t cmapEntries = 100'000;         // bfchar and bfrange entries, array items included
  std::uint64_t cmapCodes = 1u << 20;          // one- and two-byte codes the entries cover
  std::uint64_t cmapText = 512;                // bytes of UTF-16 text for one code
  std::chrono::milliseconds cpu{4'000};        // CPU time of the reading thread per document
};

// One document's spending against its Limits. The first cap passed is kept: later checks keep
// failing with it, so a loop deep in the text rules can stop and let its caller report.
class Budget {
 public:
  explicit Budget(const Limits& limits = {});

  const Limits& limits() const { return limits_; }
  bool ok() const { return !failure_; }
  errors::Status status() const;

  // Records "pdf too large: <what>" unless a failure is already kept; returns false.
  bool Fail(std::string what);
  // Counts decoded stream bytes against the document's cap.
  bool AddDecoded(std::uint64_t bytes);
  // Whether the text may still grow; false once it holds more than the text cap.
  bool TextRoom(std::uint64_t text_size);
  // Reads the CPU clock every 1,024th call (and on the first); false once over time.
  bool Tick();
  // Reads the CPU clock now.
  bool CheckTime();

 private:
  Limits limits_;
  std::chrono::nanoseconds start_;
  std::uint64_t decoded_ = 0;
  std::uint32_t ticks_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace pdftext
