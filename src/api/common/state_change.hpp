// The one shape of a handler that changes state: with the form decoded and
// what needs no store checked, it admits the caller, loads what it acts on,
// asks the rule, applies the effect, writes the audit line and commits, all
// in one store::WriteTransaction; then the handler replies. Reading and
// changing in one transaction is what lets only one of two racing changes
// pass the rule.

#pragma once

#include "api/common/form.hpp"
#include "store/database.hpp"
#include "store/write_transaction.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace tally::api {

// How a step refuses a change: what it answers on the reply (a field's 400,
// a state's 409, a bare status). An empty one refuses nothing.
using RefusalAnswer = std::function<void(web::Context&)>;

// A bare status with no body, such as 403 or 404.
RefusalAnswer refusingWith(int status);
// `refusal` as answerRefusal writes it; an empty one for none.
RefusalAnswer refusing(Refusal refusal);

// The admit step of the management routes: 403 with no body unless `caller`
// is, in the file now, an active admin (see isActiveAdmin).
std::function<RefusalAnswer(store::WriteTransaction&)> activeAdminsOnly(std::int64_t caller);

// The steps of a change of a `T` (a person, a claim, a line), run in this order:
//   admit(transaction)        whether the caller may ask, asked of the file
//                             (an admin's role); optional.
//   load(transaction)         what the change acts on; nothing answers
//                             `missing` (404 with no body unless given).
//   rule(transaction, found)  whether the change is allowed as things stand.
//   apply(transaction, found) the effect, leaving `found` as it now stands.
//   audit(transaction, found) its audit line; optional (a change that
//                             changed nothing may write none).
template <class T>
struct StateChange {
  std::function<RefusalAnswer(store::WriteTransaction&)> admit = {};
  std::function<std::optional<T>(store::WriteTransaction&)> load = {};
  RefusalAnswer missing = refusingWith(404);
  std::function<RefusalAnswer(store::WriteTransaction&, const T&)> rule = {};
  std::function<void(store::WriteTransaction&, T&)> apply = {};
  std::function<void(store::WriteTransaction&, const T&)> audit = {};
};

// Steps of a write that refuse it, or do it and commit: a refusal ends
// without commit, so that nothing of it stays.
using WriteOrRefusal = std::function<RefusalAnswer(store::WriteTransaction&)>;

// Runs `steps` as one write among those of other requests committed together
// (see store::writeTogether): they may run on another thread, and again when
// another write's failure ends the shared transaction, so they only read and
// write through the transaction and note what they found in the handler's
// variables. Once the commit is done, answers their refusal on this thread
// and gives false; gives true when they refused nothing. A refusal too waits
// for the commit: it was decided on what the writes before it did, and a
// failed commit throws store::Error instead, as for every write with it.
bool writeUnlessRefused(web::Context& c, store::Database& db, const WriteOrRefusal& steps);

// Runs `change` in one write transaction and commits it (see
// writeUnlessRefused). Gives what it acted on as committed, for the
// handler's reply; nothing once a refusal has been answered, with nothing
// changed. A failure of the store throws store::Error with nothing changed
// either (the route answers it, see web/router.hpp).
template <class T>
std::optional<T> changeState(web::Context& c, store::Database& db, const StateChange<T>& change) {
  std::optional<T> found;
  const bool done =
      writeUnlessRefused(c, db, [&change, &found](store::WriteTransaction& transaction) -> RefusalAnswer {
        found.reset();
        if (change.admit) {
          if (RefusalAnswer refused = change.admit(transaction)) return refused;
        }
        found = change.load(transaction);
        if (!found) return change.missing;
        if (change.rule) {
          if (RefusalAnswer refused = change.rule(transaction, *found)) {
            found.reset();
            return refused;
          }
        }
        change.apply(transaction, *found);
        if (change.audit) change.audit(transaction, *found);
        transaction.commit();
        return RefusalAnswer{};
      });
  if (!done) return std::nullopt;
  return found;
}

}  // namespace tally::api
