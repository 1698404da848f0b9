#include <string>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/sync/ledger/columns.h"
#include "ondova/sync/ledger/store.h"

namespace talix::ondova::ledger {

namespace authority = accounts::authority;
using identity::OndovaPairedDevice;
using identity::OndovaSyncCursor;
using identity::OndovaSyncDomain;
using identity::OndovaSyncState;

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

Result<std::optional<OndovaSyncState>> load_state_row(storage::Connection& db, const std::string& owner) {
    return db.query_one(
        "SELECT enabled, bridge_base_url, contract_id, companion_route, sync_mode, pairing_status, last_sync_at, "
        "synced_conversation_count, synced_receipt_count, last_peer_error_code, last_peer_error_message, "
        "last_peer_error_at, last_peer_error_device_id, status, updated_at FROM ondova_sync_state "
        "WHERE owner_account_ref = ?1 AND id = 'default'",
        [](const storage::Statement& row) -> Result<OndovaSyncState> {
            OndovaSyncState state;
            state.enabled = TRY(columns::int64(row, 0)) == 1;
            state.bridge_base_url = columns::optional_text(row, 1);
            state.contract_id = TRY(columns::text(row, 2));
            state.companion_route = TRY(columns::text(row, 3));
            state.sync_mode = TRY(columns::text(row, 4));
            state.pairing_status = TRY(columns::text(row, 5));
            state.last_sync_at = columns::optional_text(row, 6);
            state.synced_conversation_count = TRY(columns::int64(row, 7));
            state.synced_receipt_count = TRY(columns::int64(row, 8));
            state.last_peer_error_code = columns::optional_text(row, 9);
            state.last_peer_error_message = columns::optional_text(row, 10);
            state.last_peer_error_at = columns::optional_text(row, 11);
            state.last_peer_error_device_id = columns::optional_text(row, 12);
            state.status = TRY(columns::text(row, 13));
            state.updated_at = TRY(columns::text(row, 14));
            state.talix_node_memory = identity::default_ondova_talix_node_memory();
            return state;
        },
        owner);
}

Result<std::vector<OndovaSyncDomain>> load_domains(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return std::vector<OndovaSyncDomain>{};
    return db.query_all(
        "SELECT id, label, direction, status, description FROM ondova_sync_domains WHERE owner_account_ref = ?1 "
        "ORDER BY label ASC",
        [](const storage::Statement& row) -> Result<OndovaSyncDomain> {
            OndovaSyncDomain domain;
            domain.id = TRY(columns::text(row, 0));
            domain.label = TRY(columns::text(row, 1));
            domain.direction = TRY(columns::text(row, 2));
            domain.status = TRY(columns::text(row, 3));
            domain.description = TRY(columns::text(row, 4));
            return domain;
        },
        active->owner_account_ref);
}

Result<std::vector<OndovaPairedDevice>> load_devices(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return std::vector<OndovaPairedDevice>{};
    const std::string owner = active->owner_account_ref;
    return db.query_all(
        "SELECT id, label, platform, device_fingerprint_hash, status, paired_at, last_seen_at, metadata_json "
        "FROM ondova_devices WHERE owner_account_ref = ?1 "
        "ORDER BY last_seen_at IS NULL, last_seen_at DESC, label ASC",
        [&owner](const storage::Statement& row) -> Result<OndovaPairedDevice> {
            OndovaPairedDevice device;
            device.owner_account_ref = owner;
            device.id = TRY(columns::text(row, 0));
            device.label = TRY(columns::text(row, 1));
            device.platform = TRY(columns::text(row, 2));
            device.device_fingerprint_hash = columns::optional_text(row, 3);
            device.status = TRY(columns::text(row, 4));
            device.paired_at = columns::optional_text(row, 5);
            device.last_seen_at = columns::optional_text(row, 6);
            device.metadata = parse_json_value(TRY(columns::text(row, 7)));
            return device;
        },
        owner);
}

Result<std::vector<OndovaSyncCursor>> load_cursors(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return std::vector<OndovaSyncCursor>{};
    const std::string owner = active->owner_account_ref;
    return db.query_all(
        "SELECT domain_id, cursor, item_count, metadata_json, updated_at FROM ondova_sync_cursors "
        "WHERE owner_account_ref = ?1 ORDER BY domain_id ASC",
        [&owner](const storage::Statement& row) -> Result<OndovaSyncCursor> {
            OndovaSyncCursor cursor;
            cursor.owner_account_ref = owner;
            cursor.domain_id = TRY(columns::text(row, 0));
            cursor.cursor = columns::optional_text(row, 1);
            cursor.item_count = TRY(columns::int64(row, 2));
            cursor.metadata = parse_json_value(TRY(columns::text(row, 3)));
            cursor.updated_at = TRY(columns::text(row, 4));
            return cursor;
        },
        owner);
}

std::string_view status_sentence_for(std::string_view pairing_status) {
    if (pairing_status == "paired") return identity::STATUS_PAIRED;
    if (pairing_status == "pairing") return identity::STATUS_PAIRING;
    if (pairing_status == "sync_error") return identity::STATUS_SYNC_ERROR;
    if (pairing_status == "sync_recent") return identity::STATUS_SYNC_RECENT;
    return identity::STATUS_READY;
}

// The adjustments of a loaded summary; the stored row is left as it is.
void adjust_loaded_state(OndovaSyncState& state) {
    bool live = false;
    for (const auto& device : state.paired_devices) live = live || ondova_device_is_live(device.status);
    state.pairing_status =
        normalize_ondova_pairing_status(state.pairing_status, live, state.last_sync_at.has_value());
    if (trimmed(state.contract_id).empty() || state.contract_id == "ondova.companion.android_sync.v1" ||
        state.contract_id == "ondova.desktop.continuation.v1") {
        state.contract_id = identity::DEFAULT_CONTRACT_ID;
    }
    if (trimmed(state.companion_route).empty() || state.companion_route == "/sync/state") {
        state.companion_route = identity::DEFAULT_COMPANION_ROUTE;
    }
    const auto holds = [&](std::string_view word) { return state.status.find(word) != std::string::npos; };
    if (holds("staged") || holds("not configured") || holds("placeholder")) {
        state.status = status_sentence_for(state.pairing_status);
    }
}

Result<authority::ActiveAccountAuthority> require_owner(storage::Connection& db, std::string_view owner) {
    auto active = TRY(authority::active(db));
    TRY(accounts::ref::validate_account_ref(owner));
    if (owner != active.owner_account_ref) return fail(std::string(authority::OTHER_ACCOUNT));
    return active;
}

}  // namespace

