#pragma once

#include "web/context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::web {

// Where a route's handlers run: on the connection's I/O thread, or on the
// worker threads for handlers that may block (every database call may wait
// for a lock), so that they never hold up requests that do not.
enum class Work { immediate, blocking };

struct Route {
  std::string method;
  std::string path;  // exact, or a prefix ending in "/*name" for a wildcard route
  std::string handlerName;
  Work work = Work::immediate;
  HandlerChain chain;  // the common middleware, then the handler

  // For a wildcard route, the part before "/*", and the parameter's name.
  std::string prefix;
  std::string wildcard;
};

struct Redirect {
  int status;            // 301 for GET, 307 for other methods
  std::string path;      // the route's path
  std::string location;  // the path with the request's query string
};

// What a request's method and path lead to: a route (with its parameters), a
// trailing-slash redirect, or the fallback chain.
struct Match {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<Redirect> redirect;
};

// The route table. Routes are added at start-up, before serving; afterwards
// it is only read and is safe to share between threads.
class Router {
 public:
  // `middleware` runs before every handler, and before the fallback.
  explicit Router(HandlerChain middleware);

  // Adds a route for an exact path, or for a path ending in "/*name", which
  // takes the rest of the path (from its "/") into the parameter `name`.
  // In debug mode prints the route's line.
  void add(std::string method, std::string path, std::string handlerName, Handler handler,
           Work work = Work::immediate);

  // The chain for requests that match no route: the middleware, then `fallback`.
  void setFallback(Handler fallback);
  const HandlerChain& fallbackChain() const noexcept { return fallback_; }

  // Looks up `path` (percent-decoded) among the routes of `method`. `query`
  // is the raw query string, carried into a redirect's location.
  Match find(std::string_view method, std::string_view path, std::string_view query) const;

  const std::vector<Route>& routes() const noexcept { return routes_; }

 private:
  const Route* exact(std::string_view method, std::string_view path) const;
  const Route* wildcard(std::string_view method, std::string_view path) const;

  HandlerChain middleware_;
  HandlerChain fallback_;
  std::vector<Route> routes_;
};

}  // namespace tally::web
