// An import written in bounded steps. The first step writes the
// conversation's row beside its import record, which keeps it hidden; each
// following step writes a slice of the file's messages with the runs and
// tool calls they need, and moves the record on; the last one indexes the
// title, queues the messages for the background indexing and takes the
// record away, so the conversation appears whole in one commit. Between two
// steps the account's store is free for everyone else.
//
// Messages and runs name each other (a run its requester message, an answer
// its run), and every commit must leave the foreign keys whole: a step's
// slice therefore grows until each run its messages belong to has its
// requester written, and it writes every run whose requester is written.
//
// Taking a half-written import away follows the same bound: the big sealed
// values go first, a batch a step (attachments deleted, payloads replaced by
// empty sealed ones, which leaves every key in place), then the small rows
// that remain in one transaction.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "crypto/base64.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/knowledge_context/given.h"
#include "ruvek/store/conversation_files.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/text.h"

namespace talix::ruvek::store {

// The store's own steps an import writes through: the sealed rows of a
// message's attachments and the search rows of its title, inside the
// import's transaction.
struct ImportedConversationWriter {
    static Result<void> attachments(RuvekStore& store, std::string_view conversation_id, std::string_view message_id,
                                    const std::vector<std::string>& ids,
                                    const std::vector<attachments::ReadAttachment>& attached) {
        RuvekStore::OperationScope scope(store);
        return store.store_attachments(conversation_id, message_id, ids, attached);
    }
    static Result<void> index(RuvekStore& store, std::string_view conversation_id, std::string_view message_id,
                              int kind, std::string_view text) {
        RuvekStore::OperationScope scope(store);
        return store.index_search_text(conversation_id, message_id, kind, text);
    }
};

namespace {

// A removal step empties at most this many messages (or tool calls), fewer
// once their sealed values pass REMOVAL_STEP_BYTES, and deletes at most
// REMOVAL_STEP_ATTACHMENTS attachments.
constexpr std::int64_t REMOVAL_STEP_ROWS = 200;
constexpr std::int64_t REMOVAL_STEP_BYTES = 4 * 1024 * 1024;
constexpr std::int64_t REMOVAL_STEP_ATTACHMENTS = 16;
// A sealed empty payload is well under this; anything longer still holds
// something to take away.
constexpr std::int64_t EMPTIED_PAYLOAD_BYTES = 1024;

// The value with every string that names a record of the file replaced by
// that record's new id (a message's metadata names its tool call and run).
json::Value remapped(const json::Value& value, const std::map<std::string, std::string>& ids) {
    if (value.is_string()) {
        const auto found = ids.find(value.get_ref<const std::string&>());
        return found == ids.end() ? value : json::Value(found->second);
    }
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const json::Value& item : value) out.push_back(remapped(item, ids));
        return out;
    }
    if (value.is_object()) {
        json::Value out = json::Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = remapped(it.value(), ids);
        return out;
    }
    return value;
}

bool run_ended(std::string_view status) {
    return status == "completed" || status == "failed" || status == "cancelled";
}

// An attachment of the file as this program keeps it: a text of at most the
// text limit, or bytes that read as an image of at most the image limit,
// under a name a file could have here. None when it is none of these.
std::optional<attachments::ReadAttachment> kept_attachment(const ExportedAttachment& a) {
    auto name = attachments::attachment_name(a.name);
    if (!name || *name != a.name || !a.kind || !a.content) return std::nullopt;
    attachments::ReadAttachment out;
    if (*a.kind == attachments::KIND_IMAGE) {
        if (a.content->size() > (attachments::IMAGE_LIMIT / 3 + 1) * 4) return std::nullopt;
        auto bytes = crypto::base64_decode(*a.content);
        if (!bytes) return std::nullopt;
        auto read = attachments::read_attachment_bytes(
            a.name, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!read || read->kind != attachments::KIND_IMAGE) return std::nullopt;
        out = std::move(*read);
    } else if (*a.kind == attachments::KIND_TEXT || *a.kind == attachments::KIND_PDF) {
        if (a.content->size() > attachments::TEXT_LIMIT || !unicode::is_valid_utf8(*a.content)) return std::nullopt;
        out.name = a.name;
        out.kind = *a.kind;
        out.text = *a.content;
        out.media_type = a.media_type.value_or(*a.kind == attachments::KIND_PDF ? "application/pdf" : "text/plain");
        out.size = a.content->size();
        out.redactions = static_cast<std::size_t>(a.redactions);
    } else {
        return std::nullopt;
    }
    if (a.size) out.size = static_cast<std::uint64_t>(*a.size);
    return out;
}

