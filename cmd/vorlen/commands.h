// The command handlers of vorlen. Each takes its arguments and the two writers it may use,
// and returns the process exit code; only main ends the process.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen {

using Args = std::vector<std::string>;

// Dispatches the arguments that follow the program name.
int run(const Args& args, std::ostream& stdout_, std::ostream& stderr_);
// Writes the usage text.
void usage(std::ostream& w);
// vorlen login [--token T] [--api URL]
int cmdLogin(const Args& args, std::ostream& stdout_, std::ostream& stderr_);
// vorlen tunnel <port> [flags]
int cmdTunnel(const Args& args, std::ostream& stdout_, std::ostream& stderr_);

// The integer test of the command line: an optional "+" or "-" and one or more decimal
// digits, nothing else (no spaces, separators, base prefix or exponent), with a value in
// the signed 64-bit range. Returns the value, or nothing when s does not pass.
std::optional<std::int64_t> parseInteger(std::string_view s);

}  // namespace vorlen
