// `tallybridge --check`: everything a run needs, tried without importing or posting anything.
#pragma once

#include <ostream>

#include "tallybridge/startup.h"

namespace tallybridge {

// Prints one line per check on `out` ("ok   ..." or "FAIL ..."), never a secret, and returns
// the exit status: 0 when every check passed, 1 otherwise. The settings are loaded already.
int RunCheck(const Settings& settings, std::ostream& out);

// A value made fit for one line of output: line breaks become blanks, other control
// characters are escaped, and the text is cut at a sane length.
std::string OneLine(std::string_view text);

}  // namespace tallybridge
