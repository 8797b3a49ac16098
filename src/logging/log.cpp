#include "logging/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

std::atomic<Level> g_minimum{Level::Info};
std::mutex g_write_mutex;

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
    case Level::Debug:
      return "DEBU";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERRO";
    case Level::Fatal:
      return "FATA";
  }
  return "INFO";
}

std::string_view Colour(Level level) {
  switch (level) {
    case Level::Debug:
      return "\x1b[1;37m";
    case Level::Info:
      return "\x1b[1;36m";
    case Level::Warn:
      return "\x1b[1;33m";
    case Level::Error:
      return "\x1b[1;31m";
    case Level::Fatal:
      return "\x1b[1;35m";
  }
  return "";
}

void WriteLine(Level level, std::string_view message) {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::string line = LocalTimestamp();
  line += ' ';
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
    }
  }
  line += '\n';
  WriteWhole(line);
}

}  // namespace

Level ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "fatal") return Level::Fatal;
  return Level::Info;
}

void SetLevel(Level minimum) { g_minimum.store(minimum); }
Level GetLevel() { return g_minimum.load(); }
bool Enabled(Level level) { return level >= g_minimum.load(); }

void Log(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  WriteLine(level, message);
}

void Fatal(std::string_view message) {
  WriteLine(Level::Fatal, message);
  std::_Exit(1);
}

void Println(std::initializer_list<std::string_view> parts) {
  std::string line = LocalTimestamp();
  line += ' ';
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) line += ' ';
    line += part;
    first = false;
  }
  line += '\n';
  WriteWhole(line);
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
