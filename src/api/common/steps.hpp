#pragma once

#include "ledger/record_scan.hpp"
#include "store/database.hpp"
#include "web/context.hpp"
#include "web/json_exchange.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tally::api {

// The steps that the list and insert endpoints share.

// Reads every row of `rows` into a list of R. A row that cannot be read
// answers 404 with the bare list read before it and gives nothing. Stepping
// that fails (rather than reaching the end) throws, so recovery answers 500
// instead of passing off part of the table as all of it.
template <record::FlatRecord R>
std::optional<std::vector<R>> readAll(web::Context& c, store::Rows& rows) {
  std::vector<R> list;
  if (const std::optional<store::Error> unreadable = ledger::readRowsInto(rows, list)) {
    c.recordError({unreadable->what(), {}, true});
    web::Reply(c, 404, list);
    return std::nullopt;
  }
  return list;
}

// Replies 200 with every row of `rows` in the list record `List` (a
// record::ListOf); a row that cannot be read answers as readAll does.
template <class List>
void replyWithAll(web::Context& c, store::Rows& rows) {
  std::optional<std::vector<typename List::Element>> items = readAll<typename List::Element>(c, rows);
  if (!items) return;
  web::Reply(c, 200, List{std::move(*items)});
}

// A write that could not be stored: the error noted for the log, and 304
// with no body, which is how the insert routes have always said so.
inline void answerNotStored(web::Context& c, const store::Error& e) {
  c.recordError({e.what(), {}, true});
  c.status(304);
  c.writeHeaderNow();
}

// Prepares `sql` and executes it with `arguments`. Answers 304 and gives
// false when either fails; the statement is closed on every path.
inline bool executeOr304(web::Context& c, store::Database& db, std::string_view sql,
                         std::initializer_list<store::Argument> arguments) {
  try {
    store::Statement statement = db.prepare(sql);
    statement.execute(arguments);
    return true;
  } catch (const store::Error& e) {
    answerNotStored(c, e);
    return false;
  }
}

}  // namespace tally::api
