#include "ondova/ledger/store/baseline_reset.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "base/poisonable_mutex.h"
#include "common/ids.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const ResetOndovaContinuityStreamBaselineInput*) {
    using I = ResetOndovaContinuityStreamBaselineInput;
    static constexpr FieldRow FIELDS[] = {
        field<&I::stream_id>("streamId", Presence::required),
        field<&I::confirm>("confirm", Presence::required),
    };
    static constexpr RecordTable TABLE{"ResetOndovaContinuityStreamBaselineInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ResetOndovaContinuityStreamBaselineInput& out) {
    out = dispatcher::read_or_throw<ResetOndovaContinuityStreamBaselineInput>(value);
}

const RecordTable& record_table(const OndovaContinuityBaselineResetReceipt*) {
    using R = OndovaContinuityBaselineResetReceipt;
    static constexpr FieldRow FIELDS[] = {
        field<&R::account_ref>("accountRef", Presence::required),
        field<&R::receipt_id>("receiptId", Presence::required),
        field<&R::stream_id>("streamId", Presence::required),
        field<&R::status>("status", Presence::required),
        field<&R::prior_max_sequence>("priorMaxSequence", Presence::required),
        field<&R::archived_count>("archivedCount", Presence::required),
        field<&R::abandoned_gap_count>("abandonedGapCount", Presence::required),
        field<&R::reset_at>("resetAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"OndovaContinuityBaselineResetReceipt", FIELDS, UnknownKeys::skip};
    return TABLE;
}

void to_json(json::Ordered& out, const OndovaContinuityBaselineResetReceipt& receipt) {
    out = dispatcher::to_ordered(receipt);
}

namespace {

constexpr std::string_view LEDGER_COLUMNS =
    "owner_account_ref, event_id, source_device_id, source_runtime_id, origin_product, stream_id, stream_sequence, "
    "hlc_wall_time, hlc_counter, hlc_node_id, occurred_at, entity_id, entity_type, operation, revision, tombstone, "
    "correlation_id, causation_id, payload_json, content_hash, previous_event_hash, signature_algorithm, "
    "signature_key_id, signature_value, envelope_json, received_at";

Result<bool> event_in_stream(storage::Connection& db, const std::string& account, const std::string& event_id,
                             const std::string& stream_id) {
    auto found = TRY(db.query_one(
        "SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND event_id = ?2 AND stream_id = ?3",
        [](const storage::Statement&) { return true; }, account, event_id, stream_id));
    return found.has_value();
}

// Whether a stored append receipt concerns the stream, tested in the order
// stream, gaps, accepted, replayed, then conflict candidates.
Result<bool> receipt_targets_stream(storage::Connection& db, const std::string& account,
                                    const ContinuityAppendReceipt& receipt, const std::string& stream_id) {
    if (receipt.stream_id == stream_id) return true;
    for (const auto& gap : receipt.gaps) {
        if (gap.stream_id == stream_id) return true;
    }
    for (const auto* ids : {&receipt.accepted_event_ids, &receipt.replayed_event_ids}) {
        for (const auto& id : *ids) {
            if (TRY(event_in_stream(db, account, id, stream_id))) return true;
        }
    }
    for (const auto& conflict : receipt.conflicts) {
        for (const auto& id : conflict.candidate_event_ids) {
            if (TRY(event_in_stream(db, account, id, stream_id))) return true;
        }
    }
    return false;
}

// Steps 1 to 3 of the core: the authority, the prior maximum and the
// idempotency records that concern the stream, collected while the stream's
// events are all still there.
struct ResetStart {
    std::int64_t prior_max_sequence = 0;
    std::vector<std::pair<std::string, std::string>> forget;
};

Result<ResetStart> reset_start(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                               const accounts::authority::ActiveAccountAuthority& authority,
                               const std::string& stream) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const std::string& account = authority.owner_account_ref;
    ResetStart start;
    start.prior_max_sequence = TRY(db.query_one(
                                       "SELECT COALESCE(MAX(stream_sequence), 0) FROM ondova_continuity_ledger "
                                       "WHERE owner_account_ref = ?1 AND stream_id = ?2",
                                       [](const storage::Statement& r) { return r.column_int64(0); }, account, stream))
                                   .value_or(0);

    struct IdempotencyRow {
        std::string device;
        std::string key;
        std::string receipt_json;
    };
    const auto rows = TRY(db.query_all(
        "SELECT trusted_device_id, idempotency_key, receipt_json FROM ondova_continuity_idempotency WHERE "
        "owner_account_ref = ?1",
        [](const storage::Statement& r) { return IdempotencyRow{r.column_text(0), r.column_text(1), r.column_text(2)}; },
        account));
    for (const auto& row : rows) {
        const std::string opened = TRY(store::open_text(
            db, keys, store::binding(row.device + ":" + row.key, "idempotency.receipt", "receipt", 1, account, row.device),
            row.receipt_json));
        const auto receipt = decode_append_receipt_text(opened);
        if (!receipt) return fail("Unable to read continuity idempotency receipt: " + receipt.error());
        if (TRY(receipt_targets_stream(db, account, *receipt, stream))) start.forget.emplace_back(row.device, row.key);
    }
    return start;
}

// Archives then deletes the stream's rows up to `through` (all of them
// without it); the number archived.
Result<std::int64_t> archive_stream_rows(storage::Connection& db, const std::string& account, const std::string& stream,
                                         std::string_view archived_at, std::string_view reason,
                                         std::optional<std::int64_t> through) {
    const std::int64_t bound = through.value_or(std::numeric_limits<std::int64_t>::max());
    auto archived = db.execute(fmt::format("INSERT INTO ondova_continuity_ledger_archive ({0}, archived_at, "
                                           "archive_reason) SELECT {0}, ?3, ?4 FROM ondova_continuity_ledger WHERE "
                                           "owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence <= ?5",
                                           LEDGER_COLUMNS),
                               account, stream, std::string(archived_at), std::string(reason), bound);
    if (!archived) return fail("Unable to archive continuity stream: " + archived.error());
    const std::int64_t count = db.changes();
    TALIX_FAILPOINT("continuity.stream_reset_archived");
    auto cleared = db.execute(
        "DELETE FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence <= ?3",
        account, stream, bound);
    if (!cleared) return fail("Unable to clear continuity stream: " + cleared.error());
    if (db.changes() != count) return fail("Unable to clear continuity stream: the archived rows changed meanwhile");
    return count;
}

Result<void> drop_stream_cursors(storage::Connection& db, const std::string& account, const std::string& stream) {
    for (const char* table : {"ondova_continuity_cursors", "ondova_continuity_served_cursors"}) {
        auto dropped = db.execute(
            fmt::format("DELETE FROM {} WHERE owner_account_ref = ?1 AND stream_id = ?2", table), account, stream);
        if (!dropped) return fail("Unable to clear continuity stream cursor: " + dropped.error());
    }
    return {};
}

// Steps 6 to 8 of the core: gaps abandoned (their count), cursors dropped,
// the collected idempotency records forgotten.
Result<std::int64_t> settle_stream(storage::Connection& db, const std::string& account, const std::string& stream,
                                   const ResetStart& start) {
    auto abandoned = db.execute(
        "UPDATE ondova_continuity_gaps SET status = 'abandoned' WHERE owner_account_ref = ?1 AND stream_id = ?2",
        account, stream);
    if (!abandoned) return fail("Unable to abandon continuity gaps: " + abandoned.error());
    const std::int64_t abandoned_count = db.changes();
    TRY(drop_stream_cursors(db, account, stream));
    for (const auto& [device, key] : start.forget) {
        auto removed = db.execute(
            "DELETE FROM ondova_continuity_idempotency WHERE owner_account_ref = ?1 AND trusted_device_id = ?2 AND "
            "idempotency_key = ?3",
            account, device, key);
        if (!removed) return fail("Unable to clear continuity idempotency record: " + removed.error());
    }
    return abandoned_count;
}

}  // namespace

Result<ContinuityBaselineResetCounts> reset_continuity_stream_baseline_transactional(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view stream_id,
    std::string_view archived_at, std::string_view reason) {
    const std::string& account = authority.owner_account_ref;
    const std::string stream(stream_id);
    const ResetStart start = TRY(reset_start(db, keys, authority, stream));
    ContinuityBaselineResetCounts counts;
    counts.prior_max_sequence = start.prior_max_sequence;
    counts.archived_count = TRY(archive_stream_rows(db, account, stream, archived_at, reason, std::nullopt));
    counts.abandoned_gap_count = TRY(settle_stream(db, account, stream, start));
    TALIX_FAILPOINT("continuity.stream_reset");
    return counts;
}

namespace {

constexpr std::string_view BEGIN_RESET = "Unable to begin continuity baseline reset: ";
constexpr std::string_view COMMIT_RESET = "Unable to commit continuity baseline reset: ";
constexpr std::string_view STORE_RESET = "Unable to store continuity baseline reset receipt: ";
constexpr std::string_view RESET_REASON = "baseline_reset";
constexpr auto RESET_STEP_PAUSE = std::chrono::milliseconds(5);

std::atomic<std::int64_t>& archive_batch_size() {
    static std::atomic<std::int64_t> batch{RESET_ARCHIVE_BATCH};
    return batch;
}

std::string reset_receipt_id(std::string_view account_ref, std::string_view stream_id, std::string_view reset_at) {
    return "receipt.continuity.reset." +
           continuity_hash(fmt::format("{}:{}:{}", account_ref, stream_id, reset_at)).substr(0, 24);
}

crypto::ContinuityFieldBinding reset_binding(const OndovaContinuityBaselineResetReceipt& receipt) {
    return store::binding(receipt.receipt_id, "receipt.baseline_reset", "receipt", 1, receipt.account_ref,
                          MAINTENANCE_DEVICE_ID);
}

// The receipt, sealed, as the row's receipt_json and status.
Result<void> store_reset_receipt(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                 const OndovaContinuityBaselineResetReceipt& receipt, bool insert) {
    const std::string text = TRY(dispatcher::write_text(receipt));
    const std::string sealed = TRY(store::seal_text(db, keys, reset_binding(receipt), text));
    auto written =
        insert ? db.execute("INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, "
                            "device_id, kind, status, receipt_json, created_at) VALUES (?1, ?2, ?2, "
                            "'talix.desktop.maintenance', 'baseline_reset', ?3, ?4, ?5)",
                            receipt.account_ref, receipt.receipt_id, receipt.status, sealed, receipt.reset_at)
               : db.execute("UPDATE ondova_continuity_receipts SET status = ?3, receipt_json = ?4 WHERE "
                            "owner_account_ref = ?1 AND receipt_id = ?2 AND kind = 'baseline_reset'",
                            receipt.account_ref, receipt.receipt_id, receipt.status, sealed);
    if (!written) return fail(std::string(STORE_RESET) + written.error());
    if (!insert && db.changes() != 1) return fail(std::string(STORE_RESET) + "the running receipt is gone");
    return {};
}

struct RunningRow {
    std::string receipt_id;
    std::string reset_at;
    std::string receipt_json;
};

// The account's running resets, as stored.
Result<std::vector<RunningRow>> running_rows(storage::Connection& db, std::string_view account_ref) {
    return db.query_all_cached(
        "SELECT receipt_id, created_at, receipt_json FROM ondova_continuity_receipts WHERE owner_account_ref = ?1 AND "
        "kind = 'baseline_reset' AND status = 'running'",
        [](const storage::Statement& r) { return RunningRow{r.column_text(0), r.column_text(1), r.column_text(2)}; },
        account_ref);
}

Result<OndovaContinuityBaselineResetReceipt> open_running(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                          std::string_view account_ref, const RunningRow& row) {
    OndovaContinuityBaselineResetReceipt probe;
    probe.account_ref = std::string(account_ref);
    probe.receipt_id = row.receipt_id;
    const std::string opened = TRY(store::open_text(db, keys, reset_binding(probe), row.receipt_json));
    auto receipt = dispatcher::read_text<OndovaContinuityBaselineResetReceipt>(opened);
    if (!receipt) return fail("continuity_data_unavailable: saved baseline reset is invalid");
    if (receipt->receipt_id != row.receipt_id || receipt->account_ref != account_ref)
        return fail("continuity_data_unavailable: saved baseline reset is invalid");
    return std::move(*receipt);
}

// The running reset of the stream, when there is one.
Result<std::optional<OndovaContinuityBaselineResetReceipt>> running_reset_of(storage::Connection& db,
                                                                             crypto::ContinuityKeyStore& keys,
                                                                             std::string_view account_ref,
                                                                             std::string_view stream_id) {
    for (const auto& row : TRY(running_rows(db, account_ref))) {
        if (reset_receipt_id(account_ref, stream_id, row.reset_at) == row.receipt_id)
            return std::optional(TRY(open_running(db, keys, account_ref, row)));
    }
    return std::optional<OndovaContinuityBaselineResetReceipt>();
}

// The opening step: the running receipt of the stream, or the stream's
// gaps, cursors and idempotency rows settled and a new running receipt.
Result<OndovaContinuityBaselineResetReceipt> open_reset(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        const std::string& stream, std::string_view reset_at) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto running = TRY(running_reset_of(db, keys, authority.owner_account_ref, stream))) return std::move(*running);
    const ResetStart start = TRY(reset_start(db, keys, authority, stream));
    OndovaContinuityBaselineResetReceipt receipt;
    receipt.account_ref = authority.owner_account_ref;
    receipt.receipt_id = reset_receipt_id(authority.owner_account_ref, stream, reset_at);
    receipt.stream_id = stream;
    receipt.status = std::string(RESET_RUNNING_STATUS);
    receipt.prior_max_sequence = start.prior_max_sequence;
    receipt.abandoned_gap_count = TRY(settle_stream(db, authority.owner_account_ref, stream, start));
    receipt.reset_at = std::string(reset_at);
    TRY(store_reset_receipt(db, keys, receipt, true));
    TALIX_FAILPOINT("continuity.stream_reset_opened");
    TRY(accounts::authority::assert_unchanged(db, authority));
    return receipt;
}

