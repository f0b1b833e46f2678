#pragma once

#include "http/client_address.hpp"
#include "http/host_check.hpp"
#include "web/router.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tally::server {

// Threads of their own for the routes that name the lane (RouteOptions::lane).
struct LaneOptions {
  std::string name;
  std::size_t threads = 1;
  std::size_t queue = 0;  // requests that may wait for a thread; past them, 503
  // Places (running or waiting) that the requests of one client address
  // (its group, see http::addressGroup, of the address a trusted proxy
  // forwards) may hold; past them, 503 too. 0: no bound of its own.
  std::size_t share = 0;
};

struct ServerOptions {
  std::string address = "localhost:8080";  // host:port; port 0 picks a free one
  std::size_t headLimit = 64 * 1024;       // bigger heads get 431
  std::size_t bodyLimit = 1024 * 1024;     // bigger bodies get 413, unread
  // For a request head, and for each wait after it (a read, or the socket
  // taking more of a reply: a slow reader is served as long as it reads).
  std::chrono::milliseconds headTimeout{30'000};
  std::chrono::milliseconds idleTimeout{60'000};  // between requests on a kept-alive connection
  std::size_t ioThreads = 0;                      // 0: one per core
  std::size_t workers = 32;                       // threads for blocking routes
  http::TrustedProxies trustedProxies;
  // The one header whose client address is believed from those proxies.
  std::string clientAddressHeader{http::kForwardedFor};

  // What a request's head must name, and where its handlers run.
  // The Host names answered; nothing: AllowedHosts::defaults of the
  // listening address's host. Others get 421.
  std::optional<http::AllowedHosts> hosts;
  std::vector<LaneOptions> lanes;
  // Bounds on what clients can make the server hold (see ConnectionLimits
  // and ReplyBudget for the rules).
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerClient = 512;           // by the connection's own address (IPv6: its /64)
  std::size_t maxPendingReplyBytes = 128 << 20;        // replies built and not yet sent, in all
  std::chrono::milliseconds firstByteTimeout{10'000};  // for a new connection's first byte
  // SIGTERM and SIGINT stop the server in order (see stopping.hpp), giving
  // the requests under way this long; off, signals keep their default action.
  bool stopOnSignals = false;
  std::chrono::milliseconds stopGrace{10'000};
  // Runs on an I/O thread once per pass over its ready connections, before
  // the first request of the pass is routed (the read cache looks for
  // another process's writes there). Must be quick and must not wait; it
  // must not throw. Empty: nothing.
  std::function<void()> eachBatch;
};

// The HTTP/1.1 server: accepts on the loopback address, reads each request
// with the limits above, runs it through the router, and writes the reply.
// Connections are served concurrently; handlers of blocking routes run on
// worker threads (or their lane's) so that waiting for the database never
// holds up others.
//
// A request is refused before any handler sees it (400, 413, 431, the
// connection closed) when its head is malformed, too large, or framed so
// that its end is open to doubt (see framing.hpp); it is answered 421 with no
// body, through the middleware so that it is logged, and the connection
// closed, when it names a host that `hosts` does not allow. An HTTP/1.0
// request without Host is served: no browser sends one, so no page of
// another site can be behind it.
//
// A connection over a cap gets a short 503 with Retry-After (or is closed at
// once while many such replies are under way), and each burst of refusals
// is told in one line on standard output.
class Server {
 public:
  // Throws std::invalid_argument when a route names a lane that `options`
  // does not have.
  Server(const web::Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener. Throws std::runtime_error whose what() is the
  // system's text alone ("Address already in use"), or std::invalid_argument
  // for an address that is not host:port, when it cannot.
  void listen();

  // "localhost:41234": the host as configured and the port actually bound.
  std::string boundAddress() const;

  // Serves until stop(), or until an orderly stop on a signal (when
  // `stopOnSignals`) has let the requests under way finish; blocks the
  // calling thread, which serves too. After a stop on a signal no connection
  // is served any more, but handlers still running on the workers finish
  // when the Server goes.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tally::server
