#include "sessions/indexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "common/redaction.h"
#include "crypto/sha256.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "storage/sqlite.h"

namespace talix::sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READER_BUFFER = 8192;

// Reads lines of at most `limit` bytes each through an 8 KiB buffer.
class TranscriptReader {
public:
    explicit TranscriptReader(int fd) : m_fd(fd) {}

    // Appends to `out` up to and including the next newline, at most
    // `limit` bytes; returns the count (0 at end of file).
    Result<std::size_t> read_line(std::string& out, std::size_t limit) {
        out.clear();
        while (out.size() < limit) {
            if (m_pos == m_len) {
                const ssize_t n = ::read(m_fd, m_buffer, READER_BUFFER);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(files::describe_os_error(errno));
                }
                if (n == 0) break;
                m_pos = 0;
                m_len = static_cast<std::size_t>(n);
            }
            const std::size_t want = std::min(limit - out.size(), m_len - m_pos);
            const char* start = m_buffer + m_pos;
            const void* newline = std::memchr(start, '\n', want);
            const std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : want;
            out.append(start, take);
            m_pos += take;
            if (newline) break;
        }
        return out.size();
    }

private:
    int m_fd;
    char m_buffer[READER_BUFFER];
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

const json::Value* member(const json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
    const auto* m = member(value, key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

bool string_equals(const json::Value* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::string compact(const json::Value& value) {
    auto text = json::write_compact(value);
    return text ? *text : std::string();
}

std::int64_t mtime_nanos(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string default_session_id(std::string_view runtime, const fs::path& file) {
    const std::string name = runtime == "grok" ? file.parent_path().filename().native() : file.stem().native();
    return unicode::is_valid_utf8(name) ? name : std::string();
}

struct StoredPass {
    std::int64_t offset = 0;
    std::int64_t turn_count = 0;
    std::int64_t mtime = 0;
    std::string source_state = "present";
    std::int64_t truncated = 0;
    bool skipping = false;
};

}  // namespace

std::string session_key(std::string_view runtime, const fs::path& file) {
    return std::string(runtime) + ":" + path_text(file);
}

std::optional<json::Value> parse_line(std::string_view bytes) {
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    auto value = json::parse_strict(bytes, options);
    if (!value) return std::nullopt;
    return std::move(*value);
}

namespace {

// Whether `text` is one whole block `<tag …>…</tag>` (an attribute list
// allowed in the opening tag) and nothing else.
bool is_whole_block(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag);
    const std::string close = "</" + std::string(tag) + ">";
    if (!text.starts_with(open) || !text.ends_with(close) || text.size() <= open.size()) return false;
    const char after = text[open.size()];
    return after == '>' || after == ' ' || after == '\n';
}

// The tools put context of their own into the user's message as parts of
// it, each a whole block in their tags: Codex the AGENTS.md instructions
// (ours among them: the brain block that connecting the brain writes
// there), the working folder and shell, and the label around an attached
// image (its path); Claude Code the file open in the editor and the
// selection there. They are not the user's words, so a message of nothing
// else is no turn, and no such block reaches a title or a search hit.
bool is_injected_part(std::string_view runtime, std::string_view part) {
    const std::string_view trimmed = unicode::trim_whitespace(part);
    if (runtime == "codex") {
        if (trimmed.starts_with("# AGENTS.md instructions") && trimmed.ends_with("</INSTRUCTIONS>") &&
            trimmed.find("<INSTRUCTIONS>") != std::string_view::npos)
            return true;
        for (std::string_view tag : {"environment_context", "user_instructions"})
            if (is_whole_block(trimmed, tag)) return true;
        // The image's label comes as its own parts around the image:
        // "<image name=[Image #1] path=\"…\">", the image, "</image>".
        if (trimmed == "</image>" || trimmed == "<image>") return true;
        return trimmed.starts_with("<image name=") && trimmed.ends_with(">") &&
               trimmed.find('\n') == std::string_view::npos;
    }
    if (runtime == "claude") {
        for (std::string_view tag : {"ide_opened_file", "ide_selection"})
            if (is_whole_block(trimmed, tag)) return true;
    }
    return false;
}

}  // namespace

std::string message_text(const json::Value& content, std::initializer_list<std::string_view> kinds,
                         std::string_view injected_of) {
    if (content.is_string()) {
        const auto& text = content.get_ref<const std::string&>();
        return !injected_of.empty() && is_injected_part(injected_of, text) ? std::string() : text;
    }
    if (!content.is_array()) return {};
    std::string out;
    bool first = true;
    for (const auto& item : content) {
        const auto* type = member(item, "type");
        const auto* text = member(item, "text");
        if (type == nullptr || !type->is_string() || text == nullptr || !text->is_string()) continue;
        bool counted = false;
        for (auto kind : kinds)
            if (type->get_ref<const std::string&>() == kind) counted = true;
        if (!counted) continue;
        if (!injected_of.empty() && is_injected_part(injected_of, text->get_ref<const std::string&>())) continue;
        if (!first) out += '\n';
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

std::optional<ParsedTurn> parsed(std::string_view runtime, const json::Value& line) {
    ParsedTurn turn;
    turn.timestamp = string_member(line, "timestamp");
    static const json::Value null_value;
    auto at = [](const json::Value* v) -> const json::Value& { return v ? *v : null_value; };
    if (runtime == "claude") {
        const auto type = string_member(line, "type");
        if (!type || (*type != "user" && *type != "assistant")) return std::nullopt;
        turn.role = *type;
        const json::Value* message = member(line, "message");
        const json::Value& content = at(message ? member(*message, "content") : nullptr);
        turn.text = message_text(content, {"text"}, turn.role == "user" ? runtime : std::string_view());
        if (turn.text.empty() && content.is_array()) {
            for (const auto& item : content) {
                const auto* item_type = member(item, "type");
                if (string_equals(item_type, "tool_use") || string_equals(item_type, "tool_result")) {
                    turn.role = string_equals(item_type, "tool_use") ? "tool_call" : "tool_result";
                    turn.text = compact(item);
                    break;
                }
            }
        }
        turn.cwd = string_member(line, "cwd");
        if (message) turn.model = string_member(*message, "model");
    } else if (runtime == "codex") {
        if (!string_equals(member(line, "type"), "response_item")) return std::nullopt;
        const json::Value& p = at(member(line, "payload"));
        const auto* p_type = member(p, "type");
        if (string_equals(p_type, "custom_tool_call") || string_equals(p_type, "custom_tool_call_output")) {
            turn.role = string_equals(p_type, "custom_tool_call") ? "tool_call" : "tool_result";
            turn.text = compact(p);
        } else {
            if (!string_equals(p_type, "message")) return std::nullopt;
            const auto role = string_member(p, "role");
            if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
            turn.role = *role;
            turn.text = message_text(at(member(p, "content")), {"input_text", "output_text"},
                                     turn.role == "user" ? runtime : std::string_view());
        }
    } else if (runtime == "grok") {
        const auto type = string_member(line, "type");
        if (!type || (*type != "user" && *type != "assistant")) return std::nullopt;
        turn.role = *type;
        turn.text = string_member(line, "content").value_or("");
    } else if (runtime == "cursor") {
        const auto role = string_member(line, "role");
        if (!role || (*role != "user" && *role != "assistant")) return std::nullopt;
        turn.role = *role;
        const json::Value* message = member(line, "message");
        turn.text = message_text(at(message ? member(*message, "content") : nullptr), {"text"});
    } else {
        return std::nullopt;
    }
    if (turn.text.empty()) return std::nullopt;
    return turn;
}

Result<Fingerprint> fingerprint(const fs::path& file) { return fingerprint(file.c_str()); }

Result<Fingerprint> fingerprint(const char* file) {
    struct stat st {};
    if (::stat(file, &st) != 0) return fail(files::describe_os_error(errno));
    const std::int64_t changed =
        st.st_ctim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return Fingerprint{static_cast<std::uint64_t>(st.st_size), mtime_nanos(st), changed};
}

Result<void> mark_file_error(storage::Connection& db, std::string_view runtime, const fs::path& file,
                             std::string_view reason) {
    struct stat st {};
    const std::string state = ::stat(file.c_str(), &st) != 0 ? "missing" : "error";
    const std::string stem = file.stem().native();
    return db.execute("INSERT INTO runtime_sessions(id,runtime,session_id,file_path,source_state,source_reason) "
                      "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(id) DO UPDATE SET source_state=excluded.source_state,"
                      "source_reason=excluded.source_reason",
                      session_key(runtime, file), runtime, unicode::is_valid_utf8(stem) ? stem : std::string(),
                      path_text(file), state, reason);
}

std::string thread_id(std::string_view key) { return "memory.runtime-session." + crypto::sha256_hex(key); }

Result<std::uint64_t> index_file(storage::Connection& db, std::string_view runtime, const fs::path& file,
                                 std::uint64_t budget) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(file, ec))) return fail(std::string(SYMLINK_REFUSED));
    TRY(source_root_for(db, runtime, file));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return fail(files::describe_os_error(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::int64_t mtime = mtime_nanos(st);
    const std::string file_text = path_text(file);
    const std::string key = session_key(runtime, file);

    const auto stored_row = TRY(db.query_one_cached(
        "SELECT last_indexed_offset,turn_count,mtime,source_state,truncated_turns,skipping_large_line FROM "
        "runtime_sessions WHERE id=?1",
        [](const storage::Statement& row) {
            return StoredPass{row.column_int64(0), row.column_int64(1), row.column_int64(2), row.column_text(3),
                              row.column_int64(4), row.column_int64(5) != 0};
        },
        key));
    StoredPass stored = stored_row.value_or(StoredPass{});
    if (static_cast<std::uint64_t>(stored.offset) == size && stored.mtime == mtime) {
        if (stored.source_state != "present")
            TRY(db.execute("UPDATE runtime_sessions SET source_state='present' WHERE id=?1", key));
        return std::uint64_t{0};
    }

    // One transaction per pass: a failure anywhere leaves no turn rows of
    // this pass behind, so the next pass does not meet its own ordinals.
    std::optional<storage::Transaction> transaction;
    std::optional<storage::Savepoint> savepoint;
    if (db.is_autocommit()) transaction.emplace(TRY(storage::Transaction::begin(db)));
    else savepoint.emplace(TRY(storage::Savepoint::begin(db)));

    if (size <= static_cast<std::uint64_t>(stored.offset)) {
        TRY(db.execute("DELETE FROM runtime_session_fts WHERE rowid IN (SELECT id FROM runtime_session_turns WHERE "
                       "session_key=?1)",
                       key));
        TRY(db.execute("DELETE FROM runtime_session_turns WHERE session_key=?1", key));
        stored.offset = 0;
        stored.turn_count = 0;
        stored.truncated = 0;
        stored.skipping = false;
    }

    // Not blocking: a named pipe in a transcripts folder would hold the
    // tick in open() until some writer came.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fail(files::describe_os_error(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail(files::describe_os_error(errno));
    if (!S_ISREG(opened.st_mode)) return fail(std::string(NOT_A_TRANSCRIPT_FILE));
    if (::lseek(fd.get(), static_cast<off_t>(stored.offset), SEEK_SET) < 0) return fail(files::describe_os_error(errno));
    TranscriptReader reader(fd.get());

    std::optional<std::string> cwd, model, started, updated;
    std::string session_id = default_session_id(runtime, file);
    std::uint64_t offset = static_cast<std::uint64_t>(stored.offset);
    std::int64_t turn_count = stored.turn_count;
    std::int64_t truncated = stored.truncated;
    bool skipping = stored.skipping;
    std::uint64_t consumed = 0;
    std::string line;
    while (consumed < budget) {
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(budget - consumed, MAX_LINE_BYTES));
        const std::size_t n = TRY(reader.read_line(line, limit));
        if (n == 0) break;
        const bool complete = line.back() == '\n';
        if (skipping) {
            offset += n;
            consumed += n;
            if (complete) skipping = false;
            continue;
        }
        if (!complete) {
            if (limit == MAX_LINE_BYTES && n == MAX_LINE_BYTES) {
                offset += n;
                consumed += n;
                truncated += 1;
                skipping = true;
            }
            break;
        }
        const std::uint64_t line_offset = offset;
        offset += n;
        consumed += n;
        const auto value = parse_line(line);
        if (!value) continue;
        if (runtime == "codex") {
            const json::Value* payload = member(*value, "payload");
            if (string_equals(member(*value, "type"), "session_meta") && payload) {
                if (auto id = string_member(*payload, "session_id")) session_id = *id;
            }
            if (payload) {
                if (!cwd) cwd = string_member(*payload, "cwd");
                if (!model) model = string_member(*payload, "model");
            }
        }
        auto turn = parsed(runtime, *value);
        if (!turn) continue;
        turn_count += 1;
        if (turn->cwd) cwd = turn->cwd;
        if (turn->model) model = turn->model;
        if (!started) started = turn->timestamp;
        updated = turn->timestamp;
        TRY(db.execute_cached("INSERT INTO runtime_session_turns(session_key,ordinal,role,timestamp,file_path,"
                              "byte_offset,byte_len) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                              key, turn_count, turn->role, turn->timestamp, file_text,
                              static_cast<std::int64_t>(line_offset), static_cast<std::int64_t>(n)));
        TALIX_FAILPOINT("sessions.turn_inserted");
        if (turn->role == "user" || turn->role == "assistant") {
            // The index keeps the words of a turn, so it gets them with every
            // credential replaced; the transcript itself is the tool's.
            TRY(db.execute_cached("INSERT INTO runtime_session_fts(rowid,text) VALUES(?1,?2)", db.last_insert_rowid(),
                                  redact_credentials_in_text(turn->text)));
        }
    }

    const auto sealed = TRY(db.query_one_cached("SELECT EXISTS(SELECT 1 FROM session_seals WHERE id=?1)",
                                                [](const storage::Statement& row) { return row.column_int64(0); },
                                                key));
    TRY(db.execute_cached(
        "INSERT INTO runtime_sessions(id,runtime,session_id,file_path,cwd,started_at,updated_at,model,title,"
        "turn_count,bytes,mtime,last_indexed_offset,truncated_turns,skipping_large_line,sealed_by_owner,"
        "last_indexed_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17) "
        "ON CONFLICT(id) DO UPDATE SET "
        "session_id=CASE WHEN excluded.session_id LIKE 'rollout-%' THEN runtime_sessions.session_id "
        "ELSE excluded.session_id END,"
        "cwd=COALESCE(excluded.cwd,runtime_sessions.cwd),"
        "started_at=COALESCE(runtime_sessions.started_at,excluded.started_at),"
        "updated_at=COALESCE(excluded.updated_at,runtime_sessions.updated_at),"
        "model=COALESCE(excluded.model,runtime_sessions.model),title=NULL,"
        "turn_count=excluded.turn_count,bytes=excluded.bytes,mtime=excluded.mtime,"
        "sealed_by_owner=CASE WHEN EXISTS(SELECT 1 FROM session_seals WHERE id=excluded.id) THEN 1 "
        "ELSE runtime_sessions.sealed_by_owner END,"
        "last_indexed_offset=excluded.last_indexed_offset,truncated_turns=excluded.truncated_turns,"
        "skipping_large_line=excluded.skipping_large_line,source_state='present',source_reason=NULL,"
        "projection_version=0,last_indexed_at=excluded.last_indexed_at",
        key, runtime, session_id, file_text, cwd, started, updated, model, nullptr, turn_count,
        static_cast<std::int64_t>(size), mtime, static_cast<std::int64_t>(offset), truncated, skipping ? 1 : 0,
        sealed.value_or(0) != 0 ? 1 : 0, now()));
    if (transaction) TRY(transaction->commit());
    else TRY(savepoint->release());
    return consumed;
}

}  // namespace talix::sessions