// One step after the opening: one batch of the stream's lowest sequences
// archived; once nothing of the stream is left, the receipt completes in the
// same transaction as the last batch, so the ledger's last delete and the
// end of the hold come together (an export that ran between them would not
// see the stream again). Whether the reset is through.
Result<bool> archive_batch(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                           const accounts::authority::ActiveAccountAuthority& authority,
                           OndovaContinuityBaselineResetReceipt& receipt) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const std::string& account = authority.owner_account_ref;
    // The stored receipt, not this caller's copy: a resume at start and the
    // command may both be stepping the same reset.
    const auto stored = TRY(db.query_one(
        "SELECT created_at, receipt_json, status FROM ondova_continuity_receipts WHERE owner_account_ref = ?1 AND "
        "receipt_id = ?2 AND kind = 'baseline_reset'",
        [&](const storage::Statement& r) {
            return std::pair(RunningRow{receipt.receipt_id, r.column_text(0), r.column_text(1)}, r.column_text(2));
        },
        account, receipt.receipt_id));
    if (!stored) return fail(std::string(STORE_RESET) + "the running receipt is gone");
    receipt = TRY(open_running(db, keys, account, stored->first));
    if (stored->second != RESET_RUNNING_STATUS) return true;
    const auto through = TRY(db.query_one(
        "SELECT MAX(stream_sequence) FROM (SELECT stream_sequence FROM ondova_continuity_ledger WHERE "
        "owner_account_ref = ?1 AND stream_id = ?2 ORDER BY stream_sequence LIMIT ?3)",
        [](const storage::Statement& r) { return r.column_optional_int64(0); }, account, receipt.stream_id,
        archive_batch_size().load()));
    OndovaContinuityBaselineResetReceipt counted = receipt;
    if (through && *through)
        counted.archived_count +=
            TRY(archive_stream_rows(db, account, receipt.stream_id, receipt.reset_at, RESET_REASON, **through));
    const bool left = TRY(db.query_one(
                              "SELECT EXISTS(SELECT 1 FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND "
                              "stream_id = ?2)",
                              [](const storage::Statement& r) { return r.column_int64(0) != 0; }, account,
                              receipt.stream_id))
                          .value_or(false);
    if (left) {
        TRY(store_reset_receipt(db, keys, counted, false));
        TALIX_FAILPOINT("continuity.stream_reset_batch");
    } else {
        // Nothing reached the stream while it was held back; a cursor
        // written meanwhile by an older client goes all the same.
        TRY(drop_stream_cursors(db, account, receipt.stream_id));
        counted.status = "completed";
        TRY(store_reset_receipt(db, keys, counted, false));
        TALIX_FAILPOINT("continuity.reset_receipt_stored");
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    receipt = std::move(counted);
    return !left;
}

