#include "ondova/ledger/store/append.h"

#include <fmt/format.h>

#include <algorithm>

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/ledger/store/blob_manifests.h"
#include "ondova/ledger/store/gaps.h"
#include "ondova/ledger/store/idempotency.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/store/sealing.h"
#include "ondova/projection/projection.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

using accounts::authority::ActiveAccountAuthority;

ContinuityConflictReceipt append_conflict(std::string_view kind, std::string_view rule, std::string_view id_text,
                                          const ContinuityEventEnvelope& event, std::vector<std::string> candidates,
                                          std::string winner) {
    ContinuityConflictReceipt conflict;
    conflict.conflict_id = continuity_conflict_id(kind, id_text);
    conflict.kind = std::string(kind);
    conflict.entity_id = event.entity_id;
    conflict.revision = event.revision;
    conflict.candidate_event_ids = std::move(candidates);
    conflict.winner_event_id = std::move(winner);
    conflict.rule = std::string(rule);
    conflict.retained = true;
    conflict.detail = rejected_envelope_detail(event);
    return conflict;
}

// The page cache a push's connection keeps, in KiB: a fixed size, whatever
// the ledger holds. A push of 500 events writes a few hundred leaves of each
// index keyed by a random id (the event's, the message's) and the rows
// themselves; SQLite's default of 2 MiB holds a fifth of that, so pages were
// written to the log before the commit and again at it, and read back from
// the file at the next push.
constexpr std::int64_t PUSH_PAGE_CACHE_KIB = 32768;

// Raises the connection's page cache to PUSH_PAGE_CACHE_KIB; one already as
// large is left as it is (raising it keeps the pages it holds).
Result<void> hold_push_pages(storage::Connection& db) {
    const auto read = [&](std::string_view sql) -> Result<std::int64_t> {
        const auto value = TRY(db.query_one(sql, [](const storage::Statement& row) { return row.column_int64(0); }));
        return value.value_or(0);
    };
    const std::int64_t size = TRY(read("PRAGMA cache_size"));
    // A negative size is in KiB, a positive one in pages.
    const std::int64_t kib = size < 0 ? -size : size * TRY(read("PRAGMA page_size")) / 1024;
    if (kib >= PUSH_PAGE_CACHE_KIB) return {};
    return db.exec(fmt::format("PRAGMA cache_size = -{}", PUSH_PAGE_CACHE_KIB));
}

// `reference` must be a canonical account reference equal to `account`.
Result<void> require_account(std::string_view account, std::string_view reference) {
    TRY(accounts::ref::validate_account_ref(reference));
    if (reference != account) return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    return {};
}

// A known event: the chain rule, or at the stream's lowest stored sequence
// the previousEventHash stored with that event.
Result<void> check_known_event_chain(storage::Connection& db, std::string_view account,
                                     const ContinuityEventEnvelope& event) {
    const auto lowest = TRY(lowest_stream_sequence_for_account(db, account, event.stream_id));
    const auto stored = TRY(stored_previous_event_hash_for_account(db, account, event.event_id));
    if (lowest && stored && *lowest == event.stream_sequence) {
        TRY(require_account(account, event.origin.account_ref));
        if (*stored != event.integrity.previous_event_hash) {
            return fail("Continuity previousEventHash does not match the prior event in its stream");
        }
        return {};
    }
    return validate_previous_event_hash_for_account(db, account, event);
}

struct AppendContext {
    storage::Connection& db;
    crypto::ContinuityKeyStore& keys;
    const ContinuityPush& push;
    const ContinuityAuthContext& auth;
    const ActiveAccountAuthority& authority;
    std::string_view idempotency_key;
    const std::string& request_hash;
    std::string_view now;
    // The direct texts of the push's events, one for each in order, as the
    // validation wrote them.
    const std::vector<ContinuityEventTexts>& texts;
};

Result<void> record_conflict(AppendContext& c, ContinuityAppendReceipt& receipt, ContinuityConflictReceipt conflict) {
    TRY(store_continuity_conflict(c.db, c.keys, conflict, c.now));
    receipt.conflicts.push_back(std::move(conflict));
    return {};
}

// `account` is the active account as this event's steps read it (the
// transaction holds the database, so it stays what they would read).
Result<void> accept_event(AppendContext& c, ContinuityAppendReceipt& receipt, std::string_view account,
                          const ContinuityEventEnvelope& event, const ContinuityEventTexts& texts, bool baseline) {
    TRY(insert_continuity_event_for_account(c.db, c.keys, account, event, c.now, &texts));
    auto projected =
        TRY(communications::apply_continuity_projection_for_account(c.db, c.keys, account, event, &texts.payload));
    if (projected) TRY(record_conflict(c, receipt, std::move(*projected)));
    TRY(repair_continuity_gaps_for_account(c.db, account, event.stream_id, c.now));
    receipt.accepted_event_ids.push_back(event.event_id);
    if (baseline) {
        receipt.baseline_adopted = true;
        receipt.adopted_sequence = event.stream_sequence;
    }
    return {};
}

