#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

#include "http/http.h"
#include "logging/log.h"
#include "notifs/message.h"
#include "notifs/notifs.h"

namespace notifs {
namespace {

using nlohmann::ordered_json;

// "15-03-2024 08:05:09" in the local zone, with the zone's abbreviation ("CET", or "+04" where
// the zone has none) when asked for.
std::string dateText(std::chrono::system_clock::time_point t, bool withZone) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[96];
  size_t n = std::strftime(buffer, sizeof buffer, "%d-%m-%Y %H:%M:%S", &local);
  std::string text(buffer, n);
  if (withZone) {
    size_t z = std::strftime(buffer, sizeof buffer, "%Z", &local);
    if (z == 0) z = std::strftime(buffer, sizeof buffer, "%z", &local);
    if (z > 0) text += " " + std::string(buffer, z);
  }
  return text;
}

constexpr size_t kMaxDetailLines = 10;
constexpr size_t kMaxValueChars = 100;

// Invisible, and no place to break a line: put where a client would otherwise find the start of
// a link or of a card's date function.
constexpr std::string_view kWordJoiner = "\u2060";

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

// A value from outside (a portal id, an account name, a Sage id) as plain text: at most
// `maxChars` characters, control and bidirectional characters written as the log writes them,
// tabs as spaces, and a word joiner inside what makes an address ("://", "www.", "a@b", "x.fr")
// or a card's date function ("{{"), so that no client turns it into a link or a date.
std::string plainValue(std::string_view value, size_t maxChars) {
  size_t end = 0;
  for (size_t chars = 0; end < value.size() && chars < maxChars; ++chars) {
    end += charLength(value, end);
  }
  const std::string text = logging::Outside(value.substr(0, end));
  std::string shown;
  shown.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : ' ';
    if (c == '\t') {
      shown += "    ";  // as the log lays a tab out
      continue;
    }
    // Before "@" too: an address's local part cannot end with it.
    if (c == '@' && !shown.empty()) shown += kWordJoiner;
    shown += c;
    if ((c == ':' && next == '/') || ((c == '.' || c == '@') && next != ' ') ||
        ((c == '{' || c == '$') && next == '{')) {
      shown += kWordJoiner;
    }
  }
  if (end < value.size()) shown += "…";
  return shown;
}

// Plain text for the connector's text, which Teams reads as HTML and markdown: the HTML
// specials as entities, the markdown ones as character references, which markdown shows as
// the characters themselves and which need no backslash.
std::string connectorValue(std::string_view plain) {
  std::string out;
  out.reserve(plain.size() + 16);
  for (char c : plain) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\\':
      case '*':
      case '_':
      case '~':
      case '`':
      case '[':
      case ']':
      case '(':
      case ')':
      case '#':
      case '!':
      case '|':
        out += fmt::format("&#{};", static_cast<int>(c));
        break;
      default:
        out += c;
    }
  }
  return out;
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

// One line of a list: "• <first> (<second>) : <what>", where only `what` is the job's own.
struct Entry {
  std::string_view first;
  std::string_view second;
  std::string what;
};

std::string withCause(std::string_view what, const std::string& cause) {
  if (cause.empty()) return std::string(what);
  return fmt::format("{} ({})", what, cause);
}

// How much of the lists a message shows; smaller ones keep a message deliverable.
struct Limits {
  size_t valueChars = kMaxValueChars;
  size_t lines = kMaxDetailLines;
};

constexpr Limits kSchedule[] = {
    {kMaxValueChars, kMaxDetailLines},
    {60, kMaxDetailLines},
    {40, kMaxDetailLines},
    {25, kMaxDetailLines},
    {15, kMaxDetailLines},
    {15, 8},
    {15, 6},
    {15, 4},
    {15, 2},
    {15, 1},
    {15, 0},
};

std::string restLine(size_t rest) { return fmt::format("• … et {} autres", rest); }

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// What the reader learns first, and how the card's header says it.
struct Outcome {
  std::string line;
  std::string_view style;
};

