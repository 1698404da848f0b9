#include "ruvek/store/conversation_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unicode.h"
#include "common/redaction.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/knowledge_context/given.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/iterations.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/runs.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {
namespace {

// Rows read and opened at a time: a page of long messages stays a few
// megabytes however long the conversation is.
constexpr std::int64_t PAGE_ROWS = 256;
constexpr std::size_t WRITE_BUFFER = 256 * 1024;
constexpr std::size_t FOLDED_LINE_LIMIT = 80;

// A file written beside its target under atomic_write's temporary name and
// renamed over the target once whole; removed when dropped unfinished.
class StreamedFile {
public:
    static Result<StreamedFile> create(const std::filesystem::path& target) {
        StreamedFile out;
        out.m_target = target;
        const auto random = crypto::random_bytes(8);
        std::string suffix;
        for (std::uint8_t byte : random) suffix += fmt::format("{:02x}", byte);
        out.m_temp = target.parent_path() / ("." + target.filename().string() + ".tmp-" + suffix);
        const int fd = ::open(out.m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail(fmt::format("Could not write {}: {}", target.string(), files::os_error_text(errno)));
        out.m_fd = UniqueFd(fd);
        if (::fchmod(fd, 0600) != 0) return fail(out.error_text("write"));
        out.m_buffer.reserve(WRITE_BUFFER);
        return out;
    }
    StreamedFile(StreamedFile&&) = default;
    StreamedFile& operator=(StreamedFile&&) = default;
    ~StreamedFile() {
        if (!m_temp.empty() && !m_done) {
            std::error_code ignored;
            std::filesystem::remove(m_temp, ignored);
        }
    }

    Result<void> write(std::string_view text) {
        m_buffer.append(text);
        m_bytes += static_cast<std::int64_t>(text.size());
        if (m_buffer.size() >= WRITE_BUFFER) return flush();
        return {};
    }

    Result<void> finish() {
        TRY(flush());
        if (::fsync(m_fd.get()) != 0) return fail(error_text("write"));
        m_fd = UniqueFd();
        if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return fail(error_text("replace"));
        m_done = true;
        const std::filesystem::path folder = m_target.parent_path().empty() ? "." : m_target.parent_path();
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        return {};
    }

    std::int64_t bytes() const { return m_bytes; }

private:
    StreamedFile() = default;

    std::string error_text(std::string_view operation) const {
        return fmt::format("Could not {} {}: {}", operation, m_target.string(), files::os_error_text(errno));
    }

    Result<void> flush() {
        std::string_view rest = m_buffer;
        while (!rest.empty()) {
            const ssize_t wrote = ::write(m_fd.get(), rest.data(), rest.size());
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return fail(error_text("write"));
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
        m_buffer.clear();
        return {};
    }

    std::filesystem::path m_target;
    std::filesystem::path m_temp;
    UniqueFd m_fd;
    std::string m_buffer;
    std::int64_t m_bytes = 0;
    bool m_done = false;
};

// A read transaction over the whole export, so its pages are one state of
// the conversation; ended when dropped.
class ReadSnapshot {
public:
    explicit ReadSnapshot(storage::Connection& db) : m_db(db) {
        m_open = db.is_autocommit() && db.exec("BEGIN DEFERRED").has_value();
    }
    ~ReadSnapshot() {
        if (m_open) (void)m_db.exec("COMMIT");
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    storage::Connection& m_db;
    bool m_open = false;
};

std::string json_text(const json::Ordered& value) {
    auto text = json::write_compact(value);
    return text ? std::move(*text) : std::string("null");
}

// A message's first line, at most FOLDED_LINE_LIMIT characters.
std::string folded(std::string_view text) {
    std::string_view line = unicode::trim_whitespace(text);
    if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
    std::string out;
    std::size_t taken = 0;
    bool cut = false;
    unicode::for_each_scalar(line, [&](char32_t, std::size_t at, std::size_t length) {
        if (taken++ < FOLDED_LINE_LIMIT) {
            out.append(line.substr(at, length));
        } else {
            cut = true;
        }
    });
    if (cut || line.size() < unicode::trim_whitespace(text).size()) out += "…";
    return out;
}

std::string who(std::string_view role) {
    if (role == "user") return "You";
    if (role == "assistant") return "Ruvek";
    if (role == "tool") return "Tool";
    return "System";
}

std::string attachment_names(const json::Value& metadata) {
    if (!metadata.is_object()) return {};
    const auto found = metadata.find("attachments");
    if (found == metadata.end() || !found->is_array()) return {};
    std::string out;
    for (const json::Value& item : *found) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) continue;
        if (!out.empty()) out += ", ";
        out += item["name"].get<std::string>();
    }
    return out;
}

Result<std::string> markdown_message(const types::RuvekMessage& m) {
    std::string out;
    if (m.role == "tool") {
        // A tool's answer is for the model: one short line of it.
        return "> Tool result: " + folded(m.content) + "\n\n";
    }
    out += "### " + who(m.role) + " · " + local_time_words(m.created_at) + "\n\n";
    if (!unicode::trim_whitespace(m.content).empty()) out += m.content + "\n\n";
    if (m.role == "assistant") {
        auto calls = provider_tool_calls(m.metadata);
        if (calls) {
            for (const types::ProviderToolCall& call : *calls) out += "> Tool call: `" + call.name + "`\n";
            if (!calls->empty()) out += "\n";
        }
    }
    if (m.status == "failed" || m.status == "cancelled") out += "*(" + m.status + ")*\n\n";
    if (const std::string names = attachment_names(m.metadata); !names.empty())
        out += "Attachments: " + names + "\n\n";
    return out;
}

// A message's place among versions: the message it follows, whether it is
// on the shown line and whether it is the version shown among its siblings.
struct Place {
    std::optional<std::string> parent;
    bool on_path = true;
    bool shown = true;
};

bool lists_attachments(const json::Value& metadata) {
    if (!metadata.is_object()) return false;
    const auto found = metadata.find("attachments");
    return found != metadata.end() && found->is_array() && !found->empty();
}

// Each attachment the message lists, opened from its sealed row: what the
// window shows of it and what is kept (the text, or the picture in base64).
Result<json::Ordered> exported_attachments(RuvekStore& store, const json::Value& metadata) {
    json::Ordered out = json::Ordered::array();
    if (!lists_attachments(metadata)) return out;
    for (const json::Value& listed : metadata.at("attachments")) {
        if (!listed.is_object() || !listed.contains("attachmentId") || !listed.at("attachmentId").is_string())
            continue;
        const attachments::ReadAttachment a = TRY(store.attachment(listed.at("attachmentId").get<std::string>()));
        json::Ordered item = json::Ordered::object();
        item["name"] = a.name;
        item["kind"] = a.kind;
        item["mediaType"] = a.media_type;
        item["size"] = a.size;
        item["redactions"] = a.redactions;
        item["content"] =
            a.kind == attachments::KIND_IMAGE ? crypto::base64_encode(std::string_view(a.image)) : a.text;
        out.push_back(std::move(item));
    }
    return out;
}

Result<json::Ordered> exported_message_json(RuvekStore& store, const types::RuvekMessage& m, const Place& place) {
    json::Ordered out = TRY(types::to_json(m));
    out.erase("conversationId");
    out["parentMessageId"] = place.parent ? json::Ordered(*place.parent) : json::Ordered(nullptr);
    out["onPath"] = place.on_path;
    out["shown"] = place.shown;
    json::Ordered attached = TRY(exported_attachments(store, m.metadata));
    if (!attached.empty()) out["attachments"] = std::move(attached);
    // What the answer was given from the user's knowledge, as the view shows
    // it; an answer given nothing leaves the member out.
    if (m.run_id && types::is_answer(m)) {
        const auto sources = types::answer_sources_by_run(TRY(store.receipts_for_run(*m.run_id)));
        if (const auto found = sources.find(*m.run_id); found != sources.end())
            out["sources"] = types::sources_json(found->second);
    }
    return out;
}

// An exported source as an answer's record keeps it, or none when it does
// not read as one: a known kind, texts of at most SOURCE_TEXT_BYTES, a
// page and a count that are whole numbers.
constexpr std::size_t SOURCE_TEXT_BYTES = 4096;
constexpr std::size_t SOURCES_PER_ANSWER = 64;
std::optional<json::Value> imported_source(const json::Value& item) {
    if (!item.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = item.find(key);
        if (found == item.end() || !found->is_string()) return std::nullopt;
        const std::string& value = found->get_ref<const std::string&>();
        if (value.size() > SOURCE_TEXT_BYTES || !unicode::is_valid_utf8(value)) return std::nullopt;
        return value;
    };
    const auto kind = text("kind"), source_id = text("sourceId"), title = text("title"), target = text("openTarget");
    if (!kind || !talix::knowledge::source_kind_from_name(*kind) || !source_id || source_id->empty() || !title ||
        !target)
        return std::nullopt;
    const auto page = item.find("page");
    const auto characters = item.find("characters");
    if (page == item.end() || !(page->is_null() || page->is_number_unsigned())) return std::nullopt;
    if (characters == item.end() || !characters->is_number_unsigned()) return std::nullopt;
    json::Value out = json::Value::object();
    out["kind"] = *kind;
    out["sourceId"] = *source_id;
    out["title"] = *title;
    out["openTarget"] = *target;
    out["page"] = *page;
    out["offset"] = 0;
    out["characters"] = *characters;
    return out;
}

// Replaces what looks like a credential in the texts an export writes, and
// counts what it replaced. Does nothing when the user asked for the
// conversation as typed.
class CredentialFilter {
public:
    explicit CredentialFilter(bool active) : m_active(active) {}

