// Runs one SOQL query and gathers all of its pages.
#pragma once

#include <string>
#include <vector>

#include "crmlink/crmlink.h"
#include "errors/error.h"

namespace salesforce {

// The records of every page of `soql` on the package session. A failing first query gives
// "failed querying Salesforce <objectName> ..."; a failing further page gives its own error.
// A result whose pages do not add up to its total size is an error, never a partial list.
errors::Result<std::vector<crmlink::SObject>> queryAll(const std::string& objectName,
                                                       const std::string& soql);

}  // namespace salesforce
