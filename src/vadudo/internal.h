// Pieces shared by the portal client's sources and reachable from its tests; not part of the
// package's interface.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "http/http.h"
#include "vadudo/vadudo.h"

namespace vadudo {

// GET of BaseURL + path with the portal credentials; the body without leading byte-order marks.
// `path` goes out as given: callers escape what they put in it.
errors::Result<std::string> request(const std::string& path);

// `segment` escaped as one URL path segment, so that no byte of it ("/", "?", "#", "..") can
// change which resource is asked for.
errors::Result<std::string> escapeSegment(std::string_view segment);

// Drops every complete UTF-8 byte-order mark at the front of `bytes`.
void stripBOM(std::string& bytes);

// A PDF cut short after its final "%%E" (or ended by a DOS end-of-file byte) gets its "EOF" back.
void correctEOF(std::string& data);

// The error for an HTTP status of 400 or more.
errors::Error statusError(long status);

// The body of an exchange, or its error: a status of 400 or more (even on a reply that broke
// off) gives statusError, a reply that broke off below 400 the reason it broke off.
errors::Result<std::string> answerBody(errors::Result<http::Response> res);

// Strict decoders of the portal's JSON answers.
errors::Result<Factures> decodeFactures(const std::string& body);
errors::Result<FactureURL> decodeFactureURL(const std::string& body);

// Upper bound on the threads that delete files at once.
inline constexpr std::size_t kCleanWorkers = 8;

// Calls `remove` once for each entry of `paths` on at most kCleanWorkers threads (the caller's
// included) and returns when every call has returned.
void cleanFiles(const std::vector<std::string>& paths,
                const std::function<void(const std::string&)>& remove);

}  // namespace vadudo
