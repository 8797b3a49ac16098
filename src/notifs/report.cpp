#include "notifs/notifs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "logging/log.h"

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

constexpr size_t kMaxDetailLines = 10;
constexpr size_t kMaxValueChars = 100;

// Bytes of the UTF-8 character at `at`, or 1 for a byte that starts none: each counts as one
// character when a value is cut.
size_t charLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t n = lead < 0x80           ? 1
             : (lead >> 5) == 0x6  ? 2
             : (lead >> 4) == 0xE  ? 3
             : (lead >> 3) == 0x1E ? 4
                                   : 0;
  if (n == 0 || at + n > text.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// A value from outside (a portal id, an account name, a Sage id) shown as typed: at most 100
// characters, control characters written as the log writes them, then escaped for the HTML of
// the connector or the markdown of the card, so it can add no line, link or formatting.
std::string outsideValue(std::string_view value, bool workflow) {
  size_t end = 0;
  for (size_t chars = 0; end < value.size() && chars < kMaxValueChars; ++chars) {
    end += charLength(value, end);
  }
  std::string text = logging::Outside(value.substr(0, end));
  std::string shown;
  shown.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\t') {
      shown += "    ";  // as the log lays a tab out
    } else if (!workflow && c == '&') {
      shown += "&amp;";
    } else if (!workflow && c == '<') {
      shown += "&lt;";
    } else if (!workflow && c == '>') {
      shown += "&gt;";
    } else if (workflow &&
               std::string_view("\\*_~`[](){}<>&#|!").find(c) != std::string_view::npos) {
      // CommonMark takes a backslash before any ASCII punctuation as the character itself.
      shown += '\\';
      shown += c;
    } else {
      shown += c;
    }
  }
  if (end < value.size()) shown += "…";
  return shown;
}

std::string_view stepText(FailedStep step) {
  switch (step) {
    case FailedStep::kFactureURL:
      return "adresse du PDF";
    case FailedStep::kDownload:
      return "téléchargement du PDF";
    case FailedStep::kTotals:
      return "lecture des totaux";
    case FailedStep::kCreate:
      return "création dans Salesforce";
    case FailedStep::kFile:
      return "fichier dans Salesforce";
  }
  return "";
}

// One line per item, at most ten, then one line for the rest.
template <class Item, class Line>
void appendDetail(std::vector<std::string>& lines, const std::vector<Item>& items, Line line) {
  for (size_t i = 0; i < items.size() && i < kMaxDetailLines; ++i) lines.push_back(line(items[i]));
  if (items.size() > kMaxDetailLines) {
    lines.push_back(fmt::format("• … et {} autres", items.size() - kMaxDetailLines));
  }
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
  const bool workflow = Kind == WebhookKind::kWorkflow;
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
  if (accountsErrors > 0) {
    lines.push_back("Comptes Vadudo en erreur : " + bold(accountsErrors));
    appendDetail(lines, unreadableAccounts, [&](const UnreadableAccount& a) {
      return fmt::format("• {} ({}) : liste des factures illisible", outsideValue(a.Name, workflow),
                         outsideValue(a.SageID, workflow));
    });
  }
  if (stoppedOnAPILimit) lines.push_back("Arrêt anticipé : limite d'API Salesforce atteinte");
  if (stoppedOnRequest) lines.push_back("Arrêt anticipé : arrêt demandé");
  if (!failedFactures.empty()) {
    lines.push_back("Détail des factures en erreur :");
    appendDetail(lines, failedFactures, [&](const FailedFacture& f) {
      return fmt::format("• {} ({}) : {}", outsideValue(f.IDFacture, workflow),
                         outsideValue(f.accountName, workflow), stepText(f.step));
    });
  }
  lines.push_back("-------------------");
  lines.push_back("Date de début : " + italic(begin));
  lines.push_back("Date de fin : " + italic(end));
  lines.push_back("Durée : " + italic(duration));
  if (workflow) return workflowMessage{title, std::move(lines)}.postWorkflow(URL);
  return msftTeamsMessage{title, fmt::format("{}", fmt::join(lines, "<br />"))}.postTeams(URL);
}

}  // namespace notifs
