/*
 * Turns off echo on a terminal on standard input for the life of a HiddenTerminalInput. The
 * settings to put back live in one file-level variable, read both by the destructor and by a
 * signal handler. The handler puts the settings back, sets the signal's default action again and
 * raises the signal once more, so the process still ends by that signal.
 */
#include "cmd/vorlen/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstddef>

namespace vorlen {
namespace {

// The terminal settings to put back if a signal ends the process while echo is off.
termios savedTerminal;

extern "C" void restoreTerminalAndRaise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

HiddenTerminalInput::HiddenTerminalInput() {
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = restoreTerminalAndRaise;
  ::sigemptyset(&sa.sa_mask);
  // The handlers go in before echo goes off, so a signal at any later point finds settings to put
  // back. previous_[i] keeps the handler that was there before, which restoreHandlers reinstalls.
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  // If echo could not be turned off, the destructor will do nothing, so the old handlers must go
  // back here.
  if (!active_) restoreHandlers();
}

HiddenTerminalInput::~HiddenTerminalInput() {
  if (!active_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  restoreHandlers();
}

void HiddenTerminalInput::restoreHandlers() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

}  // namespace vorlen