// How far this process's reset has got.
struct ProgressSlot {
    std::mutex mutex;
    ContinuityStreamResetProgress progress;
};

ProgressSlot& progress_slot() {
    static ProgressSlot slot;
    return slot;
}

void set_progress(ContinuityStreamResetProgress progress) {
    ProgressSlot& slot = progress_slot();
    std::lock_guard lock(slot.mutex);
    slot.progress = std::move(progress);
}

// Runs one step in an immediate transaction of its own under the transition
// lock (taken here unless this thread holds it), releasing both after. The
// checkpoint a step's commit may call for runs once the lock taken here is
// released: in a large database it copies pages from all over the file,
// and a pull waiting for the lock would wait for that too.
template <class F>
auto reset_step(storage::Connection& db, F&& body) -> decltype(body()) {
    const storage::DeferredCheckpoints after_lock;
    std::optional<PoisonableMutex::Guard> guard;
    if (!accounts::authority::transition_lock().held_by_this_thread()) guard.emplace(TRY(accounts::authority::transition()));
    return store::in_immediate_transaction(db, BEGIN_RESET, COMMIT_RESET, std::forward<F>(body));
}

// The steps from the opening one (which continues a running reset of the
// stream) to the completed receipt. A stream of one batch or less is reset
// in the opening step's transaction alone.
// The receipt once the reset is through; absent when `stopping` said so
// between two steps (the stored receipt, still running, lets the next start
// go on from there).
Result<std::optional<OndovaContinuityBaselineResetReceipt>> run_reset_steps(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, const std::string& stream,
    std::string_view reset_at, const std::function<bool()>& stopping = {}) {
    crypto::OperationKeyCache cache(keys);
    struct Clear {
        ~Clear() { set_progress({}); }
    } clear;
    std::int64_t total = 0;
    OndovaContinuityBaselineResetReceipt receipt;
    bool done = TRY(reset_step(db, [&]() -> Result<bool> {
        receipt = TRY(open_reset(db, cache, authority, stream, reset_at));
        const auto left = TRY(db.query_one(
            "SELECT COUNT(*) FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2",
            [](const storage::Statement& r) { return r.column_int64(0); }, authority.owner_account_ref, stream));
        total = receipt.archived_count + left.value_or(0);
        return archive_batch(db, cache, authority, receipt);
    }));
    for (;;) {
        TALIX_FAILPOINT("continuity.stream_reset_step");
        if (done) return receipt;
        if (stopping && stopping()) return std::nullopt;
        set_progress({true, stream, receipt.archived_count, std::max(total, receipt.archived_count)});
        // A pull waiting for the locks takes them now.
        std::this_thread::sleep_for(RESET_STEP_PAUSE);
        done = TRY(reset_step(db, [&] { return archive_batch(db, cache, authority, receipt); }));
    }
}

}  // namespace