Result<void> written(Result<void> step) {
    if (!step) return fail("Unable to import Ruvek conversation: " + step.error());
    return {};
}

// For each run of the file, the position of the last message it needs
// written first: its requester's, or that of a run it retries when later.
// A retry chain that loops (only a hand-made file has one) needs the whole
// file, so its runs are written with the last slice.
std::vector<std::size_t> run_needs(const ConversationExport& file) {
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < file.messages.size(); ++i) position[file.messages[i].message.message_id] = i;
    std::map<std::string, std::size_t> run_index;
    for (std::size_t i = 0; i < file.runs.size(); ++i) run_index[file.runs[i].run_id] = i;
    const std::size_t last = file.messages.empty() ? 0 : file.messages.size() - 1;
    std::vector<std::size_t> need(file.runs.size(), 0);
    for (std::size_t i = 0; i < file.runs.size(); ++i) {
        std::set<std::size_t> seen;
        std::size_t at = i;
        std::size_t most = 0;
        while (true) {
            if (!seen.insert(at).second) {
                most = last;
                break;
            }
            const types::RuvekRun& run = file.runs[at];
            most = std::max(most, position.at(run.requester_message_id));
            if (!run.retry_of_run_id) break;
            at = run_index.at(*run.retry_of_run_id);
        }
        need[i] = most;
    }
    return need;
}

// What the steps of one import share: the file's new ids and checked
// attachments, and how far the writing came.
class ImportWriter {
public:
    ImportWriter(const ConversationExport& file, ImportStepSize size) : m_file(file), m_size(size) {
        m_conversation_id = new_record_id("conversation");
        m_ids[file.conversation.conversation_id] = m_conversation_id;
        for (const ExportedMessage& m : file.messages) m_ids[m.message.message_id] = new_record_id("message");
        for (const types::RuvekRun& r : file.runs) m_ids[r.run_id] = new_record_id("run");
        for (const types::RuvekToolCall& c : file.tool_calls) m_ids[c.tool_call_id] = new_record_id("tool-call");
        m_run_need = run_needs(file);
        m_run_written.assign(file.runs.size(), false);
        std::map<std::string, std::size_t> run_index;
        for (std::size_t i = 0; i < file.runs.size(); ++i) run_index[file.runs[i].run_id] = i;
        m_message_need.resize(file.messages.size());
        for (std::size_t i = 0; i < file.messages.size(); ++i) {
            const auto& run = file.messages[i].message.run_id;
            m_message_need[i] = run ? std::max(i, m_run_need[run_index.at(*run)]) : i;
        }
    }

    // Each message's attachments as they will be kept, checked before
    // anything is written.
    Result<void> check() {
        TRY(conversation_title(m_file.conversation.title));
        m_attached.assign(m_file.messages.size(), {});
        for (std::size_t i = 0; i < m_file.messages.size(); ++i) {
            for (const ExportedAttachment& a : m_file.messages[i].attachments) {
                std::optional<attachments::ReadAttachment> kept = kept_attachment(a);
                if (!kept) return fail(std::string(IMPORT_DAMAGED));
                m_attached[i].push_back(std::move(*kept));
            }
        }
        return {};
    }

    const std::string& conversation_id() const { return m_conversation_id; }
    std::size_t written_messages() const { return m_next; }
    std::size_t total() const { return m_file.messages.size(); }
    bool all_written() const { return m_next >= m_file.messages.size(); }

