// MemoryStore: the handle on one memory database (an account's memory
// database, or the shared workspace database for its legacy ledger). It
// holds exactly one SQLite connection and nothing else; dropping it closes
// the connection (or keeps it, after open_migrated_once). One thread at a
// time: the owner serializes calls (debug builds assert that no two calls
// overlap). Several stores on one file meet only through SQLite: write-ahead
// logging, BEGIN IMMEDIATE at the start of every ledger write and a busy
// time-out of five seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "memory/cipher/field_cipher.h"
#include "memory/hooks/continuity_event.h"
#include "memory/node/capture.h"
#include "memory/node/card_request.h"
#include "memory/node/card_result.h"
#include "memory/node/edges.h"
#include "memory/node/shown_line.h"
#include "memory/node/tier2.h"
#include "memory/node/times.h"
#include "memory/types/cognition.h"
#include "memory/types/principal.h"
#include "memory/types/record.h"
#include "memory/types/retrieval.h"
#include "memory/types/sensitive.h"
#include "memory/types/writes.h"
#include "storage/sqlite.h"

namespace talix::memory::ledger {

// Where the continuity feed stood when it was read: the connection that read
// it and the last row ids of the event and candidate tables. Neither table
// ever loses a row, so a row written later always has a greater id; a write
// to a record always adds an event row.
struct ContinuityFeedPosition {
    std::uint64_t connection = 0;
    std::int64_t last_event_row = 0;
    std::int64_t last_candidate_row = 0;

    friend bool operator==(const ContinuityFeedPosition&, const ContinuityFeedPosition&) = default;
};

// The savepoint a ledger write takes when its caller already holds a
// transaction on the connection.
inline constexpr std::string_view NESTED_SAVEPOINT = "talix_memory_nested";

// After a pass that rewrote stored texts in place: the texts as they were
// stay in the main file's pages until a checkpoint moves the rewritten ones
// in (freed space is zeroed, the store deletes securely), so the log goes in
// now and is emptied. A reader that keeps it from ending leaves the rest to
// the next commit's checkpoint.
void checkpoint_after_rewrite(storage::Connection& db);

class MemoryStore {
public:
    // Opens (creating when missing, never creating folders) the database at
    // `path`, sets its permission bits to 0600 on every open, applies the
    // four pragmas (foreign keys, WAL, busy time-out 5000 ms, secure delete)
    // and runs the migrations. Fails with SQLite's or the system's message,
    // or the drift sentence; no store then.
    [[nodiscard]] static Result<MemoryStore> open(const std::string& path);
    // As open, but the migrations run only when this process has not run
    // them to their end on this file as it is now (the same file, its schema
    // unchanged by any connection or process since): for work that opens the
    // same database again every few seconds, such as the scheduler's tick.
    // Its connection is kept: dropping the store hands it back, when quiet,
    // to the next open_migrated_once of the same file (storage::Connection::
    // open_kept); storage::close_kept(path) closes it.
    [[nodiscard]] static Result<MemoryStore> open_migrated_once(const std::string& path);
    // The same connection with no migration run: for a database whose
    // commits are held (storage/commit_hold.h) while a step that spans it
    // waits, which a running program had open, so its schema is current and
    // its reads answer while every write is refused with the hold's
    // sentence.
    [[nodiscard]] static Result<MemoryStore> open_without_migrating(const std::string& path);

    MemoryStore(MemoryStore&&) noexcept = default;
    MemoryStore& operator=(MemoryStore&&) noexcept = default;

    // Runs `operation(connection)` (returning Result<T>) inside the ledger's
    // transaction frame: BEGIN IMMEDIATE ... COMMIT at top level, the
    // savepoint talix_memory_nested when a transaction is already open. An
    // error rolls the frame back (a failing rollback is not reported) and is
    // returned unchanged.
    template <class F>
    auto with_immediate_transaction(F&& operation) -> std::invoke_result_t<F&, storage::Connection&>;

    // A record write: normalizes the record (standard records only), sets
    // its content hash and runs write_prepared without sealed fields.
    [[nodiscard]] Result<types::MemoryWriteOutcome> write(types::MemoryRecord record,
                                                          std::optional<std::int64_t> expected_revision);

