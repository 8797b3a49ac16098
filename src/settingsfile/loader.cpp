#include "settingsfile/loader.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <streambuf>
#include <string_view>
#include <utility>

extern char** environ;

namespace settingsfile {
namespace {

// The line reader's buffer: a line and its line feed must fit in it.
constexpr size_t kMaxLineBytes = 65536;

struct Patterns {
  // Latin-1 makes "." take any byte but a line feed, so a value holding bytes that are not
  // valid UTF-8 is still recognised as quoted.
  static RE2::Options Options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
  }
  RE2 exportRegex{R"re(^\s*(?:export\s+)?(.*?)\s*$)re", Options()};
  RE2 singleQuotesRegex{R"re(\A'(.*)'\z)re", Options()};
  RE2 doubleQuotesRegex{R"re(\A"(.*)"\z)re", Options()};
  RE2 escapeRegex{R"re(\\.)re", Options()};
  RE2 unescapeCharsRegex{R"re(\\([^$]))re", Options()};
  RE2 expandVarRegex{R"re((\\)?(\$)(\()?\{?([A-Z0-9_]+)?\}?)re", Options()};
};

const Patterns& patterns() {
  static const Patterns* built = new Patterns();
  return *built;
}
// Built before start-up runs, like any other package state.
[[maybe_unused]] const Patterns& kBuiltAtInit = patterns();

using Groups = std::vector<re2::StringPiece>;

// Replaces every non-overlapping match, left to right, with what `replace` makes of its
// groups (group 0 is the whole match; an unmatched group is null). An empty match right after
// another match is left alone.
std::string replaceAll(const RE2& re, std::string_view text,
                       const std::function<std::string(const Groups&)>& replace) {
  re2::StringPiece input(text.data(), text.size());
  Groups groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  size_t search = 0;
  size_t lastMatchEnd = 0;
  while (search <= text.size()) {
    if (!re.Match(input, search, text.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      break;
    }
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(lastMatchEnd, start - lastMatchEnd));
    if (end > lastMatchEnd || start == 0) out += replace(groups);
    lastMatchEnd = end;
    search = end > search ? end : search + 1;
  }
  out.append(text.substr(lastMatchEnd));
  return out;
}

std::string group(const Groups& groups, size_t i) {
  return groups[i].data() == nullptr ? std::string()
                                     : std::string(groups[i].data(), groups[i].size());
}

// Length of the Unicode white-space character that starts `s`, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  switch (s[0]) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    default:
      break;
  }
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  // Every white-space character is one to three bytes long.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

bool isIgnoredLine(std::string_view line) {
  std::string_view trimmed = trimSpace(line);
  return trimmed.empty() || trimmed.front() == '#';
}

std::string expandVariables(std::string_view v, const EnvMap& m) {
  return replaceAll(patterns().expandVarRegex, v, [&m](const Groups& g) {
    std::string match = group(g, 0);
    if (!group(g, 1).empty() || group(g, 3) == "(") return match.substr(1);
    std::string name = group(g, 4);
    if (!name.empty()) {
      auto it = m.find(name);
      return it == m.end() ? std::string() : it->second;
    }
    return match;
  });
}

std::string parseValue(std::string_view raw, const EnvMap& envMap) {
  std::string_view value = trimSpace(raw);
  if (value.size() < 2) return std::string(value);
  const Patterns& p = patterns();
  re2::StringPiece piece(value.data(), value.size());
  bool singleQuoted = RE2::PartialMatch(piece, p.singleQuotesRegex);
  bool doubleQuoted = RE2::PartialMatch(piece, p.doubleQuotesRegex);
  if (singleQuoted || doubleQuoted) value = value.substr(1, value.size() - 2);
  std::string result(value);
  if (doubleQuoted) {
    result = replaceAll(p.escapeRegex, result, [](const Groups& g) {
      std::string match = group(g, 0);
      if (match[1] == 'n') return std::string("\n");
      if (match[1] == 'r') return std::string("\r");
      return match;
    });
    result = replaceAll(p.unescapeCharsRegex, result, [](const Groups& g) { return group(g, 1); });
  }
  if (singleQuoted) return result;
  return expandVariables(result, envMap);
}

// Drops the comment segments of a line, keeping those that a quote opened before or after
// them holds inside a value.
std::string stripComments(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::vector<std::string_view> kept;
  bool quotesOpen = false;
  size_t start = 0;
  while (true) {
    size_t hash = line.find('#', start);
    std::string_view segment =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    auto count = [segment](char c) { return std::count(segment.begin(), segment.end(), c); };
    if (count('"') == 1 || count('\'') == 1) {
      if (quotesOpen) kept.push_back(segment);
      quotesOpen = !quotesOpen;
    }
    if (kept.empty() || quotesOpen) kept.push_back(segment);
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '#';
    joined += kept[i];
  }
  return joined;
}