    std::string text(std::string_view value) {
        if (!m_active) return std::string(value);
        std::string out = redact_credentials_in_text(value);
        const std::size_t before = occurrences(value), after = occurrences(out);
        if (after > before) m_count += static_cast<std::int64_t>(after - before);
        return out;
    }
    // Every string of a JSON value, keys kept.
    void walk(json::Ordered& value) {
        if (!m_active) return;
        if (value.is_string()) {
            value = text(value.get_ref<const std::string&>());
        } else if (value.is_array() || value.is_object()) {
            for (auto& item : value) walk(item);
        }
    }
    std::int64_t count() const { return m_count; }

private:
    static std::size_t occurrences(std::string_view text) {
        std::size_t n = 0;
        for (std::size_t at = text.find(REDACTED_TEXT); at != std::string_view::npos;
             at = text.find(REDACTED_TEXT, at + REDACTED_TEXT.size()))
            ++n;
        return n;
    }
    bool m_active;
    std::int64_t m_count = 0;
};

}  // namespace

Result<ExportFormat> export_format(std::string_view word) {
    if (word == "markdown") return ExportFormat::markdown;
    if (word == "json") return ExportFormat::json;
    return fail(std::string(EXPORT_FORMAT_UNKNOWN));
}

std::string local_time_words(std::string_view stored) {
    std::tm utc{};
    const std::string text(stored);
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc) == nullptr) return text;
    const std::time_t t = ::timegm(&utc);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return text;
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%e %b %Y, %H:%M", &local);
    if (n == 0) return text;
    return std::string(unicode::trim_whitespace(std::string_view(buffer, n)));
}

