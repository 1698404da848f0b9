// The earlier phone builds' plain sync routes, authenticated with their
// bearer token and pairing nonce: read the phone link's acknowledgement,
// read its cursors and node-memory events, and post an android-sync payload
// for import. Each call opens its own database connection and holds the
// account transition lock from before the authority is captured until it
// returns. Runs on the connection's thread.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_request.h"
#include "ondova/sync/payload.h"

namespace talix::ondova::listener {

inline constexpr std::string_view ANDROID_SYNC_STATE_PATH = "/android/sync/state";
inline constexpr std::string_view ANDROID_SYNC_EVENTS_PATH = "/android/sync/events";
inline constexpr std::string_view ANDROID_SYNC_UPSERT_PATH = "/android/sync/upsert";
inline constexpr std::string_view ANDROID_SYNC_IMPORT_PATH = "/android/sync/import";
inline constexpr std::string_view INVALID_SYNC_PAYLOAD = "Invalid Ondova sync payload: ";
inline constexpr std::string_view DEFAULT_ANDROID_LABEL = "Ondova Android";

// The acknowledgement with "TALIX OS sync state ready.".
[[nodiscard]] Result<json::Value> read_ondova_http_sync_state(const HeaderMap& headers);

// {"cursors", "deviceId", "events", "ok", "updatedAt"} of the link state.
[[nodiscard]] Result<json::Value> read_ondova_http_sync_events(const HeaderMap& headers);

// The payload an import takes from a parsed body sent by `device_id`: the
// body's "payload" when it has one, else the body, decoded, then completed:
// a missing "device" becomes this device (labelled by the body's trimmed
// "deviceName", else DEFAULT_ANDROID_LABEL), a device without an id gets
// this device's, a device naming another id is refused; "bridgeBaseUrl"
// defaults to "native-http"; "pairingStatus" is "sync_recent".
[[nodiscard]] Result<identity::OndovaSyncImportPayload> complete_ondova_sync_payload(const json::Value& body,
                                                                                     std::string_view device_id);

// Imports the body's "payload" (or the whole body) for the authenticated
// device. A missing "device" is filled in as this device; a "device" that
// names another device id is refused, so one phone's token cannot create or
// overwrite another device's row. "pairingStatus" is always "sync_recent".
[[nodiscard]] Result<json::Value> receive_ondova_sync_payload(const HeaderMap& headers, const json::Value& body);

}  // namespace talix::ondova::listener
