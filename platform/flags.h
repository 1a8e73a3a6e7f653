// Command-line flags in the manner of Go's flag package, one FlagSet per command: "-name"
// and "--name" are the same flag, values come after "=" or as the next argument, parsing
// stops at the first non-flag or after "--", and errors are returned to the caller after
// one line and the flag listing have been written to the given stream.
//
//   FlagSet fs("login", stderr);
//   std::string* token = fs.String("token", "", "tunnel token");
//   if (Error err = fs.Parse(args)) return 2;   // ErrHelp for -h / -help
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/error.h"

namespace vorlen {

// Returned by Parse for -h, -help, --h or --help when no such flag is defined.
extern const ErrorCode ErrHelp;

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream& output);

  // Defines a text flag; the returned value (owned by the set) holds the default until
  // Parse sets it.
  std::string* String(const std::string& name, const std::string& defaultValue,
                      const std::string& usage);
  // Parses the arguments. On an error writes its line and the listing to the output.
  Error Parse(const std::vector<std::string>& args);
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const;
  // Writes the listing: "Usage of NAME:" and each flag in name order.
  void PrintUsage() const;

  // IMPLEMENTATION PART: private members are the flag set's.
};

}  // namespace vorlen
