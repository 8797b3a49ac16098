// A font's ToUnicode map: codespace ranges of one to four bytes decide the code lengths, bfchar
// and bfrange entries give each code's text (UTF-16BE in the map, UTF-8 here).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "pdftext/limits.h"

namespace pdftext {

class ToUnicodeMap {
 public:
  // The map, or nullopt when the stream is malformed (unreadable tokens, no codespace range);
  // an error, kept by `budget` too, when it passes one of the map caps.
  static errors::Result<std::optional<ToUnicodeMap>> Parse(std::string_view cmap, Budget& budget);

  // Appends the text of the shown bytes: unmapped codes and bytes outside every codespace range
  // give U+FFFD, and so do trailing bytes that only begin a code. Stops early once `budget`
  // fails (text cap or CPU time).
  void Append(std::string_view bytes, std::string& out, Budget& budget) const;

 private:
  struct Range {
    std::array<uint8_t, 4> lo{};
    std::array<uint8_t, 4> hi{};
  };
  struct Entry {
    uint32_t lo = 0;
    uint32_t hi = 0;
    bool array = false;
    std::string dst;                // UTF-16BE base of a range; UTF-8 text when lo == hi
    std::vector<std::string> dsts;  // UTF-8 text of each code, array form
  };

  void Add(int len, Entry entry);
  const Entry* Find(int len, uint32_t code) const;
  void AppendCode(const Entry& e, uint32_t code, std::string& out) const;
  int MatchCode(const unsigned char* s, size_t n) const;
  bool BeginsCode(const unsigned char* s, size_t n) const;

  std::vector<Range> ranges_[5];  // by code length
  std::vector<Entry> entries_[5];
  std::array<int32_t, 256> oneByte_;  // index into entries_[1], or -1
  std::vector<int32_t> twoByte_;      // index into entries_[2], or -1; 65536 when used
};

}  // namespace pdftext
