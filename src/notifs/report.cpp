#include "notifs/notifs.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace notifs {
namespace {

// "15-03-2024 08:05:09" in the local zone.
std::string dateText(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%d-%m-%Y %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace

Instant Instant::Now() {
  return Instant{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::string DurationText(std::chrono::steady_clock::duration elapsed) {
  using std::chrono::nanoseconds;
  long long ns = std::chrono::duration_cast<nanoseconds>(elapsed).count();
  bool negative = ns < 0;
  // Magnitude in unsigned arithmetic: the most negative count has no positive twin.
  unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  unsigned long long total = (magnitude + 500'000'000ULL) / 1'000'000'000ULL;
  unsigned long long hours = total / 3600;
  unsigned long long minutes = total % 3600 / 60;
  unsigned long long seconds = total % 60;
  std::string sign = negative && total != 0 ? "-" : "";
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, seconds);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, seconds);
  return fmt::format("{}{}s", sign, seconds);
}

bool Report::SendTeamsReport() const {
  std::string title = "Résumé pour la tâche " + AppName;
  std::string begin = dateText(BeginAt.wall);
  std::string end = dateText(EndAt.wall);
  std::string duration = DurationText(EndAt.mono - BeginAt.mono);
  if (Kind == WebhookKind::Workflow) {
    workflowMessage message{
        title,
        {
            fmt::format("Factures au total dans Vadudo : **{}**", FacturesTotal),
            fmt::format("Factures en succès dans Salesforce : **{}**", FacturesSuccess),
            fmt::format("Factures en erreur dans Salesforce : **{}**", FacturesErrors),
            "-------------------",
            fmt::format("Date de début : _{}_", begin),
            fmt::format("Date de fin : _{}_", end),
            fmt::format("Durée : _{}_", duration),
        }};
    return message.postWorkflow(URL);
  }
  msftTeamsMessage message{
      title, fmt::format("Factures au total dans Vadudo : <b>{}</b><br />"
                         "Factures en succès dans Salesforce : <b>{}</b><br />"
                         "Factures en erreur dans Salesforce : <b>{}</b><br />"
                         "-------------------<br />"
                         "Date de début : <i>{}</i><br />"
                         "Date de fin : <i>{}</i><br />"
                         "Durée : <i>{}</i>",
                         FacturesTotal, FacturesSuccess, FacturesErrors, begin, end, duration)};
  return message.postTeams(URL);
}

}  // namespace notifs
