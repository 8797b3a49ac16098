// Runs one SOQL query and walks all of its pages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "crmlink/crmlink.h"
#include "errors/error.h"

namespace salesforce {

// Hands the records of every page of `soql` on `session` to `onPage`, in order, as
// each page arrives, so only one page of decoded records is held at a time. A failing first
// query gives "failed querying Salesforce <objectName> ..."; a failing further page gives its
// own error. A result whose pages do not add up to its total size is an error.
errors::Status queryAll(crmlink::Client& session, const std::string& objectName,
                        const std::string& soql,
                        const std::function<void(std::vector<crmlink::SObject>&)>& onPage);

// What StringField gives for `key`, moved out of the record instead of copied: the record is
// read once and dropped with its page.
std::string takeString(crmlink::SObject& record, const std::string& key);

}  // namespace salesforce
