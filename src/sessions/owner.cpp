#include "sessions/owner.h"

#include <filesystem>
#include <vector>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "memory/commands/authority.h"
#include "memory/commands/state.h"
#include "ondova/memory_bridge.h"
#include "sessions/indexer.h"
#include "sessions/projection.h"
#include "sessions/reading.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::sessions {

namespace fs = std::filesystem;

namespace {

struct OwnerFrame {
    fs::path root;
    storage::Connection workspace;
    accounts::authority::ActiveAccountAuthority authority;
    fs::path memory_path;
};

// Steps 1 to 5 of every owner command; the caller holds `guard`.
Result<OwnerFrame> open_owner_frame(std::optional<PoisonableMutex::Guard>& guard) {
    const fs::path root = TRY(workspace::workspace_root());
    auto workspace_db = TRY(workspace::open_database(root));
    guard.emplace(TRY(accounts::authority::transition()));
    const auto current = TRY(accounts::authority::current(workspace_db));
    if (!current) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    fs::path memory_path = root / "system" / "memory" / "accounts" / current->owner_account_ref / "talix.db";
    return OwnerFrame{root, std::move(workspace_db), *current, std::move(memory_path)};
}

Result<storage::Connection> open_index(const fs::path& path) {
    auto db = TRY(storage::Connection::open(path.string()));
    TRY(db.set_busy_timeout(5000));
    return db;
}

json::Value optional_json(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

Result<std::pair<std::string, std::string>> decode_cursor(std::string_view cursor) {
    auto value = json::parse_strict(cursor);
    if (!value || !value->is_array() || value->size() != 2 || !(*value)[0].is_string() || !(*value)[1].is_string())
        return fail(std::string(INVALID_CURSOR));
    return std::pair{(*value)[0].get<std::string>(), (*value)[1].get<std::string>()};
}

Result<json::Value> owner_list(storage::Connection& db, const std::optional<std::map<std::string, std::string>>& projects,
                               const std::optional<std::string>& runtime, std::uint64_t limit,
                               const std::optional<std::string>& cursor) {
    TRY(migrate(db));
    if (runtime && !is_runtime(*runtime)) return fail(std::string(UNKNOWN_RUNTIME));
    std::optional<std::string> after_updated, after_id;
    if (cursor) {
        auto decoded = TRY(decode_cursor(*cursor));
        after_updated = std::move(decoded.first);
        after_id = std::move(decoded.second);
    }
    const std::uint64_t page = std::clamp<std::uint64_t>(limit, 1, 50);
    struct OwnerRow {
        std::string id, runtime;
        std::optional<std::string> cwd, project_id, started_at, updated_at;
        std::int64_t turn_count, sealed;
        std::string source_state;
    };
    const auto rows = TRY(db.query_all(
        "SELECT id,runtime,cwd,project_id,started_at,updated_at,turn_count,sealed_by_owner,source_state "
        "FROM runtime_sessions WHERE (?1 IS NULL OR runtime=?1) AND "
        "(?2 IS NULL OR (COALESCE(updated_at,''),id)<(?2,?3)) ORDER BY COALESCE(updated_at,'') DESC,id DESC LIMIT ?4",
        [](const storage::Statement& row) {
            return OwnerRow{row.column_text(0),          row.column_text(1),          row.column_optional_text(2),
                            row.column_optional_text(3), row.column_optional_text(4), row.column_optional_text(5),
                            row.column_int64(6),         row.column_int64(7),         row.column_text(8)};
        },
        runtime, after_updated, after_id, static_cast<std::int64_t>(page + 1)));
    json::Value sessions = json::Value::array();
    for (std::size_t i = 0; i < rows.size() && i < page; ++i) {
        const auto& row = rows[i];
        json::Value out = json::Value::object();
        out["id"] = row.id;
        out["runtime"] = row.runtime;
        auto title = display_title(db, row.id, row.runtime);
        out["title"] = optional_json(title);
        json::Value project_name = nullptr;
        if (row.project_id && projects && !projects->empty() && projects->contains(*row.project_id)) {
            project_name = projects->at(*row.project_id);
        } else if (row.cwd) {
            const std::string last = fs::path(*row.cwd).filename().native();
            if (!last.empty() && unicode::is_valid_utf8(last)) project_name = last;
        }
        out["projectName"] = std::move(project_name);
        out["startedAt"] = optional_json(row.started_at);
        out["updatedAt"] = optional_json(row.updated_at);
        out["turnCount"] = row.turn_count;
        out["sealedByOwner"] = row.sealed != 0;
        out["sourceState"] = row.source_state;
        sessions.push_back(std::move(out));
    }
    json::Value next = nullptr;
    if (rows.size() > page && !sessions.empty()) {
        const auto& last = sessions.back();
        json::Value pair = json::Value::array();
        pair.push_back(last["updatedAt"].is_string() ? last["updatedAt"] : json::Value(""));
        pair.push_back(last["id"]);
        next = TRY(json::write_compact(pair));
    }
    json::Value out = json::Value::object();
    out["sessions"] = std::move(sessions);
    out["nextCursor"] = std::move(next);
    return out;
}

Result<json::Value> list_owner_runtime_sessions(std::optional<std::string> runtime, std::optional<std::uint64_t> limit,
                                                std::optional<std::string> cursor) {
    std::optional<PoisonableMutex::Guard> guard;
    auto frame = TRY(open_owner_frame(guard));
    const auto project_rows = TRY(frame.workspace.query_all(
        "SELECT id,name FROM projects WHERE owner_account_ref=?1 AND tombstone=0",
        [](const storage::Statement& row) { return std::pair{row.column_text(0), row.column_text(1)}; },
        frame.authority.owner_account_ref));
    std::map<std::string, std::string> projects(project_rows.begin(), project_rows.end());
    auto index = TRY(open_index(frame.memory_path));
    auto page = TRY(owner_list(index, projects, runtime, limit.value_or(DEFAULT_OWNER_PAGE), cursor));
    TRY(accounts::authority::assert_unchanged(frame.workspace, frame.authority));
    return page;
}

Result<void> seal(storage::Connection& db, std::string_view id, bool sealed) {
    TRY(migrate(db));
    TRY(db.execute("UPDATE runtime_sessions SET sealed_by_owner=?2 WHERE id=?1", id, sealed ? 1 : 0));
    if (db.changes() == 0) return fail(std::string(SESSION_NOT_FOUND));
    if (sealed) TRY(db.execute("INSERT OR REPLACE INTO session_seals(id,sealed_at) VALUES(?1,?2)", id, now()));
    else TRY(db.execute("DELETE FROM session_seals WHERE id=?1", id));
    return {};
}

Result<void> seal_runtime_session(std::string id, bool sealed) {
    return seal_runtime_session_with(ondova::memory_bridge::installed_memory_continuity_state(), std::move(id), sealed);
}

Result<void> seal_runtime_session_with(std::shared_ptr<memory::commands::MemoryCommandState> memory, std::string id,
                                       bool sealed, const std::function<void()>& in_window) {
    std::optional<PoisonableMutex::Guard> guard;
    auto frame = TRY(open_owner_frame(guard));
    guard.reset();
    auto index = TRY(open_index(frame.memory_path));
    const auto exists = TRY(index.query_one("SELECT EXISTS(SELECT 1 FROM runtime_sessions WHERE id=?1)",
                                            [](const storage::Statement& row) { return row.column_int64(0); }, id));
    if (exists.value_or(0) == 0) return fail(std::string(SESSION_NOT_FOUND));
    if (sealed) TRY(project_threads_for(frame.memory_path, frame.authority.owner_account_ref, id));
    const std::string record_id = thread_id(id);
    if (in_window) in_window();
    if (!memory) return fail(std::string(MEMORY_UNAVAILABLE));
    // Memory acts for the account captured above, and refuses when another
    // account is bound by now: thread ids repeat across accounts.
    const auto& account = frame.authority.owner_account_ref;
    const auto revision = TRY(memory::commands::record_revision_under_authority(*memory, account, record_id));
    if (revision) {
        if (sealed) TRY(memory::commands::mark_record_sensitive_under_authority(*memory, account, record_id));
        else TRY(memory::commands::unseal_record_under_authority(*memory, account, record_id));
    }
    guard.emplace(TRY(accounts::authority::transition()));
    TRY(accounts::authority::assert_unchanged(frame.workspace, frame.authority));
    TRY(seal(index, id, sealed));
    return accounts::authority::assert_unchanged(frame.workspace, frame.authority);
}

bool has_transcript_file(std::string_view runtime, const fs::path& root) {
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator listing(folder, ec);
        if (ec) continue;
        for (; listing != fs::directory_iterator(); listing.increment(ec)) {
            if (ec) break;
            const auto status = listing->symlink_status(ec);
            if (ec || fs::is_symlink(status)) continue;
            const fs::path path = listing->path();
            if (fs::is_directory(status)) {
                if (path.filename().native() != "tool-results") stack.push_back(path);
                continue;
            }
            if (valid_layout(runtime, root, path)) return true;
        }
    }
    return false;
}

Result<json::Value> owner_source_action(std::string runtime, std::string root_path, bool attach_root) {
    std::optional<PoisonableMutex::Guard> guard;
    auto frame = TRY(open_owner_frame(guard));
    auto index = TRY(open_index(frame.memory_path));
    const fs::path root(root_path);
    json::Value result;
    if (!attach_root) {
        result = TRY(detach(index, runtime, root));
    } else {
        if (!has_transcript_file(runtime, root)) return fail(std::string(NO_SESSION_FILES));
        result = TRY(attach(index, runtime, root, "owner"));
    }
    TRY(accounts::authority::assert_unchanged(frame.workspace, frame.authority));
    return result;
}

}  // namespace talix::sessions
