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
// The walk of the database SQLite names `file` (Connection::main_file_name)
// is no longer in use: its account signed out or another took its place.
// Its notice descriptor closes with its watches, and a folder listing it
// held open goes with them; what it remembers of files stays. Notices of
// the time away are never read, so a tick that takes it up again starts
// from a sweep and the re-check.
void release_walk(const std::string& file);

// Whether the index on `db` is at rest: the tick's walk holds nothing open
// or queued and either nothing is attached and no session is present, or
// the attached folders are watched and the watch has told of everything
// (see walk_at_rest); no session waits for its projection, and none for its
// project unless the mapping has looked at every such session against the
// account's projects as they are. Then a tick, the project mapping and the
// thread projection read nothing on disk and write nothing, and while nobody
// writes the database (and, for the second kind of rest, the account's
// projects stay as they are) they keep doing so. Any doubt (an error, a
// poisoned lock) is busy.
enum class IndexRest { busy, resting, resting_while_projects_stay };
[[nodiscard]] IndexRest index_rest(storage::Connection& db);
// The walk's half of that alone, without a statement: nothing open or
// queued (a reindex queues files), and nothing attached as the last tick saw
// it, or every attached folder watched with no notice waiting, the roots the
// folders they were, and every present session looked at since.
[[nodiscard]] bool walk_at_rest(storage::Connection& db);
// The same for the database SQLite names `file` (Connection::main_file_name),
// without a connection.
[[nodiscard]] bool walk_at_rest(const std::string& file);
[[nodiscard]] Result<json::Value> reindex(storage::Connection& db, const std::optional<std::string>& key);
[[nodiscard]] Result<json::Value> progress(storage::Connection& db);

}  // namespace talix::sessions