    // The write of a normalized record that carries its content hash, in
    // the transaction frame: a replay answers from the event's candidate, a
    // collision, conflict or application leaves its evidence and exactly one
    // candidate (with the sealed fields of its version when given). After the
    // frame, the outcome's record and receipt are turned into their owner
    // views; at top level that happens after the commit, so its failure
    // leaves the write committed and a retry replays.
    [[nodiscard]] Result<types::MemoryWriteOutcome> write_prepared(
        types::MemoryRecord record, std::optional<std::int64_t> expected_revision,
        const std::optional<cipher::MemorySealedFields>& sealed);

    // What a write in the caller's transaction did: the record as the
    // ledger keeps it (not its owner view) and the receipt it wrote or
    // replayed, by id.
    struct TransactionWrite {
        bool applied = false;
        bool idempotent = false;
        std::optional<std::string> conflict_id;
        types::MemoryRecord record;
        std::string receipt_id;
    };
    // write_prepared of a standard record for a caller that writes many
    // records in one transaction of its own (the account transfer's pages):
    // the same decision and the same rows, without a savepoint per record,
    // without reading back the receipt, and with `stored` (the record the
    // caller read under the record's id in this same transaction, or none)
    // in place of a read of its own. Fails when no transaction is open. On
    // an error the rows written before it stay in the transaction: the
    // caller must roll the transaction back.
    [[nodiscard]] Result<TransactionWrite> write_prepared_in_transaction(
        types::MemoryRecord record, std::optional<std::int64_t> expected_revision,
        const std::optional<types::MemoryRecord>& stored);

    // ---- sealed sensitive records ----
    // Who sealed a record, and when: "owner", "agent:<id>", the credential
    // screen (SEALED_BY_SCREEN, with the title shown while it stays sealed)
    // or, for records sealed before this was kept, "legacy-automatic".
    struct SealProvenance {
        std::string sealed_by;
        std::string sealed_at;
        std::optional<std::string> shown_title;
        friend bool operator==(const SealProvenance&, const SealProvenance&) = default;
    };
    static constexpr std::string_view SEALED_BY_SCREEN = "credential-screen";
    // Why the screen sealed a record, as the Memory view says it.
    static constexpr std::string_view SCREEN_SEAL_REASON = "holds what looks like a credential";

    // Writes a sensitive record sealed: the ledger keeps the redacted copy
    // (with the plaintext's content hash), the sealed fields of the version
    // and, once applied, a provenance row (never replacing one), the fields
    // sealed before the frame and every row written in the one frame. A record
    // that is not sensitive fails with "sealed persistence requires
    // sensitive classification" before the cipher is called. With
    // `screen_title`, the seal is the credential screen's and that title
    // (the record's, with any credential redacted) is what Memory shows.
    [[nodiscard]] Result<types::MemoryWriteOutcome> write_sensitive(
        types::MemoryRecord record, std::optional<std::int64_t> expected_revision,
        const cipher::MemoryFieldCipher& cipher, const std::optional<std::string>& screen_title = std::nullopt);
    // Reclassifies the current record as sensitive in a new version sealed
    // by `sealed_by` ("owner" or "agent:..."); a record already sensitive is
    // answered with its current event's receipt and nothing is written.
    [[nodiscard]] Result<types::MemoryWriteOutcome> mark_sensitive(std::string_view memory_id,
                                                                   std::string_view sealed_by,
                                                                   const cipher::MemoryFieldCipher& cipher);
    // The owner's reading of the current version's sealed fields.
    [[nodiscard]] Result<types::MemorySensitiveFields> read_sensitive_fields(
        const std::optional<types::MemoryAuthenticatedPrincipal>& principal, std::string_view memory_id,
        const cipher::MemoryFieldCipher& cipher);
    // The owner's reversal of a seal: a new standard version written from
    // the owner's device, and the provenance row removed.
    [[nodiscard]] Result<types::MemoryWriteOutcome> unseal_sensitive(
        const std::optional<types::MemoryAuthenticatedPrincipal>& principal, std::string_view memory_id,
        const cipher::MemoryFieldCipher& cipher);
    // {"records": [{id, kind, title, reason, sealedBy, sealedAt}...] newest
    // first, "legacyAutomaticCount": n} of the live sensitive records; the
    // title and reason are null but for a record the screen sealed.
    [[nodiscard]] Result<json::Value> sealed_records();
    // A write that keeps a sealed record sealed: sealed when the stored or
    // the incoming record is sensitive (then the cipher is required), the
    // ordinary write otherwise; one frame for the write and its provenance.
    [[nodiscard]] Result<types::MemoryWriteOutcome> write_preserving_classification(
        types::MemoryRecord record, std::optional<std::int64_t> expected_revision,
        const cipher::MemoryFieldCipher* cipher);
    [[nodiscard]] Result<std::optional<SealProvenance>> seal_provenance_for_transfer(std::string_view memory_id);
    [[nodiscard]] Result<void> preserve_seal_provenance_for_transfer(std::string_view memory_id,
                                                                     const std::optional<SealProvenance>& provenance);

