// The command line: what the operator asked for, or why the arguments make no sense.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tallybridge {

enum class Mode { kRun, kCheck, kDryRun, kHelp, kVersion };

struct Options {
  Mode mode = Mode::kRun;
  // Read instead of ".env" in the working directory.
  std::optional<std::string> envFile;
};

// The arguments after the program name. The error is one line without its ending newline.
std::expected<Options, std::string> ParseArgs(std::span<const char* const> args);

// The usage text, ending with a newline.
std::string Usage();

// "tallybridge <version>", the version being the build's project version.
std::string VersionLine();

}  // namespace tallybridge