    // The conversation's row, hidden behind its import record.
    Result<void> begin(RuvekStore& store) {
        RuvekStore::HeldKeys keys(store);
        storage::Connection& db = store.connection();
        const std::string& owner = store.owner_account_ref();
        const auto cipher = store.field_cipher().operation_scope();
        const std::string title = TRY(conversation_title(m_file.conversation.title));
        m_time = now();
        if (!db.is_autocommit()) return fail("Unable to import Ruvek conversation: a transaction is open");
        auto transaction = TRY(begin_ruvek_transaction(db));
        TRY(written(db.execute(
            "INSERT INTO ruvek_conversations (owner_account_ref, conversation_id, title, status, created_at,"
            " updated_at, title_ciphertext) VALUES (?1, ?2, '[sealed]', 'open', ?3, ?4, ?5)",
            owner, m_conversation_id, m_file.conversation.created_at, m_time,
            TRY(seal_json(*cipher, owner, "conversation", m_conversation_id, "title",
                          ConversationPayload{.title = title})))));
        TRY(written(db.execute("INSERT INTO ruvek_conversation_imports (owner_account_ref, conversation_id, written,"
                               " total, started_at, updated_at) VALUES (?1, ?2, 0, ?3, ?4, ?4)",
                               owner, m_conversation_id, static_cast<std::int64_t>(total()), m_time)));
        TALIX_FAILPOINT("ruvek_store.conversation_import_begun");
        TRY(written(transaction.commit()));
        return {};
    }

    // The next slice of messages with the runs and tool calls they need.
    Result<void> step(RuvekStore& store) {
        RuvekStore::HeldKeys keys(store);
        storage::Connection& db = store.connection();
        const std::string& owner = store.owner_account_ref();
        const auto cipher = store.field_cipher().operation_scope();
        const std::size_t end = slice_end();
        if (!db.is_autocommit()) return fail("Unable to import Ruvek conversation: a transaction is open");
        auto transaction = TRY(begin_ruvek_transaction(db));
        if (auto deferred = db.exec("PRAGMA defer_foreign_keys = ON"); !deferred)
            return fail("Unable to import Ruvek conversation: " + deferred.error());
        for (std::size_t i = m_next; i < end; ++i) TRY(write_message(store, *cipher, i));
        TRY(write_runs(db, *cipher, owner, end));
        TRY(written(db.execute("UPDATE ruvek_conversation_imports SET written = ?1, updated_at = ?2"
                               " WHERE owner_account_ref = ?3 AND conversation_id = ?4",
                               static_cast<std::int64_t>(end), now(), owner, m_conversation_id)));
        TALIX_FAILPOINT("ruvek_store.conversation_import_step_written");
        TRY(written(transaction.commit()));
        m_next = end;
        TALIX_FAILPOINT("ruvek_store.conversation_import_step_committed");
        return {};
    }

    // Shows the conversation: what is left of the runs, the title's search
    // rows, the messages queued for the background indexing (a long file's
    // words would hold the database for minutes here), the record gone.
    Result<types::RuvekConversationSummary> finish(RuvekStore& store) {
        RuvekStore::HeldKeys keys(store);
        storage::Connection& db = store.connection();
        const std::string& owner = store.owner_account_ref();
        const auto cipher = store.field_cipher().operation_scope();
        const std::string title = TRY(conversation_title(m_file.conversation.title));
        if (!db.is_autocommit()) return fail("Unable to import Ruvek conversation: a transaction is open");
        auto transaction = TRY(begin_ruvek_transaction(db));
        if (auto deferred = db.exec("PRAGMA defer_foreign_keys = ON"); !deferred)
            return fail("Unable to import Ruvek conversation: " + deferred.error());
        TRY(write_runs(db, *cipher, owner, total()));
        TRY(write_sources(db, *cipher, owner));
        TRY(written(db.execute("DELETE FROM ruvek_conversation_imports WHERE owner_account_ref = ?1"
                               " AND conversation_id = ?2",
                               owner, m_conversation_id)));
        if (db.changes() != 1) return fail("Unable to import Ruvek conversation: its record is gone");
        TRY(written(ImportedConversationWriter::index(store, m_conversation_id, "", 0, title)));
        TRY(written(db.execute("INSERT INTO ruvek_search_pending (owner_account_ref, conversation_id, next_order)"
                               " VALUES (?1, ?2, 0)",
                               owner, m_conversation_id)));
        types::RuvekConversationSummary summary = TRY(store.conversation_summary(m_conversation_id));
        TALIX_FAILPOINT("ruvek_store.conversation_import_written");
        TRY(written(transaction.commit()));
        forget_search_index_whole(store.field_cipher().database_path(), owner);
        return summary;
    }

private:
    // Where the next slice ends: at most the step's messages and bytes (at
    // least one message), then on until every run its messages belong to
    // has its requester inside.
    std::size_t slice_end() const {
        std::size_t end = m_next;
        std::size_t bytes = 0;
        while (end < total() && end - m_next < m_size.messages && (end == m_next || bytes < m_size.bytes)) {
            bytes += m_file.messages[end].message.content.size();
            for (const attachments::ReadAttachment& a : m_attached[end]) bytes += a.text.size() + a.image.size();
            ++end;
        }
        for (std::size_t i = m_next; i < end; ++i) end = std::max(end, m_message_need[i] + 1);
        return end;
    }

