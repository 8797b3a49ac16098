#include "tallybridge/cli.h"

#include <string_view>

namespace tallybridge {

std::expected<Options, std::string> ParseArgs(std::span<const char* const> args) {
  Options options;
  bool help = false, version = false, check = false, dryRun = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i] == nullptr ? std::string_view() : args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--dry-run") {
      dryRun = true;
    } else if (arg == "--env-file" || arg.starts_with("--env-file=")) {
      if (options.envFile) return std::unexpected("--env-file given twice");
      std::string_view path;
      if (arg == "--env-file") {
        if (i + 1 == args.size()) return std::unexpected("--env-file needs a file name");
        path = args[++i];
      } else {
        path = arg.substr(std::string_view("--env-file=").size());
      }
      if (path.empty()) return std::unexpected("--env-file needs a file name");
      options.envFile = std::string(path);
    } else {
      // The argument is the operator's own text, shown back quoted so blanks are visible.
      std::string shown;
      for (char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          shown += '?';
        } else {
          shown += c;
        }
      }
      return std::unexpected("unknown argument \"" + shown + "\"");
    }
  }
  if (check && dryRun) return std::unexpected("--check and --dry-run cannot be combined");
  if (help) {
    options.mode = Mode::kHelp;
  } else if (version) {
    options.mode = Mode::kVersion;
  } else if (check) {
    options.mode = Mode::kCheck;
  } else if (dryRun) {
    options.mode = Mode::kDryRun;
  }
  return options;
}

std::string Usage() {
  return R"(Usage: tallybridge [--check | --dry-run] [--env-file PATH]
       tallybridge --help | --version

Imports the Vadudo invoices that Salesforce does not hold yet, with their PDFs, then posts a
summary to Microsoft Teams. Settings come from the environment, then from the settings file:
PATH, else $CREDENTIALS_DIRECTORY/tallybridge.env (systemd LoadCredential=), else .env in the
working directory. The log goes to standard error.

Options:
  --check            check the settings, the working directory and every service (the login,
                     the two Salesforce queries, the first account's invoice list, the Teams
                     address's form), print one line per check and import nothing
  --dry-run          a whole run that writes nothing to Salesforce and posts nothing to Teams;
                     prints each invoice it would import or attach, then the summary
  --env-file PATH    read the settings from PATH instead of .env
  --help             show this text
  --version          show the version

Exit status: 0 done, 1 fatal error or a failed check, 2 usage error, 3 no invoice list could
be read or the Salesforce API limit was reached, 75 another run holds the lock, 130/143
stopped by SIGINT/SIGTERM.
)";
}

std::string VersionLine() { return std::string("tallybridge ") + TALLYBRIDGE_VERSION; }

}  // namespace tallybridge
