#include "ondova/ledger/store/pull.h"

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "common/ids.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/blob_manifests.h"
#include "ondova/ledger/store/sealing.h"
#include "ondova/ledger/store/views.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

void recompute_cursors(ContinuityPullPage& page, const std::vector<ContinuityCursor>& requested) {
    for (std::size_t i = 0; i < requested.size(); ++i) {
        page.cursors[i] = next_continuity_cursor(requested[i], page.events);
    }
}

// The size of the page as it would be sent with hasMore false, the longer
// of the two spellings.
Result<std::size_t> longest_len(ContinuityPullPage& page) {
    const bool kept = page.has_more;
    page.has_more = false;
    auto size = continuity_pull_response_serialized_len(page);
    page.has_more = kept;
    return size;
}

Result<std::vector<ContinuityEventEnvelope>> read_stream_events(storage::Connection& db,
                                                                crypto::ContinuityKeyStore& keys,
                                                                const std::string& account,
                                                                const ContinuityCursor& cursor, std::int64_t limit) {
    struct Row {
        std::string event_id;
        std::string entity_type;
        std::int64_t revision;
        std::string source_device_id;
        std::string envelope_json;
    };
    const auto rows = TRY(db.query_all(
        "SELECT event_id, entity_type, revision, source_device_id, envelope_json FROM ondova_continuity_ledger WHERE "
        "owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence > ?3 ORDER BY stream_sequence ASC, occurred_at "
        "ASC, event_id ASC LIMIT ?4",
        [](const storage::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_int64(2), r.column_text(3), r.column_text(4)};
        },
        account, cursor.stream_id, cursor.last_sequence, limit + 1));
    std::vector<ContinuityEventEnvelope> events;
    events.reserve(rows.size());
    for (const auto& row : rows) {
        const std::string opened = TRY(store::open_text(
            db, keys,
            store::binding(row.event_id, row.entity_type, "envelope", row.revision, account, row.source_device_id),
            row.envelope_json));
        auto envelope = decode_envelope_text(opened);
        if (!envelope) return fail("Unable to decode stored continuity event: " + envelope.error());
        events.push_back(std::move(*envelope));
    }
    return events;
}

// Appends items of `list` to `member` while the page stays within the
// budget; true when an item had to be left out.
template <class T>
Result<bool> fill_pass(ContinuityPullPage& page, std::vector<T>& member, const std::vector<T>& list) {
    for (const auto& item : list) {
        member.push_back(item);
        if (TRY(longest_len(page)) > PULL_RESPONSE_BUDGET) {
            member.pop_back();
            return true;
        }
    }
    return false;
}

}  // namespace

Result<std::size_t> continuity_pull_response_serialized_len(const ContinuityPullPage& page) {
    json::Value value = to_value(page);
    if (!value.is_object()) return fail("Unable to serialize continuity pull response as a JSON object");
    value["protocolId"] = std::string(PROTOCOL_ID);
    value["version"] = PROTOCOL_VERSION;
    value["messageType"] = "pullResponse";
    auto text = json::write_compact(value);
    if (!text) return fail("Unable to encode continuity pull response: " + text.error());
    return text->size();
}

Result<void> record_continuity_served_cursor(storage::Connection& db, std::string_view device_id,
                                             std::string_view stream_id, const ContinuityServedCursor& served) {
    const std::string account = TRY(store::active_account_ref(db));
    const std::string cursor_json = TRY(to_direct_text(served.cursor));
    const std::string ids_json = TRY(dispatcher::write_text(served.event_ids));
    return db.execute(
        "INSERT INTO ondova_continuity_served_cursors (owner_account_ref, device_id, stream_id, cursor_json, "
        "event_ids_json, served_through_sequence, served_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(owner_account_ref, device_id, stream_id) DO UPDATE SET cursor_json = excluded.cursor_json, "
        "event_ids_json = excluded.event_ids_json, served_through_sequence = excluded.served_through_sequence, "
        "served_at = excluded.served_at",
        account, std::string(device_id), std::string(stream_id), cursor_json, ids_json, served.served_through_sequence,
        served.served_at);
}

Result<std::optional<ContinuityServedCursor>> load_continuity_served_cursor(storage::Connection& db,
                                                                           std::string_view device_id,
                                                                           std::string_view stream_id) {
    const std::string account = TRY(store::active_account_ref(db));
    struct Row {
        std::string cursor_json;
        std::string ids_json;
        std::int64_t through;
        std::string served_at;
    };
    const auto row = TRY(db.query_one(
        "SELECT cursor_json, event_ids_json, served_through_sequence, served_at FROM ondova_continuity_served_cursors "
        "WHERE owner_account_ref = ?1 AND device_id = ?2 AND stream_id = ?3",
        [](const storage::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_int64(2), r.column_text(3)};
        },
        account, std::string(device_id), std::string(stream_id)));
    if (!row) return std::nullopt;
    auto cursor = decode_cursor_text(row->cursor_json);
    if (!cursor) return fail("Unable to read continuity served cursor: " + cursor.error());
    auto ids = dispatcher::read_text<std::vector<std::string>>(row->ids_json);
    if (!ids) return fail("Unable to read continuity served event ids: " + ids.error());
    return ContinuityServedCursor{std::move(*cursor), std::move(*ids), row->served_at, row->through};
}

