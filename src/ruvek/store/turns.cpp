// Turn preparation, retries, run outcomes and the history and settings a
// run executes with.
#include <limits>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "ruvek/model_catalog/local_models.h"
#include "ruvek/store/conversations.h"
#include "ruvek/store/live_runs.h"
#include "ruvek/store/operation.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/receipts.h"
#include "ruvek/store/runs.h"
#include "ruvek/store/text.h"
#include "ruvek/provider/compatible_server.h"

namespace talix::ruvek::store {
namespace {


json::Value optional_json(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

// The proof of a queue receipt: the run's frozen snapshot.
json::Value snapshot_proof(const types::RuvekRun& run, const std::optional<std::string>& retry_of) {
    json::Value proof = json::Value::object();
    proof["allowMemoryRead"] = run.allow_memory_read;
    proof["historyCutoffMessageId"] = run.history_cutoff_message_id;
    proof["model"] = run.model;
    proof["privacyPolicy"] = run.privacy_policy;
    proof["provider"] = optional_json(run.provider);
    proof["providerMethod"] = run.provider_method;
    proof["requesterMessageId"] = run.requester_message_id;
    proof["retryOf"] = optional_json(retry_of);
    return proof;
}

// The provider order of the message a run's history is cut off at.
Result<std::int64_t> history_cutoff_order(storage::Connection& db, const std::string& owner,
                                          const types::RuvekRun& run) {
    auto cutoff = db.query_one(
        "SELECT provider_order FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id = ?2",
        [](const storage::Statement& row) { return row.column_optional_int64(0); }, owner,
        run.history_cutoff_message_id);
    if (!cutoff) return fail("Unable to resolve Ruvek history cutoff: " + cutoff.error());
    if (!*cutoff) return fail("Unable to resolve Ruvek history cutoff: no rows returned");
    if (!**cutoff) return fail("Unable to resolve Ruvek history cutoff: the message has no provider order");
    return ***cutoff;
}

// The model a run of `conversation` sends now: the built-in model runs the
// conversation's own local model, else the account's active one; any other
// provider the chat's model. Each run keeps the one it ran on.
Result<std::string> chat_model(RuvekStore& store, const types::RuvekProviderState& state,
                               const types::RuvekConversationSummary& conversation) {
    if (state.provider != model_catalog::LOCAL_PROVIDER || state.method != model_catalog::LOCAL_PROVIDER)
        return state.model;
    if (conversation.model) return *conversation.model;
    std::string model = state.model;
    for (const auto& m : TRY(store.provider_models()))
        if (m.is_default && m.selectable) model = m.model_id;
    return model;
}

}  // namespace

types::RuvekTurnPreparation preparation_of(types::RuvekRunOutcome outcome) {
    if (outcome.run.status == "queued") return types::QueuedRun{.run = std::move(outcome.run)};
    return types::ExistingOutcome{.outcome = std::move(outcome)};
}

Result<types::RuvekTurnPreparation> RuvekStore::prepare_turn(const types::RuvekTurnInput& input) {
    return prepare_turn(input, {});
}

Result<types::RuvekTurnPreparation> RuvekStore::prepare_turn(
    const types::RuvekTurnInput& input, const std::vector<attachments::ReadAttachment>& attached,
    bool sent_from_composer) {
    OperationScope scope(*this);
    if (attached.size() > attachments::MESSAGE_ATTACHMENT_LIMIT)
        return fail("A message may carry at most " + std::to_string(attachments::MESSAGE_ATTACHMENT_LIMIT) +
                    " attachments");
    const std::string content(unicode::trim_whitespace(input.content));
    // A file may go alone, as its own message.
    if (content.empty() && attached.empty()) return fail("Ruvek turn content is required");
    if (unicode::scalar_count(content) > MESSAGE_CHARACTER_LIMIT) {
        return fail("Ruvek turn content exceeds 100000 characters");
    }
    const std::string request_id(unicode::trim_whitespace(input.request_id.value_or("")));
    if (request_id.empty()) return fail("Ruvek request id is required for crash-safe execution");
    if (unicode::scalar_count(request_id) > REQUEST_ID_LIMIT) return fail("Ruvek request id exceeds 300 characters");
    const std::string explicit_conversation(unicode::trim_whitespace(input.conversation_id.value_or("")));
    const bool deterministic = explicit_conversation.empty();
    const std::string conversation_id =
        deterministic ? "ruvek.conversation.request." + talix::crypto::sha256_hex(request_id) : explicit_conversation;
    const bool allow_memory_read = input.allow_memory_read.value_or(true);
    // The composer's draft of a conversation not started yet is kept under
    // the empty id. Opened before the transaction: the cipher runs on a
    // connection of its own.
    std::optional<std::string> sent_draft;
    if (sent_from_composer) sent_draft = TRY(draft_sent_with(explicit_conversation, content));

    auto transaction = TRY(OuterTransaction::begin(m_db));
    if (const std::optional<types::RuvekMessage> earlier = TRY(message_by_request(request_id))) {
        if (earlier->content != content || earlier->conversation_id != conversation_id) {
            return fail(std::string(REQUEST_REUSED));
        }
        std::optional<types::RuvekRunOutcome> found = TRY(outcome_for_request(request_id));
        if (!found) return fail("Ruvek request exists without its transactional run");
        if (found->run.allow_memory_read != allow_memory_read) return fail(std::string(REQUEST_REUSED));
        TRY(transaction.commit());
        return preparation_of(std::move(*found));
    }
    if (deterministic) {
        const std::string time = now();
        // Named as the window asks, in the same transaction as its first
        // message: a refused turn leaves no conversation behind. A title
        // that cannot be one leaves the default.
        std::string title(DEFAULT_CONVERSATION_TITLE);
        if (input.title)
            if (auto given = conversation_title(*input.title)) title = std::move(*given);
        const std::string sealed = TRY(seal_json(op_cipher(), m_owner, "conversation", conversation_id, "title",
                                                 ConversationPayload{.title = std::move(title)}));
        auto inserted = m_db.execute(
            "INSERT INTO ruvek_conversations (owner_account_ref, conversation_id, title, status, created_at,"
            " updated_at, title_ciphertext) VALUES (?1, ?2, '[sealed]', 'open', ?3, ?3, ?4)",
            m_owner, conversation_id, time, sealed);
        if (!inserted) return fail("Unable to create deterministic Ruvek conversation: " + inserted.error());
        TRY(take_default_knowledge(m_db, m_owner, conversation_id));
    }
    const types::RuvekConversationSummary conversation = TRY(conversation_summary(conversation_id));
    const types::RuvekProviderState state = TRY(provider_state());
    const std::string model = TRY(chat_model(*this, state, conversation));
    // Said before anything is sent, never left to a provider's refusal.
    for (const attachments::ReadAttachment& a : attached) {
        if (a.kind == attachments::KIND_IMAGE &&
            !provider::model_reads_images(state.provider, state.method, state.model, state.credential_ref))
            return fail(std::string(attachments::NO_IMAGES));
    }
    json::Value metadata = json::Value::object();
    metadata["source"] = "ruvek.native";
    std::vector<std::string> attachment_ids;
    if (!attached.empty()) {
        json::Value listed = json::Value::array();
        for (const attachments::ReadAttachment& a : attached) {
            attachment_ids.push_back(new_record_id("attachment"));
            listed.push_back(attachments::attachment_summary(attachment_ids.back(), a));
        }
        metadata["attachments"] = std::move(listed);
    }
    const types::RuvekMessage user =
        TRY(insert_message(conversation_id, std::nullopt, request_id, "user", content, "submitted", metadata));
    TRY(store_attachments(conversation_id, user.message_id, attachment_ids, attached));
    TALIX_FAILPOINT("ruvek_store.turn_attachments_stored");
    std::optional<std::string> provider;
    if (!unicode::trim_whitespace(state.provider).empty()) provider = state.provider;
    types::RuvekRun queued = TRY(insert_run_snapshot(conversation_id, user.message_id, provider, state.method,
                                                     state.credential_ref, model, SNAPSHOT_PRIVACY_POLICY,
                                                     user.message_id, std::nullopt, allow_memory_read));
    if (sent_draft) TRY(drop_sent_draft(explicit_conversation, *sent_draft));
    TALIX_FAILPOINT("ruvek_store.turn_draft_dropped");
    TRY(transaction.commit());
    TALIX_FAILPOINT("ruvek_store.turn_committed");
    return types::QueuedRun{.run = std::move(queued)};
}

Result<types::RuvekTurnPreparation> RuvekStore::prepare_retry(std::string_view run_id,
                                                              const std::optional<types::RuvekProviderState>& now) {
    OperationScope scope(*this);
    const types::RuvekRun retried = TRY(run(run_id));
    if (retried.status != "failed" && retried.status != "cancelled" && retried.status != "requires_action") {
        return fail("Only failed, interrupted, or approval-gated Ruvek runs may be retried");
    }
    if (retried.privacy_policy != SNAPSHOT_PRIVACY_POLICY ||
        unicode::trim_whitespace(retried.history_cutoff_message_id).empty()) {
        return fail("Legacy Ruvek run has no retry-safe execution snapshot");
    }
    // A retry's history is the shown line up to its question: a question
    // left in an earlier version is shown again before it is retried.
    const bool requester_shown = TRY(m_db.query_one(
        "SELECT on_path FROM ruvek_messages WHERE owner_account_ref = ?1 AND message_id = ?2",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; }, m_owner,
        retried.requester_message_id)).value_or(true);
    if (!requester_shown) return fail(std::string(RETRY_OFF_LINE));
    auto transaction = TRY(OuterTransaction::begin(m_db));
    const std::optional<std::string> existing = TRY(m_db.query_one(
        "SELECT run_id FROM ruvek_runs WHERE owner_account_ref = ?1 AND retry_of_run_id = ?2"
        " ORDER BY attempt DESC, created_at DESC LIMIT 1",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner, run_id));
    if (existing) {
        types::RuvekRunOutcome found = TRY(outcome(*existing));
        TRY(transaction.commit());
        return preparation_of(std::move(found));
    }
    // A retry goes where the chat goes now, with the conversation's current
    // model: the one the failed run took may be what it failed on, or belong
    // to a provider no longer in use.
    std::optional<std::string> provider = retried.provider;
    std::string method = retried.provider_method;
    std::optional<std::string> credential_ref = retried.credential_ref;
    std::string model = retried.model;
    if (now) {
        provider.reset();
        if (!unicode::trim_whitespace(now->provider).empty()) provider = now->provider;
        method = now->method;
        credential_ref = now->credential_ref;
        model = TRY(chat_model(*this, *now, TRY(conversation_summary(retried.conversation_id))));
    }
    types::RuvekRun queued =
        TRY(insert_run_snapshot(retried.conversation_id, retried.requester_message_id, provider, method,
                                credential_ref, model, retried.privacy_policy, retried.history_cutoff_message_id,
                                retried.run_id, retried.allow_memory_read));
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = queued.run_id, .tool_call_id = std::nullopt, .kind = "run", .status = "queued",
                       .summary = "Ruvek turn retry queued", .proof = snapshot_proof(queued, retried.run_id)}));
    TRY(transaction.commit());
    return types::QueuedRun{.run = std::move(queued)};
}

