#pragma once

struct sqlite3;

namespace tally::store {

// Copies every page of the main database of `from` into that of `to`
// through SQLite's online backup, as one consistent picture of the source.
//
// A source in write-ahead-log mode is copied in one step: that step holds
// a read snapshot, and writers go on beside it. A source with a rollback
// journal is copied a few pages at a time, its shared lock let go between
// steps so that writers wait for a step at most; each write restarts the
// copy, and a copy restarted three times, or not finished within
// `busyTimeoutMs`, takes the rest in one step (writers then wait for that
// step alone, as long as copying the whole file takes). Locks held by
// others are waited out up to twice `busyTimeoutMs` in all; after that, and
// on any other failure, Error is thrown and `to` holds no finished copy.
void copyPages(sqlite3* from, sqlite3* to, int busyTimeoutMs);

}  // namespace tally::store
