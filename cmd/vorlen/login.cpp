// The login command: reads a tunnel token from a flag or standard input, checks its
// prefix and saves it in the configuration file.
#include "cmd/vorlen/login.h"

#include <functional>
#include <iostream>

#include "build_settings.h"
#include "cmd/vorlen/config.h"
#include "cmd/vorlen/terminal.h"
#include "platform/flags.h"
#include "platform/text.h"

namespace vorlen {

namespace {

// One line, through the first line feed or the end of the input; a read error ends the
// line where it stands.
std::string readLine(std::istream& in) {
  std::string line;
  std::getline(in, line);
  return line;
}

int login(const Args& args, std::ostream& stdout_, std::ostream& stderr_,
          const std::function<std::string()>& readTokenLine) {
  FlagSet flags("login", stderr_);
  const std::string* tokenFlag = flags.String("token", "", "tunnel token");
  const std::string* apiFlag = flags.String("api", "", "API address");
  if (flags.Parse(args)) return 2;

  std::string token = TrimSpace(*tokenFlag);
  if (token.empty()) {
    stdout_ << "Paste a tunnel token (make one under Tunnels at " << settings::kDashboardURL
            << "): " << std::flush;
    token = TrimSpace(readTokenLine());
  }

  const std::string_view prefix = settings::kTokenPrefix;
  if (token.size() < prefix.size() || !token.starts_with(prefix)) {
    stderr_ << "vorlen: that doesn't look like a tunnel token (they start with " << prefix << ")\n"
            << std::flush;
    return 1;
  }

  config c = loadConfig();
  c.Token = token;
  if (!apiFlag->empty()) c.API = *apiFlag;  // as typed, untrimmed
  if (Error err = saveConfig(c)) {
    stderr_ << "vorlen: could not save the token: " << err.Text() << "\n" << std::flush;
    return 1;
  }
  stdout_ << "Saved to " << configPath() << ". Run `vorlen tunnel 3000` to start.\n" << std::flush;
  return 0;
}

}  // namespace

int cmdLogin(const Args& args, std::ostream& stdout_, std::ostream& stderr_, std::istream& in) {
  return login(args, stdout_, stderr_, [&in] { return readLine(in); });
}

int cmdLogin(const Args& args, std::ostream& stdout_, std::ostream& stderr_) {
  return login(args, stdout_, stderr_, [] {
    HiddenTerminalInput hidden;
    return readLine(std::cin);
  });
}

}  // namespace vorlen
