// The configuration file and the login command.
#include "cmd/vorlen/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "build_settings.h"
#include "platform/flags.h"
#include "platform/text.h"

namespace vorlen {
namespace {

// The value of an environment variable, or empty when it is unset.
std::string_view getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// An error of the file system in the form "OP PATH: text", the text in lower case as our
// other error texts are, with the system code attached.
Error pathError(std::string_view op, std::string_view path, int errnum) {
  const ErrorCode code(errnum, boost::system::system_category());
  std::string text = code.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::Wrap(std::string(op) + " " + std::string(path) + ": " + text, code);
}

// The directory part of a cleaned path: "." when there is none, "/" for the root.
std::string dirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and every missing ancestor with the given bits. Existing directories are
// left as they are; an existing non-directory on the way is an error.
Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : pathError("mkdir", dir, ENOTDIR);
  }
  std::size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  if (start > 1) {
    if (Error err = mkdirAll(dir.substr(0, start - 1), mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int errnum = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", dir, errnum);
  }
  return Error();
}

// Writes data to path: a new file is created with `mode`, an existing one is truncated and
// keeps its permissions.
Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  Error err;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = pathError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = pathError("close", path, errno);
  return err;
}

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    data.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Collects the text members "token" and "api" of a top-level object, in document order
// (a later member of the same name wins), while the parser checks the whole document.
class configReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  config result;

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& s) override { return value(&s); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value of a kind other than text leaves the field as it was (objects and arrays
  // never reach here: they only change the depth).
  bool value(const std::string* s) {
    if (depth_ != 1 || !topIsObject_ || s == nullptr) return true;
    if (EqualFold(key_, "token")) result.Token = *s;
    if (EqualFold(key_, "api")) result.API = *s;
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;
};

// UTF-8 forms of the white space characters outside ASCII.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const std::size_t n = path.size();
  std::string out;
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." may no longer remove an element
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Remove the last element.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        // A leading ".." of a relative path stays.
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (const std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

std::string configPath() {
  if (const std::string_view dir = getEnv("VORLEN_CONFIG_DIR"); !dir.empty()) {
    return joinPath({dir, "config.json"});
  }
  std::string base;
  if (const std::string_view xdg = getEnv("XDG_CONFIG_HOME"); !xdg.empty()) {
    base = xdg;
  } else if (const std::string_view home = getEnv("HOME"); !home.empty()) {
    base = joinPath({home, ".config"});
  }
  return joinPath({base, "vorlen", "config.json"});
}

std::string encodeConfig(const config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.Token.empty()) j["token"] = c.Token;
  if (!c.API.empty()) j["api"] = c.API;
  // Bytes that are not valid UTF-8 are written as U+FFFD rather than failing.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

config decodeConfig(std::string_view text) {
  configReader reader;
  if (!nlohmann::json::sax_parse(text, &reader)) return {};
  return reader.result;
}

config loadConfig() {
  const std::optional<std::string> text = readFile(configPath());
  if (!text) return {};
  return decodeConfig(*text);
}

Error saveConfig(const config& c) {
  const std::string path = configPath();
  if (Error err = mkdirAll(dirName(path), 0700)) return err;
  return writeFile(path, encodeConfig(c), 0600);
}

std::string trimSpace(std::string_view s) {
  for (;;) {
    if (!s.empty() && isAsciiSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    bool trimmed = false;
    for (const std::string_view sp : kUnicodeSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  for (;;) {
    if (!s.empty() && isAsciiSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    bool trimmed = false;
    for (const std::string_view sp : kUnicodeSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return std::string(s);
}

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

  std::string token = trimSpace(*tokenFlag);
  if (token.empty()) {
    stdout_ << "Paste a tunnel token (make one under Tunnels at " << settings::kDashboardURL
            << "): " << std::flush;
    token = trimSpace(readTokenLine());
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

// The terminal settings to put back if a signal ends the process while echo is off.
termios savedTerminal;

extern "C" void restoreTerminalAndRaise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While it lives, a terminal on standard input does not echo what is typed, so a pasted
// token does not stay on the screen or in its scroll-back. The line feed is still echoed
// (ECHONL), so the next output starts on a line of its own. Ctrl+C and the other signals
// that end the process put the terminal back first. Does nothing when standard input is
// not a terminal.
class HiddenTerminalInput {
 public:
  HiddenTerminalInput() {
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalAndRaise;
    ::sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active_) restoreHandlers();
  }
  ~HiddenTerminalInput() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    restoreHandlers();
  }
  HiddenTerminalInput(const HiddenTerminalInput&) = delete;
  HiddenTerminalInput& operator=(const HiddenTerminalInput&) = delete;

 private:
  static constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  void restoreHandlers() {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  std::array<struct sigaction, kSignals.size()> previous_{};
  bool active_ = false;
};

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