Result<ExportedConversation> export_conversation(RuvekStore& store, std::string_view conversation_id,
                                                 ExportFormat format, const std::filesystem::path& path,
                                                 const ExportProgress& progress, bool leave_out_credentials) {
    CredentialFilter filter(leave_out_credentials);
    if (!path.is_absolute() || path.filename().empty()) return fail(std::string(EXPORT_PATH_INVALID));
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return fail(std::string(EXPORT_PATH_INVALID));
    RuvekStore::HeldKeys keys(store);
    storage::Connection& db = store.connection();
    const std::string& owner = store.owner_account_ref();
    const auto cipher = store.field_cipher().operation_scope();
    ReadSnapshot snapshot(db);
    const types::RuvekConversationSummary summary = TRY(store.conversation_summary(conversation_id));
    const bool as_json = format == ExportFormat::json;
    // The JSON form holds every version; the Markdown reads as the
    // conversation shows, its shown line.
    const std::int64_t every_version = as_json ? 1 : 0;
    const std::int64_t total =
        TRY(db.query_one("SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
                         " AND (?3 = 1 OR on_path = 1)",
                         [](const storage::Statement& row) { return row.column_int64(0); }, owner,
                         conversation_id, every_version))
            .value_or(0);
    StreamedFile file = TRY(StreamedFile::create(path));
    if (as_json) {
        json::Ordered head = json::Ordered::object();
        head["format"] = EXPORT_FORMAT_NAME;
        head["version"] = EXPORT_FORMAT_VERSION;
        head["exportedAt"] = now();
        json::Ordered conversation = json::Ordered::object();
        conversation["conversationId"] = summary.conversation_id;
        conversation["title"] = filter.text(summary.title);
        conversation["status"] = summary.status;
        conversation["createdAt"] = summary.created_at;
        conversation["updatedAt"] = summary.updated_at;
        head["conversation"] = std::move(conversation);
        head["messageCount"] = total;
        std::string text = json_text(head);
        text.pop_back();  // the closing brace: the arrays follow
        TRY(file.write(text + ",\"messages\":["));
    } else {
        TRY(file.write("# " + filter.text(summary.title) + "\n\n*Exported from TALIX OS on " + local_time_words(now()) +
                       ".*\n\n"));
    }

    // Messages in conversation order, one page at a time. In the Markdown an
    // answer gone on with by Continue is one entry, as the window shows it:
    // its pieces' words joined, ended as its last piece ended.
    std::optional<types::RuvekMessage> held;
    std::string held_last_id;
    const auto write_held = [&]() -> Result<void> {
        if (!held) return {};
        held->content = filter.text(held->content);
        TRY(file.write(TRY(markdown_message(*held))));
        held.reset();
        return {};
    };
    std::int64_t written = 0;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        struct Row {
            std::int64_t order;
            types::RuvekMessage message;
            Place place;
        };
        const std::vector<Row> page = TRY(db.query_all(
            "SELECT " + std::string(MESSAGE_COLUMNS) +
                ", provider_order, parent_message_id, on_path, shown FROM ruvek_messages"
                " WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND provider_order > ?3"
                " AND (?5 = 1 OR on_path = 1) ORDER BY provider_order ASC LIMIT ?4",
            [&](const storage::Statement& row) -> Result<Row> {
                return Row{row.column_int64(8), TRY(row_to_message(row, *cipher, owner)),
                           Place{row.column_optional_text(9), row.column_int64(10) != 0, row.column_int64(11) != 0}};
            },
            owner, conversation_id, after, PAGE_ROWS, every_version));
        for (const Row& row : page) {
            if (as_json) {
                json::Ordered value = TRY(exported_message_json(store, row.message, row.place));
                filter.walk(value);
                TRY(file.write((written > 0 ? "," : "") + json_text(value)));
            } else if (held && types::continues_answer(row.message, held_last_id)) {
                held->content += row.message.content;
                held->status = row.message.status;
                held_last_id = row.message.message_id;
            } else {
                TRY(write_held());
                held = row.message;
                held_last_id = row.message.message_id;
            }
            ++written;
            after = row.order;
        }
        if (progress) progress(written, total);
        if (static_cast<std::int64_t>(page.size()) < PAGE_ROWS) break;
    }
    TRY(write_held());

    if (as_json) {
        // Runs, then their tool calls, by row order.
        TRY(file.write("],\"runs\":["));
        std::int64_t last = 0;
        bool first = true;
        for (;;) {
            struct Row {
                std::int64_t rowid;
                types::RuvekRun run;
            };
            const std::vector<Row> page = TRY(db.query_all(
                "SELECT " + std::string(RUN_COLUMNS) +
                    ", rowid FROM ruvek_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND rowid > ?3"
                    " ORDER BY rowid LIMIT ?4",
                [&](const storage::Statement& row) -> Result<Row> {
                    return Row{row.column_int64(33), TRY(row_to_run(row, *cipher, owner))};
                },
                owner, conversation_id, last, PAGE_ROWS));
            for (const Row& row : page) {
                json::Ordered value = TRY(types::to_json(row.run));
                value.erase("conversationId");
                filter.walk(value);
                TRY(file.write((first ? "" : ",") + json_text(value)));
                first = false;
                last = row.rowid;
            }
            if (static_cast<std::int64_t>(page.size()) < PAGE_ROWS) break;
        }
        TRY(file.write("],\"toolCalls\":["));
        last = 0;
        first = true;
        for (;;) {
            struct Row {
                std::int64_t rowid;
                types::RuvekToolCall call;
            };
            const std::vector<Row> page = TRY(db.query_all(
                "SELECT " + std::string(TOOL_CALL_COLUMNS) +
                    ", rowid FROM ruvek_tool_calls WHERE owner_account_ref = ?1 AND run_id IN (SELECT run_id FROM"
                    " ruvek_runs WHERE owner_account_ref = ?1 AND conversation_id = ?2) AND rowid > ?3"
                    " ORDER BY rowid LIMIT ?4",
                [&](const storage::Statement& row) -> Result<Row> {
                    return Row{row.column_int64(9), TRY(row_to_tool_call(row, *cipher, owner))};
                },
                owner, conversation_id, last, PAGE_ROWS));
            for (const Row& row : page) {
                json::Ordered value = TRY(types::to_json(row.call));
                filter.walk(value);
                TRY(file.write((first ? "" : ",") + json_text(value)));
                first = false;
                last = row.rowid;
            }
            if (static_cast<std::int64_t>(page.size()) < PAGE_ROWS) break;
        }
        TRY(file.write("]}\n"));
    }
    TRY(file.finish());
    return ExportedConversation{.conversation_id = summary.conversation_id,
                                .path = path,
                                .messages = written,
                                .bytes = file.bytes(),
                                .credentials_left_out = filter.count()};
}

}  // namespace talix::ruvek::store

