// Small pieces shared by the fakes (not part of their API): escaping and decoding as the
// services do it.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

namespace fakes::wire {

inline constexpr const char* kJson = "application/json;charset=UTF-8";

// A path segment as the job must escape it: RFC 3986 unreserved bytes kept, the rest %XX.
std::string EscapeSegment(std::string_view text);
std::optional<std::string> DecodeBase64(const std::string& text);
std::string EncodeBase64(std::string_view bytes);
// The MD5 digest of `bytes` in lower-case hex, as Salesforce gives a file's Checksum.
std::string Md5Hex(std::string_view bytes);
// Salesforce's error answer: [{"message":..,"errorCode":..}].
std::string ErrorBody(std::string_view code, std::string_view message);
void SalesforceError(httplib::Response& res, int status, std::string_view code,
                     std::string_view message);

}  // namespace fakes::wire
