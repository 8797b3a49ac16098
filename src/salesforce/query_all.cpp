#include "salesforce/query_all.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "salesforce/salesforce.h"

namespace salesforce {

errors::Result<std::vector<crmlink::SObject>> queryAll(const std::string& objectName,
                                                       const std::string& soql) {
  auto queryFailed = [&](const errors::Error& err) {
    return errors::Fail(fmt::format("failed querying Salesforce {} with query '{}', error : {}",
                                    objectName, soql, err.message()));
  };
  crmlink::Client* c = client();
  if (c == nullptr) return queryFailed(crmlink::ErrAuthentication());

  auto first = c->Query(soql);
  if (!first) return queryFailed(first.error());

  const std::int64_t total = first->TotalSize;
  std::string next = std::move(first->NextRecordsURL);
  std::vector<crmlink::SObject> records = std::move(first->Records);

  while (static_cast<std::int64_t>(records.size()) != total) {
    const auto gathered = static_cast<std::int64_t>(records.size());
    // Asking again without a next page, or going on past the total, would either query
    // nonsense or hand back a map that silently misses records.
    if (gathered > total) {
      return errors::Fail(
          fmt::format("inconsistent query result for {}: {} records for a total of {}", objectName,
                      gathered, total));
    }
    if (next.empty()) {
      return errors::Fail(fmt::format("incomplete query result for {}: {} of {} records",
                                      objectName, gathered, total));
    }
    auto page = c->Query(next);
    if (!page) return std::unexpected(page.error());
    next = std::move(page->NextRecordsURL);
    records.insert(records.end(), std::make_move_iterator(page->Records.begin()),
                   std::make_move_iterator(page->Records.end()));
  }
  return records;
}

}  // namespace salesforce
