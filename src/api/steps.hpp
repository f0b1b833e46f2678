#pragma once

#include "api/record_scan.hpp"
#include "store/database.hpp"
#include "web/context.hpp"
#include "web/json_exchange.hpp"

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
  while (rows.Next()) {
    R item;
    try {
      scanRecord(rows, item);
    } catch (const store::Error& e) {
      rows.Close();
      c.recordError({e.what(), {}, true});
      web::Reply(c, 404, list);
      return std::nullopt;
    }
    list.push_back(std::move(item));
  }
  if (const store::Error* failed = rows.Err()) throw *failed;
  return list;
}

// Prepares `sql` and executes it with `arguments`. Answers 304 and gives
// false when either fails; the statement is closed on every path.
inline bool executeOr304(web::Context& c, store::Database& db, std::string_view sql,
                         std::initializer_list<store::Argument> arguments) {
  try {
    store::Statement statement = db.Prepare(sql);
    statement.Execute(arguments);
    return true;
  } catch (const store::Error& e) {
    c.recordError({e.what(), {}, true});
    c.status(304);
    c.writeHeaderNow();
    return false;
  }
}

}  // namespace tally::api
