// Process-wide log output on standard error: the levelled logger that every part of the job
// writes through, and the plain line logger used by the Salesforce client library.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace logging {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

// Lower-cased name of a level; any other text gives Info.
Level ParseLevel(std::string_view name);

void SetLevel(Level minimum);
Level GetLevel();
bool Enabled(Level level);

// Writes one line at `level` when it passes the minimum. Tabs become four spaces.
void Log(Level level, std::string_view message);

inline void Debug(std::string_view m) { Log(Level::kDebug, m); }
inline void Info(std::string_view m) { Log(Level::kInfo, m); }
inline void Warn(std::string_view m) { Log(Level::kWarn, m); }
inline void Error(std::string_view m) { Log(Level::kError, m); }

// Under journald (JOURNAL_STREAM names the file standard error is open on), every output line
// starts with its syslog priority ("<3>" error, "<2>" fatal, "<4>" warn, "<6>" info, "<7>"
// debug) so that `journalctl -p` can filter, and carries no time stamp of its own (the journal
// stamps it); elsewhere lines are unchanged. Decided once at start-up; returns the decision.
bool DetectJournal();

template <class... Args>
void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (Enabled(level)) Log(level, fmt::format(format, std::forward<Args>(args)...));
}

// The plain logger: local date and time, then the parts separated by single blanks. No level
// label; under journald each line carries the error priority instead of the date and time, or
// the warning priority when a Hold releases it as handled.
void Println(std::initializer_list<std::string_view> parts);

// While a Hold lives on a thread, that thread's plain lines wait in it, because only the caller
// learns later whether the failure they report was handled (retried and then answered, or
// counted as done) or stands. Their text and time stamp stay those of the moment they were
// written, and they reach the log before any other line of the thread: a levelled line releases
// them first, as handled below error level and as standing at error level or above. Handled()
// releases them as handled; whatever is held when the outermost Hold ends stands.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void Handled();
};

// A value that came from outside (an id, a date, a server's error text, a file name), made safe
// for one log line: control characters other than tab are escaped (\n, \r, \x1b, C1 bytes as
// \xNN, DEL as \x7f, bidirectional controls and U+2028/U+2029 as \u202e) and the value is cut
// after kOutsideMaxBytes bytes with a marker, so that it can neither forge a line, reorder what
// follows it, drive a terminal nor flood the log.
inline constexpr size_t kOutsideMaxBytes = 2000;
std::string Outside(std::string_view value);

// "2024/03/15 08:05:09" in the local zone (TZ honoured).
std::string LocalTimestamp();

}  // namespace logging