Result<void> clear_continuity_served_cursor(storage::Connection& db, std::string_view device_id,
                                            std::string_view stream_id) {
    const std::string account = TRY(store::active_account_ref(db));
    return db.execute(
        "DELETE FROM ondova_continuity_served_cursors WHERE owner_account_ref = ?1 AND device_id = ?2 AND stream_id "
        "= ?3",
        account, std::string(device_id), std::string(stream_id));
}

Result<ContinuityPullPage> pull_continuity_events_for_authority(
    storage::Connection& db, crypto::ContinuityKeyStore& keys, const ContinuityPullRequest& request,
    const ContinuityAuthContext& auth, ContinuityTrustedDeviceVerifier& verifier, std::string_view responder_device_id,
    const accounts::authority::ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(accounts::ref::validate_account_ref(request.account_ref));
    if (request.account_ref != authority.owner_account_ref) {
        return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    }
    TRY(validate_continuity_message(request.protocol_id, request.version, request.message_type, "pull"));
    TRY(validate_continuity_auth(auth));
    TRY(verifier.authorize_session(auth));
    TRY(validate_continuity_id(request.request_id, "requestId"));
    TRY(validate_continuity_id(request.requesting_device_id, "requestingDeviceId"));
    if (request.requesting_device_id != auth.trusted_device_id) {
        return fail("Continuity pull requestingDeviceId does not match the session-bound trusted device");
    }
    if (request.cursors.empty() || request.limit < 1 || request.limit > MAX_PULL_LIMIT) {
        return fail("Continuity pull requires cursors and a limit from 1 through 1000");
    }
    for (const auto& cursor : request.cursors) TRY(validate_continuity_cursor(cursor));
    TRY(validate_continuity_id(responder_device_id, "responderDeviceId"));
    const std::string signed_bytes = TRY(json::canonical_json(to_value(request)));
    TRY(verifier.verify_request_signature(auth, signed_bytes));

    crypto::OperationKeyCache cache(keys);
    const std::string& account = authority.owner_account_ref;
    std::vector<ContinuityEventEnvelope> events;
    for (const auto& cursor : request.cursors) {
        auto stream_events = TRY(read_stream_events(db, cache, account, cursor, request.limit));
        for (auto& e : stream_events) events.push_back(std::move(e));
    }
    sort_pull_page(events);
    const bool more_events = events.size() > static_cast<std::size_t>(request.limit);
    if (more_events) events.resize(static_cast<std::size_t>(request.limit));

    const auto gaps = TRY(load_open_continuity_gaps(db, request.requesting_device_id));
    const auto conflicts = TRY(load_recent_continuity_conflicts(db, cache));
    const auto manifests = TRY(load_continuity_blob_manifests(db, cache));

    ContinuityPullPage page;
    page.account_ref = account;
    page.request_id = request.request_id;
    page.responder_device_id = std::string(responder_device_id);
    page.sync_state = !gaps.gaps.empty() ? "gap-detected" : !conflicts.conflicts.empty() ? "offline-recovered" : "current";
    page.cursors = request.cursors;
    page.has_more = true;
    if (TRY(longest_len(page)) > PULL_RESPONSE_BUDGET) {
        return fail("continuity_response_budget_exceeded: pull cursor metadata exceeds the safe response budget");
    }

    bool events_cut = false;
    for (const auto& event : events) {
        page.events.push_back(event);
        recompute_cursors(page, request.cursors);
        // The first event is carried whatever its size.
        if (page.events.size() > 1 && TRY(longest_len(page)) > PULL_RESPONSE_BUDGET) {
            page.events.pop_back();
            recompute_cursors(page, request.cursors);
            events_cut = true;
            break;
        }
    }
    // A lone event over the budget stands for itself; then nothing else fits.
    const bool oversized_single = page.events.size() == 1 && TRY(longest_len(page)) > PULL_RESPONSE_BUDGET;
    const bool gaps_cut = TRY(fill_pass(page, page.gaps, gaps.gaps));
    const bool conflicts_cut = TRY(fill_pass(page, page.conflicts, conflicts.conflicts));
    const bool manifests_cut = TRY(fill_pass(page, page.blob_manifests, manifests.manifests));
    page.has_more = more_events || events_cut || gaps_cut || conflicts_cut || gaps.more || conflicts.more ||
                    manifests.more || manifests_cut;
    if (!oversized_single && TRY(continuity_pull_response_serialized_len(page)) > PULL_RESPONSE_BUDGET) {
        return fail("continuity_response_budget_exceeded: bounded pull response exceeds the safe response budget");
    }

    for (const auto& cursor : page.cursors) {
        ContinuityServedCursor served;
        for (const auto& event : page.events) {
            if (event.stream_id == cursor.stream_id) served.event_ids.push_back(event.event_id);
        }
        if (served.event_ids.empty()) continue;
        served.cursor = cursor;
        served.served_at = now_rfc3339();
        served.served_through_sequence = cursor.last_sequence;
        TRY(record_continuity_served_cursor(db, request.requesting_device_id, cursor.stream_id, served));
    }
    TRY(accounts::authority::assert_unchanged(db, authority));
    return page;
}

}  // namespace talix::ondova::ledger