    Result<void> write_message(RuvekStore& store, const cipher::RuvekFieldCipher& cipher, std::size_t i) {
        storage::Connection& db = store.connection();
        const std::string& owner = store.owner_account_ref();
        const ExportedMessage& item = m_file.messages[i];
        const types::RuvekMessage& m = item.message;
        const std::string& id = m_ids.at(m.message_id);
        // A reply still being written when the file was made ends there.
        const std::string status = m.status == "generating" ? "cancelled" : m.status;
        // The message lists its attachments under their new ids.
        json::Value metadata = remapped(m.metadata, m_ids);
        std::vector<std::string> attachment_ids;
        if (m_attached[i].empty()) {
            metadata.erase("attachments");
        } else {
            json::Value listed = json::Value::array();
            for (const attachments::ReadAttachment& a : m_attached[i]) {
                attachment_ids.push_back(new_record_id("attachment"));
                listed.push_back(attachments::attachment_summary(attachment_ids.back(), a));
            }
            // An answer's source that was one of these files names it anew.
            if (m.metadata.contains("attachments") && m.metadata["attachments"].is_array()) {
                const json::Value& old = m.metadata["attachments"];
                for (std::size_t k = 0; k < old.size() && k < attachment_ids.size(); ++k)
                    if (old[k].is_object() && old[k].contains("attachmentId") && old[k]["attachmentId"].is_string())
                        m_attachment_ids[old[k]["attachmentId"].get<std::string>()] = attachment_ids[k];
            }
            metadata["attachments"] = std::move(listed);
        }
        const std::string sealed = TRY(seal_json(cipher, owner, "message", id, "payload",
                                                 MessagePayload{.content = m.content, .metadata = metadata}));
        // No request id: those are this installation's retry keys, and the
        // original conversation may still hold the same ones.
        TRY(written(db.execute(
            "INSERT INTO ruvek_messages (owner_account_ref, message_id, conversation_id, run_id, request_id, role,"
            " content, status, metadata_json, created_at, payload_ciphertext, provider_order, parent_message_id,"
            " on_path, shown) VALUES (?1, ?2, ?3, ?4, NULL, ?5, '', ?6, '{}', ?7, ?8, ?9, ?10, ?11, ?12)",
            owner, id, m_conversation_id, mapped(m.run_id), m.role, status, m.created_at, sealed,
            static_cast<std::int64_t>(i + 1) * 10, mapped(item.parent_message_id), item.on_path ? 1 : 0,
            item.shown ? 1 : 0)));
        return written(ImportedConversationWriter::attachments(store, m_conversation_id, id, attachment_ids,
                                                               m_attached[i]));
    }

