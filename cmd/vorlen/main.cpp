// The process entry: runs the command line with writers on standard output and standard
// error and ends the process with its exit code.
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "cmd/vorlen/commands.h"
#include "platform/fd_stream.h"

int main(int argc, char** argv) {
  vorlen::FdStream out(STDOUT_FILENO);
  vorlen::FdStream err(STDERR_FILENO);
  int code = 1;
  try {
    const vorlen::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
    code = vorlen::run(args, out, err);
  } catch (const std::exception& e) {
    out.flush();
    err << "vorlen: " << e.what() << "\n";
    code = 1;
  } catch (...) {
    out.flush();
    err << "vorlen: unexpected error\n";
    code = 1;
  }
  out.flush();
  err.flush();
  return code;
}
