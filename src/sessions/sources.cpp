#include "sessions/sources.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "sessions/auto_attach.h"
#include "sessions/retention.h"
#include "sessions/schema.h"
#include "storage/sqlite.h"

namespace talix::sessions {

namespace fs = std::filesystem;

namespace {

std::string_view known_relative(std::string_view runtime) {
    if (runtime == "claude") return ".claude/projects";
    if (runtime == "codex") return ".codex/sessions";
    if (runtime == "grok") return ".grok/sessions";
    if (runtime == "cursor") return ".cursor/projects";
    return {};
}

std::vector<std::string> components_of(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        if (part.empty()) continue;
        out.push_back(part.native());
    }
    return out;
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Result<fs::path> canonical_path(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    return out;
}

json::Value source_object(std::string_view runtime, std::string_view root, std::string_view state) {
    json::Value out = json::Value::object();
    out["runtime"] = std::string(runtime);
    out["rootPath"] = std::string(root);
    out["state"] = std::string(state);
    return out;
}

constexpr std::string_view SESSIONS_UNDER_ROOT = "substr(file_path,1,length(?2)+1)=?2 || '/'";

}  // namespace

bool is_runtime(std::string_view word) {
    for (auto r : RUNTIMES)
        if (r == word) return true;
    return false;
}

std::optional<fs::path> known_root(const fs::path& home, std::string_view runtime) {
    const auto relative = known_relative(runtime);
    if (relative.empty()) return std::nullopt;
    return home / fs::path(std::string(relative));
}

Result<std::string> session_default_root(std::string_view runtime) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fail(std::string(HOME_UNAVAILABLE));
    auto root = known_root(fs::path(home), runtime);
    if (!root) return fail(std::string(UNKNOWN_RUNTIME));
    return path_text(*root);
}

Result<fs::path> agent_root(const fs::path& home, std::string_view runtime, const std::optional<fs::path>& requested) {
    const auto known = known_root(home, runtime);
    if (!known) return fail(std::string(UNKNOWN_RUNTIME));
    auto canonical_known = canonical_path(*known);
    if (!canonical_known) return fail("known runtime source unavailable");
    auto canonical_home = canonical_path(home);
    if (!canonical_home) return fail(std::string(HOME_UNAVAILABLE));
    if (!has_component_prefix(*canonical_home, *canonical_known)) return fail("runtime source escapes the user home");
    if (requested) {
        auto canonical_requested = canonical_path(*requested);
        if (!canonical_requested) return fail("source unavailable");
        if (*canonical_requested != *canonical_known) return fail("agents may attach only the known runtime root");
    }
    return *canonical_known;
}

bool has_component_prefix(const fs::path& root, const fs::path& path) {
    const auto r = components_of(root);
    const auto p = components_of(path);
    if (r.size() > p.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != p[i]) return false;
    return true;
}

bool is_uuid_text(std::string_view text) {
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() == 32) {
        for (char c : text)
            if (!is_hex(c)) return false;
        return true;
    }
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

bool valid_layout(std::string_view runtime, const fs::path& root, const fs::path& file) {
    const auto r = components_of(root);
    const auto p = components_of(file);
    if (r.size() > p.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i] != p[i]) return false;
    std::vector<std::string_view> rest;
    for (std::size_t i = r.size(); i < p.size(); ++i)
        if (unicode::is_valid_utf8(p[i])) rest.push_back(p[i]);
    return valid_layout_below(runtime, rest);
}