    // Every run not written yet whose needs lie before `end`, then their
    // tool calls.
    Result<void> write_runs(storage::Connection& db, const cipher::RuvekFieldCipher& cipher, const std::string& owner,
                            std::size_t end) {
        std::set<std::string> now_written;
        for (std::size_t i = 0; i < m_file.runs.size(); ++i) {
            if (m_run_written[i] || m_run_need[i] >= end) continue;
            const types::RuvekRun& r = m_file.runs[i];
            const std::string& id = m_ids.at(r.run_id);
            // An imported run is history: it ends as it was (or stopped, when
            // it was still going), carries no key reference and is never
            // retried.
            const std::string status = run_ended(r.status) ? r.status : "cancelled";
            const std::string& requester = m_ids.at(r.requester_message_id);
            TRY(written(db.execute(
                "INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt,"
                " provider, provider_method, credential_ref, model, privacy_policy, history_cutoff_message_id,"
                " retry_of_run_id, status, cancellation_requested, allow_memory_read, error_message,"
                " error_message_ciphertext, provider_response_id, error_code, exit_reason, iteration_count,"
                " provider_call_count, tool_call_count, completed_tool_call_count, invalid_tool_count,"
                " malformed_args_count, no_progress_count, input_tokens, output_tokens, total_tokens,"
                " compacted_message_count, started_at, finished_at, created_at, updated_at)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, 'legacy.unsnapshotted.v1', ?4, ?9, ?10, ?11, ?12,"
                " NULL, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30,"
                " ?31)",
                owner, id, m_conversation_id, requester, r.attempt, r.provider, r.provider_method, r.model,
                mapped(r.retry_of_run_id), status, r.cancellation_requested ? 1 : 0, r.allow_memory_read ? 1 : 0,
                TRY(seal_json(cipher, owner, "run", id, "errorMessage", r.error_message)), r.provider_response_id,
                r.error_code, r.exit_reason, r.iteration_count, r.provider_call_count, r.tool_call_count,
                r.completed_tool_call_count, r.invalid_tool_count, r.malformed_args_count, r.no_progress_count,
                r.input_tokens, r.output_tokens, r.total_tokens, r.compacted_message_count, r.started_at,
                r.finished_at.has_value() || run_ended(r.status) ? r.finished_at : std::optional<std::string>(m_time),
                r.created_at, r.updated_at)));
            m_run_written[i] = true;
            now_written.insert(r.run_id);
        }
        for (const types::RuvekToolCall& c : m_file.tool_calls) {
            if (!now_written.contains(c.run_id)) continue;
            const std::string& id = m_ids.at(c.tool_call_id);
            const std::string status = c.status == "pending" ? "cancelled" : c.status;
            const std::string sealed = TRY(seal_json(cipher, owner, "toolCall", id, "payload",
                                                     ToolCallPayload{.arguments = c.arguments,
                                                                     .output = c.output,
                                                                     .error_message = c.error_message}));
            TRY(written(db.execute(
                "INSERT INTO ruvek_tool_calls (owner_account_ref, tool_call_id, run_id, provider_call_id, tool_id,"
                " iteration, arguments_json, status, output_json, error_message, requested_at, completed_at,"
                " payload_ciphertext) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '{}', ?7, NULL, NULL, ?8, ?9, ?10)",
                owner, id, m_ids.at(c.run_id), c.provider_call_id, c.tool_id, c.iteration, status, c.requested_at,
                c.completed_at, sealed)));
        }
        return {};
    }

    // An answer's sources come back as its run's record of what it was
    // given; a source that was a file of the export names its new copy, one
    // that names no file of it is left out.
    Result<void> write_sources(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                               const std::string& owner) {
        std::map<std::string, json::Value> given;
        for (const ExportedMessage& item : m_file.messages) {
            if (item.sources.empty() || !item.message.run_id) continue;
            json::Value& passages = given.try_emplace(m_ids.at(*item.message.run_id), json::Value::array()).first->second;
            for (json::Value source : item.sources) {
                if (source["kind"] == "attachment") {
                    const auto renamed = m_attachment_ids.find(source["sourceId"].get<std::string>());
                    if (renamed == m_attachment_ids.end()) continue;
                    source["sourceId"] = renamed->second;
                }
                passages.push_back(std::move(source));
            }
        }
        for (auto& [run_id, passages] : given) {
            json::Value proof = json::Value::object();
            proof["passages"] = std::move(passages);
            const auto recorded = write_receipt(
                db, cipher, owner,
                {.run_id = run_id, .tool_call_id = std::nullopt,
                 .kind = std::string(knowledge_context::KNOWLEDGE_RECEIPT_KIND), .status = "completed",
                 .summary = "The sources this answer was given, imported with the conversation",
                 .proof = std::move(proof)});
            if (!recorded) return fail("Unable to import Ruvek conversation: " + recorded.error());
        }
        return {};
    }

    std::optional<std::string> mapped(const std::optional<std::string>& id) const {
        if (!id) return std::nullopt;
        return m_ids.at(*id);
    }

    const ConversationExport& m_file;
    ImportStepSize m_size;
    std::string m_conversation_id;
    std::string m_time;
    std::map<std::string, std::string> m_ids;
    // The file's attachment ids and the new ids of their copies.
    std::map<std::string, std::string> m_attachment_ids;
    std::vector<std::vector<attachments::ReadAttachment>> m_attached;
    std::vector<std::size_t> m_run_need;
    std::vector<bool> m_run_written;
    std::vector<std::size_t> m_message_need;
    std::size_t m_next = 0;
};

