// The two messages as they travel, shared by the report's layout and its delivery.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "errors/error.h"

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

}  // namespace notifs