bool valid_layout_below(std::string_view runtime, std::span<const std::string_view> rest) {
    if (runtime == "claude") {
        if (rest.size() == 2) {
            const std::string_view name = rest[1];
            return name.size() >= 6 && name.ends_with(".jsonl") && is_uuid_text(name.substr(0, name.size() - 6));
        }
        if (rest.size() == 4) {
            return is_uuid_text(rest[1]) && rest[2] == "subagents" && rest[3].size() >= 6 &&
                   rest[3].starts_with("agent-") && rest[3].ends_with(".jsonl");
        }
        return false;
    }
    if (runtime == "codex") {
        return rest.size() == 4 && rest[0].size() == 4 && rest[1].size() == 2 && rest[2].size() == 2 &&
               all_digits(rest[0]) && all_digits(rest[1]) && all_digits(rest[2]) && rest[3].size() >= 8 &&
               rest[3].starts_with("rollout-") && rest[3].ends_with(".jsonl");
    }
    if (runtime == "grok") return rest.size() == 3 && is_uuid_text(rest[1]) && rest[2] == "chat_history.jsonl";
    if (runtime == "cursor") {
        return rest.size() == 4 && rest[1] == "agent-transcripts" && !rest[2].empty() &&
               rest[3].size() == rest[2].size() + 6 && rest[3].starts_with(rest[2]) && rest[3].ends_with(".jsonl");
    }
    return false;
}

std::vector<std::string> path_components(const fs::path& path) { return components_of(path); }

Result<std::string> source_root_for(storage::Connection& db, std::string_view runtime, const fs::path& file) {
    const fs::path canonical_file = TRY(canonical_path(file));
    const auto roots = TRY(db.query_all_cached(
        "SELECT root_path FROM session_sources WHERE runtime=?1 AND state='attached'",
        [](const storage::Statement& row) { return row.column_text(0); }, runtime));
    const auto given = components_of(file);
    for (const auto& root_text : roots) {
        const fs::path root(root_text);
        if (!has_component_prefix(root, canonical_file)) continue;
        if (!valid_layout(runtime, root, canonical_file)) continue;
        if (!has_component_prefix(root, file)) continue;
        // The given path's remainder under the root, re-joined onto it.
        fs::path rejoined = root;
        const auto root_parts = components_of(root);
        for (std::size_t i = root_parts.size(); i < given.size(); ++i) rejoined /= given[i];
        if (!valid_layout(runtime, root, rejoined)) continue;
        return root_text;
    }
    return fail(std::string(OUTSIDE_SOURCE));
}

Result<json::Value> attach(storage::Connection& db, std::string_view runtime, const fs::path& root,
                           std::string_view attached_by) {
    TRY(migrate(db));
    std::error_code ec;
    if (!is_runtime(runtime) || !fs::is_directory(root, ec)) return fail("unknown runtime or missing source directory");
    const fs::path canonical_root = TRY(canonical_path(root));
    if (runtime == "cursor") {
        for (const auto& part : canonical_root)
            if (part.native() == "chats") return fail(std::string(CURSOR_CHATS_UNSUPPORTED));
    }
    const std::string root_text = path_text(canonical_root);
    const auto state = TRY(db.query_one("SELECT state FROM session_sources WHERE runtime=?1 AND root_path=?2",
                                        [](const storage::Statement& row) { return row.column_text(0); }, runtime,
                                        root_text));
    if (attached_by == "auto" && state) {
        if (*state == "detached") {
            auto out = source_object(runtime, root_text, "detached");
            out["reason"] = "explicitly detached";
            return out;
        }
        if (*state == "attached") return source_object(runtime, root_text, "attached");
    }
    std::optional<std::string> previous_cleanup;
    if (runtime == "claude") previous_cleanup = TRY(protect_claude_retention());
    TRY(db.execute("INSERT INTO session_sources(runtime,root_path,attached_at,attached_by,state,reason,"
                   "claude_previous_cleanup) VALUES(?1,?2,?3,?4,'attached',NULL,?5) "
                   "ON CONFLICT(runtime,root_path) DO UPDATE SET attached_at=excluded.attached_at,"
                   "attached_by=excluded.attached_by,state='attached',reason=NULL,"
                   "claude_previous_cleanup=COALESCE(session_sources.claude_previous_cleanup,"
                   "excluded.claude_previous_cleanup)",
                   runtime, root_text, now(), attached_by, previous_cleanup));
    TRY(db.execute(std::string("UPDATE runtime_sessions SET source_state='present' WHERE runtime=?1 AND ") +
                       std::string(SESSIONS_UNDER_ROOT) + " AND source_state='detached'",
                   runtime, root_text));
    auto out = source_object(runtime, root_text, "attached");
    out["notice"] = std::string(runtime == "claude" ? CLAUDE_NOTICE : OTHER_NOTICE);
    return out;
}

