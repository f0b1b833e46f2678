#pragma once

#include "web/context.hpp"

namespace tally::web {

// The middleware that keeps data replies out of caches and away from type
// guessing. Every reply of the API, with or without a body, and the
// fallback's 404 may hold personal data (or tell who is signed in): once the
// chain after it has run, each reply that is not one of the site's own
// documents gets "X-Content-Type-Options: nosniff" and, unless its handler
// chose a Cache-Control of its own, "Cache-Control: no-store". The site's
// documents (the page, the scripts) are the replies that carry the headers
// of setSecurityHeaders; they keep the caching their handler chose. It goes
// before recovery in the chain, so that the 500 which recovery makes of a
// failed handler gets the headers too. Thread-safe.
Handler privateReplies();

}  // namespace tally::web