const RecordTable& record_table(const ContinuityStreamResetProgress*) {
    using P = ContinuityStreamResetProgress;
    static constexpr FieldRow FIELDS[] = {
        field<&P::running>("running", Presence::required),
        field<&P::stream_id>("streamId", Presence::required),
        field<&P::archived_count>("archivedCount", Presence::required),
        field<&P::total_count>("totalCount", Presence::required),
    };
    static constexpr RecordTable TABLE{"ContinuityStreamResetProgress", FIELDS, UnknownKeys::skip};
    return TABLE;
}

void to_json(json::Ordered& out, const ContinuityStreamResetProgress& progress) {
    out = dispatcher::to_ordered(progress);
}

std::int64_t continuity_reset_archive_batch() { return archive_batch_size().load(); }

void set_continuity_reset_archive_batch_for_testing(std::int64_t batch) {
    archive_batch_size() = batch <= 0 ? RESET_ARCHIVE_BATCH : batch;
}

ContinuityStreamResetProgress continuity_stream_reset_progress() {
    ProgressSlot& slot = progress_slot();
    std::lock_guard lock(slot.mutex);
    return slot.progress;
}

Result<bool> continuity_stream_reset_running(storage::Connection& db, std::string_view account_ref,
                                             std::string_view stream_id) {
    // The receipt id names the stream with the reset's time, which the row
    // keeps in the clear: no receipt has to be opened to tell.
    for (const auto& row : TRY(running_rows(db, account_ref))) {
        if (reset_receipt_id(account_ref, stream_id, row.reset_at) == row.receipt_id) return true;
    }
    return false;
}

