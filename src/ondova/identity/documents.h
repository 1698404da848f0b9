// The four documents with which the desktop describes itself to the phone:
// who the device is, which runtime answers on it, which routes it serves and
// at which base URLs it can be reached; their JSON forms and strict readers,
// and this desktop's own device, runtime and endpoint documents built from
// the installation identity. Pure apart from reading the environment; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ondova/identity.h"
#include "ondova/identity/public_key_record.h"
#include "ondova/public_key.h"

namespace talix::ondova::identity {

// Read strictly: every member required, none repeated, no other member.
struct OndovaDeviceIdentity {
    std::string device_id;
    std::string product;
    std::string kind;
    std::string display_name;
    std::string platform;
    OndovaPublicKey public_key;

    friend bool operator==(const OndovaDeviceIdentity&, const OndovaDeviceIdentity&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaDeviceIdentity*);

// Read strictly, as the device identity.
struct OndovaRuntimeIdentity {
    std::string runtime_id;
    std::string runtime_kind;
    std::string version;
    std::vector<std::string> agent_ids;
    std::vector<std::string> capabilities;

    friend bool operator==(const OndovaRuntimeIdentity&, const OndovaRuntimeIdentity&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaRuntimeIdentity*);

// Route templates relative to a transport's base URL; only ever written.
// Absent optional routes are left out of the JSON form, never null.
struct OndovaContinuityEndpoints {
    std::string bootstrap;
    std::string consume;
    std::string trust;
    std::string sync_push;
    std::string sync_pull;
    std::string sync_ack;
    std::string asset_avatar;
    std::optional<std::string> blob_manifest;
    std::optional<std::string> blob_chunk_template;
    std::optional<std::string> vault_unlock;
    std::optional<std::string> vault_grant;
    std::optional<std::string> vault_revoke_template;

    friend bool operator==(const OndovaContinuityEndpoints&, const OndovaContinuityEndpoints&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaContinuityEndpoints*);

// Every member required and none repeated; members of other names are
// skipped, so a newer peer may add some.
struct OndovaAdvertisedTransport {
    std::string kind;  // "tailscale" or "lan"
    std::int64_t priority = 0;  // lower first
    std::string base_url;
    bool tls_required = false;

    friend bool operator==(const OndovaAdvertisedTransport&, const OndovaAdvertisedTransport&) = default;
};
const dispatcher::RecordTable& record_table(const OndovaAdvertisedTransport*);

inline constexpr std::string_view DESKTOP_RUNTIME_VERSION = "0.2.50";

// "TALIX OS on <name>" from COMPUTERNAME, else HOSTNAME (each only when set
// and valid UTF-8), else "Desktop", trimmed; "TALIX Desktop" when the name
// chosen is blank.
[[nodiscard]] std::string ondova_desktop_display_name();

[[nodiscard]] OndovaDeviceIdentity ondova_desktop_device_identity(const OndovaInstallationIdentity& identity);
[[nodiscard]] OndovaRuntimeIdentity ondova_desktop_runtime_identity(const OndovaInstallationIdentity& identity);
[[nodiscard]] OndovaContinuityEndpoints ondova_continuity_endpoints();

[[nodiscard]] Result<OndovaDeviceIdentity> read_ondova_device_identity(const json::Value& value);
[[nodiscard]] Result<OndovaDeviceIdentity> read_ondova_device_identity_text(std::string_view text);
[[nodiscard]] Result<OndovaRuntimeIdentity> read_ondova_runtime_identity(const json::Value& value);
[[nodiscard]] Result<OndovaRuntimeIdentity> read_ondova_runtime_identity_text(std::string_view text);
[[nodiscard]] Result<OndovaAdvertisedTransport> read_ondova_transport(const json::Value& value);
// A stored list: one JSON array, white space only after it.
[[nodiscard]] Result<std::vector<OndovaAdvertisedTransport>> read_ondova_transport_list_text(std::string_view text);

}  // namespace talix::ondova::identity