errors::Result<std::pair<std::string, std::string>> parseLine(std::string_view rawLine,
                                                              const EnvMap& envMap) {
  std::string line = stripComments(rawLine);
  size_t eq = line.find('=');
  size_t colon = line.find(':');
  size_t split =
      (colon != std::string::npos && (eq == std::string::npos || colon < eq)) ? colon : eq;
  if (split == std::string::npos) return errors::Fail("Can't separate key from value");
  std::string_view whole(line);
  std::string key = replaceAll(patterns().exportRegex, whole.substr(0, split),
                               [](const Groups& g) { return group(g, 1); });
  std::string value = parseValue(whole.substr(split + 1), envMap);
  return std::make_pair(std::move(key), std::move(value));
}

// Reads the whole stream as lines; a carriage return before a line feed ends the line too.
errors::Result<std::vector<std::string>> readLines(std::istream& r) {
  std::vector<std::string> lines;
  std::string current;
  bool pending = false;  // bytes after the last line feed
  char buffer[8192];
  while (true) {
    r.read(buffer, sizeof buffer);
    std::streamsize got = r.gcount();
    if (got <= 0) break;
    std::string_view chunk(buffer, static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      if (current.size() + part.size() >= kMaxLineBytes) {
        return errors::Fail("line too long: a line holds 65536 bytes or more");
      }
      current.append(part);
      pending = true;
      if (lf == std::string_view::npos) break;
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(std::move(current));
      current.clear();
      pending = false;
      chunk.remove_prefix(lf + 1);
    }
  }
  if (r.bad()) return errors::Fail("read error");
  if (pending && !current.empty()) lines.push_back(std::move(current));
  return lines;
}

// A read-only file descriptor as a stream, keeping the errno of a failed read.
class FileBuffer : public std::streambuf {
 public:
  explicit FileBuffer(int fd) : fd_(fd) {}
  ~FileBuffer() override { ::close(fd_); }
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  int readError() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error_ != 0) return traits_type::eof();
    ssize_t n;
    do {
      n = ::read(fd_, buffer_, sizeof buffer_);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) error_ = errno;
      return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  int error_ = 0;
  char buffer_[16384];
};

std::unexpected<errors::Error> fileError(std::string message, FileError where) {
  return std::unexpected(errors::Error::WithPayload(std::move(message), std::move(where)));
}

errors::Result<EnvMap> readFile(const std::string& filename) {
  int fd;
  do {
    fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int openErrno = errno;
    return fileError("open " + filename + ": " + std::strerror(openErrno),
                     FileError{filename, 0, openErrno});
  }
  FileBuffer file(fd);
  std::istream in(&file);
  ParseResult parsed = Parse(in);
  if (file.readError() != 0) {
    return fileError("read " + filename + ": " + std::strerror(file.readError()),
                     FileError{filename, 0, 0});
  }
  if (parsed.error) {
    return fileError(parsed.error->message(), FileError{filename, parsed.errorLine, 0});
  }
  return std::move(parsed.envMap);
}

std::set<std::string> presentNames() {
  std::set<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view e(*entry);
    names.emplace(e.substr(0, e.find('=')));
  }
  return names;
}

// The environment cannot hold these; setenv would truncate at a NUL rather than refuse.
bool settable(const std::string& key, const std::string& value) {
  return !key.empty() && key.find('=') == std::string::npos &&
         key.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

errors::Status loadFile(const std::string& filename, bool overload) {
  errors::Result<EnvMap> envMap = readFile(filename);
  if (!envMap) return std::unexpected(std::move(envMap.error()));
  std::set<std::string> present = presentNames();
  for (const auto& [key, value] : *envMap) {
    if (!overload && present.contains(key)) continue;
    // A variable the environment refuses is skipped; the others still apply.
    if (settable(key, value)) ::setenv(key.c_str(), value.c_str(), 1);
  }
  return {};
}

std::vector<std::string> filenamesOrDefault(const std::vector<std::string>& filenames) {
  if (filenames.empty()) return {".env"};
  return filenames;
}

}  // namespace

ParseResult Parse(std::istream& r) {
  ParseResult result;
  errors::Result<std::vector<std::string>> lines = readLines(r);
  if (!lines) {
    result.error = std::move(lines.error());
    return result;
  }
  for (size_t i = 0; i < lines->size(); ++i) {
    const std::string& line = (*lines)[i];
    if (isIgnoredLine(line)) continue;
    auto pair = parseLine(line, result.envMap);
    if (!pair) {
      result.error = std::move(pair.error());
      result.errorLine = i + 1;
      return result;
    }
    result.envMap[std::move(pair->first)] = std::move(pair->second);
  }
  return result;
}

errors::Status Load(const std::vector<std::string>& filenames) {
  for (const std::string& filename : filenamesOrDefault(filenames)) {
    if (errors::Status status = loadFile(filename, false); !status) return status;
  }
  return {};
}

}  // namespace settingsfile
