#include "ondova/ledger/store/pull.h"

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "base/canonical_json.h"
#include "common/ids.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/ledger/cursor.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/ledger/store/blob_manifests.h"
#include "ondova/ledger/store/deliveries.h"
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

// The rows of one stream after its cursor, at most limit + 1, read one at a
// time in the stream's page order. A row's sort members come from its
// columns; its envelope is opened only when the page is about to take it, so
// a page cut by the budget opens one row past what it sends, not the limit.
// A stream being reset is held back: it offers no row until the reset ends.
class StreamRows {
public:
    static Result<StreamRows> start(storage::Connection& db, const std::string& account,
                                    const ContinuityCursor& cursor, std::int64_t limit, bool held_back) {
        auto statement = TRY(db.prepare(
            "SELECT event_id, entity_type, revision, source_device_id, envelope_json, stream_sequence, occurred_at "
            "FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 AND stream_id = ?2 AND stream_sequence > ?3 "
            "ORDER BY stream_sequence ASC, occurred_at ASC, event_id ASC LIMIT ?4"));
        TRY(statement.bind_all(account, cursor.stream_id, cursor.last_sequence, limit + 1));
        StreamRows rows(std::move(statement), cursor.stream_id);
        if (!held_back) TRY(rows.advance());
        return rows;
    }

    bool has_row() const { return m_has_row; }

    // Whether this stream's current row sorts before `other`'s (the page
    // order: stream, sequence, occurredAt, event id, bytes compared).
    bool before(const StreamRows& other) const {
        if (const int c = m_stream_id.compare(other.m_stream_id); c != 0) return c < 0;
        if (m_sequence != other.m_sequence) return m_sequence < other.m_sequence;
        if (const int c = m_occurred_at.compare(other.m_occurred_at); c != 0) return c < 0;
        return m_event_id.compare(other.m_event_id) < 0;
    }

    // Opens and parses the current row's envelope.
    Result<ContinuityEventEnvelope> open(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                         const std::string& account) const {
        const std::string opened = TRY(store::open_text(
            db, keys,
            store::binding(m_event_id, m_statement.column_view(1), "envelope", m_statement.column_int64(2), account,
                           m_statement.column_view(3)),
            m_statement.column_view(4)));
        auto envelope = decode_envelope_text(opened);
        if (!envelope) return fail("Unable to decode stored continuity event: " + envelope.error());
        return std::move(*envelope);
    }

    Result<void> advance() {
        m_has_row = TRY(m_statement.step()) == storage::Step::Row;
        if (!m_has_row) return {};
        m_event_id = m_statement.column_text(0);
        m_sequence = m_statement.column_int64(5);
        m_occurred_at = m_statement.column_text(6);
        return {};
    }

private:
    StreamRows(storage::Statement statement, std::string stream_id)
        : m_statement(std::move(statement)), m_stream_id(std::move(stream_id)) {}

    storage::Statement m_statement;
    std::string m_stream_id;
    bool m_has_row = false;
    std::string m_event_id;
    std::int64_t m_sequence = 0;
    std::string m_occurred_at;
};

// The stream whose current row comes first in page order; on a tie the
// earlier request cursor, as a stable sort of the streams' rows in request
// order would have it. Null when every stream is exhausted.
StreamRows* next_in_page_order(std::vector<StreamRows>& streams) {
    StreamRows* first = nullptr;
    for (auto& stream : streams) {
        if (stream.has_row() && (first == nullptr || stream.before(*first))) first = &stream;
    }
    return first;
}

// The opaque an unmoved cursor takes on a page that offers conflicts or
// manifests: as long as the requested one (so the page does not grow past
// what was measured), never equal to it, so that the phone's next pull from
// the page's cursors tells a received page from a lost one. The material
// names the stream, its place and what the page offers.
std::string offered_opaque(const ContinuityCursor& requested, std::string_view material) {
    std::string opaque = "cursor_";
    std::string seed(material);
    while (opaque.size() < requested.opaque.size()) {
        seed = continuity_hash(seed);
        opaque += seed;
    }
    opaque.resize(requested.opaque.size());
    if (opaque == requested.opaque) opaque.back() = opaque.back() == '0' ? '1' : '0';
    return opaque;
}

