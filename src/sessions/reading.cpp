#include "sessions/reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "common/redaction.h"
#include "sessions/computer_seals.h"
#include "sessions/indexer.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "sessions/tick.h"
#include "storage/sqlite.h"

namespace talix::sessions {

namespace {

std::uint64_t clamp_rows(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, 25); }

json::Value text_or_null(const storage::Statement& row, int column) {
    return row.is_null(column) ? json::Value(nullptr) : json::Value(row.column_text(column));
}

json::Value title_value(storage::Connection& db, const std::string& key, const std::string& runtime) {
    auto title = display_title(db, key, runtime);
    return title ? json::Value(*title) : json::Value(nullptr);
}

Result<void> mark_unreadable(storage::Connection& db, const std::string& key, const std::string& file) {
    TRY(db.execute("UPDATE runtime_sessions SET source_state='missing',source_reason='source unavailable' WHERE id=?1",
                   key));
    forget_file(db, std::filesystem::path(file));
    return {};
}

}  // namespace

Result<std::string> excerpt(storage::Connection& db, std::string_view file_path, std::int64_t byte_offset,
                            std::int64_t byte_len, std::string_view runtime, std::uint64_t char_limit) {
    const std::filesystem::path file{std::string(file_path)};
    TRY(source_root_for(db, runtime, file));
    if (byte_len > MAX_TURN_READ) return fail(std::string(TURN_TOO_LONG));
    if (byte_offset < 0 || byte_len < 0) return fail(files::describe_os_error(EINVAL));
    // Not blocking, as the index opens it: a named pipe put in the
    // transcript's place would hold the read in open().
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail(std::string(SOURCE_MISSING));
    std::string bytes(static_cast<std::size_t>(byte_len), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, byte_offset + std::int64_t(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(files::describe_os_error(errno));
        }
        if (n == 0) return fail("failed to fill whole buffer");
        got += static_cast<std::size_t>(n);
    }
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    const json::Value value = TRY(json::parse_strict(bytes, options));
    const auto turn = parsed(runtime, value);
    if (!turn) return std::string();
    // Every text shown from a transcript (a title, a search excerpt, a turn
    // read back) comes through here, so this is the one place that keeps a
    // credential the user pasted out of the window, the terminal and the
    // agents' routes; the transcript stays as the tool wrote it. The whole
    // turn is screened before it is cut, so a cut cannot leave the start of
    // a secret that no rule knows any more.
    const std::string shown = redact_credentials_in_text(turn->text);
    return std::string(cut_redacted_text(shown, static_cast<std::size_t>(char_limit)));
}

std::optional<std::string> display_title(storage::Connection& db, std::string_view key, std::string_view runtime) {
    struct Range {
        std::string file;
        std::int64_t offset, len;
    };
    // A session indexed before a tool's injected instructions were known
    // still has them as its first user turns; their excerpt is empty, so the
    // title is the first of the next few turns with words of the user's.
    auto firsts = db.query_all_cached(
        "SELECT file_path,byte_offset,byte_len FROM runtime_session_turns WHERE session_key=?1 AND role='user' "
        "ORDER BY ordinal LIMIT 4",
        [](const storage::Statement& row) { return Range{row.column_text(0), row.column_int64(1), row.column_int64(2)}; },
        key);
    if (!firsts) return std::nullopt;
    std::optional<std::string> text;
    for (const Range& range : *firsts) {
        auto read = excerpt(db, range.file, range.offset, range.len, runtime, 120);
        if (!read) return std::nullopt;
        if (!read->empty()) {
            text = std::move(*read);
            break;
        }
    }
    if (!text) return std::nullopt;
    std::string folded;
    bool in_space = false;
    bool leading = true;
    unicode::for_each_scalar(*text, [&](char32_t c, std::size_t, std::size_t) {
        if (unicode::is_white_space(c)) {
            in_space = true;
            return;
        }
        if (in_space && !leading) folded += ' ';
        in_space = false;
        leading = false;
        unicode::append_utf8(folded, c);
    });
    return std::string(unicode::first_scalars(folded, 120));
}

Result<json::Value> list_filtered(storage::Connection& db, const std::optional<std::string>& runtime,
                                  const std::optional<std::string>& project, const std::optional<std::string>& since,
                                  std::uint64_t limit) {
    TRY(migrate_for_reading(db));
    TRY(load_computer_seals(db));
    auto rows = TRY(db.query_all(
        "SELECT id,runtime,session_id,title,cwd,project_id,started_at,updated_at,turn_count,source_state "
        "FROM runtime_sessions WHERE sealed_by_owner=0 AND id NOT IN (SELECT id FROM temp.computer_session_seals) "
        "AND source_state='present' AND (?1 IS NULL OR runtime=?1) "
        "AND (?2 IS NULL OR project_id=?2) AND (?3 IS NULL OR updated_at>=?3) "
        "ORDER BY updated_at DESC LIMIT ?4",
        [](const storage::Statement& row) {
            json::Value out = json::Value::object();
            out["id"] = row.column_text(0);
            out["runtime"] = row.column_text(1);
            out["sessionId"] = row.column_text(2);
            out["title"] = nullptr;
            out["cwd"] = text_or_null(row, 4);
            out["projectId"] = text_or_null(row, 5);
            out["startedAt"] = text_or_null(row, 6);
            out["updatedAt"] = text_or_null(row, 7);
            out["turnCount"] = row.column_int64(8);
            out["sourceState"] = row.column_text(9);
            return out;
        },
        runtime, project, since, static_cast<std::int64_t>(clamp_rows(limit))));
    json::Value sessions = json::Value::array();
    for (auto& row : rows) {
        row["title"] = title_value(db, row["id"].get<std::string>(), row["runtime"].get<std::string>());
        sessions.push_back(std::move(row));
    }
    json::Value out = json::Value::object();
    out["sessions"] = std::move(sessions);
    return out;
}