// One event; false when the push stops here (a recorded gap).
// The active account is read once for a known event and once more, as the
// check of its origin, for a new one; the steps after that use it.
Result<bool> append_event(AppendContext& c, ContinuityAppendReceipt& receipt, const ContinuityEventEnvelope& event,
                          const ContinuityEventTexts& texts) {
    const std::string current = TRY(store::active_account_ref(c.db));
    const auto known = TRY(event_content_hash_by_id_for_account(c.db, current, event.event_id));
    if (known) {
        TRY(check_known_event_chain(c.db, current, event));
        if (*known == event.integrity.content_hash) {
            receipt.replayed_event_ids.push_back(event.event_id);
        } else {
            auto conflict = append_conflict(CONFLICT_EVENT_ID, "event-id-hash-mismatch", event.event_id, event,
                                            {event.event_id}, event.event_id);
            conflict.detail["receivedContentHash"] = event.integrity.content_hash;
            conflict.detail["storedContentHash"] = *known;
            TRY(record_conflict(c, receipt, std::move(conflict)));
        }
        return true;
    }
    const std::string account = TRY(store::require_active_account(c.db, event.origin.account_ref));
    const auto taken = TRY(event_id_by_source_sequence_for_account(c.db, account, event.origin.device_id,
                                                                   event.stream_id, event.stream_sequence));
    if (taken) {
        auto conflict = append_conflict(
            CONFLICT_SOURCE_SEQUENCE, "source-device-stream-sequence-unique",
            fmt::format("{}:{}:{}", event.origin.device_id, event.stream_id, event.stream_sequence), event,
            {*taken, event.event_id}, *taken);
        conflict.detail["existingEventId"] = *taken;
        TRY(record_conflict(c, receipt, std::move(conflict)));
        return true;
    }
    const std::int64_t highest = TRY(highest_stream_sequence_for_account(c.db, account, event.stream_id));
    const std::int64_t expected = highest + 1;
    if (highest == 0 && event.stream_sequence >= 1) {
        TRY(accept_event(c, receipt, account, event, texts, event.stream_sequence > 1));
        return true;
    }
    if (event.stream_sequence == expected) {
        TRY(accept_event(c, receipt, account, event, texts, false));
        return true;
    }
    if (event.stream_sequence < expected) {
        auto conflict = append_conflict(CONFLICT_SEQUENCE, "stream-sequence-out-of-order",
                                        fmt::format("{}:{}:{}", event.stream_id, expected, event.event_id), event,
                                        {event.event_id}, "");
        conflict.detail["expectedSequence"] = expected;
        TRY(record_conflict(c, receipt, std::move(conflict)));
        return true;
    }
    const auto step = TRY(record_continuity_gap(c.db, c.keys, event, highest, c.auth.trusted_device_id, c.authority,
                                                c.now));
    if (!step.baseline_reset) {
        receipt.gaps.push_back(step.gap);
        return false;
    }
    TRY(accept_event(c, receipt, account, event, texts, true));
    return true;
}

Result<ContinuityAppendReceipt> append_body(AppendContext& c) {
    ContinuityAppendReceipt receipt;
    receipt.account_ref = c.authority.owner_account_ref;
    receipt.receipt_id = continuity_append_receipt_id(c.auth.trusted_device_id, c.idempotency_key, c.request_hash);
    receipt.request_id = c.push.request_id;
    receipt.trusted_device_id = c.auth.trusted_device_id;
    receipt.stream_id = c.push.stream_id;
    receipt.status = "accepted";
    receipt.created_at = std::string(c.now);
    for (std::size_t i = 0; i < c.push.events.size(); ++i) {
        if (!TRY(append_event(c, receipt, c.push.events[i], c.texts[i]))) break;
    }
    for (const auto& manifest : c.push.blobs.manifests) TRY(store_continuity_blob_manifest(c.db, c.keys, manifest, c.now));
    TRY(accounts::authority::assert_unchanged(c.db, c.authority));
    receipt.status = std::string(append_receipt_status(receipt));
    TRY(store::require_active_account(c.db, receipt.account_ref));
    const std::string text = TRY(to_direct_text(receipt));
    const std::string sealed = TRY(store::seal_text(
        c.db, c.keys,
        store::binding(receipt.receipt_id, "receipt.push", "receipt", 1, receipt.account_ref,
                       receipt.trusted_device_id),
        text));
    TRY(c.db.execute(
        "INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, device_id, kind, status, "
        "receipt_json, created_at) VALUES (?1, ?2, ?3, ?4, 'push', ?5, ?6, ?7) ON CONFLICT(owner_account_ref, "
        "receipt_id) DO UPDATE SET request_id = excluded.request_id, device_id = excluded.device_id, kind = "
        "excluded.kind, status = excluded.status, receipt_json = excluded.receipt_json, created_at = "
        "excluded.created_at",
        receipt.account_ref, receipt.receipt_id, receipt.request_id, receipt.trusted_device_id, receipt.status, sealed,
        receipt.created_at));
    TALIX_FAILPOINT("continuity.push_receipt_stored");
    if (is_terminal_append_status(receipt.status)) {
        TRY(store_continuity_idempotency_record(c.db, c.keys, receipt.account_ref, receipt.trusted_device_id,
                                                c.idempotency_key, c.request_hash, text, receipt.created_at));
    }
    TALIX_FAILPOINT("continuity.push_before_commit");
    return receipt;
}