// Appends items of `list` to `member` while the page stays within the
// budget; true when an item had to be left out. With `carry_alone`, an item
// that passes the budget on a page without events and without another
// conflict or manifest (the open gaps stay listed on every page) is carried
// (and `*alone` set), as a lone oversized event is: left out, it would be
// asked for again on every page and the pull would never end.
// The items come from `item(i)`, i below `count`, each taken only when it is
// tried: what follows the first item left out is never read (a sealed
// detail is opened only for the page that tries it).
template <class T, class Item>
Result<bool> fill_pass(ContinuityPullPage& page, std::vector<T>& member, std::size_t count, Item item,
                       bool carry_alone = false, bool* alone = nullptr) {
    for (std::size_t i = 0; i < count; ++i) {
        member.push_back(TRY(item(i)));
        if (TRY(longest_len(page)) > PULL_RESPONSE_BUDGET) {
            const bool only = page.events.empty() && page.conflicts.size() + page.blob_manifests.size() == 1;
            if (carry_alone && only) {
                *alone = true;
                return count > 1;
            }
            member.pop_back();
            return true;
        }
    }
    return false;
}

template <class T>
Result<bool> fill_pass(ContinuityPullPage& page, std::vector<T>& member, const std::vector<T>& list,
                       bool carry_alone = false, bool* alone = nullptr) {
    return fill_pass(
        page, member, list.size(), [&list](std::size_t i) -> Result<T> { return list[i]; }, carry_alone, alone);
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
    return db.execute_cached(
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
    const accounts::authority::ActiveAccountAuthority& authority, ContinuityPullWork* work) {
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
    std::vector<StreamRows> streams;
    streams.reserve(request.cursors.size());
    for (const auto& cursor : request.cursors) {
        const bool held_back = TRY(continuity_stream_reset_running(db, account, cursor.stream_id));
        streams.push_back(TRY(StreamRows::start(db, account, cursor, request.limit, held_back)));
    }

    // The companion lists carry only what this phone was not given yet, so
    // a phone that pulls while hasMore holds reaches the end of them. What a
    // page offered counts as given once a pull of one of its streams starts
    // from the page's cursor; a phone whose reply was lost pulls from the
    // cursor before and is offered the same items again. While a list's
    // offer waits for that answer, pages of other streams carry the items
    // after it, each an offer of its own; while a list has as many pages in
    // flight as are kept, a page carries none of it and says there is more.
    const auto gaps = TRY(load_open_continuity_gaps(db, request.requesting_device_id));
    const auto loaded = TRY(load_continuity_pull_state(db, request.requesting_device_id));
    auto state = loaded;
    state.decide(request.cursors);
    const bool conflicts_room = state.conflicts.make_room();
    const bool manifests_room = state.blob_manifests.make_room();
    const auto conflicts =
        TRY(load_recent_continuity_conflict_rows(db, state.conflicts.given, state.conflicts.out()));
    const auto manifests =
        TRY(load_continuity_blob_manifests(db, cache, state.blob_manifests.given, state.blob_manifests.out()));
    // Owed items written anew since (a later time) or gone owe nothing.
    state.conflicts.given.drop_owed(conflicts.gone);
    state.blob_manifests.given.drop_owed(manifests.gone);

    ContinuityPullPage page;
    page.account_ref = account;
    page.request_id = request.request_id;
    page.responder_device_id = std::string(responder_device_id);
    page.sync_state = !gaps.gaps.empty() ? "gap-detected" : !conflicts.rows.empty() ? "offline-recovered" : "current";
    page.cursors = request.cursors;
    page.has_more = true;
    if (TRY(longest_len(page)) > PULL_RESPONSE_BUDGET) {
        return fail("continuity_response_budget_exceeded: pull cursor metadata exceeds the safe response budget");
    }

    // Rows are taken in page order, each opened just before it is tried;
    // the pass ends at the limit, at the first row that does not fit, or
    // when the streams run out.
    bool events_cut = false;
    std::size_t opened = 0;
    while (page.events.size() < static_cast<std::size_t>(request.limit)) {
        StreamRows* next = next_in_page_order(streams);
        if (next == nullptr) break;
        page.events.push_back(TRY(next->open(db, cache, account)));
        ++opened;
        recompute_cursors(page, request.cursors);
        // The first event is carried whatever its size.
        if (page.events.size() > 1 && TRY(longest_len(page)) > PULL_RESPONSE_BUDGET) {
            page.events.pop_back();
            recompute_cursors(page, request.cursors);
            events_cut = true;
            break;
        }
        TRY(next->advance());
    }
    // More rows than the limit: one more row exists after a full page. Its
    // envelope is not opened.
    const bool more_events = !events_cut && next_in_page_order(streams) != nullptr;
    // The readers end here, before the served cursors are written.
    streams.clear();
    if (work != nullptr) work->envelopes_opened = opened;
    // A lone event over the budget stands for itself; then nothing else fits.
    const bool oversized_single = page.events.size() == 1 && TRY(longest_len(page)) > PULL_RESPONSE_BUDGET;
    (void)TRY(fill_pass(page, page.gaps, gaps.gaps));
    bool oversized_item = false;
    const auto open_conflict = [&](std::size_t i) {
        return open_continuity_conflict(db, cache, conflicts, conflicts.rows[i]);
    };
    const bool conflicts_cut =
        conflicts_room
            ? TRY(fill_pass(page, page.conflicts, conflicts.rows.size(), open_conflict, true, &oversized_item))
            : !conflicts.rows.empty();
    const bool manifests_cut =
        oversized_item || !manifests_room
            ? !manifests.manifests.empty()
            : TRY(fill_pass(page, page.blob_manifests, manifests.manifests, true, &oversized_item));
    // Open gaps stay listed while the phone owes their events; only one it
    // was never given and that this page left out asks for another page.
    bool gaps_left = gaps.more_undelivered;
    for (std::size_t i = page.gaps.size(); i < gaps.gaps.size(); ++i) gaps_left = gaps_left || !gaps.delivered[i];
    page.has_more = more_events || events_cut || gaps_left || conflicts_cut || conflicts.more || manifests_cut ||
                    manifests.more;
    ContinuityListOffer next_conflicts;
    ContinuityListOffer next_manifests;
    for (std::size_t i = 0; i < page.conflicts.size(); ++i)
        next_conflicts.items.push_back({conflicts.rows[i].created_at, page.conflicts[i].conflict_id});
    for (std::size_t i = 0; i < page.blob_manifests.size(); ++i)
        next_manifests.items.push_back({manifests.updated_at[i], manifests.blob_ids[i]});
    const bool offers = !next_conflicts.items.empty() || !next_manifests.items.empty();
    if (offers) {
        json::Value items = json::Value::array();
        for (const auto* list : {&next_conflicts.items, &next_manifests.items})
            for (const auto& item : *list) items.push_back(json::Value::array({item.at, item.id}));
        const std::string material = TRY(json::write_compact(items));
        for (std::size_t i = 0; i < page.cursors.size(); ++i) {
            auto& cursor = page.cursors[i];
            if (cursor != request.cursors[i]) continue;
            cursor.opaque = offered_opaque(
                cursor, fmt::format("{}:{}:offer:{}", cursor.stream_id, cursor.last_sequence, material));
        }
    }
    if (!oversized_single && !oversized_item &&
        TRY(continuity_pull_response_serialized_len(page)) > PULL_RESPONSE_BUDGET) {
        return fail("continuity_response_budget_exceeded: bounded pull response exceeds the safe response budget");
    }

    std::vector<ContinuityCursor> moved;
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
        moved.push_back(cursor);
    }
    // What the page gives is noted last, with the served cursors: the gaps
    // at once (they stay listed while open), the conflicts and manifests as
    // this page's offer of each list, which the phone's next pull of one of
    // its streams or acknowledgement of the page settles.
    const std::string now = now_rfc3339();
    for (std::size_t i = 0; i < page.gaps.size(); ++i)
        if (!gaps.delivered[i]) TRY(mark_continuity_gap_delivered(db, gaps.gap_ids[i], now));
    for (auto* next : {&next_conflicts, &next_manifests}) {
        next->cursors = page.cursors;
        next->served = moved;
    }
    if (conflicts_room)
        state.conflicts.offer(std::move(next_conflicts));
    else if (!conflicts.rows.empty())
        state.conflicts.refuse();
    if (manifests_room)
        state.blob_manifests.offer(std::move(next_manifests));
    else if (!manifests.manifests.empty())
        state.blob_manifests.refuse();
    // A pull that settles nothing and offers nothing writes nothing.
    if (state != loaded) TRY(record_continuity_pull_state(db, request.requesting_device_id, state));
    TRY(accounts::authority::assert_unchanged(db, authority));
    return page;
}

}  // namespace talix::ondova::ledger
