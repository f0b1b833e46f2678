/*
 * Gets a new password from a person at a terminal or from piped input, whichever standard input
 * is. At a terminal, each of the two prompts holds its own EchoOff, which hides the typing and
 * puts the terminal and the signal handlers back on return or throw. The settings lie in a global
 * because a signal handler takes no other argument than the signal number.
 */
#include "password_input.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace tally::admin {

namespace {

// The terminal's settings while echo is off, for the signal handler to put
// back if the tool is interrupted at the prompt.
termios savedTerminal{};

// Puts the default action back and raises the signal again, so the process still dies of that
// signal and its parent sees so. The parameter hides the function signal(), hence the :: before
// the call.
extern "C" void restoreTerminalAndDie(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Turns the terminal's echo off for as long as it lives.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0)
      throw std::runtime_error("cannot read the terminal settings");
    // The handlers go in after the settings are read, since they write them back, and before echo
    // goes off, so an interrupt cannot leave the terminal silent.
    for (Saved& s : saved_) s.previous = ::signal(s.signal, restoreTerminalAndDie);
    termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line break after the password still shows
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
      // The destructor does not run when a constructor throws, so the handlers are put back here.
      restoreSignals();
      throw std::runtime_error("cannot turn off the terminal's echo");
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    // Last, so that a signal arriving before the terminal is restored still meets the restoring
    // handler.
    restoreSignals();
  }

 private:
  using SignalHandler = void (*)(int);
  struct Saved {
    int signal;
    SignalHandler previous;
  };

  void restoreSignals() noexcept {
    for (const Saved& s : saved_) ::signal(s.signal, s.previous);
  }

  Saved saved_[4] = {{SIGINT, SIG_DFL}, {SIGTERM, SIG_DFL}, {SIGHUP, SIG_DFL}, {SIGQUIT, SIG_DFL}};
};

std::string askQuietly(const std::string& prompt) {
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  const EchoOff quiet;
  std::string line;
  if (!std::getline(std::cin, line)) throw std::runtime_error("no password was typed");
  return line;
}

std::string fromTerminal(const std::string& name) {
  std::string first = askQuietly("New password for " + name + ": ");
  if (first.empty()) throw std::runtime_error("the password must not be empty");
  const std::string second = askQuietly("The same password again: ");
  if (first != second) throw std::runtime_error("the two passwords differ; nothing was changed");
  return first;
}

std::string fromInput() {
  std::string line;
  // getline fails only when it reads nothing at all, so a last line without a line break is
  // accepted. A lone line break succeeds with an empty line and is refused below.
  if (!std::getline(std::cin, line) && line.empty()) {
    throw std::runtime_error("no password on standard input (one line is read)");
  }
  if (line.empty()) throw std::runtime_error("the password must not be empty");
  return line;
}

}  // namespace

std::string readNewPassword(const std::string& name) {
  return ::isatty(STDIN_FILENO) ? fromTerminal(name) : fromInput();
}

}  // namespace tally::admin