Result<types::RuvekRun> RuvekStore::insert_run_snapshot(
    std::string_view conversation_id, std::string_view requester_message_id, const std::optional<std::string>& provider,
    std::string_view provider_method, const std::optional<std::string>& credential_ref, std::string_view model,
    std::string_view privacy_policy, std::string_view history_cutoff_message_id,
    const std::optional<std::string>& retry_of_run_id, bool allow_memory_read) {
    OperationScope scope(*this);
    types::RuvekRuntimeSettings settings_now = TRY(settings());
    // The run keeps what it samples with: the conversation's own values over
    // the account's.
    const types::RuvekConversationSummary conversation = TRY(conversation_summary(conversation_id));
    settings_now.generation = types::overlay(settings_now.generation, conversation.generation);
    auto settings_json = types::to_json(settings_now);
    Result<std::string> snapshot = settings_json ? json::write_compact(*settings_json) : fail(settings_json.error());
    if (!snapshot) return fail("Unable to snapshot Ruvek runtime settings: " + snapshot.error());
    const std::optional<std::int64_t> earlier = TRY(m_db.query_one(
        "SELECT COUNT(*) FROM ruvek_runs WHERE owner_account_ref = ?1 AND requester_message_id = ?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, requester_message_id));
    const std::int64_t attempt = earlier.value_or(0) + 1;
    const std::string run_id = new_record_id("run");
    const std::string time = now();
    const std::string sealed =
        TRY(seal_json(op_cipher(), m_owner, "run", run_id, "errorMessage", std::optional<std::string>()));
    auto inserted = m_db.execute(
        "INSERT INTO ruvek_runs (owner_account_ref, run_id, conversation_id, requester_message_id, attempt, provider,"
        " provider_method, credential_ref, model, privacy_policy, history_cutoff_message_id, retry_of_run_id,"
        " status, cancellation_requested, allow_memory_read, error_message, error_message_ciphertext,"
        " runtime_config_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
        " 'queued', 0, ?13, NULL, ?14, ?15, ?16, ?16)",
        m_owner, run_id, conversation_id, requester_message_id, attempt, provider, provider_method, credential_ref,
        model, privacy_policy, history_cutoff_message_id, retry_of_run_id, allow_memory_read, sealed, *snapshot,
        time);
    if (!inserted) return fail("Unable to create Ruvek run: " + inserted.error());
    note_queued_here(m_owner, run_id);
    types::RuvekRun queued = TRY(run(run_id));
    TRY(write_receipt(m_db, op_cipher(), m_owner,
                      {.run_id = run_id, .tool_call_id = std::nullopt, .kind = "run", .status = "queued",
                       .summary = "Ruvek turn queued", .proof = snapshot_proof(queued, retry_of_run_id)}));
    return queued;
}

Result<std::optional<types::RuvekRunOutcome>> RuvekStore::outcome_for_request(std::string_view request_id) {
    OperationScope scope(*this);
    const std::optional<types::RuvekMessage> requester = TRY(message_by_request(request_id));
    if (!requester) return std::nullopt;
    const std::optional<std::string> newest = TRY(m_db.query_one(
        "SELECT run_id FROM ruvek_runs WHERE owner_account_ref = ?1 AND requester_message_id = ?2"
        " ORDER BY attempt DESC, created_at DESC LIMIT 1",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner, requester->message_id));
    if (!newest) return std::nullopt;
    return std::optional<types::RuvekRunOutcome>(TRY(outcome(*newest)));
}

Result<types::RuvekRunOutcome> RuvekStore::outcome(std::string_view run_id) {
    return assemble_outcome(run_id, std::nullopt);
}

Result<types::RuvekRunOutcome> RuvekStore::assemble_outcome(std::string_view run_id,
                                                            std::optional<types::RuvekMessage> final_assistant) {
    OperationScope scope(*this);
    types::RuvekRunOutcome out;
    out.run = TRY(run(run_id));
    out.conversation_id = out.run.conversation_id;
    if (out.run.status == "completed" && final_assistant) {
        out.assistant_message = std::move(*final_assistant);
    } else if (out.run.status == "completed") {
        const std::optional<std::string> assistant = TRY(m_db.query_one(
            "SELECT message_id FROM ruvek_messages WHERE owner_account_ref = ?1 AND run_id = ?2"
            " AND role = 'assistant' ORDER BY created_at DESC, rowid DESC LIMIT 1",
            [](const storage::Statement& row) { return row.column_text(0); }, m_owner, run_id));
        if (assistant) out.assistant_message = TRY(message(*assistant));
    }
    out.user_message = TRY(message(out.run.requester_message_id));
    out.tool_calls = TRY(tool_calls_for_run(run_id));
    out.receipts = TRY(receipts_for_run(run_id));
    return out;
}

// The ids and roles of the messages a run's history holds, in stored order:
// those of the shown line up to the run's cutoff and those of the run itself (or of the run
// whose completed tool calls it carries on).
Result<std::vector<RuvekMessageRef>> RuvekStore::run_history_refs(const types::RuvekRun& run) {
    const std::int64_t cutoff_order = TRY(history_cutoff_order(m_db, m_owner, run));
    const std::optional<std::string> source = TRY(completed_tool_source_run_id(run));
    struct Row {
        RuvekMessageRef ref;
        std::optional<std::int64_t> order;
        std::optional<std::string> run_id;
        bool on_path = true;
    };
    const std::vector<Row> rows = TRY(m_db.query_all(
        "SELECT message_id, provider_order, run_id, role, on_path FROM ruvek_messages WHERE owner_account_ref = ?1"
        " AND conversation_id = ?2 ORDER BY provider_order ASC, rowid ASC",
        [](const storage::Statement& row) {
            return Row{{row.column_text(0), row.column_text(3)}, row.column_optional_int64(1),
                       row.column_optional_text(2), row.column_int64(4) != 0};
        },
        m_owner, run.conversation_id));
    std::vector<RuvekMessageRef> out;
    for (const Row& row : rows) {
        const bool before_cutoff = row.on_path && row.order && *row.order <= cutoff_order;
        const bool own = row.run_id && (*row.run_id == run.run_id || (source && *row.run_id == *source));
        if (before_cutoff || own) out.push_back(row.ref);
    }
    return out;
}

Result<std::vector<types::RuvekMessage>> RuvekStore::messages_for_run_history(const types::RuvekRun& run) {
    OperationScope scope(*this);
    std::vector<types::RuvekMessage> out;
    for (const RuvekMessageRef& ref : TRY(run_history_refs(run))) out.push_back(TRY(message(ref.message_id)));
    return out;
}

Result<RuvekRunHistory> RuvekStore::run_history(const types::RuvekRun& run, std::int64_t recent_groups,
                                                std::size_t named_older) {
    OperationScope scope(*this);
    // The same history as run_history_refs, as ranges of the conversation's
    // provider order: a turn late in a long conversation costs what its
    // window costs, not what the conversation holds.
    const std::int64_t cutoff_order = TRY(history_cutoff_order(m_db, m_owner, run));
    const std::optional<std::string> source = TRY(completed_tool_source_run_id(run));
    const std::string source_id = source.value_or(std::string());
    static constexpr std::string_view IN_HISTORY =
        " AND ((provider_order <= ?3 AND on_path = 1) OR run_id = ?4 OR (?5 <> '' AND run_id = ?5))";
    // Counted back from the newest, the start of the last group the window
    // can hold; tool results belong to the message before them.
    const std::int64_t window = recent_groups < 1 ? 1 : recent_groups;
    const std::optional<std::int64_t> start_at = TRY(m_db.query_one(
        "SELECT provider_order FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2" +
            std::string(IN_HISTORY) + " AND role <> 'tool' ORDER BY provider_order DESC LIMIT 1 OFFSET ?6",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, run.conversation_id,
        cutoff_order, run.run_id, source_id, window - 1));
    const std::int64_t start = start_at.value_or(std::numeric_limits<std::int64_t>::min());

    RuvekRunHistory out;
    auto recent = m_db.query_all(
        "SELECT " + std::string(MESSAGE_COLUMNS) +
            " FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2" + std::string(IN_HISTORY) +
            " AND provider_order >= ?6 ORDER BY provider_order ASC, rowid ASC",
        [&](const storage::Statement& row) { return row_to_message(row, op_cipher(), m_owner); }, m_owner,
        run.conversation_id, cutoff_order, run.run_id, source_id, start);
    if (!recent) return fail("Unable to load Ruvek message: " + recent.error());
    out.recent = std::move(*recent);
    if (!start_at) return out;

    // The oldest whole groups that hold `named_older` messages, stepped one
    // row at a time so the rest is never read.
    auto older = TRY(m_db.prepare(
        "SELECT message_id, role FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2" +
        std::string(IN_HISTORY) + " AND provider_order < ?6 ORDER BY provider_order ASC, rowid ASC"));
    TRY(older.bind_all(m_owner, run.conversation_id, cutoff_order, run.run_id, source_id, start));
    while (TRY(older.step()) == storage::Step::Row) {
        std::string role = older.column_text(1);
        if (out.older.size() >= named_older && role != "tool") break;
        out.older.push_back({older.column_text(0), std::move(role)});
    }
    if (out.older.size() < named_older) return out;
    // The count of the rest: everything up to the cutoff is history, so
    // that part is counted on the order index alone; after the cutoff only
    // the run's own messages are.
    const std::int64_t up_to_cutoff = TRY(m_db.query_one(
        "SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND provider_order <= ?3 AND provider_order < ?4 AND on_path = 1",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, run.conversation_id,
        cutoff_order, start)).value_or(0);
    const std::int64_t own_after = TRY(m_db.query_one(
        "SELECT COUNT(*) FROM ruvek_messages WHERE owner_account_ref = ?1 AND conversation_id = ?2"
        " AND provider_order > ?3 AND provider_order < ?6 AND (run_id = ?4 OR (?5 <> '' AND run_id = ?5))",
        [](const storage::Statement& row) { return row.column_int64(0); }, m_owner, run.conversation_id,
        cutoff_order, run.run_id, source_id, start)).value_or(0);
    const auto counted = static_cast<std::uint64_t>(up_to_cutoff + own_after);
    out.older_unnamed = counted > out.older.size() ? counted - out.older.size() : 0;
    return out;
}

Result<RuvekStore::SendTarget> RuvekStore::send_target(const std::optional<std::string>& conversation_id) {
    const types::RuvekConversationSummary conversation =
        conversation_id ? TRY(conversation_summary(*conversation_id)) : types::RuvekConversationSummary{};
    const types::RuvekProviderState state = TRY(provider_state());
    // As a run's snapshot takes them: the conversation's own values over the account's.
    const types::GenerationSettings generation = types::overlay(TRY(settings()).generation, conversation.generation);
    return SendTarget{.model = TRY(chat_model(*this, state, conversation)),
                      .answer_tokens = generation.max_output_tokens};
}

Result<types::RuvekRuntimeSettings> RuvekStore::settings_for_run(std::string_view run_id) {
    auto stored = m_db.query_one(
        "SELECT runtime_config_json FROM ruvek_runs WHERE owner_account_ref = ?1 AND run_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, m_owner, run_id);
    if (!stored) return fail("Unable to load Ruvek run settings: " + stored.error());
    if (!*stored) return fail("Unable to load Ruvek run settings: no rows returned");
    const std::string_view text = unicode::trim_whitespace(**stored);
    if (text.empty() || text == "{}") return settings();
    auto parsed = types::runtime_settings_from_json(text);
    if (!parsed) return fail("Unable to decode Ruvek run settings: " + parsed.error());
    return std::move(*parsed);
}

}  // namespace talix::ruvek::store
