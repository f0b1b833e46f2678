/*
 * Builds the web front's settings from environment variables, starting from the defaults that
 * WebSettings and ServerOptions carry. Values are read in one pass, and the first one that cannot
 * be used ends it with an exception, so a caller never gets half-read settings. Parsers that throw
 * std::invalid_argument have it turned into a SettingError that names the variable.
 */
#include "server/settings.hpp"

#include "base/environment.hpp"

#include <fmt/format.h>

namespace tally::server {

WebSettings readWebSettings() {
  WebSettings s;
  const std::string modeText = base::envText("TALLY_MODE", "");
  const auto mode = web::parseMode(modeText);
  if (!mode) {
    throw base::SettingError(
        fmt::format("TALLY_MODE=\"{}\" is not a mode: use \"debug\", \"release\" or \"test\"", modeText));
  }
  s.mode = *mode;

  ServerOptions& o = s.server;
  o.address = base::envText("TALLY_ADDR", o.address);
  // The defaults from here to TALLY_WORKERS are literals that repeat those of ServerOptions, so a
  // new default there takes effect only when changed here too.
  o.headLimit = static_cast<std::size_t>(base::envInteger("TALLY_MAX_HEAD_BYTES", 64 * 1024, 1024, 16 << 20));
  // The upper bound, 4 GiB, needs the 64-bit operand: 1 << 32 would overflow a 32-bit int.
  o.bodyLimit =
      static_cast<std::size_t>(base::envInteger("TALLY_MAX_BODY_BYTES", 1 << 20, 0, std::int64_t{1} << 32));
  o.headTimeout = std::chrono::seconds(base::envInteger("TALLY_HEAD_TIMEOUT_SECONDS", 30, 1, 3600));
  o.idleTimeout = std::chrono::seconds(base::envInteger("TALLY_IDLE_TIMEOUT_SECONDS", 60, 1, 86400));
  o.ioThreads = static_cast<std::size_t>(base::envInteger("TALLY_IO_THREADS", 0, 0, 1024));
  o.workers = static_cast<std::size_t>(base::envInteger("TALLY_WORKERS", 32, 1, 4096));
  try {
    o.trustedProxies = http::TrustedProxies::parse(base::envText("TALLY_TRUSTED_PROXIES", ""));
  } catch (const std::invalid_argument& e) {
    throw base::SettingError(fmt::format("TALLY_TRUSTED_PROXIES: {}", e.what()));
  }
  try {
    o.clientAddressHeader = http::parseClientAddressHeader(
        base::envText("TALLY_CLIENT_ADDRESS_HEADER", std::string(http::kForwardedFor)));
  } catch (const std::invalid_argument& e) {
    throw base::SettingError(fmt::format("TALLY_CLIENT_ADDRESS_HEADER: {}", e.what()));
  }

  // What a request must name, and the logins' lane.
  if (const std::string hosts = base::envText("TALLY_HOSTS", ""); !hosts.empty()) {
    try {
      // Left unset otherwise, which makes the server answer to the defaults of its listening
      // address's host.
      o.hosts = http::AllowedHosts::parse(hosts);
    } catch (const std::invalid_argument& e) {
      throw base::SettingError(fmt::format("TALLY_HOSTS: {}", e.what()));
    }
  }
  s.loginQueue = static_cast<std::size_t>(base::envInteger("TALLY_LOGIN_QUEUE", 64, 0, 100000));
  // What clients can make the server hold: connections and reply memory.
  o.maxConnections = static_cast<std::size_t>(
      base::envInteger("TALLY_MAX_CONNECTIONS", static_cast<std::int64_t>(o.maxConnections), 1, 1'000'000));
  o.maxConnectionsPerClient = static_cast<std::size_t>(
      base::envInteger("TALLY_MAX_CONNECTIONS_PER_CLIENT",
                       static_cast<std::int64_t>(o.maxConnectionsPerClient), 1, 1'000'000));
  o.maxPendingReplyBytes = static_cast<std::size_t>(
      base::envInteger("TALLY_MAX_PENDING_REPLY_BYTES", static_cast<std::int64_t>(o.maxPendingReplyBytes),
                       64 * 1024, std::int64_t{1} << 40));
  o.firstByteTimeout =
      std::chrono::seconds(base::envInteger("TALLY_FIRST_BYTE_TIMEOUT_SECONDS", 10, 1, 3600));
  // Zero is allowed: the deadline is then the moment of the signal, so connections still open
  // after the idle ones are closed get dropped without a wait.
  o.stopGrace = std::chrono::seconds(base::envInteger("TALLY_SHUTDOWN_SECONDS", 10, 0, 3600));
  return s;
}

}  // namespace tally::server
