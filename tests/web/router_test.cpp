/*
 * Checks which handler chain a request leads to and how such a chain runs. The first test fills a
 * table of routes and looks up method, path and query in it, expecting a route, a redirect or
 * neither. The others add routes with middleware or options, inspect what was stored, and run
 * chains through a context, where a handler passes control on with next() and ends the chain with
 * abort(). The last test uses a context without handlers to show when a status can still change.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tally::web {
namespace {

Router tableLikeTheService() {
  Router router({});
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/login"},
                                                        {"POST", "/completeTask"},
                                                        {"POST", "/addTask"},
                                                        {"GET", "/getTasks"},
                                                        {"GET", "/getHistory"},
                                                        {"GET", "/"},
                                                        {"GET", "/scripts/*filepath"},
                                                        {"HEAD", "/scripts/*filepath"}}) {
    // The wildcard path is registered for GET and for HEAD, because HEAD is not derived from GET:
    // the table below expects HEAD /getTasks to find nothing.
    router.add(method, path, method + path, [](Context&) {});
  }
  // Even with a fallback set, find() reports a null route for an unmatched request. The fallback
  // is reached through fallbackChain() instead.
  router.setFallback([](Context&) {});
  return router;
}

// A row expects a route, a redirect or neither, but not both at once.
struct Case {
  const char* method;
  const char* path;
  const char* query;
  const char* route;     // expected route path, or "" for none
  int redirect;          // expected redirect status, or 0
  const char* location;  // expected Location
  const char* filepath;  // expected wildcard parameter
};

TEST(Router, FindsRoutesRedirectsTrailingSlashesAndFallsBack) {
  const Router router = tableLikeTheService();
  // A redirect is 301 for GET and 307 for other methods, since 307 obliges the client to repeat
  // the method and body. The query is carried over: /getTasks/ with a=1&b=2 leads to
  // /getTasks?a=1&b=2. Only a single slash is added or removed, so /getTasks// finds nothing. The
  // target must also exist for the same method, which is why POST /getTasks/ is not redirected.
  const Case cases[] = {
      {"GET", "/getTasks", "", "/getTasks", 0, "", ""},
      {"GET", "/getTasks/", "", "", 301, "/getTasks", ""},
      {"GET", "/getTasks/", "a=1&b=2", "", 301, "/getTasks?a=1&b=2", ""},
      {"POST", "/login/", "", "", 307, "/login", ""},
      {"POST", "/addTask/", "x", "", 307, "/addTask?x", ""},
      {"GET", "/", "", "/", 0, "", ""},
      {"GET", "//", "", "", 301, "/", ""},
      {"GET", "/gettasks", "", "", 0, "", ""},
      {"GET", "/getTasks//", "", "", 0, "", ""},
      {"POST", "/getTasks", "", "", 0, "", ""},
      {"POST", "/getTasks/", "", "", 0, "", ""},
      {"GET", "/login", "", "", 0, "", ""},
      {"PUT", "/login", "", "", 0, "", ""},
      {"PUT", "/login/", "", "", 0, "", ""},
      {"DELETE", "/getTasks", "", "", 0, "", ""},
      {"HEAD", "/", "", "", 0, "", ""},
      {"HEAD", "/getTasks", "", "", 0, "", ""},
      {"GET", "/scripts/app.js", "", "/scripts/*filepath", 0, "", "/app.js"},
      {"GET", "/scripts/a/b.js", "", "/scripts/*filepath", 0, "", "/a/b.js"},
      {"GET", "/scripts/", "", "/scripts/*filepath", 0, "", "/"},
      {"HEAD", "/scripts/app.js", "", "/scripts/*filepath", 0, "", "/app.js"},
      {"GET", "/scripts", "", "", 301, "/scripts/", ""},
      {"HEAD", "/scripts", "", "", 307, "/scripts/", ""},
      {"GET", "/scriptsx", "", "", 0, "", ""},
      {"POST", "/scripts/app.js", "", "", 0, "", ""},
      {"GET", "/nothing", "", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    const Match m = router.find(c.method, c.path, c.query);
    if (*c.route) {
      // A failed ASSERT leaves the test function, so the lines below cannot dereference a null
      // route.
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->path, c.route);
      EXPECT_EQ(m.route->method, c.method);
    } else {
      EXPECT_EQ(m.route, nullptr);
    }
    if (c.redirect) {
      ASSERT_TRUE(m.redirect);
      EXPECT_EQ(m.redirect->status, c.redirect);
      EXPECT_EQ(m.redirect->location, c.location);
    } else {
      EXPECT_FALSE(m.redirect);
    }
    if (*c.filepath) {
      // The wildcard value keeps its leading slash: /scripts/a/b.js yields /a/b.js, and /scripts/
      // yields a lone slash.
      ASSERT_EQ(m.params.size(), 1u);
      EXPECT_EQ(m.params[0].first, "filepath");
      EXPECT_EQ(m.params[0].second, c.filepath);
    }
  }
}

TEST(Router, EveryChainRunsTheMiddlewareThenTheHandler) {
  std::string trace;
  // Writes on both sides of next() to show the nesting: next() returns once the rest of the chain
  // is done, so "logger-after" comes last.
  Router router({[&](Context& c) {
                   trace += "logger,";
                   c.next();
                   trace += "logger-after,";
                 },
                 [&](Context& c) {
                   trace += "recovery,";
                   c.next();
                 }});
  router.add("GET", "/x", "x", [&](Context&) { trace += "handler,"; });
  router.setFallback([&](Context&) { trace += "fallback,"; });

  // Two middleware and the handler make three entries. The route stores its complete chain, which
  // can be run without asking the router again.
  ASSERT_EQ(router.routes().front().chain.size(), 3u);
  http::Request request;
  Context routed(request, router.routes().front().chain);
  routed.next();
  EXPECT_EQ(trace, "logger,recovery,handler,logger-after,");

  // The recorder is shared, so it is emptied before the fallback runs behind the same two
  // middleware.
  trace.clear();
  Context fallback(request, router.fallbackChain());
  fallback.next();
  EXPECT_EQ(trace, "logger,recovery,fallback,logger-after,");
}

TEST(Router, RoutesKeepTheirAttributesAndRefuseContradictoryOnes) {
  struct Case {
    const char* name;
    Work work;
    bool inPlace;
    const char* lane;
    bool valid;
    // Stands last and has a default, so that rows without a selector can leave it out.
    bool chooses = false;  // with an inPlaceFor
  };
  // The rows spell out three rules: inPlace and lane are accepted only for blocking work, the two
  // exclude each other, and inPlaceFor requires inPlace.
  const Case cases[] = {
      {"immediate", Work::immediate, false, "", true},
      {"blocking", Work::blocking, false, "", true},
      {"blocking, in place", Work::blocking, true, "", true},
      {"blocking, on a lane", Work::blocking, false, "login", true},
      {"immediate, in place", Work::immediate, true, "", false},
      {"immediate, on a lane", Work::immediate, false, "login", false},
      // A lane bounds its work; trying it in place first would slip past the bound.
      {"blocking, in place and on a lane", Work::blocking, true, "login", false},
      {"blocking, in place for some requests", Work::blocking, true, "", true, true},
      // Only a route in place has requests to choose for it.
      {"blocking, choosing but not in place", Work::blocking, false, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router for each row, since the rows share one method and path and a refused row
    // expects an empty route list.
    Router router({});
    RouteOptions options;
    options.work = c.work;
    options.inPlace = c.inPlace;
    options.lane = c.lane;
    options.admit = [](const http::Request& r) { return r.hasHeader("Cookie"); };
    // Otherwise left unset, so that the check below can tell that the stored route has no selector
    // either.
    if (c.chooses) options.inPlaceFor = [](const http::Request& r) { return r.query.empty(); };
    if (!c.valid) {
      EXPECT_THROW(router.add(
                       "POST", "/x", "x", [](Context&) {}, options),
                   std::invalid_argument);
      // A refused add() must leave no half-registered route behind when it throws.
      EXPECT_TRUE(router.routes().empty());
      continue;
    }
    router.add(
        "POST", "/x", "x", [](Context&) {}, options);
    const Match m = router.find("POST", "/x", "");
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.route->work, c.work);
    EXPECT_EQ(m.route->inPlace, c.inPlace);
    EXPECT_EQ(m.route->lane, c.lane);
    ASSERT_TRUE(m.route->admit);
    http::Request withCookie;
    withCookie.headers = {{"Cookie", "a=b"}};
    EXPECT_TRUE(m.route->admit(withCookie));
    EXPECT_FALSE(m.route->admit(http::Request{}));
    ASSERT_EQ(static_cast<bool>(m.route->inPlaceFor), c.chooses);
    if (c.chooses) {
      // The selector accepts requests with an empty query, so a default request may run in place
      // and one with the query "all" may not.
      http::Request asking;
      asking.query = "all";
      EXPECT_TRUE(m.route->inPlaceFor(http::Request{}));
      EXPECT_FALSE(m.route->inPlaceFor(asking));
    }
  }
}

// Running in place is asked for, never inferred: a blocking GET added
// without it goes to the workers.
TEST(Router, ABlockingRouteRunsInPlaceOnlyWhenMarked) {
  Router router({});
  router.add(
      "GET", "/plain", "plain", [](Context&) {}, Work::blocking);
  RouteOptions read;
  read.work = Work::blocking;
  read.inPlace = true;
  router.add(
      "GET", "/read", "read", [](Context&) {}, read);
  // This route was added with a bare Work value, which leaves the other options at their defaults:
  // not in place and no admit function.
  EXPECT_FALSE(router.find("GET", "/plain", "").route->inPlace);
  EXPECT_TRUE(router.find("GET", "/read", "").route->inPlace);
  EXPECT_FALSE(router.find("GET", "/plain", "").route->admit);
}

TEST(Router, TheServersOwnRepliesGoThroughTheMiddleware) {
  std::string trace;
  Router router({[&](Context& c) {
    trace += "logger,";
    c.next();
  }});
  // Builds a chain for a handler that belongs to no route, so a reply made by the server itself,
  // here a 421, still passes the logger.
  const HandlerChain refusal = router.withMiddleware([&](Context& c) {
    trace += "refusal,";
    c.status(421);
  });
  http::Request request;
  Context c(request, refusal);
  c.next();
  EXPECT_EQ(trace, "logger,refusal,");
  EXPECT_EQ(c.response.status, 421);
}

TEST(Router, AbortStopsTheHandlersAfterTheCurrentOne) {
  bool handlerRan = false;
  // The flag can be set only by the route's handler, so finding it still false proves that the
  // chain ended here.
  Router router({[](Context& c) { c.abort(); }});
  router.add("GET", "/x", "x", [&](Context&) { handlerRan = true; });
  http::Request request;
  Context c(request, router.routes().front().chain);
  c.next();
  EXPECT_FALSE(handlerRan);
  EXPECT_TRUE(c.aborted());
}

TEST(Context, StatusCannotChangeOnceTheHeadIsWritten) {
  http::Request request;
  // An empty chain is enough, as the test calls the context's methods itself and never next().
  const HandlerChain none;
  Context c(request, none);
  // Until the head is written the last status wins, so 400 replaces 404. Afterwards the 500 is
  // ignored without an error.
  c.status(404);
  EXPECT_EQ(c.response.status, 404);
  c.status(400);
  c.writeHeaderNow();
  c.status(500);
  EXPECT_EQ(c.response.status, 400);
  EXPECT_TRUE(c.written());
}

}  // namespace
}  // namespace tally::web
