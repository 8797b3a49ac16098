#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "crmlink/crmlink.h"
#include "http/http.h"
#include "notifs/notifs.h"

namespace notifs {
namespace {

// What a status says to the reader who must decide whether to act.
std::string statusCause(long status) {
  std::string_view hint = status == 401 || status == 403 ? "identifiants refusés ?"
                          : status == 429                ? "trop de requêtes"
                          : status >= 500                ? "erreur du serveur"
                                                         : "";
  if (hint.empty()) return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {} : {}", status, hint);
}

std::string_view transportCause(http::Failure::Kind kind) {
  using Kind = http::Failure::Kind;
  switch (kind) {
    case Kind::kConnect:
      return "connexion refusée";
    case Kind::kReset:
      return "connexion interrompue";
    case Kind::kTimeout:
      return "délai dépassé";
    case Kind::kNoAnswer:
      return "aucune réponse";
    case Kind::kTooLarge:
    case Kind::kHeadersTooLarge:
      return "réponse trop grande";
    case Kind::kRefused:
      return "réponse refusée";
    case Kind::kRedirectRefused:
      return "redirection refusée";
    case Kind::kOther:
      break;
  }
  return "erreur réseau";
}

// Salesforce's error codes are upper-case words joined by underscores; anything else is not
// shown, since the answer is outside text.
bool plainErrorCode(std::string_view code) {
  if (code.empty() || code.size() > 60) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The portal client's text for an error status: "request failed with status code 404".
long portalStatus(std::string_view message) {
  constexpr std::string_view kPrefix = "request failed with status code ";
  if (!message.starts_with(kPrefix)) return 0;
  std::string_view digits = message.substr(kPrefix.size());
  long status = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  if (ec != std::errc() || end != digits.data() + digits.size() || status < 100 || status > 999) {
    return 0;
  }
  return status;
}

}  // namespace

std::string Cause(const errors::Error& error) {
  if (const auto* refusal = error.Payload<crmlink::SalesforceError>()) {
    if (plainErrorCode(refusal->ErrorCode)) return refusal->ErrorCode;
    if (refusal->HttpCode > 0) return statusCause(static_cast<long>(refusal->HttpCode));
    return "";
  }
  if (const auto* failure = error.Payload<http::Failure>()) {
    return std::string(transportCause(failure->kind));
  }
  // The texts below are the job's own, never a peer's.
  const std::string_view message = error.message();
  if (long status = portalStatus(message); status != 0) return statusCause(status);
  struct Known {
    std::string_view start;
    std::string_view cause;
  };
  static constexpr Known kKnown[] = {
      {"impossible d'extraire deux nombres", "aucun total trouvé"},
      {"impossible de convertir ", "total illisible"},
      {"impossible d'ouvrir le fichier", "PDF illisible"},
      {"impossible de lire le fichier", "PDF illisible"},
      {"empty file", "fichier vide"},
      {"html file", "page HTML au lieu du PDF"},
      {"pdf too large", "PDF trop volumineux"},
      {"open ", "écriture du fichier impossible"},
      {"write ", "écriture du fichier impossible"},
      {"close ", "écriture du fichier impossible"},
      {"rename ", "écriture du fichier impossible"},
      {"clientID vide", "identifiant Sage vide"},
      {"json: ", "réponse illisible"},
      {"JSON nested deeper", "réponse illisible"},
      {"[json.exception.", "réponse illisible"},
  };
  for (const Known& k : kKnown) {
    if (message.starts_with(k.start)) return std::string(k.cause);
  }
  return "";
}

}  // namespace notifs
