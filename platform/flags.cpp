/*
 * Implements FlagSet: String stores each flag in a map ordered by name and hands out the address
 * of its value, and Parse calls parseOne until it returns false, keeping what is left as Args.
 * Every error goes through fail, which writes the line and the listing before returning. ErrHelp
 * belongs to a category of its own, so Is(ErrHelp) matches no other code.
 */
#include "platform/flags.h"

#include <stdexcept>
#include <utility>

#include "platform/quote.h"

namespace vorlen {
namespace {

enum class FlagErrc { kHelp = 1 };

class FlagCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vorlen.flag"; }
  std::string message(int ev) const override {
    return ev == static_cast<int>(FlagErrc::kHelp) ? "flag: help requested" : "flag: error";
  }
};

const boost::system::error_category& flagCategory() {
  // Built on first call, so the category exists when ErrHelp is initialised at namespace scope
  // below.
  static const FlagCategory category;
  return category;
}

}  // namespace

const ErrorCode ErrHelp(static_cast<int>(FlagErrc::kHelp), flagCategory());

FlagSet::FlagSet(std::string name, std::ostream& output)
    : name_(std::move(name)), output_(output) {}

std::string* FlagSet::String(const std::string& name, const std::string& defaultValue,
                             const std::string& usage) {
  // parseOne strips leading dashes and splits at the first "=", so such names could never be
  // matched.
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("flag " + Quote(name) + " has an invalid name");
  }
  // try_emplace leaves an existing entry unchanged, so a redefinition throws without touching the
  // first value.
  auto [it, inserted] = flags_.try_emplace(name, Flag{usage, defaultValue, defaultValue});
  if (!inserted) throw std::logic_error(name_ + " flag redefined: " + name);
  return &it->second.value;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // An index walks the arguments, and what is left is copied once at the end: taking
  // them off the front one by one would cost time quadratic in their number.
  std::size_t pos = 0;
  Error err;
  while (parseOne(args, &pos, &err)) {
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return err;
}

bool FlagSet::TakesValue(std::string_view name) const {
  return flags_.find(std::string(name)) != flags_.end();
}

const std::vector<std::string>& FlagSet::Args() const { return rest_; }

bool FlagSet::parseOne(const std::vector<std::string>& args, std::size_t* pos, Error* err) {
  if (*pos == args.size()) return false;
  const std::string& arg = args[*pos];
  if (arg.size() < 2 || arg[0] != '-') return false;  // a positional argument or a lone "-"
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      ++*pos;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // After one or two dashes, a third dash ("---name") or a leading "=" ("-=demo") is bad syntax;
  // *pos has not moved, so Args then starts with that argument.
  if (name.front() == '-' || name.front() == '=') {
    *err = fail("bad flag syntax: " + arg);
    return false;
  }
  ++*pos;

  bool hasValue = false;
  std::string value;
  if (const std::size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the lookup misses, so a defined "h" is an ordinary flag; "-help=x" also
    // gets here because the value is split off first.
    if (name == "h" || name == "help") {
      PrintUsage();
      *err = ErrHelp;
      return false;
    }
    *err = fail("flag provided but not defined: -" + name);
    return false;
  }
  if (!hasValue) {
    if (*pos == args.size()) {
      *err = fail("flag needs an argument: -" + name);
      return false;
    }
    // Taken whatever it looks like: "--name --token" sets name to "--token".
    value = args[(*pos)++];
  }
  it->second.value = std::move(value);
  return true;
}

Error FlagSet::fail(std::string line) {
  // The line and the listing go out in one write.
  output_ << (line + '\n' + usageText()) << std::flush;
  return Error::New(std::move(line));
}

void FlagSet::PrintUsage() const { output_ << usageText() << std::flush; }

std::string FlagSet::usageText() const {
  std::string text = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name + " string\n    \t" + flag.usage;
    if (!flag.defaultValue.empty()) text += " (default " + Quote(flag.defaultValue) + ")";
    text += '\n';
  }
  return text;
}

}  // namespace vorlen