Result<json::Value> detach(storage::Connection& db, std::string_view runtime, const fs::path& root) {
    TRY(migrate(db));
    std::error_code ec;
    fs::path resolved = fs::canonical(root, ec);
    if (ec) resolved = root;
    const std::string root_text = path_text(resolved);
    const auto record = TRY(db.query_one(
        "SELECT claude_previous_cleanup FROM session_sources WHERE runtime=?1 AND root_path=?2",
        [](const storage::Statement& row) { return row.column_optional_text(0); }, runtime, root_text));
    if (runtime == "claude" && record && *record) TRY(restore_claude_retention(**record));
    TRY(db.execute("UPDATE session_sources SET state='detached',reason='explicitly detached',"
                   "claude_previous_cleanup=NULL WHERE runtime=?1 AND root_path=?2",
                   runtime, root_text));
    TRY(db.execute(std::string("UPDATE runtime_sessions SET source_state='detached' WHERE runtime=?1 AND ") +
                       std::string(SESSIONS_UNDER_ROOT),
                   runtime, root_text));
    return source_object(runtime, root_text, "detached");
}

namespace {

// auto_attach, telling whether any runtime's root failed (and was recorded
// as an error).
Result<void> attach_found(storage::Connection& db, const fs::path& home, bool& failed) {
    for (const auto runtime : RUNTIMES) {
        const fs::path path = *known_root(home, runtime);
        std::error_code ec;
        if (!fs::is_directory(path, ec)) continue;
        auto attached = [&]() -> Result<void> {
            const fs::path root = TRY(agent_root(home, runtime, path));
            TRY(attach(db, runtime, root, "auto"));
            return {};
        }();
        if (attached) continue;
        failed = true;
        std::fprintf(stderr, "session source auto attach failed for %.*s: %s\n", int(runtime.size()), runtime.data(),
                     attached.error().c_str());
        fs::path recorded = fs::canonical(path, ec);
        if (ec) recorded = path;
        TRY(db.execute("INSERT INTO session_sources(runtime,root_path,attached_at,attached_by,state,reason) "
                       "VALUES(?1,?2,?3,'auto','error',?4) "
                       "ON CONFLICT(runtime,root_path) DO UPDATE SET state='error',reason=excluded.reason",
                       runtime, path_text(recorded), now(), attached.error()));
    }
    const fs::path chats = home / ".cursor" / "chats";
    std::error_code ec;
    if (fs::is_directory(chats, ec)) {
        TRY(db.execute("INSERT OR IGNORE INTO session_sources (runtime,root_path,attached_at,attached_by,state,reason) "
                       "VALUES ('cursor',?1,?2,'auto','unsupported','Cursor chats store.db blobs are not decoded; "
                       "agent-transcripts JSONL is supported')",
                       path_text(chats), now()));
    }
    return {};
}

// The folders auto_attach looks at, as text, built once for the home this
// thread last asked about: the scheduler asks every few seconds.
const std::vector<std::string>& looked_at(std::string_view home) {
    struct Folders {
        std::string home;
        std::vector<std::string> paths;
    };
    thread_local Folders folders;
    if (folders.paths.empty() || folders.home != home) {
        const fs::path base{std::string(home)};
        folders.home = std::string(home);
        folders.paths.clear();
        for (const auto runtime : RUNTIMES) folders.paths.push_back(known_root(base, runtime)->native());
        folders.paths.push_back((base / ".cursor" / "chats").native());
    }
    return folders.paths;
}

// A folder as stat (following links) finds it: which one it is, or none.
struct FolderKey {
    bool folder = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderKey&) const = default;
};
FolderKey folder_key(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return FolderKey{true, st.st_dev, st.st_ino};
}

