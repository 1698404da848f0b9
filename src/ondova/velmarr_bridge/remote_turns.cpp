#include "ondova/velmarr_bridge/remote_turns.h"

#include "ondova/messages/reads.h"

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "dispatcher/record_stream.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/messages/queue.h"
#include "ondova/outbound.h"
#include "ondova/velmarr_bridge/currentness.h"
#include "storage/sqlite.h"
#include "velmarr/fences.h"

namespace talix::ondova::velmarr_bridge {

namespace remote_turns_detail {

constexpr std::string_view BINDING_SUMMARY = "Velmarr remote turn binding is no longer valid for the trusted session";
constexpr std::string_view ACTIVATION_SUMMARY =
    "Velmarr remote turn activation is no longer accepted for the trusted session";
constexpr std::string_view STALE_SUMMARY =
    "Velmarr remote turn was cancelled because its account or device trust is stale";

crypto::ContinuityFieldBinding terminal_sealing(std::string_view owner, std::string_view request_id,
                                                std::int64_t revision, std::string_view device) {
    crypto::ContinuityFieldBinding binding;
    binding.revision = revision;
    binding.entity_type = "velmarr.remote_terminal";
    binding.entity_id = std::string(request_id);
    binding.field = "terminal";
    binding.account_ref = std::string(owner);
    binding.source_device_id = std::string(device);
    return binding;
}

// Rolls back when the connection is still inside the transaction; the
// rollback's own error is of no use to the caller.
void abandon(storage::Transaction& transaction) {
    if (transaction.is_open()) static_cast<void>(transaction.rollback());
}

struct PersistRow {
    std::int64_t request_revision = 0;
    std::string source_device_id;
    std::string talix_session_id;
    std::optional<std::string> model_id;
    std::optional<std::string> protected_terminal_json;
    std::string state;
    std::optional<std::string> runtime_id;
    std::string conversation_id;
    std::string lifecycle_id;
};

struct ExportRow {
    std::string conversation_id;
    std::string lifecycle_id;
    std::string request_event_id;
    std::string runtime_id;
    std::string model_id;
};

}  // namespace remote_turns_detail

using namespace remote_turns_detail;

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

Result<void> block_queued_velmarr_candidate(storage::Connection& db,
                                            const accounts::authority::ActiveAccountAuthority& authority,
                                            const VelmarrSigner& signer, std::string_view request_id,
                                            std::string_view conversation_id, std::string_view lifecycle_id,
                                            std::string_view reason) {
    const std::string now = now_rfc3339();
    const std::string summary = first_chars(reason);
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Velmarr blocked transition: " + transaction.error());
    TRY(emit_velmarr_turn_status(db, authority, signer, request_id, conversation_id, lifecycle_id, std::nullopt,
                                 "queued", QUEUED_SUMMARY));
    const auto receipt = TRY(emit_velmarr_turn_status(db, authority, signer, request_id, conversation_id, lifecycle_id,
                                                      std::nullopt, "blocked", summary));
    TRY(db.execute("UPDATE velmarr_remote_turns SET state = 'blocked', terminal_receipt_id = ?3, error_summary = ?4, "
                   "terminal_at = ?5, updated_at = ?5 WHERE owner_account_ref = ?1 AND request_id = ?2 "
                   "AND state = 'queued'",
                   authority.owner_account_ref, request_id, receipt, summary, now));
    if (db.changes() != 1) return fail("Velmarr queued turn changed before blocked transition");
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto done = transaction->commit(); !done) return fail("Unable to commit Velmarr blocked transition: " + done.error());
    outbound::notify_peer_outbox_enqueued(velmarr_status_event_id(authority.owner_account_ref, request_id, "blocked"));
    return {};
}

