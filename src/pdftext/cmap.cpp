#include "pdftext/cmap.h"

#include <fmt/format.h>

#include <algorithm>

#include "pdftext/lexer.h"
#include "pdftext/utf8.h"

namespace pdftext {
namespace {

uint32_t CodeValue(std::string_view bytes) {
  uint32_t v = 0;
  for (unsigned char c : bytes) v = v << 8 | c;
  return v;
}

// The UTF-16BE text `base` with `delta` added to it as a big-endian number: a bfrange's
// destination for its (lo + delta)-th code.
std::string Increment(std::string base, uint32_t delta) {
  for (size_t i = base.size(); i > 0 && delta != 0; --i) {
    const uint32_t sum = static_cast<unsigned char>(base[i - 1]) + (delta & 0xFF);
    base[i - 1] = static_cast<char>(sum & 0xFF);
    delta = (delta >> 8) + (sum >> 8);
  }
  return base;
}

std::string Utf8FromUtf16(std::string_view utf16) {
  std::string s;
  AppendUtf16BE(utf16, s);
  return s;
}

}  // namespace

errors::Result<std::optional<ToUnicodeMap>> ToUnicodeMap::Parse(std::string_view cmap,
                                                                Budget& budget) {
  const Limits& limits = budget.limits();
  ToUnicodeMap map;
  // What the map has cost so far; the first cap passed ends the parse.
  uint64_t ranges = 0;
  uint64_t entries = 0;
  uint64_t codes = 0;
  std::optional<std::string> tooLarge;
  auto count = [&](uint64_t more_ranges, uint64_t more_entries, uint64_t more_codes) {
    ranges += more_ranges;
    entries += more_entries;
    codes += more_codes;
    if (ranges > limits.cmapRanges) {
      tooLarge =
          fmt::format("a ToUnicode map has more than {} codespace ranges", limits.cmapRanges);
    } else if (entries > limits.cmapEntries) {
      tooLarge = fmt::format("a ToUnicode map has more than {} entries", limits.cmapEntries);
    } else if (codes > limits.cmapCodes) {
      tooLarge = fmt::format("a ToUnicode map covers more than {} codes", limits.cmapCodes);
    }
  };
  auto dst_fits = [&](std::string_view utf16) {
    if (utf16.size() <= limits.cmapText) return true;
    tooLarge =
        fmt::format("a ToUnicode map gives one code more than {} bytes of text", limits.cmapText);
    return false;
  };
  map.oneByte_.fill(-1);
  Lexer lx(cmap);
  std::string buf;
  enum class Section { kNone, kCodespace, kBfChar, kBfRange } section = Section::kNone;
  // Operands of the entry being read: strings, or one array of strings for a bfrange.
  std::vector<std::string> items;
  std::vector<std::string> array;
  bool in_array = false;
  bool array_done = false;

  auto finish_entry = [&]() {
    switch (section) {
      case Section::kCodespace:
        if (items.size() == 2) {
          const auto& lo = items[0];
          const auto& hi = items[1];
          if (lo.size() == hi.size() && !lo.empty() && lo.size() <= 4) {
            Range r;
            for (size_t i = 0; i < r.lo.size(); ++i) {
              if (i == lo.size()) break;
              r.lo[i] = static_cast<uint8_t>(lo[i]);
              r.hi[i] = static_cast<uint8_t>(hi[i]);
            }
            map.ranges_[lo.size()].push_back(r);
            count(1, 0, 0);
          }
          items.clear();
        }
        break;
      case Section::kBfChar:
        if (items.size() == 2) {
          const auto& src = items[0];
          if (!src.empty() && src.size() <= 4 && dst_fits(items[1])) {
            count(0, 1, src.size() <= 2 ? 1 : 0);
            Entry e;
            e.lo = e.hi = CodeValue(src);
            e.dst = Utf8FromUtf16(items[1]);
            map.Add(static_cast<int>(src.size()), std::move(e));
          }
          items.clear();
        }
        break;
      case Section::kBfRange:
        if (items.size() == 3 || (items.size() == 2 && array_done)) {
          const auto& lo = items[0];
          const auto& hi = items[1];
          if (lo.size() == hi.size() && !lo.empty() && lo.size() <= 4 &&
              CodeValue(lo) <= CodeValue(hi)) {
            Entry e;
            e.lo = CodeValue(lo);
            e.hi = CodeValue(hi);
            count(0, 1 + array.size(), lo.size() <= 2 ? e.hi - e.lo + 1 : 0);
            if (array_done) {
              e.array = true;
              for (const auto& d : array) {
                if (!dst_fits(d)) break;
                e.dsts.push_back(Utf8FromUtf16(d));
              }
            } else if (!dst_fits(items[2])) {
            } else if (e.lo == e.hi) {
              e.dst = Utf8FromUtf16(items[2]);
            } else {
              e.dst = items[2];
            }
            if (tooLarge) break;
            map.Add(static_cast<int>(lo.size()), std::move(e));
          }
          items.clear();
          array.clear();
          array_done = false;
        }
        break;
      case Section::kNone:
        break;
    }
  };

  for (;;) {
    if (tooLarge) {
      budget.Fail(*tooLarge);
      return std::unexpected(budget.status().error());
    }
    buf.clear();
    const Tok t = lx.Next(buf);
    if (t == Tok::kEnd) break;
    if (t == Tok::kError) return std::nullopt;
    if (section == Section::kNone) {
      if (t != Tok::kKeyword) continue;
      const auto k = lx.text();
      if (k == "begincodespacerange") section = Section::kCodespace;
      if (k == "beginbfchar") section = Section::kBfChar;
      if (k == "beginbfrange") section = Section::kBfRange;
      items.clear();
      continue;
    }
    switch (t) {
      case Tok::kString: {
        std::string value(buf, lx.value_begin(), lx.value_end() - lx.value_begin());
        if (in_array) {
          array.push_back(std::move(value));
          if (entries + array.size() > limits.cmapEntries) {
            tooLarge = fmt::format("a ToUnicode map has more than {} entries", limits.cmapEntries);
          }
        } else {
          items.push_back(std::move(value));
          finish_entry();
        }
        break;
      }
      case Tok::kArrayOpen:
        in_array = section == Section::kBfRange && items.size() == 2;
        break;
      case Tok::kArrayClose:
        if (in_array) {
          in_array = false;
          array_done = true;
          finish_entry();
        }
        break;
      case Tok::kKeyword:
        if (lx.text().starts_with("end")) section = Section::kNone;
        items.clear();
        array.clear();
        in_array = array_done = false;
        break;
      default:
        // An entry of another kind (a glyph name as destination, say) is skipped.
        items.clear();
        array.clear();
        in_array = array_done = false;
    }
  }
  bool any_range = false;
  for (const auto& r : map.ranges_) any_range = any_range || !r.empty();
  if (!any_range) return std::nullopt;
  return map;
}

void ToUnicodeMap::Add(int len, Entry entry) {
  auto& list = entries_[len];
  const auto index = static_cast<int32_t>(list.size());
  // Later entries win over earlier ones for the same code.
  if (len == 1) {
    for (uint32_t c = entry.lo; c <= std::min<uint32_t>(entry.hi, 0xFF); ++c) oneByte_[c] = index;
  } else if (len == 2) {
    if (twoByte_.empty()) twoByte_.assign(65536, -1);
    for (uint32_t c = entry.lo; c <= std::min<uint32_t>(entry.hi, 0xFFFF); ++c) {
      twoByte_[c] = index;
    }
  }
  list.push_back(std::move(entry));
}

const ToUnicodeMap::Entry* ToUnicodeMap::Find(int len, uint32_t code) const {
  const auto& list = entries_[len];
  if (len == 1) return oneByte_[code] < 0 ? nullptr : &list[oneByte_[code]];
  if (len == 2) {
    if (twoByte_.empty() || twoByte_[code] < 0) return nullptr;
    return &list[twoByte_[code]];
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (code >= it->lo && code <= it->hi) return &*it;
  }
  return nullptr;
}

void ToUnicodeMap::AppendCode(const Entry& e, uint32_t code, std::string& out) const {
  if (e.array) {
    const uint32_t i = code - e.lo;
    if (i < e.dsts.size()) {
      out += e.dsts[i];
    } else {
      AppendUtf8(kReplacement, out);
    }
  } else if (e.lo == e.hi) {
    out += e.dst;
  } else {
    AppendUtf16BE(Increment(e.dst, code - e.lo), out);
  }
}

// Length of the code at `s` under the codespace ranges, shortest first; 0 when none fits.
int ToUnicodeMap::MatchCode(const unsigned char* s, size_t n) const {
  for (int len = 1; len <= 4 && static_cast<size_t>(len) <= n; ++len) {
    for (const auto& r : ranges_[len]) {
      int i = 0;
      while (i < len && s[i] >= r.lo[i] && s[i] <= r.hi[i]) ++i;
      if (i == len) return len;
    }
  }
  return 0;
}

// Whether all of the last `n` bytes fit the start of some longer codespace range.
bool ToUnicodeMap::BeginsCode(const unsigned char* s, size_t n) const {
  for (size_t len = n + 1; len <= 4; ++len) {
    for (const auto& r : ranges_[len]) {
      size_t i = 0;
      while (i < n && s[i] >= r.lo[i] && s[i] <= r.hi[i]) ++i;
      if (i == n) return true;
    }
  }
  return false;
}

void ToUnicodeMap::Append(std::string_view bytes, std::string& out, Budget& budget) const {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (!budget.TextRoom(out.size()) || !budget.Tick()) return;
    const int len = MatchCode(s + i, n - i);
    if (len == 0) {
      AppendUtf8(kReplacement, out);
      if (n - i < 4 && BeginsCode(s + i, n - i)) return;
      ++i;
      continue;
    }
    const uint32_t code = CodeValue(bytes.substr(i, len));
    if (const Entry* e = Find(len, code)) {
      AppendCode(*e, code, out);
    } else {
      AppendUtf8(kReplacement, out);
    }
    i += len;
  }
}

}  // namespace pdftext
