#include "ondova/communications/sync_commands.h"

#include <algorithm>

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "ondova/communications/workspace.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/export/export.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/listener/listener.h"
#include "ondova/outbound.h"
#include "ondova/pairing/expiry.h"
#include "ondova/sync/defaults.h"
#include "ondova/sync/ledger/import.h"
#include "ondova/sync/ledger/store.h"
#include "workspace/app_state.h"
#include "workspace/database.h"

namespace talix::ondova::communications {

namespace {

Result<identity::OndovaSyncSummary> enriched_summary(storage::Connection& db, const identity::OndovaSyncState& sync) {
    identity::OndovaSyncSummary summary = identity::ondova_sync_summary_of(sync);
    TRY(enrich_ondova_sync_summary(db, summary));
    return summary;
}

}  // namespace

void to_json(json::Ordered& out, const OndovaSyncNowResult& result) {
    out = json::Ordered::object();
    out["paired"] = result.paired;
    out["attempted"] = result.attempted;
    out["peerAcknowledged"] = result.peer_acknowledged;
    out["message"] = result.message;
    out["completedAt"] = result.completed_at;
    json::Ordered summary;
    identity::to_json(summary, result.summary);
    out["summary"] = std::move(summary);
}

Result<bool> ring_phone_for_sync_request() {
    // The user's request publishes local changes and rings as a sync
    // request ("sync_requested").
    return outbound::trigger_peer_sync(outbound::PeerSyncTrigger::SyncNow, std::nullopt);
}

Result<OndovaSyncNowResult> trigger_ondova_sync_now_with(const std::function<Result<bool>()>& ring) {
    std::optional<LinkWorkspace> ws(TRY(open_link_workspace()));
    const identity::OndovaSyncState sync = TRY(ledger::load_ondova_sync_state(ws->db));
    OndovaSyncNowResult result;
    // The link state lists removed phones too (the panel shows them as
    // revoked); only a live one is a paired phone to ring.
    const bool paired = std::any_of(sync.paired_devices.begin(), sync.paired_devices.end(),
                                    [](const auto& device) { return ledger::ondova_device_is_live(device.status); });
    if (!paired) {
        result.summary = TRY(enriched_summary(ws->db, sync));
        result.message = std::string(SYNC_NOT_PAIRED);
        result.completed_at = now_rfc3339();
        return result;
    }

    // The doorbell opens its own connections and takes the account
    // transition itself; this one must not be open while it rings.
    const std::filesystem::path root = ws->root;
    ws.reset();
    const bool acknowledged = TRY(ring());

    auto db = TRY(workspace::open_database(root));
    const identity::OndovaSyncState after = TRY(ledger::load_ondova_sync_state(db));
    result.summary = TRY(enriched_summary(db, after));
    result.paired = true;
    result.attempted = acknowledged;
    result.peer_acknowledged = acknowledged;
    result.message = std::string(acknowledged ? SYNC_ACKNOWLEDGED : SYNC_NOT_ACKNOWLEDGED);
    result.completed_at = now_rfc3339();
    return result;
}

Result<OndovaSyncNowResult> trigger_ondova_sync_now() {
    return trigger_ondova_sync_now_with(&ring_phone_for_sync_request);
}

Result<identity::OndovaSyncEventsResponse> read_ondova_sync_events() {
    auto ws = TRY(open_link_workspace(workspace::WorkspaceUse::reading));
    return identity::ondova_sync_events_of(TRY(ledger::load_ondova_sync_state(ws.db)));
}

Result<identity::OndovaSyncSummary> read_ondova_sync_state_summary() {
    auto ws = TRY(open_link_workspace(workspace::WorkspaceUse::reading));
    const identity::OndovaSyncState sync = TRY(ledger::load_ondova_sync_state(ws.db));
    return enriched_summary(ws.db, sync);
}

Result<identity::OndovaSyncReadiness> read_ondova_sync_readiness() {
    auto ws = TRY(open_link_workspace(workspace::WorkspaceUse::reading));
    const listener::OndovaPairingServerInfo server = TRY(listener::ensure_ondova_pairing_server());
    const identity::OndovaSyncState sync = TRY(ledger::load_ondova_sync_state(ws.db));
    auto session = TRY(pairing::load_latest_active_pairing_session(ws.db, server));
    json::Ordered pairing_server;
    to_json(pairing_server, listener::ondova_server_public(server));
    return identity::ondova_sync_readiness_of(sync, path_text(ws.root), path_text(export_root_of(ws.root)),
                                              std::move(pairing_server), std::move(session));
}

Result<ledger::OndovaContinuityBaselineResetReceipt> reset_ondova_continuity_stream_baseline(
    const ledger::ResetOndovaContinuityStreamBaselineInput& input) {
    auto ws = TRY(open_link_workspace());
    const auto authority = [&]() -> Result<accounts::authority::ActiveAccountAuthority> {
        auto guard = TRY(accounts::authority::transition());
        return accounts::authority::active(ws.db);
    }();
    if (!authority) return fail(authority.error());
    crypto::OsContinuityKeyStore keys;
    // The reset takes the transition lock for each of its steps and lets it
    // go between them, so a phone's pull is answered meanwhile.
    auto receipt = TRY(ledger::reset_ondova_continuity_stream_baseline_with_connection(ws.db, keys, input, *authority));
    auto guard = TRY(accounts::authority::transition());
    TRY(accounts::authority::assert_unchanged(ws.db, *authority));
    return receipt;
}

Result<ledger::ContinuityStreamResetProgress> read_ondova_stream_reset_progress() {
    return ledger::continuity_stream_reset_progress();
}

Result<identity::OndovaSyncImportResult> import_ondova_sync_payload(identity::OndovaSyncImportPayload payload) {
    auto ws = TRY(open_link_workspace());
    TRY(ledger::import_ondova_payload(ws.db, std::move(payload)));
    const workspace::AppState state = TRY(rewrite_link_snapshots(ws));
    identity::OndovaSyncImportResult result;
    result.summary = TRY(enriched_summary(ws.db, TRY(sync_state_of(state))));
    to_json(result.state, state);
    return result;
}

}  // namespace talix::ondova::communications