Result<OndovaSyncState> load_ondova_sync_state(storage::Connection& db) {
    const auto active = TRY(authority::current(db));
    if (!active) return identity::default_ondova_sync_state();
    auto row = TRY(load_state_row(db, active->owner_account_ref));
    OndovaSyncState state = row ? std::move(*row) : identity::default_ondova_sync_state();
    state.domains = TRY(load_domains(db));
    if (state.domains.empty()) state.domains = identity::default_ondova_sync_domains();
    state.paired_devices = TRY(load_devices(db));
    state.cursors = TRY(load_cursors(db));
    state.imported_agents = TRY(load_ondova_imported_agents(db));
    state.talix_node_memory = TRY(load_ondova_talix_node_memory(db));
    state.export_receipts = TRY(load_ondova_export_receipts(db));
    adjust_loaded_state(state);
    return state;
}

Result<void> upsert_ondova_sync_state(storage::Connection& db, const OndovaSyncState& state) {
    const auto active = TRY(authority::active(db));
    return db.execute(
        "INSERT INTO ondova_sync_state (owner_account_ref, id, enabled, bridge_base_url, contract_id, "
        "companion_route, sync_mode, pairing_status, last_sync_at, synced_conversation_count, synced_receipt_count, "
        "last_peer_error_code, last_peer_error_message, last_peer_error_at, last_peer_error_device_id, status, "
        "updated_at) VALUES (?1, 'default', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
        "ON CONFLICT(owner_account_ref, id) DO UPDATE SET enabled = excluded.enabled, "
        "bridge_base_url = excluded.bridge_base_url, contract_id = excluded.contract_id, "
        "companion_route = excluded.companion_route, sync_mode = excluded.sync_mode, "
        "pairing_status = excluded.pairing_status, last_sync_at = excluded.last_sync_at, "
        "synced_conversation_count = excluded.synced_conversation_count, "
        "synced_receipt_count = excluded.synced_receipt_count, last_peer_error_code = excluded.last_peer_error_code, "
        "last_peer_error_message = excluded.last_peer_error_message, "
        "last_peer_error_at = excluded.last_peer_error_at, "
        "last_peer_error_device_id = excluded.last_peer_error_device_id, status = excluded.status, "
        "updated_at = excluded.updated_at",
        active.owner_account_ref, std::int64_t{state.enabled ? 1 : 0}, state.bridge_base_url, state.contract_id,
        state.companion_route, state.sync_mode, state.pairing_status, state.last_sync_at,
        state.synced_conversation_count, state.synced_receipt_count, state.last_peer_error_code,
        state.last_peer_error_message, state.last_peer_error_at, state.last_peer_error_device_id, state.status,
        state.updated_at);
}

