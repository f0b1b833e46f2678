/*
 * Builds the cache step around a read handler: a policy with a version summed from table change
 * counts and a caller key taken from the session, handed with the handler to web::cachedReply. The
 * slots are looked up once, when the route is added, so working out a version only adds up counts.
 */
#include "routes/cached_reads.hpp"

#include "auth/session_step.hpp"
#include "store/table_changes.hpp"

#include <fmt/format.h>

#include <utility>

namespace tally::routes {

namespace {

// The caller part of the key: "-" for no one, else the role, and for a
// reply of the person's own their id before it.
std::string callerKey(const web::Context& c, web::Audience audience) {
  const std::optional<auth::SessionUser>& user = auth::callerOf(c);
  if (!user) return "-";
  // Person 7 with the role "admin" gives "7:admin"; with the role in it, a changed role makes a
  // new key.
  if (audience == web::Audience::byPerson) return fmt::format("{}:{}", user->uid, user->role);
  return user->role;
}

}  // namespace

web::Handler CachedReads::operator()(const CachedRoute& route, web::Handler handler) const {
  if (services.readCache == nullptr) return handler;
  store::TableChanges& changes = services.db.pool().changes();
  std::vector<std::size_t> slots;
  for (const std::string& table : route.tables) slots.push_back(changes.slotOf(table));
  web::CachePolicy policy{.name = route.path,
                          .version =
                              [&changes, slots = std::move(slots)] {
                                // With counts 4 and 7 the version is 11, and one more change to
                                // either table makes it 12. The sum tells states apart only while
                                // no count falls.
                                web::ReadVersion version = 0;
                                for (const std::size_t slot : slots) version += changes.count(slot);
                                return version;
                              },
                          .caller = {},
                          .tagAlways = route.tagAlways};
  if (route.audience != web::Audience::anyone) {
    policy.caller = [audience = route.audience](const web::Context& c) { return callerKey(c, audience); };
  }
  return web::cachedReply(*services.readCache, std::move(policy), std::move(handler));
}

}  // namespace tally::routes