Result<std::optional<std::string>> terminalize_invalid_velmarr_turn_in_transaction(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, const VelmarrSigner& signer,
    std::string_view request_id, std::string_view conversation_id, std::string_view lifecycle_id,
    const std::optional<std::string>& model_id, std::string_view expected_state, std::string_view now) {
    using Out = std::optional<std::string>;
    TRY(accounts::authority::assert_unchanged(db, authority));
    const auto validity = TRY(load_velmarr_turn_validity(db, authority, request_id, now, expected_state));
    if (!validity || (validity->generation_current && validity->trust_current && validity->binding_current &&
                      validity->activation_accepted)) {
        return Out();
    }
    if (expected_state == "queued") {
        TRY(emit_velmarr_turn_status(db, authority, signer, request_id, conversation_id, lifecycle_id, std::nullopt,
                                     "queued", QUEUED_SUMMARY));
    }
    std::string_view state = "blocked";
    std::string_view word = "blocked";
    std::string_view summary = ACTIVATION_SUMMARY;
    if (!validity->generation_current || !validity->trust_current) {
        state = "voided_by_revocation";
        word = "cancelled";
        summary = STALE_SUMMARY;
    } else if (!validity->binding_current) {
        summary = BINDING_SUMMARY;
    }
    const auto receipt =
        TRY(emit_velmarr_turn_status(db, authority, signer, request_id, conversation_id, lifecycle_id, model_id, word,
                                     summary));
    TRY(db.execute("UPDATE velmarr_remote_turns SET state = ?3, terminal_receipt_id = ?4, error_summary = ?5, "
                   "terminal_at = ?6, updated_at = ?6 WHERE owner_account_ref = ?1 AND request_id = ?2 "
                   "AND state = ?7",
                   authority.owner_account_ref, request_id, state, receipt, summary, now, expected_state));
    if (db.changes() != 1) return fail("Velmarr turn changed before terminal authority classification");
    TRY(accounts::authority::assert_unchanged(db, authority));
    return Out(velmarr_status_event_id(authority.owner_account_ref, request_id, word));
}

Result<std::optional<VelmarrRemoteCandidate>> load_remote_candidate(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority) {
    return db.query_one_cached(
        "SELECT request_id, request_event_id, request_revision, conversation_id, message_id, talix_session_id, "
        "lifecycle_id, source_device_id, protected_request_json, runtime_id, model_id FROM velmarr_remote_turns "
        "WHERE owner_account_ref = ?1 AND state = 'queued' ORDER BY queued_at ASC, request_id ASC LIMIT 1",
        [](const storage::Statement& r) {
            return VelmarrRemoteCandidate{r.column_text(0),          r.column_text(1), r.column_int64(2),
                                          r.column_text(3),          r.column_text(4), r.column_text(5),
                                          r.column_text(6),          r.column_text(7), r.column_text(8),
                                          r.column_optional_text(9), r.column_optional_text(10)};
        },
        authority.owner_account_ref);
}

Result<bool> classify_invalid_velmarr_candidate(storage::Connection& db,
                                                const accounts::authority::ActiveAccountAuthority& authority,
                                                const VelmarrSigner& signer, std::string_view request_id,
                                                std::string_view conversation_id, std::string_view lifecycle_id) {
    const std::string now = now_rfc3339();
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Velmarr stale-head classification: " + transaction.error());
    const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
        db, authority, signer, request_id, conversation_id, lifecycle_id, std::nullopt, "queued", now));
    if (!ended) {
        if (auto done = transaction->rollback(); !done)
            return fail("Unable to release raced Velmarr candidate: " + done.error());
        return false;
    }
    if (auto done = transaction->commit(); !done) return fail("Unable to commit Velmarr stale head: " + done.error());
    outbound::notify_peer_outbox_enqueued(*ended);
    return true;
}

