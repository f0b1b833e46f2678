#pragma once

#include "web/client_address.hpp"
#include "web/router.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace tally::web {

struct ServerOptions {
  std::string address = "localhost:8080";  // host:port; port 0 picks a free one
  std::size_t headLimit = 64 * 1024;        // bigger heads get 431
  std::size_t bodyLimit = 1024 * 1024;      // bigger bodies get 413, unread
  std::chrono::milliseconds headTimeout{30'000};  // for a request head, and for each read or write after it
  std::chrono::milliseconds idleTimeout{60'000};  // between requests on a kept-alive connection
  std::size_t ioThreads = 0;                      // 0: one per core
  std::size_t workers = 32;                       // threads for blocking routes
  TrustedProxies trustedProxies;

  // Bounds on what clients can make the server hold (see ConnectionLimits
  // and ReplyBudget for the rules).
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerClient = 512;         // by the connection's own address (IPv6: its /64)
  std::size_t maxPendingReplyBytes = 128 << 20;      // replies built and not yet sent, in all
  std::chrono::milliseconds firstByteTimeout{10'000};  // for a new connection's first byte
};

// The HTTP/1.1 server: accepts on the loopback address, reads each request
// with the limits above, runs it through the router, and writes the reply.
// Connections are served concurrently; handlers of blocking routes run on
// worker threads so that waiting for the database never holds up others.
// A connection over a cap gets a short 503 with Retry-After (or is closed at
// once while many such replies are under way), and each burst of refusals
// is told in one line on standard output.
class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener. Throws std::system_error (or std::invalid_argument
  // for an address that is not host:port) when it cannot.
  void listen();

  // "localhost:41234": the host as configured and the port actually bound.
  std::string boundAddress() const;

  // Serves until stop(); blocks the calling thread, which serves too.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tally::web
