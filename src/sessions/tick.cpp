#include "sessions/tick.h"

#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "base/poisonable_mutex.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "storage/sqlite.h"

namespace talix::sessions {

namespace fs = std::filesystem;

namespace {

struct TickStates {
    PoisonableMutex lock;
    std::map<std::string, TickState> states;
};

TickStates& tick_states() {
    static TickStates states;
    return states;
}

using TickClock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(TickClock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(TickClock::now() - start).count());
}

void reset_walk(TickState& state) {
    state.folders.clear();
    state.current.reset();
    state.pending.clear();
    state.seen.clear();
    state.files_discovered = 0;
    state.fingerprints.clear();
}

std::string root_for_entry(const TickState& state, std::string_view runtime, const fs::path& path) {
    for (const auto& [source_runtime, root] : state.sources)
        if (source_runtime == runtime && has_component_prefix(fs::path(root), path)) return root;
    return {};
}

Result<void> discover(storage::Connection& db, TickState& state, TickClock::time_point start,
                      std::uint64_t half_budget_ms) {
    while (elapsed_ms(start) < half_budget_ms) {
        if (!state.current) {
            if (state.folders.empty()) return {};
            auto [runtime, folder] = std::move(state.folders.front());
            state.folders.pop_front();
            std::error_code ec;
            fs::directory_iterator listing(folder, ec);
            if (ec) {
                state.file_errors += 1;
                continue;
            }
            state.current = TickState::OpenFolder{std::move(runtime), std::move(folder), std::move(listing)};
        }
        auto& current = *state.current;
        if (current.listing == fs::directory_iterator()) {
            state.current.reset();
            continue;
        }
        const fs::directory_entry entry = *current.listing;
        std::error_code ec;
        current.listing.increment(ec);
        if (ec) {
            // An entry that cannot be read ends the listing as far as the
            // platform lets it go on.
            state.file_errors += 1;
            current.listing = fs::directory_iterator();
        }
        // The listing's own entry type, read with the names; the platform
        // is asked only when the folder's file system gives none (and a
        // type read from the listing leaves `ec` as it was).
        ec.clear();
        const bool symlink = entry.is_symlink(ec);
        if (ec) {
            state.file_errors += 1;
            continue;
        }
        if (symlink) continue;
        const bool directory = entry.is_directory(ec);
        if (ec) {
            state.file_errors += 1;
            continue;
        }
        const fs::path path = entry.path();
        const std::string root = root_for_entry(state, current.runtime, path);
        if (directory) {
            if (path.filename() == "tool-results") continue;
            state.folders.emplace_back(current.runtime, path);
            continue;
        }
        if (!valid_layout(current.runtime, fs::path(root), path)) continue;
        if (state.seen.contains(path)) continue;
        state.seen.insert(path);
        state.files_discovered += 1;
        auto print = fingerprint(path);
        if (!print) {
            state.file_errors += 1;
            TRY(mark_file_error(db, current.runtime, path, print.error()));
            continue;
        }
        if (auto it = state.fingerprints.find(path); it != state.fingerprints.end() && it->second == *print) continue;
        state.pending.emplace_back(current.runtime, path);
    }
    return {};
}

Result<std::uint64_t> index_pending(storage::Connection& db, TickState& state, TickClock::time_point start,
                                    std::uint64_t budget_bytes, std::uint64_t budget_ms, std::uint64_t& visited) {
    std::uint64_t indexed = 0;
    while (elapsed_ms(start) < budget_ms && !state.pending.empty() && indexed < budget_bytes) {
        auto [runtime, path] = std::move(state.pending.front());
        state.pending.pop_front();
        visited += 1;
        auto print = fingerprint(path);
        if (!print) {
            state.file_errors += 1;
            TRY(mark_file_error(db, runtime, path, print.error()));
            continue;
        }
        const std::uint64_t left = budget_bytes - indexed;
        auto consumed = index_file(db, runtime, path, left);
        if (!consumed) {
            state.file_errors += 1;
            TRY(mark_file_error(db, runtime, path, consumed.error()));
            state.fingerprints.erase(path);
            continue;
        }
        indexed += std::min(*consumed, left);
        const auto offset = TRY(db.query_one_cached("SELECT last_indexed_offset FROM runtime_sessions WHERE id=?1",
                                                    [](const storage::Statement& row) { return row.column_int64(0); },
                                                    session_key(runtime, path)));
        const bool unfinished = static_cast<std::uint64_t>(offset.value_or(0)) < print->size;
        if (unfinished && *consumed > 0) {
            state.pending.emplace_front(std::move(runtime), std::move(path));
        } else if (unfinished && left < MAX_LINE_BYTES) {
            // The budget left ended inside the next line: the file is not up
            // to date, only out of budget. Remembering it here would leave the
            // rest unindexed until the file changed; it goes on first next tick.
            state.pending.emplace_front(std::move(runtime), std::move(path));
            break;
        } else {
            state.fingerprints[path] = *print;
        }
    }
    return indexed;
}

json::Value discovery_object(const TickState& state) {
    return state.folders.empty() && !state.current;
}

}  // namespace