Result<std::vector<OndovaContinuityBaselineResetReceipt>> finish_running_continuity_stream_resets(
    storage::Connection& db, crypto::ContinuityKeyStore& keys,
    const accounts::authority::ActiveAccountAuthority& authority, const std::function<bool()>& stopping) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    std::vector<OndovaContinuityBaselineResetReceipt> finished;
    crypto::OperationKeyCache cache(keys);
    for (const auto& row : TRY(running_rows(db, authority.owner_account_ref))) {
        if (stopping && stopping()) break;
        const auto running = TRY(open_running(db, cache, authority.owner_account_ref, row));
        auto receipt = TRY(run_reset_steps(db, cache, authority, running.stream_id, running.reset_at, stopping));
        if (!receipt) break;
        finished.push_back(std::move(*receipt));
    }
    return finished;
}

Result<OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline_with_connection(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ResetOndovaContinuityStreamBaselineInput& input,
    const accounts::authority::ActiveAccountAuthority& authority) {
    return reset_ondova_continuity_stream_baseline_at(db, keys, input, authority, now_rfc3339());
}

Result<OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline_at(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ResetOndovaContinuityStreamBaselineInput& input,
    const accounts::authority::ActiveAccountAuthority& authority, std::string_view reset_at) {
    if (input.confirm != RESET_CONFIRMATION) return fail(std::string(RESET_CONFIRMATION_REFUSED));
    TRY(validate_continuity_id(input.stream_id, "streamId"));
    TRY(accounts::authority::assert_unchanged(db, authority));
    // Without a stop to ask, the steps run until the reset is through.
    return std::move(*TRY(run_reset_steps(db, keys, authority, input.stream_id, reset_at)));
}

}  // namespace talix::ondova::ledger