Result<void> block_running_velmarr_turn(storage::Connection& db,
                                        const accounts::authority::ActiveAccountAuthority& authority,
                                        const VelmarrSigner& signer, std::string_view request_id,
                                        std::string_view conversation_id, std::string_view lifecycle_id,
                                        const std::optional<std::string>& model_id, std::string_view message) {
    const std::string now = now_rfc3339();
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Velmarr blocked transition: " + transaction.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
        db, authority, signer, request_id, conversation_id, lifecycle_id, model_id, "running", now));
    if (ended) {
        if (auto done = transaction->commit(); !done)
            return fail("Unable to commit stale pre-launch cancellation: " + done.error());
        outbound::notify_peer_outbox_enqueued(*ended);
        return {};
    }
    const auto state = TRY(db.query_one_cached(
        "SELECT state FROM velmarr_remote_turns WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const storage::Statement& r) { return r.column_text(0); }, authority.owner_account_ref, request_id));
    if (!state || *state != "running") {
        // Another actor (a revocation, the start-up repair) owns the turn now.
        if (auto done = transaction->commit(); !done)
            return fail("Unable to release fenced pre-launch result: " + done.error());
        return {};
    }
    const std::string summary = first_chars(message);
    const auto receipt = TRY(emit_velmarr_turn_status(db, authority, signer, request_id, conversation_id, lifecycle_id,
                                                      model_id, "blocked", summary));
    if (auto done = db.execute(
            "UPDATE velmarr_remote_turns SET state = 'blocked', terminal_receipt_id = ?3, error_summary = ?4, "
            "terminal_at = ?5, updated_at = ?5 WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'running'",
            authority.owner_account_ref, request_id, receipt, summary, now);
        !done) {
        return fail("Unable to block Velmarr remote turn: " + done.error());
    }
    if (db.changes() != 1) return fail("Velmarr remote turn changed before blocked transition");
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto done = transaction->commit(); !done) return fail("Unable to commit Velmarr blocked transition: " + done.error());
    outbound::notify_peer_outbox_enqueued(velmarr_status_event_id(authority.owner_account_ref, request_id, "blocked"));
    return {};
}

const dispatcher::RecordTable& record_table(const PersistedVelmarrTerminal*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using P = PersistedVelmarrTerminal;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&P::request_id>("requestId", Presence::required),
        field<&P::session_id>("sessionId", Presence::required),
        field<&P::runtime_id>("runtimeId", Presence::required),
        field<&P::model_id>("modelId", Presence::required),
        field<&P::outcome>("outcome", Presence::required),
        field<&P::summary>("summary", Presence::required),
        field<&P::final_text>("finalText", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"PersistedVelmarrTerminal", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

PersistedVelmarrTerminal persisted_terminal_of(const velmarr::VelmarrTerminalResult& result) {
    return {result.request_id, result.session_id, result.runtime_id, result.model_id,
            result.outcome,    result.summary,    result.final_text};
}

Result<PersistedVelmarrTerminal> read_persisted_velmarr_terminal(std::string_view text) {
    return dispatcher::read_stream_text<PersistedVelmarrTerminal>(text);
}

Result<std::string> write_persisted_velmarr_terminal(const PersistedVelmarrTerminal& record) {
    return dispatcher::write_text(record);
}

std::string_view velmarr_terminal_failure_classification(std::string_view outcome) {
    return outcome == "cancelled" || outcome == "interrupted" ? "cancelled" : "failed";
}

namespace remote_turns_detail {

// The end of a stored result's export after its attempt at Completed failed
// with `reason`: a fresh transaction ends the turn 'blocked'.
Result<void> export_blocked(storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
                            const VelmarrSigner& signer, const PersistedVelmarrTerminal& record, const ExportRow& row,
                            const std::string& reason) {
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin blocked final export: " + transaction.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    const std::string now = now_rfc3339();
    const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
        db, authority, signer, record.request_id, row.conversation_id, row.lifecycle_id, row.model_id, "running", now));
    if (ended) {
        if (auto done = transaction->commit(); !done)
            return fail("Unable to commit stale final-export cancellation: " + done.error());
        outbound::notify_peer_outbox_enqueued(*ended);
        return {};
    }
    const std::string summary = first_chars(reason);
    const auto receipt = TRY(emit_velmarr_turn_status(db, authority, signer, record.request_id, row.conversation_id,
                                                      row.lifecycle_id, row.model_id, "blocked", summary));
    TRY(db.execute("UPDATE velmarr_remote_turns SET state = 'blocked', terminal_receipt_id = ?3, error_summary = ?4, "
                   "terminal_at = ?5, updated_at = ?5 WHERE owner_account_ref = ?1 AND request_id = ?2 "
                   "AND state = 'running'",
                   authority.owner_account_ref, record.request_id, receipt, summary, now));
    if (db.changes() != 1) {
        if (auto done = transaction->rollback(); !done) return fail("Unable to release raced final export: " + done.error());
        return {};
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto done = transaction->commit(); !done) return fail("Unable to commit blocked final export: " + done.error());
    outbound::notify_peer_outbox_enqueued(
        velmarr_status_event_id(authority.owner_account_ref, record.request_id, "blocked"));
    return {};
}

// Completed, step 3: everything inside the open transaction; the outbox
// item's event id to ring after the commit.
Result<std::string> export_completed_in_transaction(storage::Connection& db,
                                                    const accounts::authority::ActiveAccountAuthority& authority,
                                                    const VelmarrSigner& signer,
                                                    const PersistedVelmarrTerminal& record, const ExportRow& row,
                                                    const std::string& stream_id, const std::string& now) {
    const std::string& owner = authority.owner_account_ref;
    const std::string message_id = deterministic_velmarr_id("message.velmarr", owner, record.request_id, "final");
    const std::string idempotency = deterministic_velmarr_id("idempotency.velmarr", owner, record.request_id, "final");
    const std::string completed_receipt =
        deterministic_velmarr_id("receipt.velmarr.turn", owner, record.request_id, "completed");
    TRY(emit_velmarr_turn_milestone(db, authority, signer, std::nullopt, record.request_id, row.conversation_id,
                                    row.lifecycle_id, "done", record.runtime_id, record.model_id));
    const auto receipt = TRY(emit_velmarr_turn_status(db, authority, signer, record.request_id, row.conversation_id,
                                                      row.lifecycle_id, row.model_id, "completed", record.summary));
    if (receipt != completed_receipt) return fail("Velmarr completed receipt identity is not deterministic");
    messages::OndovaOutboundMessageInput message;
    message.conversation_id = row.conversation_id;
    message.stream_id = stream_id;
    message.text = *record.final_text;
    message.idempotency_key = idempotency;
    message.format = "markdown";
    message.message_id = message_id;
    message.request_id = record.request_id;
    message.sender_agent_id = "velmarr";
    message.correlation_id = record.request_id;
    message.causation_id = completed_receipt;
    const auto item = TRY(messages::queue_ondova_messages_outbound_under_authority_with_status(
        db, signer.keys, std::move(message), signer.identity, signer.key, authority, "complete", false));
    TALIX_FAILPOINT("velmarr_bridge.completed_export_queued");
    TRY(db.execute("UPDATE velmarr_remote_turns SET state = 'completed', terminal_receipt_id = ?3, "
                   "final_message_id = ?4, terminal_at = ?5, updated_at = ?5 WHERE owner_account_ref = ?1 "
                   "AND request_id = ?2 AND state = 'running'",
                   owner, record.request_id, completed_receipt, message_id, now));
    if (db.changes() != 1) return fail("Velmarr terminal state changed before completed export");
    TRY(accounts::authority::assert_unchanged(db, authority));
    return item.event.event_id;
}

}  // namespace remote_turns_detail

