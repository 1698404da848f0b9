// The index tick: a bounded slice of discovery and indexing per call, with
// what is unfinished kept in memory per database (open listings, queues,
// fingerprints) for the next call. All tick states sit behind one
// process-wide lock, held for a whole tick; it is a leaf in the lock order
// (the tick takes only SQLite's locks inside it). Any thread, on the
// caller's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "sessions/indexer.h"

namespace talix::storage {
class Connection;
}

namespace talix::sessions {

[[nodiscard]] Result<json::Value> tick(storage::Connection& db, std::uint64_t budget_bytes, std::uint64_t budget_ms);
void forget_file(storage::Connection& db, const std::filesystem::path& file);

// Whether the index on `db` is at rest: no source is attached, the tick's
// walk holds nothing open or queued, no session is present and none waits
// for its project. Then a tick, the project mapping and the thread
// projection read nothing on disk and write nothing, and while nobody writes
// the database they keep doing so. Any doubt (an error, a poisoned lock) is
// a no.
[[nodiscard]] bool index_at_rest(storage::Connection& db);
// The walk's half of that alone, without a statement: nothing attached as
// the last tick saw it, nothing open or queued (a reindex queues files).
[[nodiscard]] bool walk_at_rest(storage::Connection& db);
// The same for the database SQLite names `file` (Connection::main_file_name),
// without a connection.
[[nodiscard]] bool walk_at_rest(const std::string& file);
[[nodiscard]] Result<json::Value> reindex(storage::Connection& db, const std::optional<std::string>& key);
[[nodiscard]] Result<json::Value> progress(storage::Connection& db);

}  // namespace talix::sessions
