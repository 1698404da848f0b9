#include "sessions/projection.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "base/poisonable_mutex.h"
#include "base/unicode.h"
#include "memory/ledger/reads.h"
#include "memory/ledger/store.h"
#include "memory/types/record.h"
#include "sessions/computer_seals.h"
#include "sessions/indexer.h"
#include "sessions/schema.h"
#include "storage/sqlite.h"

namespace talix::sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DESKTOP_DEVICE = "device.talix.desktop";

// What the mapping of one database has looked at since anything it
// depends on last changed: the index connection (by serial) with its PRAGMA
// data_version and its own change count, and the account's projects. While
// all stay, the sessions without a project stay the same and so does every
// answer; once a round has gone through them all, a pass finds nothing.
struct MappingRound {
    std::uint64_t connection = 0;
    std::int64_t data_version = 0;
    std::int64_t own_changes = 0;
    std::vector<std::pair<std::string, std::string>> projects;  // id, source path
    std::string began_after;  // the session the round began after
    bool wrapped = false;     // the round went past the last session
    bool covered = false;
};
struct MappingCursors {
    PoisonableMutex lock;
    std::map<std::string, std::string> last_examined;  // database identity -> session id
    std::map<std::string, MappingRound> rounds;         // database identity -> its round
};
MappingCursors& mapping_cursors() {
    static MappingCursors cursors;
    return cursors;
}

fs::path canonical_or_given(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    return ec ? path : out;
}

std::size_t component_count(const fs::path& path) {
    std::size_t n = 0;
    for (const auto& part : path)
        if (!part.empty()) ++n;
    return n;
}

bool lies_under(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r) {
        if (r->empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *r != *p) return false;
        ++p;
    }
    return true;
}

std::string new_event_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

struct ProjectedSession {
    std::string id, runtime, session_id;
    std::optional<std::string> cwd, project_id, started_at, updated_at;
    std::int64_t turn_count = 0;
};

std::string thread_title(const ProjectedSession& s) {
    std::string folder = "unassigned";
    if (s.cwd) {
        const std::string last = fs::path(*s.cwd).filename().native();
        if (unicode::is_valid_utf8(last)) folder = last;
    }
    std::string date = "unknown date";
    if (s.started_at && s.started_at->size() >= 10) {
        const std::string_view head = std::string_view(*s.started_at).substr(0, 10);
        if (unicode::is_valid_utf8(head)) date = std::string(head);
    }
    return s.runtime + " session \u00B7 " + folder + " \u00B7 " + date;
}

json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

namespace {

// The folders a project's sessions may run under, resolved once per pass
// rather than once per session examined.
struct ProjectRoots {
    std::string id;
    std::vector<fs::path> roots;
};

std::vector<ProjectRoots> project_roots(const std::vector<ProjectCandidate>& candidates) {
    std::vector<ProjectRoots> out;
    out.reserve(candidates.size());
    const char* home = std::getenv("HOME");
    for (const auto& candidate : candidates) {
        fs::path source = candidate.source_path;
        const std::string& raw = source.native();
        if (unicode::is_valid_utf8(raw) && raw.size() >= 2 && raw.starts_with("~/") && home != nullptr)
            source = fs::path(home) / raw.substr(2);
        const fs::path p = canonical_or_given(source);
        std::vector<fs::path> roots{p, p / "repo"};
        std::error_code ec;
        const fs::path repo = fs::canonical(p / "repo", ec);
        if (!ec) roots.push_back(repo);
        if (p.filename() == "source" && p.has_parent_path()) roots.push_back(p.parent_path() / "wt");
        out.push_back(ProjectRoots{candidate.id, std::move(roots)});
    }
    return out;
}

std::optional<std::string> project_under(const fs::path& cwd, const std::vector<ProjectRoots>& projects) {
    // With no project there is nothing to match, and no folder to resolve.
    if (projects.empty()) return std::nullopt;
    const fs::path folder = canonical_or_given(cwd);
    std::optional<std::string> best;
    std::size_t best_score = 0;
    for (const auto& project : projects) {
        for (const auto& root : project.roots) {
            if (!lies_under(root, folder)) continue;
            const std::size_t score = component_count(root);
            if (!best || score > best_score) {
                best = project.id;
                best_score = score;
            }
        }
    }
    return best;
}

}  // namespace

std::optional<std::string> project_for(const fs::path& cwd, const std::vector<ProjectCandidate>& candidates) {
    return project_under(cwd, project_roots(candidates));
}

namespace {

Result<std::int64_t> data_version_of(storage::Connection& db) {
    const auto version = TRY(db.query_one_cached(
        "PRAGMA data_version", [](const storage::Statement& row) { return row.column_int64(0); }));
    if (!version) return fail("PRAGMA data_version returned no row");
    return *version;
}

bool same_round(const MappingRound& round, const storage::Connection& db, std::int64_t version,
                const std::vector<ProjectCandidate>& candidates) {
    if (round.connection != db.serial() || round.data_version != version || round.own_changes != db.total_changes())
        return false;
    if (round.projects.size() != candidates.size()) return false;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (round.projects[i].first != candidates[i].id ||
            round.projects[i].second != candidates[i].source_path.native())
            return false;
    return true;
}

}  // namespace