Result<json::Value> tick(storage::Connection& db, std::uint64_t budget_bytes, std::uint64_t budget_ms) {
    const auto start = TickClock::now();
    const std::string identity = TRY(db_identity(db));
    auto guard = TRY(tick_states().lock.lock(POISONED_LOCK));
    TickState& state = tick_states().states[identity];

    auto attached = TRY(db.query_all_cached(
        "SELECT runtime,root_path FROM session_sources WHERE state='attached' ORDER BY runtime,root_path",
        [](const storage::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; }));
    if (attached != state.sources) {
        state.sources = std::move(attached);
        reset_walk(state);
    }
    if (state.folders.empty() && !state.current && state.pending.empty()) {
        state.seen.clear();
        state.files_discovered = 0;
        for (const auto& [runtime, root] : state.sources) {
            std::error_code ec;
            if (fs::is_directory(fs::path(root), ec)) {
                state.folders.emplace_back(runtime, fs::path(root));
                continue;
            }
            TRY(db.execute("UPDATE session_sources SET state='missing',reason='source root unavailable' WHERE "
                           "runtime=?1 AND root_path=?2",
                           runtime, root));
            TRY(db.execute("UPDATE runtime_sessions SET source_state='missing',source_reason='source root "
                           "unavailable' WHERE runtime=?1 AND substr(file_path,1,length(?2)+1)=?2 || '/'",
                           runtime, root));
        }
    }
    TRY(discover(db, state, start, budget_ms / 2));
    std::uint64_t visited = 0;
    std::uint64_t indexed = 0;
    if (budget_bytes > 0) indexed = TRY(index_pending(db, state, start, budget_bytes, budget_ms, visited));

    const auto sample = TRY(db.query_all_cached(
        "SELECT id,file_path FROM runtime_sessions WHERE source_state='present' ORDER BY RANDOM() LIMIT 200",
        [](const storage::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; }));
    for (const auto& [id, file] : sample) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) continue;
        TRY(db.execute("UPDATE runtime_sessions SET source_state='missing',source_reason='source unavailable' "
                       "WHERE id=?1",
                       id));
        state.fingerprints.erase(fs::path(file));
    }

    json::Value out = json::Value::object();
    out["budgetBytes"] = budget_bytes;
    out["bytesIndexed"] = indexed;
    out["discoveryComplete"] = discovery_object(state);
    out["elapsedMs"] = elapsed_ms(start);
    out["fileErrors"] = state.file_errors;
    out["filesDiscovered"] = state.files_discovered;
    out["filesPending"] = static_cast<std::uint64_t>(state.pending.size());
    out["filesVisited"] = visited;
    return out;
}

void forget_file(storage::Connection& db, const fs::path& file) {
    auto identity = db_identity(db);
    if (!identity) return;
    auto guard = tick_states().lock.lock(POISONED_LOCK);
    if (!guard) return;
    auto it = tick_states().states.find(*identity);
    if (it != tick_states().states.end()) it->second.fingerprints.erase(file);
}

bool walk_at_rest(storage::Connection& db) {
    const auto identity = db_identity(db);
    if (!identity) return false;
    auto guard = tick_states().lock.lock(POISONED_LOCK);
    if (!guard) return false;
    const auto it = tick_states().states.find(*identity);
    if (it == tick_states().states.end()) return true;
    const TickState& state = it->second;
    return state.sources.empty() && state.folders.empty() && !state.current && state.pending.empty();
}

