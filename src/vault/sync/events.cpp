#include "vault/sync/events.h"

#include <array>
#include <limits>

#include "base/unicode.h"
#include "common/account_ref.h"
#include "vault/sync/apply.h"
#include "vault/vocabulary.h"

namespace talix::vault {

namespace events_detail {

constexpr std::array<std::string_view, 4> PAYLOAD_MEMBERS = {"domain", "eventType", "entityId", "data"};
constexpr std::array<std::string_view, 5> INDEX_MEMBERS = {"vaultId", "metadataKind", "label", "status",
                                                           "redacted"};
constexpr std::array<std::string_view, 11> TOMBSTONE_MEMBERS = {
    "vaultId",  "entryId",         "metadataKind",  "label",                "status", "redacted",
    "provider", "ownerAccountRef", "ownerDeviceId", "secretSyncAuthorized", "updatedAt"};

template <std::size_t N>
bool members_exactly(const json::Value& object, const std::array<std::string_view, N>& names) {
    if (object.size() != N) return false;
    for (const auto name : names)
        if (!object.contains(name)) return false;
    return true;
}

const std::string* text_member(const json::Value& object, std::string_view name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

bool is_true(const json::Value& object, std::string_view name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool is_index(const json::Value& data) {
    const std::string* kind = text_member(data, "metadataKind");
    return kind != nullptr && *kind == "index";
}

Result<void> check_index(const json::Value& data, const std::string& type, const std::string& entity) {
    constexpr std::string_view invalid = "vault_sync_index_event_invalid";
    if (type != VAULT_UPSERTED || !members_exactly(data, INDEX_MEMBERS)) return fail(std::string(invalid));
    const std::string* vault_id = text_member(data, "vaultId");
    const std::string* status = text_member(data, "status");
    if (vault_id == nullptr || *vault_id != entity || status == nullptr || *status != "active" ||
        !is_true(data, "redacted"))
        return fail(std::string(invalid));
    TRY(validate_vault_contract_id(entity, "vaultIndexId"));
    const std::string* label = text_member(data, "label");
    if (label == nullptr) return fail(std::string(invalid));
    TRY(validate_public_label("vault_index_label", *label, REMOTE_LABEL_LIMIT));
    return {};
}

Result<void> check_tombstone(const json::Value& data, const std::string& entity) {
    constexpr std::string_view shape = "vault_sync_tombstone_event_shape_invalid";
    if (!members_exactly(data, TOMBSTONE_MEMBERS)) return fail(std::string(shape));
    for (const auto name : TOMBSTONE_MEMBERS) {
        const bool flag = name == "redacted" || name == "secretSyncAuthorized";
        if (flag ? !data.at(name).is_boolean() : !data.at(name).is_string()) return fail(std::string(shape));
    }
    const auto text = [&](std::string_view name) { return data.at(name).get<std::string>(); };
    const std::string owner = text("ownerAccountRef");
    if (text("entryId") != entity || text("vaultId") != "vault." + owner || text("metadataKind") != "revocation" ||
        text("status") != "deleted" || !data.at("redacted").get<bool>() ||
        data.at("secretSyncAuthorized").get<bool>())
        return fail("vault_sync_tombstone_event_invalid");
    TRY(common::validate_account_ref(owner));
    TRY(validate_device_id(text("ownerDeviceId")));
    TRY(validate_public_label("friendly_label", text("label"), REMOTE_LABEL_LIMIT));
    const std::string provider = text("provider");
    const VaultProviderDefinition definition = TRY(provider_definition(provider));
    if (definition.id != provider) return fail("vault_sync_provider_not_canonical");
    TRY(validate_timestamp(text("updatedAt")));
    ApiVaultSyncProjection projection;
    projection.account_ref = owner;
    projection.source_device_id = text("ownerDeviceId");
    projection.tombstones.push_back(VaultSyncTombstone{text("entryId"), provider, 1, text("updatedAt")});
    projection.generated_at = text("updatedAt");
    return validate_sync_projection_contents(projection, owner);
}

Result<VaultSyncMetadataEntry> upsert_entry(const json::Value& data, std::int64_t revision) {
    if (data.contains("revision")) return fail("vault_sync_event_metadata_shape_invalid");
    json::Value copy = data;
    copy["revision"] = revision;
    return read_sync_entry(copy, "vault_sync_event_metadata_shape_invalid");
}

Result<void> check_upsert(const json::Value& data, const std::string& entity) {
    const VaultSyncMetadataEntry entry = TRY(upsert_entry(data, 1));
    if (entry.entry_id != entity) return fail("vault_sync_event_entity_id_mismatch");
    if (entry.secret_sync_authorized || entry.authorization_receipt_id)
        return fail("vault_sync_secret_transfer_not_authorized");
    if (entry.status == "deleted") return fail("vault_sync_upsert_cannot_delete");
    ApiVaultSyncProjection projection;
    projection.account_ref = entry.owner_account_ref;
    projection.source_device_id = entry.owner_device_id;
    projection.generated_at = entry.updated_at;
    projection.entries.push_back(entry);
    return validate_sync_projection_contents(projection, projection.account_ref);
}

// A data text the conversion needs: present, a text, not blank.
Result<std::string> required_text(const json::Value& data, std::string_view name) {
    const std::string* text = text_member(data, name);
    if (text == nullptr || unicode::is_blank(*text)) return fail("vault_sync_event_" + std::string(name) + "_missing");
    return *text;
}

json::Value payload_value(const ondova::ledger::ContinuityDomainEvent& payload) {
    json::Value value = json::Value::object();
    value["domain"] = payload.domain;
    value["eventType"] = payload.event_type;
    value["entityId"] = payload.entity_id;
    value["data"] = payload.data;
    return value;
}

}  // namespace events_detail

Result<std::string> vault_continuity_stream_id(std::string_view account_ref, std::string_view device_id) {
    TRY(common::validate_account_ref(account_ref));
    TRY(validate_device_id(device_id));
    std::string id = "stream.vault.metadata.";
    id.append(account_ref).append(".").append(device_id);
    TRY(validate_vault_contract_id(id, "vaultStreamId"));
    return id;
}

std::string vault_continuity_request_id(std::string_view operation, std::string_view id) {
    std::string material(operation);
    material.append(":").append(id);
    return "request.vault." + std::string(operation) + "." + hex_sha256(material).substr(0, 24);
}

std::string vault_continuity_event_id(std::string_view account_ref, std::string_view device_id,
                                      std::string_view entry_id, std::int64_t revision, std::string_view kind) {
    std::string material(account_ref);
    material.append(":").append(device_id).append(":").append(entry_id).append(":");
    material.append(std::to_string(revision)).append(":").append(kind);
    return std::string(VAULT_EVENT_ID_PREFIX) + hex_sha256(material).substr(0, 32);
}

json::Value vault_upsert_data(const VaultSyncMetadataEntry& entry, std::string_view device_id) {
    json::Value data = entry_value(entry);
    data.erase("revision");
    data["ownerDeviceId"] = device_id;
    return data;
}

json::Value vault_tombstone_data(const VaultSyncTombstone& tombstone, std::string_view account_ref,
                                 std::string_view device_id) {
    json::Value data = json::Value::object();
    data["vaultId"] = "vault." + std::string(account_ref);
    data["entryId"] = tombstone.entry_id;
    data["metadataKind"] = "revocation";
    data["label"] = "Deleted " + tombstone.provider_id + " credential";
    data["status"] = "deleted";
    data["redacted"] = true;
    data["provider"] = tombstone.provider_id;
    data["ownerAccountRef"] = account_ref;
    data["ownerDeviceId"] = device_id;
    data["secretSyncAuthorized"] = false;
    data["updatedAt"] = tombstone.deleted_at;
    return data;
}

Result<void> validate_vault_continuity_wire_payload(const json::Value& payload) {
    using namespace events_detail;
    if (!payload.is_object() || !members_exactly(payload, PAYLOAD_MEMBERS))
        return fail("vault_sync_event_payload_shape_invalid");
    const std::string* domain = text_member(payload, "domain");
    if (domain == nullptr || *domain != VAULT_DOMAIN) return fail("vault_sync_event_domain_invalid");
    const std::string* type = text_member(payload, "eventType");
    if (type == nullptr) return fail("vault_sync_event_type_missing");
    const std::string* entity = text_member(payload, "entityId");
    if (entity == nullptr) return fail("vault_sync_event_entity_id_missing");
    const json::Value& data = payload.at("data");
    if (!data.is_object()) return fail("vault_sync_event_data_invalid");
    TRY(validate_public_vault_wire_strings(data));
    if (is_index(data)) return check_index(data, *type, *entity);
    TRY(validate_sync_entry_id(*entity));
    if (*type == VAULT_TOMBSTONED) return check_tombstone(data, *entity);
    if (*type == VAULT_UPSERTED) return check_upsert(data, *entity);
    return fail("vault_sync_event_type_invalid");
}

Result<std::optional<ApiVaultSyncProjection>> vault_projection_from_continuity_event(
    const ondova::ledger::ContinuityEventEnvelope& envelope, std::string_view account_ref,
    std::string_view device_id) {
    using namespace events_detail;
    using None = std::optional<ApiVaultSyncProjection>;
    const auto& payload = envelope.payload;
    if (payload.domain != VAULT_DOMAIN) return None();
    TRY(validate_vault_continuity_wire_payload(payload_value(payload)));
    if (envelope.origin.account_ref != account_ref || envelope.origin.device_id != device_id ||
        payload.entity_id != envelope.entity_id)
        return fail("vault_sync_event_authority_invalid");
    const json::Value& data = payload.data;
    if (is_index(data)) {
        if (envelope.tombstone) return fail("vault_sync_index_event_invalid");
        TRY(validate_timestamp(envelope.occurred_at));
        return None();
    }
    if (envelope.revision < 1) return fail("vault_sync_revision_invalid");
    TRY(validate_timestamp(envelope.occurred_at));
    if (TRY(required_text(data, "ownerAccountRef")) != account_ref)
        return fail("vault_sync_event_metadata_authority_invalid");
    if (TRY(required_text(data, "ownerDeviceId")) != device_id)
        return fail("vault_sync_event_metadata_authority_invalid");
    if (!is_true(data, "redacted")) return fail("vault_sync_event_metadata_authority_invalid");

    ApiVaultSyncProjection projection;
    projection.account_ref = std::string(account_ref);
    projection.source_device_id = std::string(device_id);
    projection.generated_at = envelope.occurred_at;
    if (envelope.tombstone) {
        if (payload.event_type != VAULT_TOMBSTONED) return fail("vault_sync_tombstone_event_invalid");
        projection.tombstones.push_back(VaultSyncTombstone{envelope.entity_id, data.at("provider").get<std::string>(),
                                                           envelope.revision,
                                                           data.at("updatedAt").get<std::string>()});
    } else {
        if (payload.event_type != VAULT_UPSERTED) return fail("vault_sync_upsert_event_invalid");
        projection.entries.push_back(TRY(upsert_entry(data, envelope.revision)));
    }
    return std::optional<ApiVaultSyncProjection>(std::move(projection));
}

}  // namespace talix::vault
