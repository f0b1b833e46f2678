#pragma once

#include "web/context.hpp"
#include "web/turns.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::web {

// Where a route's handlers run: on the connection's I/O thread, or on the
// worker threads for handlers that may block (every database call may wait
// for a lock), so that they never hold up requests that do not.
enum class Work { immediate, blocking };

// Decides on a request's head, before its body is read, whether the body is
// worth reading (and a "100 Continue" worth sending). Runs on the I/O thread,
// so it must be quick and must not wait for the store. The request has its
// method, target and headers; its body is still empty.
using Admission = std::function<bool(const http::Request&)>;

// Names, on a request's head, the Turns it must hold from before its
// handlers run until its reply is sent, or null for none. Runs on the I/O
// thread: quick, no store.
using TurnChoice = std::function<Turns*(const http::Request&)>;

// Names, on a request's head, whether a route marked inPlace is tried in
// place for it. Runs on the I/O thread: quick, no store.
using InPlaceChoice = std::function<bool(const http::Request&)>;

// How a route is run. The defaults: on the I/O thread, nothing tried first.
//
// Running in place, and the retry it may cost. A worker is a detour that
// costs more than a fast read, so a blocking route may be marked `inPlace`:
// its chain then runs first on the I/O thread, where every wait of the store
// (for its turn, a lock, the disk, more than base::kRowsWithoutWaiting rows
// of one result) throws base::WouldWait instead of waiting. When one does,
// that attempt's Context is dropped unseen and the whole chain runs again,
// from the start, on a worker (tally_http_in_place_retries_total counts
// those). So the handlers of an in-place route may run twice for one
// request, and before their last call into the store they must not:
//   - change anything outside their Context that a second run would change
//     again (no write to the store, no new session, no count of a failed
//     login); refreshing something to the same effect, such as noting a
//     session's use, is fine;
//   - catch base::WouldWait, or catch (...) without throwing it on, since
//     the retry relies on it reaching the server;
//   - block on anything but the store (a lock held elsewhere, a sleep, a
//     password check), which would hold up the I/O thread and every
//     connection on it;
//   - keep state from one run for the next: the second run starts from a
//     fresh Context with the request as it came.
// Only reads belong there; a route that writes is plainly `blocking`. The
// routes that may run twice are those of the `read` kind of
// routes/route_kinds.cpp (the lists, the leaderboard and series, the
// session, the management lists, a sign-in link's owner): each reads the
// store and answers from what it read, changing nothing, and their session
// step only notes a use, which a second run notes to the same effect. A
// request whose answer takes more rows than an attempt may step is not tried at all (`inPlaceFor`): the whole
// history, read in batches of a thousand rows, goes to a worker straight away, and so does the export, which
// is never in place.
//
// A failure of the store. The core ledger routes (/login, /getUsers,
// /getTasks, /addTask, /getHistory, /completeTask) answer it with their own
// fixed statuses: 304 for a write that could not be stored, 500 through
// recovery for a read whose query fails. Every other route answers it one
// way, through api::answeringStoreFailures around its whole chain: a file
// that stayed locked past the busy timeout is 503 with "Retry-After: 1" and
// no body (nothing was changed; asking again later may work); any other
// failure reaches recovery, 500 with no body. Their handlers let
// store::Error pass for that, and catch it only to answer otherwise on
// purpose (a part of a reply read another way).
struct RouteOptions {
  Work work = Work::immediate;
  // Blocking routes only: tried on the I/O thread first (see above).
  bool inPlace = false;
  // Routes marked inPlace only: the requests tried in place, those whose
  // attempt can finish there. Empty: every request.
  InPlaceChoice inPlaceFor;
  // Blocking routes only: the name of the lane (ServerOptions::lanes) whose
  // threads run the handlers instead of the shared workers, so that a flood
  // of this route never takes the workers from the others. When the lane's
  // queue is full the request is answered 503 with "Retry-After: 1" and no
  // body, through the middleware. Empty: the shared workers.
  std::string lane;
  // Checked before the body is read. When it refuses, no "100 Continue" is
  // sent, the body is not read (the handlers see an empty one) and the
  // connection closes after the reply. Empty: every body is read.
  Admission admit;
  // No log line per request: for routes that monitors poll, whose handler
  // tells the log itself what deserves a line.
  bool quiet = false;
  // Blocking routes only: requests it names wait, without a thread, for a
  // turn of theirs before the handlers run, and hold it until the last byte
  // of the reply is written (a streamed reply above all). Empty: none.
  TurnChoice turns;
  // Whether the reply may come as a stream (a BodyStream on the response),
  // which holds its batches while it is sent: such a handler starts only
  // with that much room in the reply budget, however small its route's
  // replies have been. The others start on their route's estimate.
  bool streams = false;
};

struct Route {
  std::string method;
  std::string path;  // exact, or a prefix ending in "/*name" for a wildcard route
  std::string handlerName;
  Work work = Work::immediate;
  bool inPlace = false;
  InPlaceChoice inPlaceFor;
  std::string lane;
  Admission admit;
  bool quiet = false;
  std::size_t index = 0;  // its place in Router::routes()
  TurnChoice turns;
  bool streams = false;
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
  // In debug mode prints the route's line. Throws std::invalid_argument for
  // a malformed wildcard, and for `inPlace` or a lane on a route that is not
  // blocking (turns too), or both on one route (a lane bounds its work; in place would
  // slip past the bound), and for `inPlaceFor` on a route not in place.
  void add(std::string method, std::string path, std::string handlerName, Handler handler,
           RouteOptions options);
  void add(std::string method, std::string path, std::string handlerName, Handler handler,
           Work work = Work::immediate);

  // The chain for requests that match no route: the middleware, then `fallback`.
  void setFallback(Handler fallback);
  const HandlerChain& fallbackChain() const noexcept { return fallback_; }

  // The middleware, then `last`: for the replies the server makes itself
  // (a refusal) that still belong in the log.
  HandlerChain withMiddleware(Handler last) const;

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
