#include "logging/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace logging {
namespace {

std::atomic<Level> g_minimum{Level::kInfo};
std::mutex g_write_mutex;
std::atomic<bool> g_journal{false};

// One write(2) per line, so lines from several writers never interleave.
void WriteWhole(std::string_view text) {
  std::lock_guard lock(g_write_mutex);
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view Label(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBU";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERRO";
    case Level::kFatal:
      return "FATA";
  }
  return "INFO";
}

std::string_view Colour(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[1;37m";
    case Level::kInfo:
      return "\x1b[1;36m";
    case Level::kWarn:
      return "\x1b[1;33m";
    case Level::kError:
      return "\x1b[1;31m";
    case Level::kFatal:
      return "\x1b[1;35m";
  }
  return "";
}

std::string_view Priority(Level level) {
  switch (level) {
    case Level::kDebug:
      return "<7>";
    case Level::kInfo:
      return "<6>";
    case Level::kWarn:
      return "<4>";
    case Level::kError:
      return "<3>";
    case Level::kFatal:
      return "<2>";
  }
  return "<6>";
}

void WriteLine(Level level, std::string_view message) {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  const bool journal = g_journal.load();
  std::string line;
  // journald stamps each line itself: under it a line is its priority, level and text.
  if (journal) {
    line += Priority(level);
  } else {
    line += LocalTimestamp();
    line += ' ';
  }
  if (terminal) {
    line += Colour(level);
    line += Label(level);
    line += "\x1b[0m";
  } else {
    line += Label(level);
  }
  line += ' ';
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    if (c == '\t') {
      line += "    ";
    } else {
      line += c;
      // journald reads a priority per output line: continuation lines carry it too.
      if (c == '\n' && journal) line += Priority(level);
    }
  }
  line += '\n';
  WriteWhole(line);
}

struct PlainLine {
  std::string stamp;
  std::string text;
};

struct Held {
  int depth = 0;
  std::vector<PlainLine> lines;
};

thread_local Held t_held;

// The client library writes these lines only when a call failed: under journald they carry the
// error priority when the failure stands, so `journalctl -p err` shows it with its cause, and the
// warning priority when the job handled it.
void WritePlain(const PlainLine& plain, Level priority) {
  const bool journal = g_journal.load();
  std::string line;
  if (journal) {
    line += Priority(priority);
  } else {
    line += plain.stamp;
    line += ' ';
  }
  for (char c : plain.text) {
    line += c;
    if (c == '\n' && journal) line += Priority(priority);
  }
  line += '\n';
  WriteWhole(line);
}

void ReleaseHeld(Level priority) {
  std::vector<PlainLine> lines = std::move(t_held.lines);
  t_held.lines.clear();
  for (const PlainLine& plain : lines) WritePlain(plain, priority);
}

}  // namespace

Level ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "fatal") return Level::kFatal;
  return Level::kInfo;
}

void SetLevel(Level minimum) { g_minimum.store(minimum); }
Level GetLevel() { return g_minimum.load(); }
bool Enabled(Level level) { return level >= g_minimum.load(); }

void Log(Level level, std::string_view message) {
  // The thread went on past the failure its held lines report (a retry line, say), whether this
  // line is shown or not.
  if (!t_held.lines.empty()) ReleaseHeld(level >= Level::kError ? Level::kError : Level::kWarn);
  if (!Enabled(level)) return;
  WriteLine(level, message);
}

bool DetectJournal() {
  bool journal = false;
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream != nullptr && ::fstat(STDERR_FILENO, &st) == 0) {
    // "<device>:<inode>", both in decimal.
    std::string_view text(stream);
    unsigned long long dev = 0, ino = 0;
    const char* end = text.data() + text.size();
    auto [p1, e1] = std::from_chars(text.data(), end, dev);
    if (e1 == std::errc() && p1 != end && *p1 == ':') {
      auto [p2, e2] = std::from_chars(p1 + 1, end, ino);
      journal = e2 == std::errc() && p2 == end &&
                dev == static_cast<unsigned long long>(st.st_dev) &&
                ino == static_cast<unsigned long long>(st.st_ino);
    }
  }
  g_journal.store(journal);
  return journal;
}

void Println(std::initializer_list<std::string_view> parts) {
  PlainLine plain{g_journal.load() ? std::string() : LocalTimestamp(), {}};
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) plain.text += ' ';
    plain.text += part;
    first = false;
  }
  if (t_held.depth > 0) {
    t_held.lines.push_back(std::move(plain));
    return;
  }
  WritePlain(plain, Level::kError);
}

Hold::Hold() { ++t_held.depth; }

Hold::~Hold() {
  if (--t_held.depth == 0) ReleaseHeld(Level::kError);
}

void Hold::Handled() { ReleaseHeld(Level::kWarn); }

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  // Overlong forms and surrogates are not well-formed.
  if (c == 0xE0 && at(i + 1) < 0xA0) return 0;
  if (c == 0xED && at(i + 1) > 0x9F) return 0;
  if (c == 0xF0 && at(i + 1) < 0x90) return 0;
  if (c == 0xF4 && at(i + 1) > 0x8F) return 0;
  return n;
}

// The bidirectional embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) and
// the line and paragraph separators (U+2028, U+2029): they reorder or break what follows them.
char32_t BidiOrSeparator(std::string_view c) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(c[k]); };
  const char32_t u = (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
  return (u >= 0x2028 && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) ? u : 0;
}

}  // namespace

std::string Outside(std::string_view value) {
  const size_t total = value.size();
  std::string out;
  out.reserve(std::min(total, kOutsideMaxBytes) + 16);
  size_t i = 0;
  while (i < total && i < kOutsideMaxBytes) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += '\t';  // the log layout turns it into four spaces
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t n = Utf8Length(value, i); n == 0 || i + n > kOutsideMaxBytes) {
      if (n != 0) break;  // a character that would cross the cut is left out whole
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F): some terminals act on them.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(value[i + 1]));
      i += n;
      continue;
    } else if (char32_t u = n == 3 ? BidiOrSeparator(value.substr(i, 3)) : 0; u != 0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(u));
      i += n;
      continue;
    } else {
      out.append(value.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  if (total > kOutsideMaxBytes) out += fmt::format("...[cut at {} of {} bytes]", i, total);
  return out;
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace logging
