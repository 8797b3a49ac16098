// Runs the real tallybridge executable in a temporary folder with exactly the given
// environment, and reads its log.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace tallybridge::testing {

inline const std::string kBinary = std::string(TALLYBRIDGE_BUILD_DIR) + "/tallybridge";

using Env = std::map<std::string, std::string>;

inline testsupport::ProcessResult RunBinary(const testsupport::TempDir& dir, const Env& env,
                                            const std::vector<std::string>& args = {}) {
  std::vector<std::string> vars;
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<std::string> argv = {kBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProcess(argv, dir.path(), vars);
}

// "2024/03/15 08:05:09 " starts every logged line; continuation lines have none.
inline bool HasTimestamp(const std::string& line) {
  if (line.size() < 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    const char want = std::string_view("0000/00/00 00:00:00 ")[i];
    const char c = line[i];
    if (want == '0' ? (c < '0' || c > '9') : c != want) return false;
  }
  return true;
}

// Log lines without their timestamps: "INFO message".
inline std::vector<std::string> LogLines(const std::string& captured) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(HasTimestamp(line) ? line.substr(20) : line);
  }
  return lines;
}

}  // namespace tallybridge::testing