Result<void> export_velmarr_terminal(storage::Connection& db,
                                     const accounts::authority::ActiveAccountAuthority& authority,
                                     const VelmarrSigner& signer, const PersistedVelmarrTerminal& record) {
    const std::string& owner = authority.owner_account_ref;
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Velmarr terminal export: " + transaction.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    const auto row = TRY(db.query_one_cached(
        "SELECT conversation_id, lifecycle_id, request_event_id, runtime_id, model_id FROM velmarr_remote_turns "
        "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'running' AND protected_terminal_json IS NOT NULL",
        [](const storage::Statement& r) {
            return ExportRow{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3), r.column_text(4)};
        },
        owner, record.request_id));
    if (!row) {
        if (auto done = transaction->commit(); !done)
            return fail("Unable to release completed terminal replay: " + done.error());
        return {};
    }
    if (row->runtime_id != record.runtime_id || row->model_id != record.model_id) return fail(std::string(SEAT_MISMATCH));
    const std::string now = now_rfc3339();
    const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
        db, authority, signer, record.request_id, row->conversation_id, row->lifecycle_id, row->model_id, "running", now));
    if (ended) {
        if (auto done = transaction->commit(); !done)
            return fail("Unable to commit stale terminal cancellation: " + done.error());
        outbound::notify_peer_outbox_enqueued(*ended);
        return {};
    }
    TRY(accounts::authority::assert_unchanged(db, authority));

    if (record.outcome == "ok" && record.final_text && !record.final_text->empty()) {
        const auto stream = TRY(db.query_one_cached(
            "SELECT stream_id FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2",
            [](const storage::Statement& r) { return r.column_text(0); }, owner, row->request_event_id));
        if (!stream) return fail("Velmarr source request stream is unavailable");
        // The phone may send its request on a stream of its own; the answer
        // belongs on a stream of the conversation, where the phone reads it.
        const auto answer_stream =
            TRY(messages::conversation_outbound_stream(db, authority, row->conversation_id, *stream));
        const std::string& target = answer_stream ? *answer_stream : *stream;
        // The milestone, status, answer and row update commit together or
        // not at all; a refusal rolls all of them back before Blocked.
        const auto event_id = export_completed_in_transaction(db, authority, signer, record, *row, target, now);
        if (event_id) {
            if (auto done = transaction->commit(); !done)
                return fail("Unable to commit Velmarr completed export: " + done.error());
            outbound::notify_peer_outbox_enqueued(*event_id);
            return {};
        }
        abandon(*transaction);
        return export_blocked(db, authority, signer, record, *row, std::string(FINAL_EXPORT_BLOCKED) + event_id.error());
    }

    const std::string word(velmarr_terminal_failure_classification(record.outcome));
    TRY(emit_velmarr_turn_milestone(db, authority, signer, std::nullopt, record.request_id, row->conversation_id,
                                    row->lifecycle_id, "failed", record.runtime_id, record.model_id));
    const std::string summary = first_chars(record.summary);
    const auto receipt = TRY(emit_velmarr_turn_status(db, authority, signer, record.request_id, row->conversation_id,
                                                      row->lifecycle_id, row->model_id, word, summary));
    TRY(db.execute("UPDATE velmarr_remote_turns SET state = ?3, terminal_receipt_id = ?4, error_summary = ?5, "
                   "terminal_at = ?6, updated_at = ?6 WHERE owner_account_ref = ?1 AND request_id = ?2 "
                   "AND state = 'running'",
                   owner, record.request_id, word, receipt, summary, now));
    if (db.changes() != 1) return fail("Velmarr terminal state changed before failure export");
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto done = transaction->commit(); !done) return fail("Unable to commit failed terminal export: " + done.error());
    outbound::notify_peer_outbox_enqueued(velmarr_status_event_id(owner, record.request_id, word));
    return {};
}

