#include "ondova/identity/documents.h"

#include <cstdlib>

#include "base/unicode.h"

namespace talix::ondova::identity {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const OndovaDeviceIdentity*) {
    static constexpr FieldRow FIELDS[] = {
        field<&OndovaDeviceIdentity::device_id>("deviceId", Presence::required),
        field<&OndovaDeviceIdentity::product>("product", Presence::required),
        field<&OndovaDeviceIdentity::kind>("kind", Presence::required),
        field<&OndovaDeviceIdentity::display_name>("displayName", Presence::required),
        field<&OndovaDeviceIdentity::platform>("platform", Presence::required),
        field<&OndovaDeviceIdentity::public_key>("publicKey", Presence::required),
    };
    static constexpr RecordTable TABLE{"OndovaDeviceIdentity", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const OndovaRuntimeIdentity*) {
    static constexpr FieldRow FIELDS[] = {
        field<&OndovaRuntimeIdentity::runtime_id>("runtimeId", Presence::required),
        field<&OndovaRuntimeIdentity::runtime_kind>("runtimeKind", Presence::required),
        field<&OndovaRuntimeIdentity::version>("version", Presence::required),
        field<&OndovaRuntimeIdentity::agent_ids>("agentIds", Presence::required),
        field<&OndovaRuntimeIdentity::capabilities>("capabilities", Presence::required),
    };
    static constexpr RecordTable TABLE{"OndovaRuntimeIdentity", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const OndovaContinuityEndpoints*) {
    static constexpr FieldRow FIELDS[] = {
        field<&OndovaContinuityEndpoints::bootstrap>("bootstrap", Presence::required),
        field<&OndovaContinuityEndpoints::consume>("consume", Presence::required),
        field<&OndovaContinuityEndpoints::trust>("trust", Presence::required),
        field<&OndovaContinuityEndpoints::sync_push>("syncPush", Presence::required),
        field<&OndovaContinuityEndpoints::sync_pull>("syncPull", Presence::required),
        field<&OndovaContinuityEndpoints::sync_ack>("syncAck", Presence::required),
        field<&OndovaContinuityEndpoints::asset_avatar>("assetAvatar", Presence::required),
        field<&OndovaContinuityEndpoints::blob_manifest>("blobManifest", Presence::omitted_when_absent),
        field<&OndovaContinuityEndpoints::blob_chunk_template>("blobChunkTemplate", Presence::omitted_when_absent),
        field<&OndovaContinuityEndpoints::vault_unlock>("vaultUnlock", Presence::omitted_when_absent),
        field<&OndovaContinuityEndpoints::vault_grant>("vaultGrant", Presence::omitted_when_absent),
        field<&OndovaContinuityEndpoints::vault_revoke_template>("vaultRevokeTemplate", Presence::omitted_when_absent),
    };
    static constexpr RecordTable TABLE{"OndovaContinuityEndpoints", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const OndovaAdvertisedTransport*) {
    static constexpr FieldRow FIELDS[] = {
        field<&OndovaAdvertisedTransport::kind>("kind", Presence::required),
        field<&OndovaAdvertisedTransport::priority>("priority", Presence::required),
        field<&OndovaAdvertisedTransport::base_url>("baseUrl", Presence::required),
        field<&OndovaAdvertisedTransport::tls_required>("tlsRequired", Presence::required),
    };
    static constexpr RecordTable TABLE{"OndovaAdvertisedTransport", FIELDS, UnknownKeys::skip};
    return TABLE;
}

namespace {

// The variable's text when it is set and valid UTF-8.
std::optional<std::string_view> unicode_variable(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || !unicode::is_valid_utf8(text)) return std::nullopt;
    return std::string_view(text);
}

}  // namespace

std::string ondova_desktop_display_name() {
    std::string_view name = "Desktop";
    if (const auto computer = unicode_variable("COMPUTERNAME")) {
        name = *computer;
    } else if (const auto host = unicode_variable("HOSTNAME")) {
        name = *host;
    }
    const std::string_view trimmed = unicode::trim_whitespace(name);
    if (trimmed.empty()) return "TALIX Desktop";
    return "TALIX OS on " + std::string(trimmed);
}

OndovaDeviceIdentity ondova_desktop_device_identity(const OndovaInstallationIdentity& identity) {
    return OndovaDeviceIdentity{identity.device_id, "talix", "desktop", ondova_desktop_display_name(), "linux",
                                identity.public_key};
}

OndovaRuntimeIdentity ondova_desktop_runtime_identity(const OndovaInstallationIdentity& identity) {
    return OndovaRuntimeIdentity{
        identity.runtime_id,
        "talix-node",
        std::string(DESKTOP_RUNTIME_VERSION),
        {"ruvek"},
        {"pairing.consume", "pairing.trust", "sync.push", "sync.pull", "sync.ack"},
    };
}

OndovaContinuityEndpoints ondova_continuity_endpoints() {
    return OndovaContinuityEndpoints{
        "/v1/continuity/pairing/bootstrap",
        "/v1/continuity/pairing/consume",
        "/v1/continuity/pairing/trust",
        "/v1/continuity/sync/push",
        "/v1/continuity/sync/pull",
        "/v1/continuity/sync/ack",
        "/v1/continuity/asset/avatar/{ref}",
        "/v1/continuity/sync/blob/manifest",
        "/v1/continuity/sync/blob/{blobId}/chunks/{index}",
        std::nullopt,
        std::nullopt,
        std::nullopt,
    };
}

Result<OndovaDeviceIdentity> read_ondova_device_identity(const json::Value& value) {
    return dispatcher::read_value<OndovaDeviceIdentity>(value);
}

Result<OndovaDeviceIdentity> read_ondova_device_identity_text(std::string_view text) {
    return dispatcher::read_text<OndovaDeviceIdentity>(text);
}

Result<OndovaRuntimeIdentity> read_ondova_runtime_identity(const json::Value& value) {
    return dispatcher::read_value<OndovaRuntimeIdentity>(value);
}

Result<OndovaRuntimeIdentity> read_ondova_runtime_identity_text(std::string_view text) {
    return dispatcher::read_text<OndovaRuntimeIdentity>(text);
}

Result<OndovaAdvertisedTransport> read_ondova_transport(const json::Value& value) {
    return dispatcher::read_value<OndovaAdvertisedTransport>(value);
}

Result<std::vector<OndovaAdvertisedTransport>> read_ondova_transport_list_text(std::string_view text) {
    return dispatcher::read_text<std::vector<OndovaAdvertisedTransport>>(text);
}

}  // namespace talix::ondova::identity