bool mapping_at_rest(storage::Connection& index_db) {
    const auto identity = db_identity(index_db);
    if (!identity) return false;
    const auto version = data_version_of(index_db);
    if (!version) return false;
    auto guard = mapping_cursors().lock.lock(POISONED_LOCK);
    if (!guard) return false;
    const auto it = mapping_cursors().rounds.find(*identity);
    if (it == mapping_cursors().rounds.end()) return false;
    const MappingRound& round = it->second;
    return round.covered && round.connection == index_db.serial() && round.data_version == *version &&
           round.own_changes == index_db.total_changes();
}

Result<void> map_projects(storage::Connection& index_db, storage::Connection& workspace_db,
                          std::string_view owner_account_ref) {
    const auto candidates = TRY(workspace_db.query_all_cached(
        "SELECT id,source_path FROM projects WHERE owner_account_ref=?1 AND source_path IS NOT NULL AND "
        "(tombstone IS NULL OR tombstone=0)",
        [](const storage::Statement& row) { return ProjectCandidate{row.column_text(0), fs::path(row.column_text(1))}; },
        owner_account_ref));
    const std::string identity = TRY(db_identity(index_db));
    const std::int64_t version = TRY(data_version_of(index_db));
    std::string after;
    {
        auto guard = TRY(mapping_cursors().lock.lock(POISONED_LOCK));
        after = mapping_cursors().last_examined[identity];
        MappingRound& round = mapping_cursors().rounds[identity];
        if (same_round(round, index_db, version, candidates)) {
            if (round.covered) return {};
        } else {
            round = MappingRound{index_db.serial(), version, index_db.total_changes(), {}, after, false, false};
            for (const auto& candidate : candidates)
                round.projects.emplace_back(candidate.id, candidate.source_path.native());
        }
        // With no project, no session can be given one.
        if (candidates.empty()) {
            round.covered = true;
            return {};
        }
    }
    // Continue after the last session examined, wrapping round to the start,
    // so sessions that match no project never hold the rest back. The batch
    // is a number in the text: SQLite plans a statement whose LIMIT is a
    // parameter again at every binding, so a kept one would be prepared anew
    // on every tick.
    static const std::string later = fmt::format(
        "SELECT id,cwd FROM runtime_sessions WHERE cwd IS NOT NULL AND project_id IS NULL AND id>?1 ORDER BY id "
        "LIMIT {}",
        MAPPING_BATCH);
    static const std::string earlier = fmt::format(
        "SELECT id,cwd FROM runtime_sessions WHERE cwd IS NOT NULL AND project_id IS NULL AND id<=?1 ORDER BY id "
        "LIMIT {}",
        MAPPING_BATCH);
    auto load = [&](std::string_view sql) {
        return index_db.query_all_cached(
            sql, [](const storage::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; },
            after);
    };
    auto batch = TRY(load(later));
    const bool reached_end = batch.size() < MAPPING_BATCH;
    // Whether the sessions up to `after` were all taken too.
    bool took_all_earlier = after.empty();
    if (reached_end && !after.empty()) {
        auto wrapped = TRY(load(earlier));
        const std::size_t room = MAPPING_BATCH - batch.size();
        took_all_earlier = wrapped.size() < room;
        wrapped.resize(std::min(wrapped.size(), room));
        for (auto& row : wrapped) batch.push_back(std::move(row));
    }
    const std::vector<ProjectRoots> projects = project_roots(candidates);
    for (const auto& [id, cwd] : batch) {
        if (auto project = project_under(fs::path(cwd), projects))
            TRY(index_db.execute("UPDATE runtime_sessions SET project_id=?2,projection_version=0 WHERE id=?1", id,
                                 *project));
        auto guard = TRY(mapping_cursors().lock.lock(POISONED_LOCK));
        mapping_cursors().last_examined[identity] = id;
    }
    // How far the round has come. A pass that assigned a project changed
    // the database, and the next pass begins a round of its own.
    auto guard = TRY(mapping_cursors().lock.lock(POISONED_LOCK));
    MappingRound& round = mapping_cursors().rounds[identity];
    const std::string& last = mapping_cursors().last_examined[identity];
    if (!round.wrapped) {
        if (!reached_end) return {};
        if (took_all_earlier || round.began_after.empty()) {
            round.covered = true;
            return {};
        }
        // Past the last session and on from the first, up to `last`.
        round.wrapped = true;
        if (last >= round.began_after) round.covered = true;
        return {};
    }
    if (reached_end || last >= round.began_after) round.covered = true;
    return {};
}

