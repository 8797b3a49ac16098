// Writing an invoice with Salesforce's composite resource: the record, its file, the file's
// document id and the link to the record in one all-or-nothing call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "salesforce/salesforce.h"

namespace salesforce {

// kSteps: the record, then the upload, read, link, read and update, each its own call.
enum class WriteMode { kSteps, kComposite };

// "steps" or "composite"; nothing for any other text.
std::optional<WriteMode> ParseWriteMode(std::string_view text);
// Written once at start-up, read afterwards.
void SetWriteMode(WriteMode mode);
WriteMode GetWriteMode();

// The largest Base64 file data Salesforce takes in a JSON body (37.5 MB, its documented limit
// for a request that is not multipart).
inline constexpr std::size_t kCompositeMaxBase64 = 37'500'000;

// Writes the invoice with the PDF at `filePath` in one call: the record (unless `facture.ID`
// names a stored one, which then gets only the file), the upload, its document id and the link.
// A file whose Base64 data would exceed `maxBase64` is written with StoreInSteps.
Stored StoreInOneCall(const Facture& facture, const std::string& filePath,
                      std::size_t maxBase64 = kCompositeMaxBase64);

// Attaches the PDF to an existing record in one call: upload, document id, link. Its errors
// are PostFile's; a file too large for one call goes through PostFile.
errors::Status AttachFile(const std::string& filePath, const std::string& linkedToId,
                          std::size_t maxBase64 = kCompositeMaxBase64);

}  // namespace salesforce
