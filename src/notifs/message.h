// The two messages as they travel, shared by the report's layout and its delivery.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "errors/error.h"
#include "notifs/notifs.h"

namespace notifs {

// Compact JSON, UTF-8 kept, with <, > and & written as \u003c, \u003e and \u0026.
errors::Result<std::string> encode(const nlohmann::ordered_json& value);

// The connector's body: {"title":...,"text":...}.
nlohmann::ordered_json connectorBody(const std::string& title, const std::string& text);

// The Teams Workflows message: one Adaptive Card. True on any 2xx answer; fails like postTeams
// otherwise.
struct workflowMessage {
  nlohmann::ordered_json card;
  // The message that carries the card, as the webhook receives it.
  nlohmann::ordered_json body() const;
  errors::Result<bool> postWorkflow(const std::string& url) const;
};

// Teams refuses a message over 28672 bytes; the margin covers what a Workflows flow wraps around
// the card and any difference in how Teams counts.
inline constexpr size_t kMaxMessageBytes = 24 * 1024;

// The report's message of each kind, laid out so that its encoded body fits in `maxBytes`:
// values cut shorter first, then fewer lines of each list; the smallest layout when none fits.
msftTeamsMessage connectorMessage(const Report& report, size_t maxBytes = kMaxMessageBytes);
workflowMessage workflowCard(const Report& report, size_t maxBytes = kMaxMessageBytes);

}  // namespace notifs