// ---------------------------------------------------------------- import

namespace talix::ruvek::store {
namespace {

// The reader's own refusal: which sentence, never which value.
struct Refused {
    std::string_view sentence;
};

const json::Value& member(const json::Value& object, const char* key) {
    static const json::Value missing;
    if (!object.is_object()) throw Refused{IMPORT_DAMAGED};
    const auto found = object.find(key);
    return found == object.end() ? missing : *found;
}

std::string text_of(const json::Value& object, const char* key) {
    const json::Value& v = member(object, key);
    if (!v.is_string()) throw Refused{IMPORT_DAMAGED};
    return v.get<std::string>();
}

std::string id_of(const json::Value& object, const char* key) {
    std::string id = text_of(object, key);
    if (unicode::trim_whitespace(id).empty() || id.size() > 200) throw Refused{IMPORT_DAMAGED};
    return id;
}

std::optional<std::string> optional_text_of(const json::Value& object, const char* key) {
    const json::Value& v = member(object, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw Refused{IMPORT_DAMAGED};
    return v.get<std::string>();
}

std::int64_t count_of(const json::Value& object, const char* key) {
    const json::Value& v = member(object, key);
    if (v.is_null()) return 0;
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    throw Refused{IMPORT_DAMAGED};
}

bool flag_of(const json::Value& object, const char* key) {
    const json::Value& v = member(object, key);
    if (v.is_null()) return false;
    if (!v.is_boolean()) throw Refused{IMPORT_DAMAGED};
    return v.get<bool>();
}

const json::Value& array_of(const json::Value& object, const char* key) {
    const json::Value& v = member(object, key);
    if (!v.is_array()) throw Refused{IMPORT_DAMAGED};
    return v;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words)
        if (value == word) return true;
    return false;
}

ExportedMessage read_message(const json::Value& item) {
    ExportedMessage out;
    types::RuvekMessage& m = out.message;
    m.message_id = id_of(item, "messageId");
    m.run_id = optional_text_of(item, "runId");
    m.request_id = optional_text_of(item, "requestId");
    m.role = text_of(item, "role");
    m.content = text_of(item, "content");
    m.status = text_of(item, "status");
    m.created_at = text_of(item, "createdAt");
    m.metadata = member(item, "metadata");
    if (m.metadata.is_null()) m.metadata = json::Value::object();
    if (!m.metadata.is_object()) throw Refused{IMPORT_DAMAGED};
    if (!one_of(m.role, {"system", "user", "assistant", "tool"})) throw Refused{IMPORT_DAMAGED};
    if (!one_of(m.status, {"submitted", "generating", "completed", "failed", "cancelled"}))
        throw Refused{IMPORT_DAMAGED};
    if (unicode::scalar_count(m.content) > MESSAGE_CHARACTER_LIMIT) throw Refused{IMPORT_DAMAGED};
    out.parent_message_id = optional_text_of(item, "parentMessageId");
    if (member(item, "onPath").is_boolean()) out.on_path = flag_of(item, "onPath");
    else if (!member(item, "onPath").is_null()) throw Refused{IMPORT_DAMAGED};
    if (member(item, "shown").is_boolean()) out.shown = flag_of(item, "shown");
    else if (!member(item, "shown").is_null()) throw Refused{IMPORT_DAMAGED};
    const json::Value& attachments = member(item, "attachments");
    if (!attachments.is_null()) {
        if (!attachments.is_array()) throw Refused{IMPORT_DAMAGED};
        // Only a user's message carries files, and no more than one may.
        if (m.role != "user" || attachments.size() > attachments::MESSAGE_ATTACHMENT_LIMIT)
            throw Refused{IMPORT_DAMAGED};
        for (const json::Value& a : attachments) {
            ExportedAttachment attachment;
            attachment.name = id_of(a, "name");
            attachment.kind = optional_text_of(a, "kind");
            if (!member(a, "size").is_null()) attachment.size = count_of(a, "size");
            attachment.content = optional_text_of(a, "content");
            attachment.media_type = optional_text_of(a, "mediaType");
            attachment.redactions = count_of(a, "redactions");
            out.attachments.push_back(std::move(attachment));
        }
    }
    // Written by a version that kept an answer's sources; older files have
    // none, and a source that does not read as one is left out.
    if (const json::Value& sources = member(item, "sources"); sources.is_array() && m.role == "assistant") {
        for (const json::Value& source : sources) {
            if (out.sources.size() >= SOURCES_PER_ANSWER) break;
            if (auto kept = imported_source(source)) out.sources.push_back(std::move(*kept));
        }
    }
    return out;
}

types::RuvekRun read_run(const json::Value& item) {
    types::RuvekRun r;
    r.run_id = id_of(item, "runId");
    r.requester_message_id = id_of(item, "requesterMessageId");
    r.attempt = std::max<std::int64_t>(1, count_of(item, "attempt"));
    r.provider = optional_text_of(item, "provider");
    r.provider_method = optional_text_of(item, "providerMethod").value_or("");
    r.model = text_of(item, "model");
    r.retry_of_run_id = optional_text_of(item, "retryOfRunId");
    r.status = text_of(item, "status");
    if (!is_run_status(r.status)) throw Refused{IMPORT_DAMAGED};
    r.cancellation_requested = flag_of(item, "cancellationRequested");
    r.allow_memory_read = flag_of(item, "allowMemoryRead");
    r.provider_response_id = optional_text_of(item, "providerResponseId");
    r.error_code = optional_text_of(item, "errorCode");
    r.error_message = optional_text_of(item, "errorMessage");
    r.exit_reason = optional_text_of(item, "exitReason");
    r.iteration_count = count_of(item, "iterationCount");
    r.provider_call_count = count_of(item, "providerCallCount");
    r.tool_call_count = count_of(item, "toolCallCount");
    r.completed_tool_call_count = count_of(item, "completedToolCallCount");
    r.invalid_tool_count = count_of(item, "invalidToolCount");
    r.malformed_args_count = count_of(item, "malformedArgsCount");
    r.no_progress_count = count_of(item, "noProgressCount");
    r.input_tokens = count_of(item, "inputTokens");
    r.output_tokens = count_of(item, "outputTokens");
    r.total_tokens = count_of(item, "totalTokens");
    r.compacted_message_count = count_of(item, "compactedMessageCount");
    r.started_at = optional_text_of(item, "startedAt");
    r.finished_at = optional_text_of(item, "finishedAt");
    r.created_at = text_of(item, "createdAt");
    r.updated_at = text_of(item, "updatedAt");
    return r;
}

types::RuvekToolCall read_tool_call(const json::Value& item) {
    types::RuvekToolCall c;
    c.tool_call_id = id_of(item, "toolCallId");
    c.run_id = id_of(item, "runId");
    c.provider_call_id = optional_text_of(item, "providerCallId");
    c.tool_id = id_of(item, "toolId");
    c.iteration = count_of(item, "iteration");
    c.arguments = member(item, "arguments");
    c.status = text_of(item, "status");
    if (!one_of(c.status, {"pending", "blocked", "completed", "failed", "cancelled"})) throw Refused{IMPORT_DAMAGED};
    if (const json::Value& output = member(item, "output"); !output.is_null()) c.output = output;
    c.error_message = optional_text_of(item, "errorMessage");
    c.requested_at = text_of(item, "requestedAt");
    c.completed_at = optional_text_of(item, "completedAt");
    return c;
}

ConversationExport read_checked(const json::Value& root) {
    if (!root.is_object()) throw Refused{IMPORT_NOT_AN_EXPORT};
    const auto format = root.find("format");
    if (format == root.end() || !format->is_string() || format->get<std::string>() != EXPORT_FORMAT_NAME)
        throw Refused{IMPORT_NOT_AN_EXPORT};
    const auto version = root.find("version");
    if (version == root.end() || !version->is_number_integer()) throw Refused{IMPORT_NOT_AN_EXPORT};
    if (version->is_number_unsigned() && version->get<std::uint64_t>() > EXPORT_FORMAT_VERSION)
        throw Refused{IMPORT_NEWER};
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() < 1) throw Refused{IMPORT_NOT_AN_EXPORT};
    ConversationExport out;
    out.version = static_cast<std::int64_t>(version->get<std::uint64_t>());
    const json::Value& conversation = member(root, "conversation");
    out.conversation.conversation_id = id_of(conversation, "conversationId");
    out.conversation.title = text_of(conversation, "title");
    if (!conversation_title(out.conversation.title)) throw Refused{IMPORT_DAMAGED};
    out.conversation.created_at = text_of(conversation, "createdAt");
    out.conversation.updated_at = optional_text_of(conversation, "updatedAt").value_or(out.conversation.created_at);
    out.conversation.status = "open";
    std::set<std::string> messages;
    std::set<std::string> runs;
    std::set<std::string> calls;
    for (const json::Value& item : array_of(root, "messages")) {
        ExportedMessage read = read_message(item);
        // A message follows one written before it in the file (so the
        // versions cannot loop); one that names no place follows the one
        // just before it.
        if (!item.contains("parentMessageId") && !out.messages.empty())
            read.parent_message_id = out.messages.back().message.message_id;
        if (read.parent_message_id && !messages.contains(*read.parent_message_id)) throw Refused{IMPORT_DAMAGED};
        if (!messages.insert(read.message.message_id).second) throw Refused{IMPORT_DAMAGED};
        out.messages.push_back(std::move(read));
    }
    // A file cut where one array ends still parses only when every array
    // after it is whole: the count written first tells a shortened one.
    const json::Value& count = member(root, "messageCount");
    if (!count.is_null() && count_of(root, "messageCount") != static_cast<std::int64_t>(out.messages.size()))
        throw Refused{IMPORT_DAMAGED};
    for (const json::Value& item : array_of(root, "runs")) {
        out.runs.push_back(read_run(item));
        if (!runs.insert(out.runs.back().run_id).second) throw Refused{IMPORT_DAMAGED};
    }
    for (const json::Value& item : array_of(root, "toolCalls")) {
        out.tool_calls.push_back(read_tool_call(item));
        if (!calls.insert(out.tool_calls.back().tool_call_id).second) throw Refused{IMPORT_DAMAGED};
        if (!runs.contains(out.tool_calls.back().run_id)) throw Refused{IMPORT_DAMAGED};
    }
    for (const ExportedMessage& m : out.messages) {
        if (m.message.run_id && !runs.contains(*m.message.run_id)) throw Refused{IMPORT_DAMAGED};
    }
    for (const types::RuvekRun& r : out.runs) {
        if (!messages.contains(r.requester_message_id)) throw Refused{IMPORT_DAMAGED};
        if (r.retry_of_run_id && !runs.contains(*r.retry_of_run_id)) throw Refused{IMPORT_DAMAGED};
    }
    return out;
}

}  // namespace

