// Feeds arbitrary answer bodies to the Salesforce error decoder and the query-page decoder, and
// checks what every caller relies on: an error always carries its SalesforceError, and every
// decoded record knows its client and can be written back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crmlink/crmlink.h"
#include "crmlink/internal.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  errors::Error err = crmlink::ParseSalesforceError(400, body);
  const auto* sf = err.Payload<crmlink::SalesforceError>();
  Check(sf != nullptr);
  Check(sf->Message == err.message());
  Check(sf->HttpCode == 400);
  Check(!sf->ErrorCode.empty() || !sf->ErrorMessage.empty() || sf->Message == body ||
        sf->Message.starts_with("[crmlink] Error. http code: 400 Error Message:  "));

  crmlink::internal::FirstElement(body);

  static crmlink::Client owner("http://127.0.0.1", "fuzz", "51.0");
  crmlink::Client* client = &owner;
  errors::Result<crmlink::QueryResult> page = crmlink::internal::DecodeQueryResult(body, client);
  if (page) {
    for (const crmlink::SObject& record : page->Records) {
      Check(record.client() == client);
      record.Type();
      record.ID();
      (void)crmlink::internal::EncodeFields(crmlink::internal::makeCopy(record));
    }
  }

  // Decoded as every caller decodes an answer: bounded in depth before the recursive printer.
  errors::Result<nlohmann::json> value = crmlink::internal::ParseJSON(body);
  if (value) crmlink::internal::GoValueText(*value);
  return 0;
}
