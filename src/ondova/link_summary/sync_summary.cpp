#include "ondova/link_summary/sync_summary.h"

#include <set>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "dispatcher/record_codec.h"
#include "ondova/ledger/store/views.h"
#include "ondova/memory_bridge.h"
#include "ondova/projects_bridge.h"
#include "ondova/zurirorer_bridge.h"
#include "storage/sqlite.h"
#include "vault/sync/events.h"
#include "workspace/app_state.h"

namespace talix::ondova::communications {

namespace {

constexpr std::string_view ARTIFACT_STREAM_PREFIX = "stream.talix.artifacts.";

// Keeps an artifact stream only when it is the account's own.
bool advertised_from_ledger(std::string_view stream_id, std::string_view owner_account_ref) {
    if (stream_id == LEGACY_ARTIFACT_STREAM) return false;
    if (!stream_id.starts_with(ARTIFACT_STREAM_PREFIX)) return true;
    return stream_id.substr(ARTIFACT_STREAM_PREFIX.size()) == owner_account_ref;
}

constexpr std::string_view RECORD_ACTIVITY = R"sql(
INSERT INTO ondova_sync_cursors (owner_account_ref, domain_id, cursor, item_count, metadata_json, updated_at)
VALUES (?1, ?2, NULL, 1, '{}', ?3)
ON CONFLICT (owner_account_ref, domain_id) DO UPDATE SET item_count = item_count + 1, updated_at = excluded.updated_at
)sql";

}  // namespace

Result<void> record_ondova_link_activity(storage::Connection& db, std::string_view owner_account_ref,
                                         std::string_view domain, std::string_view now) {
    if (auto recorded = db.execute_cached(RECORD_ACTIVITY, owner_account_ref, domain, now); !recorded)
        return fail("Unable to record the phone's sync: " + recorded.error());
    if (auto stamped = db.execute_cached(
            "UPDATE ondova_sync_state SET last_sync_at = ?2 WHERE owner_account_ref = ?1 AND id = 'default'",
            owner_account_ref, now);
        !stamped)
        return fail("Unable to record the phone's sync: " + stamped.error());
    return {};
}

Result<identity::OndovaSyncState> sync_state_of(const workspace::AppState& state) {
    try {
        return dispatcher::read_value<identity::OndovaSyncState>(json::Value(state.ondova_sync));
    } catch (const std::exception& error) {
        return fail(std::string("Unable to read the Ondova sync state: ") + error.what());
    }
}

Result<identity::OndovaSyncSummary> ondova_sync_summary(const workspace::AppState& state) {
    const identity::OndovaSyncState sync = TRY(sync_state_of(state));
    return identity::ondova_sync_summary_of(sync);
}

Result<std::vector<std::string>> ondova_continuity_stream_ids(storage::Connection& db, std::string_view device_id) {
    const auto authority = TRY(accounts::authority::current(db));
    if (!authority) return std::vector<std::string>();
    auto statement = db.prepare(
        "SELECT DISTINCT stream_id FROM ondova_continuity_ledger WHERE owner_account_ref = ?1 ORDER BY stream_id");
    if (!statement) return fail("Unable to enumerate continuity streams: " + statement.error());
    if (auto bound = statement->bind(1, authority->owner_account_ref); !bound)
        return fail("Unable to read continuity streams: " + bound.error());
    std::set<std::string> ids;
    for (;;) {
        auto step = statement->step();
        if (!step) return fail("Unable to read continuity streams: " + step.error());
        if (*step == storage::Step::Done) break;
        if (statement->is_null(0)) return fail(std::string("Unable to read continuity stream id: stream id is NULL"));
        std::string id = statement->column_text(0);
        if (advertised_from_ledger(id, authority->owner_account_ref)) ids.insert(std::move(id));
    }
    ids.emplace(PRIMARY_CONTINUITY_STREAM);
    ids.insert(TRY(memory_bridge::memory_continuity_stream_id(authority->owner_account_ref, device_id)));
    ids.insert(TRY(projects_bridge::projects_continuity_stream_id(authority->owner_account_ref, device_id)));
    ids.insert(TRY(vault::vault_continuity_stream_id(authority->owner_account_ref, device_id)));
    ids.insert(TRY(zurirorer_bridge::zurirorer_continuity_stream_id(authority->owner_account_ref, device_id)));
    ids.insert(std::string(ARTIFACT_STREAM_PREFIX) + authority->owner_account_ref);
    return std::vector<std::string>(ids.begin(), ids.end());
}