Result<void> persist_and_export_velmarr_terminal_result(storage::Connection& db,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        const VelmarrSigner& signer,
                                                        const velmarr::VelmarrTerminalResult& result) {
    const std::string& owner = authority.owner_account_ref;
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Velmarr terminal persistence: " + transaction.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    const auto row = TRY(db.query_one_cached(
        "SELECT request_revision, source_device_id, talix_session_id, model_id, protected_terminal_json, state, "
        "runtime_id, conversation_id, lifecycle_id FROM velmarr_remote_turns "
        "WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const storage::Statement& r) {
            return PersistRow{r.column_int64(0),         r.column_text(1), r.column_text(2),
                              r.column_optional_text(3), r.column_optional_text(4), r.column_text(5),
                              r.column_optional_text(6), r.column_text(7), r.column_text(8)};
        },
        owner, result.request_id));
    if (!row) {
        if (auto done = transaction->commit(); !done)
            return fail("Unable to release unknown terminal callback: " + done.error());
        return {};
    }
    if (result.session_id != row->talix_session_id || !row->model_id || result.model_id != *row->model_id ||
        !row->runtime_id || result.runtime_id != *row->runtime_id) {
        return fail(std::string(CALLBACK_SEAT_MISMATCH));
    }
    const PersistedVelmarrTerminal record = persisted_terminal_of(result);
    crypto::TalixSensitiveFieldCipher cipher(signer.keys);
    const auto sealing = terminal_sealing(owner, result.request_id, row->request_revision, row->source_device_id);

    if (!row->protected_terminal_json) {
        if (row->state != "running") {
            if (auto done = transaction->commit(); !done)
                return fail("Unable to release late terminal callback: " + done.error());
            return {};
        }
        const std::string now = now_rfc3339();
        const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
            db, authority, signer, result.request_id, row->conversation_id, row->lifecycle_id, row->model_id, "running",
            now));
        if (ended) {
            if (auto done = transaction->commit(); !done)
                return fail("Unable to commit stale terminal cancellation: " + done.error());
            outbound::notify_peer_outbox_enqueued(*ended);
            return {};
        }
        const auto text = TRY(write_persisted_velmarr_terminal(record));
        const auto sealed = TRY(cipher.protect_json(db, sealing, json::Value::parse(text)));
        if (auto done = db.execute(
                "UPDATE velmarr_remote_turns SET protected_terminal_json = ?3, terminal_at = ?4, updated_at = ?4 "
                "WHERE owner_account_ref = ?1 AND request_id = ?2 AND state = 'running' "
                "AND protected_terminal_json IS NULL",
                owner, result.request_id, sealed, now);
            !done) {
            return fail("Unable to persist Velmarr terminal result: " + done.error());
        }
        if (db.changes() != 1) return fail("Velmarr terminal result raced another durable callback");
        TRY(accounts::authority::assert_unchanged(db, authority));
        if (auto done = transaction->commit(); !done)
            return fail("Unable to commit protected Velmarr terminal: " + done.error());
        TALIX_FAILPOINT("velmarr_bridge.terminal_sealed");
        return export_velmarr_terminal(db, authority, signer, record);
    }

    const auto opened = TRY(cipher.reveal_text(db, sealing, *row->protected_terminal_json));
    const auto stored = TRY(read_persisted_velmarr_terminal(opened));
    if (!(stored == record)) return fail(std::string(CALLBACK_CHANGED));
    if (row->state != "running") {
        if (auto done = transaction->commit(); !done)
            return fail("Unable to release terminal callback replay: " + done.error());
        return {};
    }
    const std::string now = now_rfc3339();
    const auto ended = TRY(terminalize_invalid_velmarr_turn_in_transaction(
        db, authority, signer, result.request_id, row->conversation_id, row->lifecycle_id, row->model_id, "running", now));
    if (ended) {
        if (auto done = transaction->commit(); !done)
            return fail("Unable to commit stale terminal callback cancellation: " + done.error());
        outbound::notify_peer_outbox_enqueued(*ended);
        return {};
    }
    if (auto done = transaction->commit(); !done) return fail("Unable to release terminal replay: " + done.error());
    return export_velmarr_terminal(db, authority, signer, stored);
}