    // ---- agent shares ----
    // The owner's change of an agent's share against its stored revision
    // (0 for an agent without one); the stored share after the change, with
    // a receipt. A stale revision fails with "memory policy revision
    // mismatch: expected <e>, current <c>".
    [[nodiscard]] Result<types::AgentMemoryShare> set_agent_share_for(
        std::string_view agent_id, const std::optional<types::MemoryAuthenticatedPrincipal>& principal,
        const types::MemoryPolicyMutationRequest& request, std::string_view updated_at);
    [[nodiscard]] Result<std::optional<types::AgentMemoryShare>> read_agent_share_for(std::string_view agent_id);
    // The enabled share of an authenticated agent principal's agent.
    [[nodiscard]] Result<types::AgentMemoryShare> authorized_share(
        const std::optional<types::MemoryAuthenticatedPrincipal>& principal);

    // ---- agent retrieval ----
    // The ranked shared standard records matching the request, with a
    // receipt of what was asked and handed out. Two identical retrievals in
    // the same instant share one receipt: the second reuses the stored one.
    [[nodiscard]] Result<types::MemoryRetrievalBundle> retrieve(
        const std::optional<types::MemoryAuthenticatedPrincipal>& principal,
        const types::MemoryRetrievalRequest& request, std::string_view generated_at);

    // ---- accepted standard history ----
    // The stored continuity events of accepted standard writes of records
    // that are standard now, oldest first: the phone link's feed.
    [[nodiscard]] Result<std::vector<hooks::MemoryContinuityEvent>> continuity_events();
    // The feed's present position; read it before the events it will bound.
    [[nodiscard]] Result<ContinuityFeedPosition> continuity_feed_position();
    // The feed's events of the records written at or after `since` (an event
    // or a candidate row past it), in the feed's order: every event the feed
    // gained since then, and the earlier ones of those records that it may
    // list again. The rest of the feed is as it was at `since`.
    [[nodiscard]] Result<std::vector<hooks::MemoryContinuityEvent>> continuity_events_since(
        const ContinuityFeedPosition& since);
    // The feed's event `event_id`, found by its id; none when the feed does
    // not list it.
    [[nodiscard]] Result<std::optional<hooks::MemoryContinuityEvent>> continuity_event(std::string_view event_id);
    // Earlier accepted standard versions (never the current one), newest
    // first; `limit` bounds the rows read.
    [[nodiscard]] Result<std::vector<types::MemoryRecord>> accepted_standard_history(std::uint64_t limit);
    // One such earlier version, or none.
    [[nodiscard]] Result<std::optional<types::MemoryRecord>> accepted_standard_revision(std::string_view memory_id,
                                                                                       std::string_view event_id);

    // ---- cognition job queue ----
    // Queues an agent's deterministic job with a receipt; a repeated
    // request of the same id and input answers with the stored job, another
    // input under that id fails with "cognition job id was reused with
    // different input".
    [[nodiscard]] Result<types::CognitionJob> enqueue_cognition(
        const std::optional<types::MemoryAuthenticatedPrincipal>& principal,
        const types::CognitionJobRequest& request, std::string_view created_at);
    [[nodiscard]] Result<std::optional<types::CognitionJob>> read_cognition_job(std::string_view job_id);