Result<void> enrich_ondova_sync_summary(storage::Connection& db, identity::OndovaSyncSummary& summary) {
    // The conversations the Phone link area lists: the stored count grows
    // only through earlier-format imports, so it read 0 above a list of the
    // phone's conversations.
    if (const auto account = TRY(accounts::authority::current(db))) {
        const auto listed = TRY(db.query_one(
            "SELECT COUNT(*) FROM ondova_continuity_conversations WHERE owner_account_ref = ?1 AND tombstone = 0",
            [](const storage::Statement& row) { return row.column_int64(0); }, account->owner_account_ref));
        summary.state.synced_conversation_count = listed.value_or(0);
        // The stored receipt count is the earlier import's; each push the
        // phone made since was answered with a receipt of its own. The last
        // sync is the later of that import and the last push or pull (UTC
        // texts of one form, so text order is time order).
        for (const auto& cursor : summary.state.cursors) {
            if (cursor.domain_id != PUSH_ACTIVITY_DOMAIN && cursor.domain_id != PULL_ACTIVITY_DOMAIN) continue;
            if (cursor.domain_id == PUSH_ACTIVITY_DOMAIN) summary.state.synced_receipt_count += cursor.item_count;
            if (!summary.state.last_sync_at || cursor.updated_at > *summary.state.last_sync_at)
                summary.state.last_sync_at = cursor.updated_at;
        }
    }
    const auto gaps = TRY(ledger::load_open_ondova_continuity_gaps(db));
    summary.open_gaps.clear();
    for (const auto& gap : gaps) {
        json::Ordered row;
        to_json(row, gap);
        summary.open_gaps.push_back(std::move(row));
    }
    const auto device = TRY(db.query_one("SELECT device_id FROM ondova_installation_identity WHERE id = 'default'",
                                         [](const storage::Statement& row) { return row.column_text(0); }));
    if (!device) {
        summary.advertised_stream_ids.clear();
        return {};
    }
    summary.advertised_stream_ids = TRY(ondova_continuity_stream_ids(db, *device));
    return {};
}

json::Value ondova_http_sync_ack(std::string_view device_id, const identity::OndovaSyncSummary& summary,
                                 std::string_view message) {
    const identity::OndovaSyncState& state = summary.state;
    std::string receipt_id;
    std::string redaction(NO_RAW_SECRETS);
    if (summary.latest_export) {
        receipt_id = summary.latest_export->id;
        if (!unicode::trim_whitespace(summary.latest_export->redaction_policy).empty())
            redaction = summary.latest_export->redaction_policy;
    } else {
        receipt_id = std::string(SYNC_RECEIPT_PREFIX) +
                     stable_slug(std::string(device_id) + "-" + state.updated_at);
    }
    // json::Value keeps its members in byte order of their names, at every
    // depth, as the phone's earlier clients read them.
    json::Ordered summary_tree;
    to_json(summary_tree, summary);
    json::Value cursors = json::Value::array();
    for (const auto& cursor : state.cursors) cursors.push_back(dispatcher::to_plain(cursor));

    json::Value ack = json::Value::object();
    ack["accepted"] = true;
    ack["cursors"] = std::move(cursors);
    ack["details"] = std::string(message);
    ack["deviceId"] = std::string(device_id);
    ack["latestExport"] = summary.latest_export ? dispatcher::to_plain(*summary.latest_export) : json::Value(nullptr);
    ack["message"] = std::string(message);
    ack["ok"] = true;
    ack["receiptId"] = receipt_id;
    ack["redactionPolicy"] = redaction;
    ack["state"] = dispatcher::to_plain(state);
    ack["status"] = state.pairing_status;
    ack["success"] = true;
    ack["summary"] = json::Value(summary_tree);
    ack["syncReceiptId"] = receipt_id;
    ack["updatedAt"] = state.updated_at;
    return ack;
}

}  // namespace talix::ondova::communications