Result<bool> recover_one_velmarr_terminal_export(storage::Connection& db,
                                                 const accounts::authority::ActiveAccountAuthority& authority,
                                                 const VelmarrSigner& signer) {
    struct Stored {
        std::string request_id;
        std::int64_t request_revision = 0;
        std::string source_device_id;
        std::string sealed;
        std::string conversation_id;
        std::string lifecycle_id;
        std::optional<std::string> model_id;
    };
    const auto row = TRY(db.query_one_cached(
        "SELECT request_id, request_revision, source_device_id, protected_terminal_json, conversation_id, "
        "lifecycle_id, model_id FROM velmarr_remote_turns WHERE owner_account_ref = ?1 AND state = 'running' "
        "AND protected_terminal_json IS NOT NULL AND final_message_id IS NULL "
        "ORDER BY terminal_at ASC, request_id ASC LIMIT 1",
        [](const storage::Statement& r) {
            return Stored{r.column_text(0), r.column_int64(1), r.column_text(2),         r.column_text(3),
                          r.column_text(4), r.column_text(5),  r.column_optional_text(6)};
        },
        authority.owner_account_ref));
    if (!row) return false;
    crypto::TalixSensitiveFieldCipher cipher(signer.keys);
    // A stored result that no longer opens, reads or matches its seat never
    // will: its turn ends 'blocked' with the error so the next one can run.
    // Other errors (a busy database, a changed account) are passed up for
    // the coordinator's retry.
    auto opened = cipher.reveal_text(
        db, terminal_sealing(authority.owner_account_ref, row->request_id, row->request_revision, row->source_device_id),
        row->sealed);
    Result<PersistedVelmarrTerminal> record =
        opened ? read_persisted_velmarr_terminal(*opened) : Result<PersistedVelmarrTerminal>(fail(opened.error()));
    std::optional<std::string> unusable;
    if (!record) {
        unusable = record.error();
    } else if (auto exported = export_velmarr_terminal(db, authority, signer, *record); !exported) {
        if (exported.error() != SEAT_MISMATCH) return fail(exported.error());
        unusable = exported.error();
    }
    if (unusable) {
        TRY(block_running_velmarr_turn(db, authority, signer, row->request_id, row->conversation_id, row->lifecycle_id,
                                       row->model_id, *unusable));
    }
    return true;
}

}  // namespace talix::ondova::velmarr_bridge
