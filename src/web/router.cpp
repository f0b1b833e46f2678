/*
 * Builds the route table and resolves a method and path against it. Adding a route checks its
 * options, gives it its own copy of the middleware with the handler last, and appends it to the
 * table. A lookup tries exact paths, then wildcards, then a redirect that adds or removes a
 * trailing slash. Matches point into the table's vector, so adding a route can leave earlier
 * matches dangling.
 */
#include "web/router.hpp"

#include "web/mode.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace tally::web {

Router::Router(HandlerChain middleware) : middleware_(std::move(middleware)) {}

void Router::add(std::string method, std::string path, std::string handlerName, Handler handler, Work work) {
  RouteOptions options;
  options.work = work;
  add(std::move(method), std::move(path), std::move(handlerName), std::move(handler), std::move(options));
}

void Router::add(std::string method, std::string path, std::string handlerName, Handler handler,
                 RouteOptions options) {
  // The checks come before the moves, so the messages can still use the path, and a throw leaves
  // the table unchanged.
  if (options.work != Work::blocking && (options.inPlace || !options.lane.empty() || options.turns)) {
    throw std::invalid_argument("only a blocking route runs in place, on a lane or by turns: " + path);
  }
  if (options.inPlace && !options.lane.empty()) {
    throw std::invalid_argument("a route on a lane cannot also run in place: " + path);
  }
  if (options.inPlaceFor && !options.inPlace) {
    throw std::invalid_argument("only a route in place chooses the requests tried in place: " + path);
  }
  Route route;
  route.method = std::move(method);
  route.path = std::move(path);
  route.handlerName = std::move(handlerName);
  route.work = options.work;
  route.inPlace = options.inPlace;
  route.inPlaceFor = std::move(options.inPlaceFor);
  route.lane = std::move(options.lane);
  route.admit = std::move(options.admit);
  route.quiet = options.quiet;
  // The size before the push_back below is the position this route will take.
  route.index = routes_.size();
  route.turns = std::move(options.turns);
  route.streams = options.streams;
  route.chain = withMiddleware(std::move(handler));
  if (const auto star = route.path.find("/*"); star != std::string::npos) {
    route.prefix = route.path.substr(0, star);
    route.wildcard = route.path.substr(star + 2);
    if (route.wildcard.empty() || route.wildcard.find('/') != std::string::npos) {
      throw std::invalid_argument("a wildcard must name the rest of the path: " + route.path);
    }
  }
  debugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)\n", route.method, route.path, route.handlerName,
                         route.chain.size()));
  routes_.push_back(std::move(route));
}

void Router::setFallback(Handler fallback) { fallback_ = withMiddleware(std::move(fallback)); }

HandlerChain Router::withMiddleware(Handler last) const {
  HandlerChain chain = middleware_;
  chain.push_back(std::move(last));
  return chain;
}

// Wildcard routes are skipped, so their pattern text never matches literally. Of two equal routes,
// the first added wins.
const Route* Router::exact(std::string_view method, std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.wildcard.empty() && r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

const Route* Router::wildcard(std::string_view method, std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.wildcard.empty() || r.method != method) continue;
    // For prefix "/files", both "/files/" and "/files/a" match, but "/files" and "/filesystem" do
    // not. The first route added wins, not the longest prefix.
    if (path.size() > r.prefix.size() && path.starts_with(r.prefix) && path[r.prefix.size()] == '/')
      return &r;
  }
  return nullptr;
}

Match Router::find(std::string_view method, std::string_view path, std::string_view query) const {
  Match match;
  if (const Route* r = exact(method, path)) {
    match.route = r;
    return match;
  }
  if (const Route* r = wildcard(method, path)) {
    match.route = r;
    // The parameter keeps its leading slash: "/files/a.txt" gives "/a.txt".
    match.params.emplace_back(r->wildcard, std::string(path.substr(r->prefix.size())));
    return match;
  }

  // A path that differs from a route of this method only by a trailing slash
  // is sent to the route's own path; "/" itself never is.
  std::string target;
  if (path.size() > 1 && path.back() == '/') {
    const std::string_view trimmed = path.substr(0, path.size() - 1);
    if (exact(method, trimmed)) target = trimmed;
  } else if (path != "/") {
    const std::string withSlash = std::string(path) + '/';
    if (exact(method, withSlash)) {
      target = withSlash;
    } else {
      for (const Route& r : routes_) {
        // A wildcard's bare prefix matched nothing above, so "/files" is sent to "/files/", which
        // the wildcard takes.
        if (!r.wildcard.empty() && r.method == method && r.prefix == path) target = withSlash;
      }
    }
  }
  if (!target.empty()) {
    std::string location = target;
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    // 307 makes the client repeat the method and body, whereas after a 301 many clients turn a
    // POST into a GET.
    match.redirect = Redirect{method == "GET" ? 301 : 307, std::move(target), std::move(location)};
  }
  // A path known only under another method also ends here with no route and no redirect, because
  // each step compares the method.
  return match;
}

}  // namespace tally::web