    // ---- cognition job runner ----
    // Runs the oldest queued jobs of the principal's own agent (at most
    // `limit`: 1 for 0, 100 above 100), each in its own frame, to
    // "completed", "failed" or "quarantined" with a terminal receipt. Other
    // agents' jobs are left for their own agents. A run-level failure keeps
    // the jobs finished before it and leaves the rest queued.
    [[nodiscard]] Result<types::CognitionRunReport> run_pending_cognition(
        const std::optional<types::MemoryAuthenticatedPrincipal>& principal, std::string_view run_time,
        std::uint64_t limit);

    // ---- node memory: events, edges and lexical vectors ----
    // Each is one or two statements on the connection, inside the caller's
    // transaction when one is open; none opens a frame of its own.
    //
    // Inserts an event unless its id is already present (then the first
    // one stays and the call still succeeds). The payload is stored compact
    // with sorted keys; absent conversation and message ids are null.
    [[nodiscard]] Result<void> append_node_event(std::string_view event_type, std::string_view agent_id,
                                                 const std::optional<std::string>& conversation_id,
                                                 const std::optional<std::string>& message_id, json::Value payload,
                                                 std::string_view redaction_level, std::string_view event_id,
                                                 std::string_view created_at);
    // Inserts or updates the edge of this type between these ends (its id
    // is derived from the three); a rewrite keeps the first created_at.
    [[nodiscard]] Result<std::string> upsert_node_edge(std::string_view edge_type, std::string_view from_node_id,
                                                       std::string_view to_node_id, json::Value payload,
                                                       std::string_view now);
    [[nodiscard]] Result<std::optional<node::NodeEdge>> read_node_edge(std::string_view edge_id);
    // Stores the lexical vector of `text` as the node's one live row of the
    // current labels, retiring the node's rows of other labels or of another
    // text. A text without a vector writes nothing and succeeds.
    [[nodiscard]] Result<void> upsert_node_embedding(std::string_view source_node_id,
                                                     const std::optional<std::string>& source_event_id,
                                                     std::string_view source_key, std::string_view text,
                                                     std::string_view now);

    // ---- node memory: capture and candidate write ----
    // Tier-1 capture of one user message: an agent runtime's prompt or a
    // message without a candidate is skipped as "not_memory_worthy";
    // otherwise the candidate write decides.
    [[nodiscard]] Result<node::NodeCaptureResult> capture_node_memory(const node::NodeCaptureInput& input,
                                                                      const cipher::MemoryFieldCipher* cipher);
    // The one door through which a candidate becomes the record
    // "profile_fact:<key>": guards, the decision against the stored fact,
    // then the ledger write, edge, vector and event. `Captured` only when
    // the ledger applied the new revision.
    [[nodiscard]] Result<node::NodeCaptureResult> write_node_candidate(const node::NodeCaptureInput& input,
                                                                       const node::NodeMemoryCandidate& candidate,
                                                                       const cipher::MemoryFieldCipher* cipher);
    // Logs a capture that wrote nothing (once per conversation, message and
    // reason) and returns it as `Skipped`.
    [[nodiscard]] Result<node::NodeCaptureResult> node_skip(const node::NodeCaptureInput& input,
                                                            std::string_view reason);
    // A message an outside agent relayed: the strict gate's candidate, kept
    // for that agent alone, goes to the candidate write under the input's
    // agent; anything else is skipped as "external_tier1b_gate_rejected".
    // The input's labels are the context injected into the agent's prompt.
    [[nodiscard]] Result<node::NodeCaptureResult> capture_external_node_memory(
        const node::NodeCaptureInput& input, const cipher::MemoryFieldCipher* cipher);

    // ---- node memory: imported profile facts ----
    // The graph companions of a profile fact written to the ledger by
    // another door (phone import, identity documents, activity edits), from
    // the record as stored: the recording agent's edge, the lexical vector
    // and the "profile.fact.updated" event under the record's event id; for
    // a tombstone only its live vectors retired. Records that are no profile
    // fact write nothing. Steps done before an error stay done, and a repeat
    // completes the rest.
    [[nodiscard]] Result<void> materialize_imported_profile_fact(const types::MemoryRecord& record);

