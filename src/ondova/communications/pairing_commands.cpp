#include "ondova/communications/pairing_commands.h"

#include <set>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "ondova/communications/workspace.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/readiness.h"
#include "ondova/pairing/bootstrap.h"
#include "ondova/pairing/expiry.h"
#include "ondova/sync/ledger/store.h"
#include "workspace/app_state.h"

namespace talix::ondova::communications {

namespace {

json::Ordered public_server(const listener::OndovaPairingServerInfo& server) {
    json::Ordered out;
    to_json(out, listener::ondova_server_public(server));
    return out;
}

enum class MemberChange { pair, unpair };

Result<OndovaMemberExportSelection> change_member(const std::string& member_id, MemberChange change) {
    auto ws = TRY(open_link_workspace());
    const std::string id = TRY(validate_ondova_member_id(member_id));
    auto transaction = TRY(storage::Transaction::begin(ws.db));
    const auto stored = TRY(load_ondova_member_export_selection(ws.db));
    std::set<std::string> members;
    if (stored) {
        members.insert(stored->included_member_ids.begin(), stored->included_member_ids.end());
    } else if (change == MemberChange::unpair) {
        // Nothing stored means every imported agent is exported; unpairing
        // one keeps all the others.
        const identity::OndovaSyncState sync = TRY(ledger::load_ondova_sync_state(ws.db));
        for (const auto& agent : sync.imported_agents) members.insert(agent.id);
    }
    if (change == MemberChange::pair)
        members.insert(id);
    else
        members.erase(id);
    OndovaMemberExportSelection selection = TRY(persist_ondova_member_export_selection(ws.db, members));
    TRY(transaction.commit());
    return selection;
}

}  // namespace

void to_json(json::Ordered& out, const OndovaPairingSessionResponse& reply) {
    out = json::Ordered::object();
    out["session"] = reply.session ? *reply.session : json::Ordered(nullptr);
    out["server"] = reply.server;
    out["pairingStatus"] = reply.pairing_status;
    json::Ordered devices = json::Ordered::array();
    for (const auto& device : reply.paired_devices) devices.push_back(dispatcher::to_ordered(device));
    out["pairedDevices"] = std::move(devices);
    out["updatedAt"] = reply.updated_at;
}

Result<json::Ordered> create_ondova_pairing_session() {
    auto ws = TRY(open_link_workspace());
    TRY(listener::ensure_ondova_pairing_server());
    // A code asked for while the final check of a refresh runs (a Serve
    // setup, the listener's start) is made from what that check finds.
    const auto server = TRY(listener::settled_ondova_pairing_server_info(listener::READINESS_WAIT_LIMIT));
    json::Ordered session = TRY(pairing::create_ondova_pairing_session_for_server(ws.db, server));
    TRY(rewrite_link_snapshots(ws));
    return session;
}

Result<OndovaPairingSessionResponse> read_ondova_pairing_session() {
    auto ws = TRY(open_link_workspace());
    const auto server = TRY(listener::ensure_ondova_pairing_server());
    auto session = TRY(pairing::load_latest_active_pairing_session(ws.db, server));
    identity::OndovaSyncState sync = TRY(ledger::load_ondova_sync_state(ws.db));
    OndovaPairingSessionResponse reply;
    reply.session = std::move(session);
    reply.server = public_server(server);
    reply.pairing_status = std::move(sync.pairing_status);
    reply.paired_devices = std::move(sync.paired_devices);
    reply.updated_at = std::move(sync.updated_at);
    return reply;
}

Result<identity::OndovaDeviceState> read_ondova_pairing_device_state() {
    auto ws = TRY(open_link_workspace(workspace::WorkspaceUse::reading));
    const auto server = TRY(listener::ensure_ondova_pairing_server());
    // The code first, then the phones: a pairing consumes its code and adds
    // its phone in one transaction, so a pairing that completes between the
    // two reads shows as the phone. Read the other way round it showed as
    // neither a phone nor a live code, and the page, which follows a pairing
    // only while its code is live, stopped before the phone appeared.
    auto session = TRY(pairing::load_latest_active_pairing_session(ws.db, server));
    const identity::OndovaSyncState sync = TRY(ledger::load_ondova_sync_state(ws.db));
    return identity::ondova_device_state_of(sync, std::move(session), public_server(server));
}

Result<json::Ordered> force_repair_ondova_pairing(const pairing::ForceRepairOndovaPairingInput& input) {
    auto ws = TRY(open_link_workspace());
    const auto server = TRY(listener::ensure_ondova_pairing_server());
    identity::OsOndovaSigningKeyStore store;
    json::Ordered receipt = TRY(pairing::force_repair_ondova_pairing_with_store(ws.db, server, input, store));
    TRY(rewrite_link_snapshots(ws));
    return receipt;
}

Result<std::string> validate_ondova_member_id(std::string_view member_id) {
    const std::string_view trimmed = unicode::trim_whitespace(member_id);
    if (trimmed.empty() || trimmed.size() > MAX_MEMBER_ID_BYTES) return fail(std::string(MEMBER_ID_INVALID));
    for (std::size_t at = 0; at < trimmed.size();) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(trimmed, at, length);
        if (c < 32 || (c >= 127 && c < 160)) return fail(std::string(MEMBER_ID_INVALID));
        at += length;
    }
    return std::string(trimmed);
}

Result<OndovaMemberExportSelection> pair_ondova_member(const std::string& member_id) {
    return change_member(member_id, MemberChange::pair);
}

Result<OndovaMemberExportSelection> unpair_ondova_member(const std::string& member_id) {
    return change_member(member_id, MemberChange::unpair);
}

}  // namespace talix::ondova::communications