Result<ConversationExport> read_conversation_export(std::string_view text) {
    if (text.size() > IMPORT_FILE_LIMIT) return fail(std::string(IMPORT_TOO_LARGE));
    auto parsed = json::parse_strict(text);
    if (!parsed) return fail(std::string(IMPORT_DAMAGED));
    try {
        return read_checked(*parsed);
    } catch (const Refused& refused) {
        return fail(std::string(refused.sentence));
    } catch (const std::exception&) {
        return fail(std::string(IMPORT_DAMAGED));
    }
}

Result<ConversationExport> read_import_file(const std::filesystem::path& path, const ImportStopped& stopped) {
    const auto stop_pressed = [&] { return stopped && stopped(); };
    if (stop_pressed()) return fail(std::string(IMPORT_STOPPED));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return fail(fmt::format("Could not read {}: {}", path.string(), files::os_error_text(errno)));
    if (!S_ISREG(info.st_mode)) return fail(std::string(IMPORT_NOT_AN_EXPORT));
    if (static_cast<std::uint64_t>(info.st_size) > IMPORT_FILE_LIMIT) return fail(std::string(IMPORT_TOO_LARGE));
    auto text = files::read_file_trusted(path, IMPORT_FILE_LIMIT);
    if (!text) return fail(text.error());
    if (stop_pressed()) return fail(std::string(IMPORT_STOPPED));
    ConversationExport file = TRY(read_conversation_export(*text));
    if (stop_pressed()) return fail(std::string(IMPORT_STOPPED));
    return file;
}

}  // namespace talix::ruvek::store
