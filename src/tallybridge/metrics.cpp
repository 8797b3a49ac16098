#include "tallybridge/metrics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>

#include "sys/unique_fd.h"

namespace tallybridge {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kLastSuccess = "tallybridge_last_success_timestamp_seconds";

double Seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The last success time in the file a previous run wrote, if it holds one.
std::optional<Clock::time_point> previousSuccess(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kLastSuccess) || line.size() <= kLastSuccess.size() + 1 ||
        line[kLastSuccess.size()] != ' ') {
      continue;
    }
    double seconds = 0;
    const char* begin = line.data() + kLastSuccess.size() + 1;
    auto [end, ec] = std::from_chars(begin, line.data() + line.size(), seconds);
    if (ec != std::errc() || seconds <= 0) return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  }
  return std::nullopt;
}

errors::Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void gauge(std::string& out, std::string_view name, std::string_view help, std::string value) {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} {}\n", name, help, name, name, value);
}

}  // namespace

std::string MetricsText(const RunMetrics& m, std::optional<Clock::time_point> lastSuccess) {
  std::string out;
  gauge(out, "tallybridge_last_run_start_timestamp_seconds",
        "Start of the last run, in seconds since the epoch.",
        fmt::format("{:.3f}", Seconds(m.start)));
  gauge(out, kLastSuccess,
        "End of the last run that exited 0, in seconds since the epoch; 0 before the first.",
        lastSuccess ? fmt::format("{:.3f}", Seconds(*lastSuccess)) : std::string("0"));
  gauge(out, "tallybridge_last_run_duration_seconds", "Duration of the last run.",
        fmt::format("{:.3f}", std::chrono::duration<double>(m.duration).count()));
  gauge(out, "tallybridge_last_run_invoices_attempted", "Invoices the last run tried to import.",
        std::to_string(m.attempted));
  gauge(out, "tallybridge_last_run_invoices_imported", "Invoices the last run imported.",
        std::to_string(m.imported));
  gauge(out, "tallybridge_last_run_invoices_failed",
        "Invoices whose import failed in the last run.", std::to_string(m.failed));
  gauge(out, "tallybridge_last_run_accounts_unreadable",
        "Accounts whose invoice list the last run could not read.",
        std::to_string(m.accountsUnreadable));
  gauge(out, "tallybridge_last_run_files_mended",
        "Files left half done by earlier or racing runs that the last run mended.",
        std::to_string(m.filesMended));
  if (m.apiCalls) {
    gauge(out, "tallybridge_last_run_salesforce_api_calls",
          "Requests the last run sent to Salesforce.", std::to_string(*m.apiCalls));
  }
  if (m.apiUsage) {
    gauge(out, "tallybridge_salesforce_api_usage",
          "The org's API requests of the last 24 hours, as Salesforce last reported them.",
          std::to_string(m.apiUsage->used));
    gauge(out, "tallybridge_salesforce_api_limit",
          "The org's daily API allocation, as Salesforce last reported it.",
          std::to_string(m.apiUsage->limit));
  }
  gauge(out, "tallybridge_last_run_exit_status", "Exit status of the last run.",
        std::to_string(m.exitStatus));
  gauge(out, "tallybridge_last_run_report_delivered",
        "1 when the Teams webhook accepted the last run's report, else 0.",
        m.reportDelivered ? "1" : "0");
  return out;
}

errors::Status WriteMetrics(const std::string& path, const RunMetrics& metrics) {
  std::optional<Clock::time_point> lastSuccess =
      metrics.exitStatus == 0 ? std::optional(metrics.end) : previousSuccess(path);
  const std::string text = MetricsText(metrics, lastSuccess);

  // Same directory, so the rename is atomic; the collector reads only "*.prom" names.
  const std::string temp = fmt::format("{}.{}.tmp", path, ::getpid());
  errors::Status written;
  {
    sys::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return errors::Fail(fmt::format("open {}: {}", temp, std::strerror(errno)));
    // The service's umask would leave the file to its own user alone.
    if (::fchmod(fd.get(), 0644) != 0) {
      written = errors::Fail(std::strerror(errno));
    } else {
      written = writeAll(fd.get(), text);
    }
    // Flushed before the rename, so a crash never leaves a renamed but empty file.
    if (written && ::fsync(fd.get()) != 0) written = errors::Fail(std::strerror(errno));
  }
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = errors::Fail(std::strerror(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return errors::Fail(fmt::format("write {}: {}", path, written.error().message()));
  }
  return {};
}

}  // namespace tallybridge