// Removes what the import wrote, a bounded step at a time, each under the
// runner's store; the first failure ends it (a later opening finishes).
void remove_written(const ImportStoreRunner& with_store, const std::string& conversation_id) {
    bool done = false;
    while (!done) {
        auto step = with_store([&](RuvekStore& store) -> Result<void> {
            RuvekStore::HeldKeys keys(store);
            const auto cipher = store.field_cipher().operation_scope();
            done = TRY(remove_import_step(store.connection(), *cipher, store.owner_account_ref(), conversation_id));
            return {};
        });
        if (!step) return;
    }
}

// Seals `payload` empty for each row of `rows` (id, rowid) of `table`.
template <class Payload>
Result<void> empty_payloads(storage::Connection& db, const cipher::RuvekFieldCipher& cipher, const std::string& owner,
                            std::string_view table, std::string_view kind,
                            const std::vector<std::pair<std::string, std::int64_t>>& rows, const Payload& payload) {
    for (const auto& [id, rowid] : rows) {
        const std::string sealed = TRY(seal_json(cipher, owner, kind, id, "payload", payload));
        auto emptied = db.execute("UPDATE " + std::string(table) + " SET payload_ciphertext = ?1 WHERE rowid = ?2",
                                  sealed, rowid);
        if (!emptied) return fail("Unable to remove the stopped import: " + emptied.error());
    }
    return {};
}

// Up to REMOVAL_STEP_ROWS rows (id, rowid) of `sql` (over ?1 owner, ?2
// conversation, answering id, rowid, byte length) until REMOVAL_STEP_BYTES.
Result<std::vector<std::pair<std::string, std::int64_t>>> removal_batch(storage::Connection& db,
                                                                        const std::string& owner,
                                                                        std::string_view conversation_id,
                                                                        const std::string& sql) {
    struct Row {
        std::string id;
        std::int64_t rowid = 0;
        std::int64_t bytes = 0;
    };
    auto rows = db.query_all(
        sql, [](const storage::Statement& r) { return Row{r.column_text(0), r.column_int64(1), r.column_int64(2)}; },
        owner, conversation_id, EMPTIED_PAYLOAD_BYTES, REMOVAL_STEP_ROWS);
    if (!rows) return fail("Unable to remove the stopped import: " + rows.error());
    std::vector<std::pair<std::string, std::int64_t>> out;
    std::int64_t bytes = 0;
    for (const Row& row : *rows) {
        if (!out.empty() && bytes >= REMOVAL_STEP_BYTES) break;
        bytes += row.bytes;
        out.emplace_back(row.id, row.rowid);
    }
    return out;
}

}  // namespace