    // ---- node memory: the context card ----
    // Scores every stored profile fact for the turn, renders the chosen ones
    // within the request's budget (at most 6400 characters) and, for a
    // non-empty card, stores its injection trace as a node event. Reads
    // everything afresh; a database error ends the call with nothing written.
    [[nodiscard]] Result<node::ContextCardResult> build_context_card(const node::ContextCardRequest& request);
    // The newest stored injection trace of the account, or none.
    [[nodiscard]] Result<std::optional<node::MemoryInjectionTrace>> latest_injection_trace();

    // ---- node memory: the tier-2 extraction queue ----
    // How long a lease holds its tasks: a batch leased and never finished
    // (the process ended between lease and finish) goes out again after it.
    static constexpr std::chrono::seconds TIER2_LEASE_TIMEOUT{600};
    // Queues a chat message as a cognition task (its analyser-safe summary,
    // never the raw text); the same activity, role, agent and content is one
    // task whatever its state. The task id.
    [[nodiscard]] Result<std::string> enqueue_tier2_message(const node::Tier2Message& message, std::string_view now);
    // Up to eight due tasks (pending, waiting for retry, or leased longer
    // ago than the lease time-out), oldest first, in one immediate
    // transaction; none within 30 s of the last lease that returned a batch.
    [[nodiscard]] Result<std::optional<node::Tier2LeasedBatch>> lease_tier2_batch(std::string_view now);
    // Records the batch's outcome in one immediate transaction: reviewed
    // with the screened reply, or waiting for retry (back-off 60 s doubling,
    // at most 1800 s) or dismissed with the screened error. The candidates
    // parsed from a successful reply.
    [[nodiscard]] Result<std::vector<node::Tier2ParsedCandidate>> finish_tier2_batch(
        const node::Tier2LeasedBatch& batch, const std::optional<std::string>& response, std::string_view provider_id,
        std::string_view model_id, const std::optional<std::string>& error, bool retry, std::string_view now);

    // Drops the cognition tasks queued from one conversation of `agent_id`
    // (their summaries hold the messages' own words) once the conversation
    // is deleted, whatever their state: what the memory took from them stays
    // in its records. The freed pages are zeroed (secure delete) and the log
    // is emptied, so no page of the file or its log keeps the words. The
    // count of tasks dropped.
    [[nodiscard]] Result<std::int64_t> drop_conversation_tier2_tasks(std::string_view agent_id,
                                                                     std::string_view conversation_id);

    // The writing principal of a tier-2 application, as the memory commands
    // pass it.
    struct Tier2Principal {
        std::string account_principal_id;
        std::string origin_device_id;
        std::string runtime_id;
    };
    // Turns a finished batch's candidates into node-memory decisions, one
    // result per candidate that reached the writer or a skip. Each candidate
    // runs in its own frame: a failing one is rolled back, logged as a skip
    // with its error and the rest still applied; the first error is then
    // returned.
    [[nodiscard]] Result<std::vector<node::NodeCaptureResult>> apply_tier2_candidates(
        const node::Tier2LeasedBatch& batch, const std::vector<node::Tier2ParsedCandidate>& candidates,
        const Tier2Principal& principal, std::string_view now, const cipher::MemoryFieldCipher* cipher);

    // ---- node memory: profile fact governance ----
    // Appends the owner's suppression (or, with `suppress` false, restore)
    // of a fact key as a node event. A key empty in key form or a reason
    // under 3 characters fails with "fact suppression requires a key and a
    // reason of at least 3 characters"; an identical repeat stores nothing.
    [[nodiscard]] Result<void> suppress_profile_fact(std::string_view key, bool suppress, std::string_view reason,
                                                     std::string_view actor_id, std::string_view agent_id,
                                                     const std::optional<std::string>& conversation_id,
                                                     std::string_view occurred_at);
    // The fact keys suppressed now, replayed from the governance events.
    [[nodiscard]] Result<std::set<std::string>> suppressed_profile_fact_keys();

