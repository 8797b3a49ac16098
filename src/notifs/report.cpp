#include "notifs/notifs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

errors::Result<bool> Report::SendTeamsReport() const {
  std::string title = "Résumé pour la tâche " + AppName;
  std::string begin = dateText(BeginAt.wall);
  std::string end = dateText(EndAt.wall);
  std::string duration = DurationText(EndAt.mono - BeginAt.mono);
  const bool workflow = Kind == WebhookKind::Workflow;
  // Bold and italics in the card's markdown or the connector's HTML.
  auto bold = [&](auto value) {
    return workflow ? fmt::format("**{}**", value) : fmt::format("<b>{}</b>", value);
  };
  auto italic = [&](const std::string& value) {
    return workflow ? fmt::format("_{}_", value) : fmt::format("<i>{}</i>", value);
  };
  std::vector<std::string> lines = {
      "Factures au total dans Vadudo : " + bold(FacturesTotal),
      "Factures en succès dans Salesforce : " + bold(FacturesSuccess),
      "Factures en erreur dans Salesforce : " + bold(FacturesErrors),
  };
  if (AccountsErrors > 0) lines.push_back("Comptes Vadudo en erreur : " + bold(AccountsErrors));
  if (StoppedOnAPILimit) lines.push_back("Arrêt anticipé : limite d'API Salesforce atteinte");
  lines.push_back("-------------------");
  lines.push_back("Date de début : " + italic(begin));
  lines.push_back("Date de fin : " + italic(end));
  lines.push_back("Durée : " + italic(duration));
  if (workflow) return workflowMessage{title, std::move(lines)}.postWorkflow(URL);
  return msftTeamsMessage{title, fmt::format("{}", fmt::join(lines, "<br />"))}.postTeams(URL);
}

}  // namespace notifs
