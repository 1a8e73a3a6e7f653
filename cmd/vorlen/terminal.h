// Reading a secret from a terminal without showing it.
//
//   {
//     HiddenTerminalInput hidden;        // echo off while it lives
//     std::getline(std::cin, token);
//   }                                    // echo back on
#pragma once

#include <signal.h>

#include <array>

namespace vorlen {

// While it lives, a terminal on standard input does not echo what is typed, so a pasted
// token does not stay on the screen or in its scroll-back. The line feed is still echoed
// (ECHONL), so the next output starts on a line of its own. Ctrl+C and the other signals
// that end the process put the terminal back first. Does nothing when standard input is
// not a terminal.
class HiddenTerminalInput {
 public:
  HiddenTerminalInput();
  ~HiddenTerminalInput();
  HiddenTerminalInput(const HiddenTerminalInput&) = delete;
  HiddenTerminalInput& operator=(const HiddenTerminalInput&) = delete;

 private:
  static constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  void restoreHandlers();

  std::array<struct sigaction, kSignals.size()> previous_{};  // handlers to put back
  bool active_ = false;  // echo was turned off and must be turned back on
};

}  // namespace vorlen