Outcome outcomeOf(const Report& r) {
  std::vector<std::string> trouble;
  if (r.FacturesErrors > 0) {
    trouble.push_back(plural(r.FacturesErrors, "facture en erreur", "factures en erreur"));
  }
  if (r.accountsErrors > 0) {
    trouble.push_back(
        plural(r.accountsErrors, "compte Vadudo en erreur", "comptes Vadudo en erreur"));
  }
  const std::string troubleText = fmt::format("{}", fmt::join(trouble, " · "));
  auto stopped = [&](std::string_view head) {
    return trouble.empty() ? std::string(head) : fmt::format("{} · {}", head, troubleText);
  };
  if (r.stoppedOnAPILimit) {
    return {stopped("⛔ Arrêt anticipé : limite d'API Salesforce atteinte"), "attention"};
  }
  // Asked for, so no fault in itself: its own colour unless something failed too.
  if (r.stoppedOnRequest) {
    return {stopped("⏹️ Arrêt anticipé : arrêt demandé"),
            trouble.empty() ? "warning" : "attention"};
  }
  if (!trouble.empty()) return {"⚠️ " + troubleText, "attention"};
  if (r.FacturesSuccess == 0) return {"✅ Aucune nouvelle facture", "good"};
  return {"✅ " + plural(r.FacturesSuccess, "facture importée", "factures importées"), "good"};
}

// The org's list of invoice records, when the org's address is a plain http(s) origin.
std::string invoicesLink(const std::string& orgURL) {
  const std::string origin = http::SchemeAndHost(orgURL);
  if (!origin.starts_with("https://") && !origin.starts_with("http://")) return "";
  for (char c : origin) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view(".-:/[]").find(c) != std::string_view::npos;
    if (!plain) return "";
  }
  return origin + "/lightning/o/Facture_Vadudo__c/list";
}

constexpr std::string_view kLinkTitle = "Voir les factures dans Salesforce";

// The report's content, laid out for either kind.
class Layout {
 public:
  explicit Layout(const Report& r) : r_(r), outcome_(outcomeOf(r)), link_(invoicesLink(OrgURL)) {
    for (const UnreadableAccount& a : r.unreadableAccounts) {
      accounts_.push_back({a.Name, a.SageID, withCause("liste des factures illisible", a.cause)});
    }
    for (const FailedFacture& f : r.failedFactures) {
      failures_.push_back({f.IDFacture, f.accountName, withCause(stepText(f.step), f.cause)});
    }
  }

  std::string Title() const { return "Résumé pour la tâche " + r_.AppName; }

  std::string ConnectorText(const Limits& limits) const {
    auto bold = [](auto value) { return fmt::format("<b>{}</b>", value); };
    auto italic = [](const std::string& value) { return fmt::format("<i>{}</i>", value); };
    std::vector<std::string> lines = {
        bold(outcome_.line),
        "Factures au total dans Vadudo : " + bold(r_.FacturesTotal),
        "Factures en succès dans Salesforce : " + bold(r_.FacturesSuccess),
        "Factures en erreur dans Salesforce : " + bold(r_.FacturesErrors),
    };
    auto entries = [&](const std::vector<Entry>& list) {
      for (size_t i = 0; i < list.size() && i < limits.lines; ++i) {
        const Entry& e = list[i];
        lines.push_back(
            fmt::format("• {} ({}) : {}", connectorValue(plainValue(e.first, limits.valueChars)),
                        connectorValue(plainValue(e.second, limits.valueChars)), e.what));
      }
      if (list.size() > limits.lines) lines.push_back(restLine(list.size() - limits.lines));
    };
    if (r_.accountsErrors > 0) {
      lines.push_back("Comptes Vadudo en erreur : " + bold(r_.accountsErrors));
      entries(accounts_);
    }
    if (r_.stoppedOnAPILimit) lines.push_back("Arrêt anticipé : limite d'API Salesforce atteinte");
    if (r_.stoppedOnRequest) lines.push_back("Arrêt anticipé : arrêt demandé");
    if (!failures_.empty()) {
      lines.push_back("Détail des factures en erreur :");
      entries(failures_);
    }
    lines.push_back("-------------------");
    lines.push_back("Date de début : " + italic(dateText(r_.BeginAt.wall, false)));
    lines.push_back("Date de fin : " + italic(dateText(r_.EndAt.wall, false)));
    lines.push_back("Durée : " + italic(Duration()));
    if (!link_.empty()) lines.push_back(fmt::format("<a href=\"{}\">{}</a>", link_, kLinkTitle));
    return fmt::format("{}", fmt::join(lines, "<br />"));
  }

