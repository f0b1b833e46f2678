#pragma once

#include <optional>
#include <string_view>

namespace tally::web {

enum class Mode { debug, release, test };

// "debug", "release" or "test"; an unset or empty variable means debug.
// Anything else gives nothing.
std::optional<Mode> parseMode(std::string_view value);

// The mode is set once at start-up, before any thread is started.
void setMode(Mode mode) noexcept;
Mode mode() noexcept;
inline bool debugMode() noexcept { return mode() == Mode::debug; }

// In debug mode, writes "[TALLY-debug] " and `text` to standard output.
// `text` carries its own line break.
void debugPrint(std::string_view text);

}  // namespace tally::web
