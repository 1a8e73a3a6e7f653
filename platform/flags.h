// Command-line flags in the manner of Go's flag package, one FlagSet per command. Every
// flag holds text. "-name" and "--name" are the same flag; a value comes after "=" in the
// same argument or else is the next argument, whatever it looks like; parsing stops at the
// first argument that is not a flag (a lone "-" included) and after "--"; a flag given
// twice keeps its last value. Errors are returned to the caller after one line and the
// flag listing have been written to the set's output; "-h" and "-help" (one or two dashes,
// when not defined) write only the listing and return ErrHelp.
//
//   FlagSet fs("login", stderr);
//   std::string* token = fs.String("token", "", "tunnel token");
//   if (Error err = fs.Parse(args)) return 2;   // err.Is(ErrHelp) for -h / -help
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vorlen {

// Returned by Parse for -h, -help, --h or --help when no such flag is defined. Its text
// is "flag: help requested".
extern const ErrorCode ErrHelp;

class FlagSet {
 public:
  // `output` receives the error lines and the listing; it must outlive the set.
  FlagSet(std::string name, std::ostream& output);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text flag; the returned value (owned by the set, valid as long as the set)
  // holds the default until Parse sets it. Defining a name twice, or a name that is empty,
  // starts with "-" or contains "=", is a programming error and throws std::logic_error.
  std::string* String(const std::string& name, const std::string& defaultValue,
                      const std::string& usage);
  // Parses the arguments (without the command's name). On an error writes its line and
  // the listing to the output and returns the error, whose text is that line without its
  // line feed ("flag provided but not defined: -x"); ErrHelp after the listing alone.
  Error Parse(const std::vector<std::string>& args);
  // True when `name` (without dashes) is a defined flag that takes a value, so that
  // "-name" or "--name" without "=" takes the next argument as its value. Every flag of a
  // set holds text, so this holds for every defined flag and for nothing else.
  bool TakesValue(std::string_view name) const;
  // The arguments left after parsing stopped (not including a consumed "--").
  const std::vector<std::string>& Args() const;
  // Writes the listing: "Usage of NAME:" and each flag in name order, two lines each:
  // "  -name string" and "    \tusage", the latter ending in ` (default "x")` when the
  // default is not empty.
  void PrintUsage() const;
  // The set's name, as given to the constructor.
  const std::string& Name() const { return name_; }

 private:
  struct Flag {
    std::string usage;
    std::string defaultValue;
    std::string value;  // the address handed out by String; map nodes never move
  };

  // Parses the argument at args[*pos] and moves *pos past what it used. Returns false
  // when parsing stops, with *err set when it stopped on an error.
  bool parseOne(const std::vector<std::string>& args, std::size_t* pos, Error* err);
  // Writes the error line and the listing, and returns the error.
  Error fail(std::string line);
  std::string usageText() const;

  std::string name_;
  std::ostream& output_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing wants
  std::vector<std::string> rest_;
};

}  // namespace vorlen
