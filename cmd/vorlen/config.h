// The configuration file: where it lives, and its exact text.
//
// The file is "config.json" under the first of: $VORLEN_CONFIG_DIR (directly inside it),
// $XDG_CONFIG_HOME/vorlen, $HOME/.config/vorlen, or the relative directory "vorlen". It is
// a JSON object with the optional members "token" and "api", written with two-space
// indentation; keys are read without regard to letter case.
//
//   config c = loadConfig();
//   c.Token = token;
//   if (Error err = saveConfig(c)) ...
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vorlen {

// The record stored in the configuration file. An empty field is left out of the file.
struct config {
  std::string Token;  // "token": the saved tunnel token
  std::string API;    // "api": an API address that replaces the built-in default
};

// The path of the configuration file, computed afresh from the environment at each call.
std::string configPath();
// Reads the configuration file. Never fails: a missing or unreadable file gives an empty
// record, a file that is not a JSON object gives an empty record, and a member whose value
// is not a text is left empty. Nothing is printed and values are not trimmed.
config loadConfig();
// Writes c to the configuration file, creating missing directories with 0700 and a new
// file with 0600; an existing file is truncated and rewritten in place, keeping its
// permissions. Returns the file system's error, if any.
Error saveConfig(const config& c);

// The file's exact bytes for c ("{}\n" when both fields are empty).
std::string encodeConfig(const config& c);
// The record held by the file text `text`; see loadConfig.
config decodeConfig(std::string_view text);

}  // namespace vorlen