bool index_at_rest(storage::Connection& db) {
    // What the tick's sources, its re-check, the mapping's batches and the
    // projection's waiting rows select, in one read.
    const auto empty = db.query_one_cached(
        "SELECT NOT EXISTS(SELECT 1 FROM session_sources WHERE state='attached') AND NOT EXISTS(SELECT 1 FROM "
        "runtime_sessions WHERE source_state='present' OR (cwd IS NOT NULL AND project_id IS NULL))",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; });
    return empty && *empty && **empty && walk_at_rest(db);
}

Result<json::Value> reindex(storage::Connection& db, const std::optional<std::string>& key) {
    TRY(migrate(db));
    const auto ids = TRY(db.query_all("SELECT id FROM runtime_sessions WHERE ?1 IS NULL OR id=?1",
                                      [](const storage::Statement& row) { return row.column_text(0); }, key));
    for (const auto& id : ids) {
        TRY(db.execute("DELETE FROM runtime_session_fts WHERE rowid IN (SELECT id FROM runtime_session_turns WHERE "
                       "session_key=?1)",
                       id));
        TRY(db.execute("DELETE FROM runtime_session_turns WHERE session_key=?1", id));
        TRY(db.execute("UPDATE runtime_sessions SET last_indexed_offset=0,turn_count=0,mtime=0,projection_version=0,"
                       "truncated_turns=0,skipping_large_line=0,title=NULL WHERE id=?1",
                       id));
    }
    {
        auto guard = TRY(tick_states().lock.lock(POISONED_LOCK));
        const std::string identity = TRY(db_identity(db));
        auto it = tick_states().states.find(identity);
        if (it != tick_states().states.end()) {
            const auto files = TRY(db.query_all(
                "SELECT runtime,file_path FROM runtime_sessions WHERE ?1 IS NULL OR id=?1",
                [](const storage::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; },
                key));
            for (const auto& [runtime, file] : files) {
                it->second.fingerprints.erase(fs::path(file));
                it->second.pending.emplace_front(runtime, fs::path(file));
            }
        }
    }
    json::Value out = json::Value::object();
    out["queuedSessions"] = static_cast<std::uint64_t>(ids.size());
    return out;
}

Result<json::Value> progress(storage::Connection& db) {
    TRY(migrate_for_reading(db));
    struct Totals {
        std::int64_t sessions, source_bytes, indexed_bytes, missing;
    };
    const auto totals = TRY(db.query_one(
        "SELECT COUNT(*),COALESCE(SUM(bytes),0),COALESCE(SUM(last_indexed_offset),0),"
        "COALESCE(SUM(CASE WHEN source_state='missing' THEN 1 ELSE 0 END),0) FROM runtime_sessions",
        [](const storage::Statement& row) {
            return Totals{row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_int64(3)};
        }));
    const Totals t = totals.value_or(Totals{0, 0, 0, 0});
    const std::string identity = TRY(db_identity(db));
    auto guard = TRY(tick_states().lock.lock(POISONED_LOCK));
    const auto it = tick_states().states.find(identity);
    const TickState* state = it == tick_states().states.end() ? nullptr : &it->second;
    const auto truncated = TRY(db.query_one("SELECT COALESCE(SUM(truncated_turns),0) FROM runtime_sessions",
                                            [](const storage::Statement& row) { return row.column_int64(0); }));
    std::int64_t pending_bytes = 0;
    if (__builtin_sub_overflow(t.source_bytes, t.indexed_bytes, &pending_bytes))
        pending_bytes = t.source_bytes > t.indexed_bytes ? std::numeric_limits<std::int64_t>::max()
                                                         : std::numeric_limits<std::int64_t>::min();
    const bool complete = state != nullptr && state->folders.empty() && !state->current;
    json::Value out = json::Value::object();
    out["discoveryComplete"] = complete;
    out["discoveryPendingDirectories"] =
        state ? static_cast<std::uint64_t>(state->folders.size() + (state->current ? 1 : 0)) : std::uint64_t{0};
    out["filesDiscovered"] = state ? state->files_discovered : std::uint64_t{0};
    out["filesNotYetReached"] = complete ? json::Value(0) : json::Value(nullptr);
    out["filesPending"] = state ? static_cast<std::uint64_t>(state->pending.size()) : std::uint64_t{0};
    out["indexedBytes"] = t.indexed_bytes;
    out["missingSessions"] = t.missing;
    out["pendingBytes"] = pending_bytes;
    out["sessions"] = t.sessions;
    out["sourceBytes"] = t.source_bytes;
    out["truncatedTurns"] = truncated.value_or(0);
    return out;
}

}  // namespace talix::sessions