  ordered_json Card(const Limits& limits) const {
    ordered_json header = {
        {"type", "Container"},
        {"style", outcome_.style},
        {"bleed", true},
        {"items", ordered_json::array(
                      {textBlock(Title(), {{"weight", "Bolder"}, {"size", "Medium"}}),
                       textBlock(outcome_.line, {{"weight", "Bolder"}, {"spacing", "Small"}})})}};
    ordered_json facts = ordered_json::array();
    auto fact = [&](std::string_view title, std::int64_t value) {
      facts.push_back({{"title", title}, {"value", std::to_string(value)}});
    };
    fact("Factures au total dans Vadudo", r_.FacturesTotal);
    fact("Factures en succès dans Salesforce", r_.FacturesSuccess);
    fact("Factures en erreur dans Salesforce", r_.FacturesErrors);
    ordered_json body =
        ordered_json::array({header, {{"type", "FactSet"}, {"facts", std::move(facts)}}});
    auto entries = [&](const std::string& heading, const std::vector<Entry>& list) {
      body.push_back(textBlock(heading, {{"weight", "Bolder"}}));
      for (size_t i = 0; i < list.size() && i < limits.lines; ++i) {
        const Entry& e = list[i];
        body.push_back(richText(ordered_json::array(
            {{{"type", "TextRun"},
              {"text", "• " + plainValue(e.first, limits.valueChars)},
              {"weight", "Bolder"}},
             {{"type", "TextRun"},
              {"text",
               fmt::format(" ({}) : {}", plainValue(e.second, limits.valueChars), e.what)}}})));
      }
      if (list.size() > limits.lines) {
        body.push_back(
            richText(ordered_json::array({{{"type", "TextRun"},
                                           {"text", restLine(list.size() - limits.lines)},
                                           {"isSubtle", true}}})));
      }
    };
    if (r_.accountsErrors > 0) {
      entries(fmt::format("Comptes Vadudo en erreur : {}", r_.accountsErrors), accounts_);
    }
    // The early stops are the header's outcome line.
    if (!failures_.empty()) entries("Détail des factures en erreur :", failures_);
    body.push_back(textBlock("Date de début : " + dateText(r_.BeginAt.wall, true),
                             {{"isSubtle", true}, {"separator", true}}));
    body.push_back(textBlock("Date de fin : " + dateText(r_.EndAt.wall, true),
                             {{"isSubtle", true}, {"spacing", "None"}}));
    body.push_back(textBlock("Durée : " + Duration(), {{"isSubtle", true}, {"spacing", "None"}}));
    ordered_json card = {{"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
                         {"type", "AdaptiveCard"},
                         {"version", "1.4"},
                         {"body", std::move(body)}};
    if (!link_.empty()) {
      card["actions"] = ordered_json::array(
          {{{"type", "Action.OpenUrl"}, {"title", kLinkTitle}, {"url", link_}}});
    }
    return card;
  }

 private:
  std::string Duration() const { return DurationText(r_.EndAt.mono - r_.BeginAt.mono); }

  // Only the job's own texts go into TextBlocks, whose markdown Teams reads.
  static ordered_json textBlock(const std::string& text, const ordered_json& style) {
    ordered_json block = {{"type", "TextBlock"}, {"text", text}, {"wrap", true}};
    for (const auto& [key, value] : style.items()) block[key] = value;
    return block;
  }

  // Outside values go into text runs, which no client reads as markdown.
  static ordered_json richText(ordered_json inlines) {
    return {{"type", "RichTextBlock"}, {"inlines", std::move(inlines)}, {"spacing", "None"}};
  }

  const Report& r_;
  Outcome outcome_;
  std::string link_;
  std::vector<Entry> accounts_;
  std::vector<Entry> failures_;
};

// The first layout of the schedule whose message fits.
template <class Message, class Make, class Body>
Message fitted(Make make, Body body, size_t maxBytes) {
  for (size_t i = 0;; ++i) {
    Message message = make(kSchedule[i]);
    if (i + 1 == std::size(kSchedule)) return message;
    errors::Result<std::string> encoded = encode(body(message));
    // A message that cannot be encoded fails the same way when it is posted.
    if (!encoded || encoded->size() <= maxBytes) return message;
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

msftTeamsMessage connectorMessage(const Report& report, size_t maxBytes) {
  const Layout layout(report);
  return fitted<msftTeamsMessage>(
      [&](const Limits& limits) {
        return msftTeamsMessage{layout.Title(), layout.ConnectorText(limits)};
      },
      [](const msftTeamsMessage& m) { return connectorBody(m.Title, m.Text); }, maxBytes);
}

workflowMessage workflowCard(const Report& report, size_t maxBytes) {
  const Layout layout(report);
  return fitted<workflowMessage>(
      [&](const Limits& limits) { return workflowMessage{layout.Card(limits)}; },
      [](const workflowMessage& m) { return m.body(); }, maxBytes);
}

errors::Result<bool> Report::SendTeamsReport() const {
  if (Kind == WebhookKind::kWorkflow) return workflowCard(*this).postWorkflow(URL);
  return connectorMessage(*this).postTeams(URL);
}

}  // namespace notifs
