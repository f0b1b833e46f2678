// The read routes answered from the read cache (web/read_cache.hpp): for
// each, the tables its replies are made of and whom they depend on, beside
// the route rather than inside its handler.

#pragma once

#include "routes/services.hpp"
#include "web/read_cache.hpp"

#include <string>
#include <vector>

namespace tally::routes {

// A cached read route: its path (the metrics' label), every table its
// handler reads (a table a trigger of another table's write fills counts
// only when the handler reads it), and whom its replies depend on.
struct CachedRoute {
  std::string path;
  std::vector<std::string> tables;
  web::Audience audience = web::Audience::anyone;
  // The core routes' 200s keep their headers exactly: an ETag only when asked.
  bool tagAlways = true;
};

// Puts a read handler behind the cache step of `services.readCache`, fed by
// the change counts of `services.db`; without a cache, the handler as it is.
// Goes inside the session step (WithSession), which the caller part of the
// key reads.
struct CachedReads {
  const Services& services;
  web::Handler operator()(const CachedRoute& route, web::Handler handler) const;
};

}  // namespace tally::routes