    // ---- node memory: the facts that follow a conversation's shown line ----
    // The standard, undeleted profile facts `agent_id` took from a message
    // of `conversation_id` (the revision that names it), active or
    // retired, with whether the line retired them; read through the
    // conversation's indexes alone (node_line.cpp).
    [[nodiscard]] Result<std::vector<node::LineFact>> line_facts(std::string_view agent_id,
                                                                 std::string_view conversation_id);
    // Retires (assertion state "contradicted") or brings back ("active") the
    // fact as a new revision with the "profile.fact.retired" or
    // "profile.fact.restored" event and its reason, in one transaction.
    // False, with nothing written, when the fact is no longer at the
    // revision the change was decided on.
    [[nodiscard]] Result<bool> apply_line_change(const node::LineChange& change, std::string_view agent_id,
                                                 std::string_view occurred_at);

    // The clock node memory reads where a caller's time is missing or does
    // not parse, and for queue times; tests set a fixed one.
    void set_node_clock(node::Clock clock) { m_node_clock = std::move(clock); }
    const node::Clock& node_clock() const { return m_node_clock; }

    // The connection, for reads and for frames the caller composes.
    storage::Connection& connection() { return m_db; }

private:
    explicit MemoryStore(storage::Connection db) : m_db(std::move(db)) {}

    // A statement step of a write that applied, given the applied record
    // (before its owner view), run in the write's own frame.
    using AppliedStep = std::function<Result<void>(storage::Connection&, const types::MemoryRecord&)>;
    // write_prepared, with `once_applied` (when set) run after the write's
    // evidence inside the same frame: both commit together or neither does,
    // without a nested savepoint of their own.
    [[nodiscard]] Result<types::MemoryWriteOutcome> write_prepared_then(
        types::MemoryRecord record, std::optional<std::int64_t> expected_revision,
        const std::optional<cipher::MemorySealedFields>& sealed, const AppliedStep& once_applied);

    // Marks a call in progress; debug builds assert calls never overlap.
    class Use {
    public:
        explicit Use([[maybe_unused]] std::atomic<int>& uses) : m_uses(uses) {
            [[maybe_unused]] const int before = m_uses.fetch_add(1);
            assert(before == 0 && "a memory store is used by one thread at a time");
        }
        ~Use() { m_uses.fetch_sub(1); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        std::atomic<int>& m_uses;
    };

    storage::Connection m_db;
    node::Clock m_node_clock = node::system_clock();
    // Depth of frames on this connection: a frame may nest inside one of the
    // same store's, on the same thread, so only the outermost one counts as
    // a use.
    int m_depth = 0;
    std::unique_ptr<std::atomic<int>> m_uses = std::make_unique<std::atomic<int>>(0);
};

template <class F>
auto MemoryStore::with_immediate_transaction(F&& operation) -> std::invoke_result_t<F&, storage::Connection&> {
    using Out = std::invoke_result_t<F&, storage::Connection&>;
    std::optional<Use> use;
    if (m_depth == 0) use.emplace(*m_uses);
    ++m_depth;
    struct Depth {
        int& depth;
        ~Depth() { --depth; }
    } depth_guard{m_depth};

    if (m_db.is_autocommit()) {
        if (auto begun = m_db.exec("BEGIN IMMEDIATE"); !begun) return Out(Error(std::move(begun).error()));
        Out result = operation(m_db);
        if (!result) {
            static_cast<void>(m_db.exec("ROLLBACK"));
            return result;
        }
        if (auto committed = m_db.exec("COMMIT"); !committed) {
            static_cast<void>(m_db.exec("ROLLBACK"));
            return Out(Error(std::move(committed).error()));
        }
        return result;
    }
    if (auto begun = m_db.exec("SAVEPOINT talix_memory_nested"); !begun) return Out(Error(std::move(begun).error()));
    Out result = operation(m_db);
    if (!result) {
        static_cast<void>(m_db.exec("ROLLBACK TO SAVEPOINT talix_memory_nested; RELEASE SAVEPOINT talix_memory_nested"));
        return result;
    }
    if (auto released = m_db.exec("RELEASE SAVEPOINT talix_memory_nested"); !released) {
        return Out(Error(std::move(released).error()));
    }
    return result;
}

}  // namespace talix::memory::ledger
