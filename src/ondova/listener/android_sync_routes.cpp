#include "ondova/listener/android_sync_routes.h"

#include <filesystem>
#include <functional>
#include <string>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/legacy_token.h"
#include "ondova/sync/ledger/import.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace authority = accounts::authority;

namespace {

// What the routes share once the token was accepted.
struct LegacyCall {
    std::filesystem::path root;
    storage::Connection& db;
    const authority::ActiveAccountAuthority& account;
    const std::string& device_id;
};

using LegacyWork = std::function<Result<json::Value>(const LegacyCall&)>;

// Opens the workspace, takes the transition lock, captures the authority and
// checks the token against `auth_body`; then the work, and the authority
// asserted unchanged before its value is returned.
Result<json::Value> with_legacy_device(const HeaderMap& headers, const json::Value& auth_body,
                                       const LegacyWork& work) {
    const std::filesystem::path root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto guard = TRY(authority::transition());
    const auto account = TRY(authority::active(db));
    const std::string device_id =
        TRY(authorize_legacy_ondova_device_token_for_authority(db, headers, auth_body, account));
    json::Value reply = TRY(work(LegacyCall{root, db, account, device_id}));
    TRY(authority::assert_unchanged(db, account));
    return reply;
}

Result<json::Value> acknowledgement(const LegacyCall& call, const workspace::AppState& state,
                                    std::string_view message) {
    const auto summary = TRY(communications::ondova_sync_summary(state));
    return communications::ondova_http_sync_ack(call.device_id, summary, message);
}

}  // namespace

Result<identity::OndovaSyncImportPayload> complete_ondova_sync_payload(const json::Value& body,
                                                                       std::string_view device_id) {
    const bool wrapped = body.is_object() && body.contains("payload");
    auto decoded = identity::decode_ondova_sync_payload(wrapped ? body["payload"] : body);
    if (!decoded) return fail(std::string(INVALID_SYNC_PAYLOAD) + decoded.error());
    identity::OndovaSyncImportPayload payload = std::move(*decoded);
    if (!payload.device) {
        identity::OndovaDeviceInput device;
        device.id = std::string(device_id);
        device.label = json_string(body, "deviceName").value_or(std::string(DEFAULT_ANDROID_LABEL));
        device.platform = "android";
        device.status = "paired";
        device.metadata = json::Value{{"source", "authorized_http_sync"}};
        payload.device = std::move(device);
    } else {
        // The import upserts the device by this id (or one made from the
        // label when it has none), so it must be the token's own device.
        const std::string_view given = payload.device->id ? unicode::trim_whitespace(*payload.device->id) : "";
        if (given.empty())
            payload.device->id = std::string(device_id);
        else if (given != device_id)
            return fail(std::string(INVALID_SYNC_PAYLOAD) +
                        "device id does not match the authenticated device");
    }
    if (!payload.bridge_base_url) payload.bridge_base_url = "native-http";
    payload.pairing_status = "sync_recent";
    return payload;
}

Result<json::Value> read_ondova_http_sync_state(const HeaderMap& headers) {
    return with_legacy_device(headers, json::Value::object(), [](const LegacyCall& call) -> Result<json::Value> {
        TRY(touch_ondova_device_seen_for_authority(call.db, call.device_id, call.account));
        const workspace::AppState state = TRY(workspace::load_state(call.db, call.root));
        return acknowledgement(call, state, communications::SYNC_STATE_READY_MESSAGE);
    });
}

Result<json::Value> read_ondova_http_sync_events(const HeaderMap& headers) {
    return with_legacy_device(headers, json::Value::object(), [](const LegacyCall& call) -> Result<json::Value> {
        TRY(touch_ondova_device_seen_for_authority(call.db, call.device_id, call.account));
        const workspace::AppState state = TRY(workspace::load_state(call.db, call.root));
        const identity::OndovaSyncState sync = TRY(communications::sync_state_of(state));
        json::Value cursors = json::Value::array();
        for (const auto& cursor : sync.cursors) cursors.push_back(dispatcher::to_plain(cursor));
        json::Value events = json::Value::array();
        for (const auto& event : sync.talix_node_memory.events) events.push_back(dispatcher::to_plain(event));
        json::Value document = json::Value::object();
        document["cursors"] = std::move(cursors);
        document["deviceId"] = call.device_id;
        document["events"] = std::move(events);
        document["ok"] = true;
        document["updatedAt"] = sync.updated_at;
        return document;
    });
}

Result<json::Value> receive_ondova_sync_payload(const HeaderMap& headers, const json::Value& body) {
    return with_legacy_device(headers, body, [&body](const LegacyCall& call) -> Result<json::Value> {
        auto payload = TRY(complete_ondova_sync_payload(body, call.device_id));
        TRY(ledger::import_ondova_payload_for_authority(call.db, std::move(payload), call.account));
        TRY(touch_ondova_device_seen_for_authority(call.db, call.device_id, call.account));
        const workspace::AppState state = TRY(workspace::load_state(call.db, call.root));
        TRY(workspace::write_snapshot_files(call.root, state));
        return acknowledgement(call, state, communications::SYNC_PAYLOAD_ACCEPTED_MESSAGE);
    });
}

}  // namespace talix::ondova::listener
