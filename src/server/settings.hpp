#pragma once

#include "server/server.hpp"
#include "web/mode.hpp"

namespace tally::server {

struct WebSettings {
  web::Mode mode = web::Mode::debug;
  ServerOptions server;
  // Logins that may wait for a password check; past them, 503.
  std::size_t loginQueue = 64;
};

// Reads the web front's TALLY_* variables (see the README for each and its
// default). Throws SettingError naming the variable that cannot be used.
WebSettings readWebSettings();

}  // namespace tally::server