// What an automatic attach read: the home folder and the folders it looks
// at (which folder each path leads to, so a link or a folder put in place
// shows), and the source rows as they were after it. While all stay as they
// were and the attach recorded no failure, another would change nothing.
struct AttachedAsFound {
    std::mutex mutex;
    bool valid = false;
    std::string database;
    std::string home;
    std::vector<FolderKey> folders;
    std::vector<std::string> rows;
};
AttachedAsFound& attached_as_found() {
    static auto* found = new AttachedAsFound();
    return *found;
}

std::vector<FolderKey> folder_keys(std::string_view home) {
    std::vector<FolderKey> out;
    out.push_back(folder_key(std::string(home).c_str()));
    for (const std::string& path : looked_at(home)) out.push_back(folder_key(path.c_str()));
    return out;
}

Result<std::vector<std::string>> source_rows(storage::Connection& db) {
    return db.query_all_cached("SELECT runtime || char(0) || root_path || char(0) || state FROM session_sources "
                               "ORDER BY runtime,root_path",
                               [](const storage::Statement& row) { return row.column_text(0); });
}

}  // namespace

Result<void> auto_attach(storage::Connection& db, const fs::path& home) {
    bool failed = false;
    return attach_found(db, home, failed);
}

Result<void> auto_attach_when_changed(storage::Connection& db, const fs::path& home) {
    const std::string database = TRY(db_identity(db));
    const std::vector<FolderKey> folders = folder_keys(home.native());
    const std::vector<std::string> before = TRY(source_rows(db));
    AttachedAsFound& found = attached_as_found();
    {
        std::lock_guard lock(found.mutex);
        if (found.valid && found.database == database && found.home == home.native() && found.folders == folders &&
            found.rows == before)
            return {};
        found.valid = false;
    }
    bool failed = false;
    TRY(attach_found(db, home, failed));
    std::vector<std::string> after = TRY(source_rows(db));
    std::lock_guard lock(found.mutex);
    found.valid = !failed;
    found.database = database;
    found.home = home.native();
    found.folders = folders;
    found.rows = std::move(after);
    return {};
}

bool auto_attach_unchanged(std::string_view database, std::string_view home) {
    const std::vector<FolderKey> folders = folder_keys(home);
    AttachedAsFound& found = attached_as_found();
    std::lock_guard lock(found.mutex);
    return found.valid && found.database == database && found.home == home && found.folders == folders;
}

bool auto_attach_finds_nothing(std::string_view home) {
    // As fs::is_directory: the link followed, any failure not a folder.
    for (const std::string& path : looked_at(home)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

Result<json::Value> sources(storage::Connection& db) {
    TRY(migrate_for_reading(db));
    auto rows = TRY(db.query_all(
        "SELECT s.runtime,s.root_path,s.attached_at,s.attached_by,s.state,s.reason,"
        "(SELECT COUNT(*) FROM runtime_sessions r WHERE r.runtime=s.runtime "
        "AND substr(r.file_path,1,length(s.root_path)+1)=s.root_path || '/'),"
        "(SELECT MAX(r.last_indexed_at) FROM runtime_sessions r WHERE r.runtime=s.runtime "
        "AND substr(r.file_path,1,length(s.root_path)+1)=s.root_path || '/') "
        "FROM session_sources s ORDER BY s.runtime,s.root_path",
        [](const storage::Statement& row) {
            json::Value entry = json::Value::object();
            entry["runtime"] = row.column_text(0);
            entry["rootPath"] = row.column_text(1);
            entry["attachedAt"] = row.column_text(2);
            entry["attachedBy"] = row.column_text(3);
            entry["state"] = row.column_text(4);
            entry["reason"] = row.is_null(5) ? json::Value(nullptr) : json::Value(row.column_text(5));
            entry["sessionCount"] = row.column_int64(6);
            entry["lastIndexedAt"] = row.is_null(7) ? json::Value(nullptr) : json::Value(row.column_text(7));
            return entry;
        }));
    json::Value out = json::Value::array();
    for (auto& row : rows) out.push_back(std::move(row));
    return out;
}

}  // namespace talix::sessions