Result<void> refuse_streams_being_reset(storage::Connection& db, const std::string& account,
                                        const ContinuityPush& push) {
    std::vector<std::string_view> streams{push.stream_id};
    for (const auto& event : push.events) {
        if (std::find(streams.begin(), streams.end(), event.stream_id) == streams.end())
            streams.push_back(event.stream_id);
    }
    for (const auto stream : streams) {
        if (TRY(continuity_stream_reset_running(db, account, stream))) return fail(std::string(RESET_RUNNING_REFUSED));
    }
    return {};
}

// Where the append's writes go when the caller's transaction is open: a
// savepoint of their own, or the caller's transaction itself, which a
// failed append then rolls back whole.
enum class InCallerTransaction { savepoint, joined };

Result<ContinuityAppendReceipt> append_push(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                            const ContinuityPush& push, const ContinuityAuthContext& auth,
                                            ContinuityTrustedDeviceVerifier& verifier, std::string_view idempotency_key,
                                            const ActiveAccountAuthority& authority, std::string_view now,
                                            const ContinuityPushCanonical* made,
                                            const ContinuityPushScreen* screen = nullptr,
                                            InCallerTransaction nested = InCallerTransaction::savepoint) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(accounts::ref::validate_account_ref(push.account_ref));
    if (push.account_ref != authority.owner_account_ref) return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    std::vector<ContinuityEventTexts> texts;
    TRY(validate_continuity_push(authority, push, auth, verifier, idempotency_key, &texts));
    ContinuityPushCanonical own;
    if (made == nullptr) {
        own = TRY(continuity_push_canonical(push));
        made = &own;
    }
    TRY(verifier.verify_request_signature(auth, made->text));
    if (screen != nullptr && *screen) TRY((*screen)(push));
    const std::string& request_hash = made->request_hash;

    crypto::OperationKeyCache cache(keys);
    const auto stored = TRY(load_terminal_continuity_idempotency(db, cache, auth.trusted_device_id, idempotency_key));
    if (stored) {
        if (stored->request_hash != request_hash) {
            return fail("Continuity idempotency key was reused with a different request hash");
        }
        auto receipt = decode_append_receipt_text(stored->receipt_json);
        if (!receipt) return fail("Unable to read saved continuity receipt: " + receipt.error());
        return std::move(*receipt);
    }
    // A stream being reset takes nothing until the reset is through: its
    // events would land between batches of the archive.
    TRY(refuse_streams_being_reset(db, authority.owner_account_ref, push));
    TRY(hold_push_pages(db));
    AppendContext context{db, cache, push, auth, authority, idempotency_key, request_hash, now, texts};
    if (nested == InCallerTransaction::joined && !db.is_autocommit()) {
        auto receipt = append_body(context);
        if (!receipt) store::rollback_quietly(db);
        return receipt;
    }
    return store::in_immediate_transaction(db, "Unable to begin continuity append: ",
                                           "Unable to commit continuity append: ",
                                           [&] { return append_body(context); });
}

}  // namespace

std::string continuity_append_receipt_id(std::string_view trusted_device_id, std::string_view idempotency_key,
                                         std::string_view request_hash) {
    return "receipt.continuity." +
           continuity_hash(fmt::format("{}:{}:{}", trusted_device_id, idempotency_key, request_hash)).substr(0, 24);
}

Result<ContinuityAppendReceipt> append_continuity_push_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityPush& push,
    const ContinuityAuthContext& auth, ContinuityTrustedDeviceVerifier& verifier, std::string_view idempotency_key,
    const ActiveAccountAuthority& authority) {
    return append_continuity_push_at(db, keys, push, auth, verifier, idempotency_key, authority, now_rfc3339());
}

Result<ContinuityAppendReceipt> append_continuity_push_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityPush& push,
    const ContinuityAuthContext& auth, ContinuityTrustedDeviceVerifier& verifier, std::string_view idempotency_key,
    const ActiveAccountAuthority& authority, const ContinuityPushCanonical& canonical,
    const ContinuityPushScreen* screen) {
    return append_push(db, keys, push, auth, verifier, idempotency_key, authority, now_rfc3339(), &canonical, screen,
                       InCallerTransaction::joined);
}

Result<ContinuityAppendReceipt> append_continuity_push_at(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                          const ContinuityPush& push,
                                                          const ContinuityAuthContext& auth,
                                                          ContinuityTrustedDeviceVerifier& verifier,
                                                          std::string_view idempotency_key,
                                                          const ActiveAccountAuthority& authority,
                                                          std::string_view now) {
    return append_push(db, keys, push, auth, verifier, idempotency_key, authority, now, nullptr);
}

}  // namespace talix::ondova::ledger