Result<std::uint64_t> project_threads_for(const fs::path& memory_db, std::string_view owner_account_ref,
                                          const std::optional<std::string>& only) {
    // The scheduler's tick projects every few seconds: the memory database's
    // migrations are run once per file and schema, not on every pass.
    auto store = TRY(memory::ledger::MemoryStore::open_migrated_once(memory_db.string()));
    return project_threads_in(store, owner_account_ref, only);
}

Result<std::uint64_t> project_threads_in(memory::ledger::MemoryStore& store, std::string_view owner_account_ref,
                                         const std::optional<std::string>& only) {
    auto& db = store.connection();
    TRY(migrate(db));
    // Nothing waits to be projected (every idle scheduler tick): the other
    // accounts' seals could only exclude rows, so they are not read, and no
    // temporary table is made and dropped, which would make this connection
    // prepare all its cached statements again.
    const auto waiting = TRY(db.query_one_cached(
        "SELECT 1 FROM runtime_sessions WHERE projection_version=0 AND sealed_by_owner=0 AND source_state='present' "
        "AND (?1 IS NULL OR id=?1) LIMIT 1",
        [](const storage::Statement& row) { return row.column_int64(0); }, only));
    if (!waiting) return std::uint64_t{0};
    // A session another account of this computer sealed never enters this
    // account's memory either.
    TRY(load_computer_seals(db));
    const auto rows = TRY(db.query_all(
        "SELECT id,runtime,session_id,cwd,project_id,started_at,updated_at,turn_count,sealed_by_owner "
        "FROM runtime_sessions WHERE projection_version=0 AND sealed_by_owner=0 "
        "AND id NOT IN (SELECT id FROM temp.computer_session_seals) AND source_state='present' "
        "AND (?1 IS NULL OR id=?1) ORDER BY updated_at DESC LIMIT 50",
        [](const storage::Statement& row) {
            return ProjectedSession{row.column_text(0),          row.column_text(1),          row.column_text(2),
                                    row.column_optional_text(3), row.column_optional_text(4), row.column_optional_text(5),
                                    row.column_optional_text(6), row.column_int64(7)};
        },
        only));
    // Only that query reads the seals. Dropped now, the table is not left on
    // a connection that goes back to be kept (one with a temporary object
    // never is), nor does it carry other accounts' seal ids to its next user.
    TRY(db.exec("DROP TABLE temp.computer_session_seals"));
    std::uint64_t written = 0;
    for (const auto& s : rows) {
        const std::string memory_id = thread_id(s.id);
        const auto stored = TRY(memory::ledger::read_raw(db, memory_id));
        json::Value data = json::Value::object();
        data["type"] = "conversation";
        data["runtime"] = s.runtime;
        data["sessionId"] = s.session_id;
        data["projectId"] = optional_text(s.project_id);
        data["startedAt"] = optional_text(s.started_at);
        data["updatedAt"] = optional_text(s.updated_at);
        data["turnCount"] = s.turn_count;
        const std::string title = thread_title(s);
        std::optional<memory::types::MemoryRecord> view;
        if (stored) view = memory::ledger::record_for_owner_surface(*stored);
        // A record the owner protected (sealed or otherwise not standard)
        // keeps its protection: it is never replaced by a standard record.
        const bool protected_record =
            stored && stored->field_classification != memory::types::MemoryFieldClassification::standard;
        const bool unchanged = view && view->data == data && view->title == title;
        if (!protected_record && !unchanged) {
            const std::string at = now();
            memory::types::MemoryRecord record;
            record.memory_id = memory_id;
            record.kind = memory::types::MemoryKind::thread;
            record.title = title;
            record.data = data;
            record.field_classification = memory::types::MemoryFieldClassification::standard;
            record.tags = {"conversation", s.runtime};
            record.project_id = s.project_id;
            record.provenance.source_kind = "runtime_session_index";
            record.provenance.source_id = std::string(owner_account_ref);
            record.provenance.origin_agent_id = "ruvek";
            record.provenance.origin_device_id = std::string(DESKTOP_DEVICE);
            record.provenance.captured_at = at;
            record.confidence = 1.0;
            record.assertion_state = memory::types::MemoryAssertionState::active;
            record.revision = view ? view->revision + 1 : 1;
            record.hlc = {at, 0, std::string(DESKTOP_DEVICE)};
            record.origin_device_id = std::string(DESKTOP_DEVICE);
            record.event_id = "event.runtime-session." + new_event_uuid();
            record.created_at = view ? view->created_at : at;
            record.updated_at = at;
            TRY(store.write(std::move(record), view ? view->revision : 0));
            written += 1;
        }
        TRY(db.execute("UPDATE runtime_sessions SET projection_version=1 WHERE id=?1", s.id));
    }
    return written;
}

}  // namespace talix::sessions
