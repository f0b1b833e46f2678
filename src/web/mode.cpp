/*
 * Holds the process-wide mode in one atomic that starts as debug, and gates debug output on it.
 */
#include "web/mode.hpp"
#include "base/text.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

namespace tally::web {

namespace {

std::atomic<Mode> currentMode{Mode::debug};

}  // namespace

std::optional<Mode> parseMode(std::string_view value) {
  if (value.empty() || value == "debug") return Mode::debug;
  if (value == "release") return Mode::release;
  if (value == "test") return Mode::test;
  return std::nullopt;
}

// Relaxed order is enough because the mode is a lone value: no other data is published through it.
void setMode(Mode mode) noexcept { currentMode.store(mode, std::memory_order_relaxed); }

Mode mode() noexcept { return currentMode.load(std::memory_order_relaxed); }

void debugPrint(std::string_view text) {
  if (!debugMode()) return;
  std::string line = "[TALLY-debug] ";
  line.append(text);
  base::writeAll(STDOUT_FILENO, line);
}

}  // namespace tally::web