Result<json::Value> search_filtered(storage::Connection& db, std::string_view query,
                                    const std::optional<std::string>& runtime,
                                    const std::optional<std::string>& project,
                                    const std::optional<std::string>& since, std::uint64_t limit) {
    TRY(migrate_for_reading(db));
    if (query.size() > 500 || unicode::is_blank(query)) return fail(std::string(INVALID_QUERY));
    TRY(load_computer_seals(db));
    struct Hit {
        std::string id, runtime, session_id;
        std::int64_t ordinal;
        std::string file;
        std::int64_t offset, len;
    };
    const auto rows = TRY(db.query_all(
        "SELECT s.id,s.runtime,s.session_id,s.title,t.ordinal,t.file_path,t.byte_offset,t.byte_len "
        "FROM runtime_session_fts f JOIN runtime_session_turns t ON t.id=f.rowid "
        "JOIN runtime_sessions s ON s.id=t.session_key "
        "WHERE runtime_session_fts MATCH ?1 AND s.sealed_by_owner=0 "
        "AND s.id NOT IN (SELECT id FROM temp.computer_session_seals) AND s.source_state='present' "
        "AND (?2 IS NULL OR s.runtime=?2) AND (?3 IS NULL OR s.project_id=?3) "
        "AND (?4 IS NULL OR s.updated_at>=?4) LIMIT ?5",
        [](const storage::Statement& row) {
            return Hit{row.column_text(0), row.column_text(1), row.column_text(2), row.column_int64(4),
                       row.column_text(5), row.column_int64(6), row.column_int64(7)};
        },
        query, runtime, project, since, static_cast<std::int64_t>(clamp_rows(limit))));
    json::Value matches = json::Value::array();
    for (const auto& hit : rows) {
        auto text = excerpt(db, hit.file, hit.offset, hit.len, hit.runtime, 240);
        if (!text) {
            TRY(mark_unreadable(db, hit.id, hit.file));
            continue;
        }
        json::Value out = json::Value::object();
        out["id"] = hit.id;
        out["runtime"] = hit.runtime;
        out["sessionId"] = hit.session_id;
        out["title"] = title_value(db, hit.id, hit.runtime);
        out["turn"] = hit.ordinal;
        out["excerpt"] = std::move(*text);
        matches.push_back(std::move(out));
    }
    json::Value out = json::Value::object();
    out["matches"] = std::move(matches);
    return out;
}

Result<json::Value> read_with_tools(storage::Connection& db, std::string_view id, std::int64_t first_turn,
                                    std::uint64_t turn_limit, std::uint64_t char_budget, bool include_tools) {
    TRY(migrate_for_reading(db));
    TRY(load_computer_seals(db));
    struct Found {
        std::string key, runtime;
        std::int64_t sealed;
        std::string state;
    };
    const auto found = TRY(db.query_one(
        "SELECT id,runtime,sealed_by_owner OR id IN (SELECT id FROM temp.computer_session_seals),source_state "
        "FROM runtime_sessions WHERE id=?1 OR session_id=?1 "
        "ORDER BY updated_at DESC LIMIT 1",
        [](const storage::Statement& row) {
            return Found{row.column_text(0), row.column_text(1), row.column_int64(2), row.column_text(3)};
        },
        id));
    if (!found) return fail(std::string(SESSION_NOT_FOUND));
    if (found->sealed != 0) return fail(std::string(HELD_BY_SEAL));
    json::Value out = json::Value::object();
    out["id"] = found->key;
    if (found->state != "present") {
        out["sourceState"] = "source unavailable";
        out["turns"] = json::Value::array();
        return out;
    }
    const std::int64_t first = std::max<std::int64_t>(first_turn, 1);
    const std::uint64_t turns_limit = std::clamp<std::uint64_t>(turn_limit, 1, 100);
    std::uint64_t budget = std::min<std::uint64_t>(char_budget, 40000);
    struct TurnRow {
        std::int64_t ordinal;
        std::string role;
        std::optional<std::string> timestamp;
        std::string file;
        std::int64_t offset, len;
    };
    const auto rows = TRY(db.query_all(
        "SELECT ordinal,role,timestamp,file_path,byte_offset,byte_len FROM runtime_session_turns WHERE "
        "session_key=?1 AND ordinal>=?2 AND (?3=1 OR role IN ('user','assistant')) ORDER BY ordinal LIMIT ?4",
        [](const storage::Statement& row) {
            return TurnRow{row.column_int64(0), row.column_text(1), row.column_optional_text(2), row.column_text(3),
                           row.column_int64(4), row.column_int64(5)};
        },
        found->key, first, include_tools ? 1 : 0, static_cast<std::int64_t>(turns_limit)));
    json::Value turns = json::Value::array();
    for (const auto& turn : rows) {
        if (budget == 0) break;
        json::Value entry = json::Value::object();
        entry["ordinal"] = turn.ordinal;
        entry["role"] = turn.role;
        entry["timestamp"] = turn.timestamp ? json::Value(*turn.timestamp) : json::Value(nullptr);
        auto text = excerpt(db, turn.file, turn.offset, turn.len, found->runtime, budget);
        if (!text) {
            TRY(mark_unreadable(db, found->key, turn.file));
            entry["sourceState"] = "source unavailable";
        } else {
            budget -= std::min<std::uint64_t>(budget, unicode::scalar_count(*text));
            entry["text"] = std::move(*text);
        }
        turns.push_back(std::move(entry));
    }
    out["turns"] = std::move(turns);
    return out;
}

}  // namespace talix::sessions