Result<bool> remove_import_step(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                const std::string& owner, std::string_view conversation_id) {
    if (!db.is_autocommit()) return fail("Unable to remove the stopped import: a transaction is open");
    auto transaction = TRY(begin_ruvek_transaction(db));
    auto hidden = db.query_one(
        "SELECT 1 FROM ruvek_conversation_imports WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, owner, conversation_id);
    if (!hidden) return fail("Unable to remove the stopped import: " + hidden.error());
    // A conversation the import showed is the user's now.
    if (!*hidden) return true;
    auto attached = db.execute(
        "DELETE FROM ruvek_message_attachments WHERE rowid IN (SELECT rowid FROM ruvek_message_attachments"
        " WHERE owner_account_ref = ?1 AND conversation_id = ?2 LIMIT ?3)",
        owner, conversation_id, REMOVAL_STEP_ATTACHMENTS);
    if (!attached) return fail("Unable to remove the stopped import: " + attached.error());
    bool emptied_some = db.changes() > 0;
    if (!emptied_some) {
        const auto messages = TRY(removal_batch(
            db, owner, conversation_id,
            "SELECT message_id, rowid, octet_length(payload_ciphertext) FROM ruvek_messages"
            " WHERE owner_account_ref = ?1 AND conversation_id = ?2 AND octet_length(payload_ciphertext) > ?3"
            " ORDER BY provider_order LIMIT ?4"));
        TRY(empty_payloads(db, cipher, owner, "ruvek_messages", "message", messages,
                           MessagePayload{.content = "", .metadata = json::Value::object()}));
        emptied_some = !messages.empty();
    }
    if (!emptied_some) {
        const auto calls = TRY(removal_batch(
            db, owner, conversation_id,
            "SELECT c.tool_call_id, c.rowid, octet_length(c.payload_ciphertext) FROM ruvek_tool_calls c"
            " JOIN ruvek_runs r ON r.owner_account_ref = c.owner_account_ref AND r.run_id = c.run_id"
            " WHERE c.owner_account_ref = ?1 AND r.conversation_id = ?2 AND octet_length(c.payload_ciphertext) > ?3"
            " LIMIT ?4"));
        TRY(empty_payloads(db, cipher, owner, "ruvek_tool_calls", "toolCall", calls,
                           ToolCallPayload{.arguments = json::Value::object(), .output = {}, .error_message = {}}));
        emptied_some = !calls.empty();
    }
    if (!emptied_some) {
        if (auto deferred = db.exec("PRAGMA defer_foreign_keys = ON"); !deferred)
            return fail("Unable to remove the stopped import: " + deferred.error());
        TRY(remove_conversation_rows(db, owner, conversation_id));
    }
    TALIX_FAILPOINT("ruvek_store.conversation_import_removal_step");
    auto committed = transaction.commit();
    if (!committed) return fail("Unable to remove the stopped import: " + committed.error());
    return !emptied_some;
}

Result<void> remove_abandoned_import_step(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                          const std::string& owner) {
    auto left = db.query_all_cached(
        "SELECT conversation_id FROM ruvek_conversation_imports WHERE owner_account_ref = ?1",
        [](const storage::Statement& row) { return row.column_text(0); }, owner);
    if (!left) return fail("Unable to remove the stopped import: " + left.error());
    for (const std::string& conversation_id : *left) {
        if (is_live_import(owner, conversation_id)) continue;
        TRY(remove_import_step(db, cipher, owner, conversation_id));
        return {};
    }
    return {};
}

Result<types::RuvekConversationSummary> import_conversation_in_steps(const ImportStoreRunner& with_store,
                                                                     const ConversationExport& file,
                                                                     const ExportProgress& progress,
                                                                     const ImportStopped& stopped,
                                                                     ImportStepSize size) {
    const auto stop_pressed = [&] { return stopped && stopped(); };
    if (stop_pressed()) return fail(std::string(IMPORT_STOPPED));
    ImportWriter writer(file, size);
    TRY(writer.check());
    const auto total = static_cast<std::int64_t>(writer.total());
    if (progress) progress(0, total);

    // Held from before the first row until the import ends or what it wrote
    // is gone, so no opening meanwhile takes it for one a process left.
    std::optional<LiveImport> live;
    // A step that failed may still have committed (an account change seen
    // after it): what was written goes either way.
    const auto given_up = [&](std::string error) -> Result<types::RuvekConversationSummary> {
        if (live) remove_written(with_store, writer.conversation_id());
        return fail(std::move(error));
    };
    auto begun = with_store([&](RuvekStore& store) -> Result<void> {
        live.emplace(store.owner_account_ref(), writer.conversation_id());
        return writer.begin(store);
    });
    if (!begun) return given_up(begun.error());
    while (!writer.all_written()) {
        if (stop_pressed()) return given_up(std::string(IMPORT_STOPPED));
        if (auto step = with_store([&](RuvekStore& store) { return writer.step(store); }); !step)
            return given_up(step.error());
        if (progress) progress(static_cast<std::int64_t>(writer.written_messages()), total);
    }
    if (stop_pressed()) return given_up(std::string(IMPORT_STOPPED));
    std::optional<types::RuvekConversationSummary> summary;
    auto finished = with_store([&](RuvekStore& store) -> Result<void> {
        summary.emplace(TRY(writer.finish(store)));
        return {};
    });
    if (!finished) return given_up(finished.error());
    return std::move(*summary);
}

Result<types::RuvekConversationSummary> import_conversation(RuvekStore& store, const ConversationExport& file,
                                                            const ExportProgress& progress,
                                                            const ImportStopped& stopped, ImportStepSize size) {
    return import_conversation_in_steps([&](const ImportStep& step) { return step(store); }, file, progress, stopped,
                                        size);
}

Result<types::RuvekConversationSummary> import_conversation(RuvekStore& store, const std::filesystem::path& path,
                                                            const ExportProgress& progress,
                                                            const ImportStopped& stopped, ImportStepSize size) {
    const ConversationExport file = TRY(read_import_file(path, stopped));
    return import_conversation(store, file, progress, stopped, size);
}

}  // namespace talix::ruvek::store
