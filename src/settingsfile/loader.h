// Loads settings files (".env") into the process environment. Variables that the environment
// already holds win over the files, so a deployment can override any line of them.
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

namespace settingsfile {

// Key to value, in the order of the file's lines: a later line replaces an earlier value.
using EnvMap = std::map<std::string, std::string>;

struct ParseResult {
  // On a failing line: the pairs of the lines before it.
  EnvMap envMap;
  std::optional<errors::Error> error;
  // The failing line, counted from 1; 0 when the failure is no single line's.
  size_t errorLine = 0;
};

// Carried by the errors of Load (Error::Payload<FileError>()), so a caller can name the file
// and the line without parsing the message, whose text stays the loader's own.
struct FileError {
  std::string filename;
  size_t line = 0;    // the failing line, counted from 1; 0 when no line failed
  int openErrno = 0;  // errno of a failed open; 0 when the file was opened
};

// The whole file syntax applied to one stream; sets nothing. A read error or an over-long
// line gives an empty map; a line without a separator stops the parse at that line.
ParseResult Parse(std::istream& r);

// Applies each file in turn (".env" in the working directory when `filenames` is empty),
// without overriding variables already present. The first file that cannot be opened, read
// or parsed stops the loading: its error is returned and none of its variables are set.
errors::Status Load(const std::vector<std::string>& filenames = {});

}  // namespace settingsfile
