#include "salesforce/query_all.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace salesforce {

errors::Status queryAll(crmlink::Client& session, const std::string& objectName,
                        const std::string& soql,
                        const std::function<void(std::vector<crmlink::SObject>&)>& onPage) {
  // Salesforce's refusal stays reachable, so that the API limit is known as such.
  auto queryFailed = [&](const errors::Error& err) -> errors::Status {
    std::string text = fmt::format("failed querying Salesforce {} with query '{}', error : {}",
                                   objectName, soql, err.message());
    if (const auto* refusal = err.Payload<crmlink::SalesforceError>()) {
      return std::unexpected(errors::Error::WithPayload(std::move(text), *refusal));
    }
    return errors::Fail(std::move(text));
  };
  auto page = session.Query(soql);
  if (!page) return queryFailed(page.error());

  const std::int64_t total = page->TotalSize;
  std::int64_t gathered = 0;
  while (true) {
    gathered += static_cast<std::int64_t>(page->Records.size());
    onPage(page->Records);
    if (gathered == total) return {};
    // Asking again without a next page, or going on past the total, would either query
    // nonsense or hand back a list that silently misses records.
    if (gathered > total) {
      return errors::Fail(
          fmt::format("inconsistent query result for {}: {} records for a total of {}", objectName,
                      gathered, total));
    }
    if (page->NextRecordsURL.empty()) {
      return errors::Fail(fmt::format("incomplete query result for {}: {} of {} records",
                                      objectName, gathered, total));
    }
    std::string next = std::move(page->NextRecordsURL);
    page = session.Query(next);
    if (!page) return std::unexpected(page.error());
  }
}

std::string takeString(crmlink::SObject& record, const std::string& key) {
  crmlink::Value* v = record.MutableField(key);
  if (v == nullptr) return {};
  auto* j = std::get_if<nlohmann::json>(v);
  if (j == nullptr || !j->is_string()) return {};
  return std::move(j->get_ref<std::string&>());
}

}  // namespace salesforce
