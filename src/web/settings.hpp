#pragma once

#include "web/mode.hpp"
#include "web/server.hpp"

namespace tally::web {

struct WebSettings {
  Mode mode = Mode::debug;
  ServerOptions server;
};

// Reads the web front's TALLY_* variables (see the README for each and its
// default). Throws SettingError naming the variable that cannot be used.
WebSettings readWebSettings();

}  // namespace tally::web
