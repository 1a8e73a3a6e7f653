// The login command, `vorlen login [--token T] [--api URL]`: the token comes from the flag
// or else from one pasted line (not echoed on a terminal), must start with the token
// prefix, and is saved in the configuration file together with --api when given.
//
//   std::istringstream in("vlt_abc\n");
//   int code = cmdLogin({}, out, err, in);   // prompts, then "Saved to ..."
#pragma once

#include <istream>
#include <ostream>

#include "cmd/vorlen/commands.h"

namespace vorlen {

// cmdLogin reading the token line from `in` instead of the process's standard input.
int cmdLogin(const Args& args, std::ostream& stdout_, std::ostream& stderr_, std::istream& in);

}  // namespace vorlen
