#include "cmd/vorlen/commands.h"

namespace vorlen {

int cmdTunnel(const Args&, std::ostream&, std::ostream& stderr_) {
  stderr_ << "vorlen: the tunnel command is not available in this build\n";
  return 2;
}

}  // namespace vorlen