Result<void> upsert_ondova_domain(storage::Connection& db, const OndovaSyncDomain& domain, bool replace) {
    const auto active = TRY(authority::active(db));
    constexpr std::string_view INSERT =
        "INSERT INTO ondova_sync_domains (owner_account_ref, id, label, direction, status, description) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ";
    const std::string sql = std::string(INSERT) +
                            (replace ? "ON CONFLICT(owner_account_ref, id) DO UPDATE SET label = excluded.label, "
                                       "direction = excluded.direction, status = excluded.status, "
                                       "description = excluded.description"
                                     : "ON CONFLICT(owner_account_ref, id) DO NOTHING");
    return db.execute(sql, active.owner_account_ref, domain.id, domain.label, domain.direction, domain.status,
                      domain.description);
}

Result<void> upsert_ondova_device(storage::Connection& db, const OndovaPairedDevice& device) {
    (void)TRY(require_owner(db, device.owner_account_ref));
    const std::string metadata = TRY(columns::compact(device.metadata));
    return db.execute(
        "INSERT INTO ondova_devices (owner_account_ref, id, label, platform, device_fingerprint_hash, status, "
        "paired_at, last_seen_at, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(owner_account_ref, id) DO UPDATE SET label = excluded.label, platform = excluded.platform, "
        "device_fingerprint_hash = excluded.device_fingerprint_hash, status = excluded.status, "
        "paired_at = excluded.paired_at, last_seen_at = excluded.last_seen_at, metadata_json = excluded.metadata_json",
        device.owner_account_ref, device.id, device.label, device.platform, device.device_fingerprint_hash,
        device.status, device.paired_at, device.last_seen_at, metadata);
}

Result<void> upsert_ondova_cursor(storage::Connection& db, const OndovaSyncCursor& cursor) {
    (void)TRY(require_owner(db, cursor.owner_account_ref));
    const std::string metadata = TRY(columns::compact(cursor.metadata));
    return db.execute(
        "INSERT INTO ondova_sync_cursors (owner_account_ref, domain_id, cursor, item_count, metadata_json, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(owner_account_ref, domain_id) DO UPDATE SET "
        "cursor = excluded.cursor, item_count = excluded.item_count, metadata_json = excluded.metadata_json, "
        "updated_at = excluded.updated_at",
        cursor.owner_account_ref, cursor.domain_id, cursor.cursor, cursor.item_count, metadata, cursor.updated_at);
}

Result<std::optional<StoredOndovaDevice>> load_stored_ondova_device(storage::Connection& db,
                                                                    std::string_view owner_account_ref,
                                                                    std::string_view device_id) {
    return db.query_one(
        "SELECT status, metadata_json FROM ondova_devices WHERE owner_account_ref = ?1 AND id = ?2",
        [](const storage::Statement& row) -> Result<StoredOndovaDevice> {
            StoredOndovaDevice stored;
            stored.status = TRY(columns::text(row, 0));
            stored.metadata = parse_json_value(TRY(columns::text(row, 1)));
            return stored;
        },
        owner_account_ref, device_id);
}

}  // namespace talix::ondova::ledger
