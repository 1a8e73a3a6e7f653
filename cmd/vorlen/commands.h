// The command handlers of vorlen. Each takes its arguments and the two writers it may use,
// and returns the process exit code; only main ends the process.
#pragma once

#include <ostream>
#include <string>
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

}  // namespace vorlen
