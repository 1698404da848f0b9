#include "vault/sync/records.h"

#include <array>
#include <limits>
#include <string_view>

namespace talix::vault {

namespace sync_records_detail {

template <class J>
J entry_object(const VaultSyncMetadataEntry& e) {
    J out = J::object();
    out["vaultId"] = e.vault_id;
    out["entryId"] = e.entry_id;
    if (e.grant_id) out["grantId"] = *e.grant_id;
    out["metadataKind"] = e.metadata_kind;
    out["label"] = e.label;
    out["status"] = e.status;
    out["redacted"] = e.redacted;
    out["provider"] = e.provider;
    out["keyKind"] = e.key_kind;
    out["priority"] = e.priority;
    out["selectionRole"] = e.selection_role;
    out["healthState"] = e.health_state;
    out["capabilities"] = e.capabilities;
    out["quotaState"] = e.quota_state;
    out["ownerAccountRef"] = e.owner_account_ref;
    out["ownerDeviceId"] = e.owner_device_id;
    out["availability"] = e.availability;
    out["syncPolicy"] = e.sync_policy;
    out["secretSyncAuthorized"] = e.secret_sync_authorized;
    if (e.authorization_receipt_id) out["authorizationReceiptId"] = *e.authorization_receipt_id;
    out["revision"] = e.revision;
    out["updatedAt"] = e.updated_at;
    return out;
}

template <class J>
J tombstone_object(const VaultSyncTombstone& t) {
    J out = J::object();
    out["entryId"] = t.entry_id;
    out["providerId"] = t.provider_id;
    out["revision"] = t.revision;
    out["deletedAt"] = t.deleted_at;
    return out;
}

constexpr std::array<std::string_view, 22> ENTRY_MEMBERS = {
    "vaultId",      "entryId",         "grantId",       "metadataKind",         "label",
    "status",       "redacted",        "provider",      "keyKind",              "priority",
    "selectionRole", "healthState",    "capabilities",  "quotaState",           "ownerAccountRef",
    "ownerDeviceId", "availability",   "syncPolicy",    "secretSyncAuthorized", "authorizationReceiptId",
    "revision",     "updatedAt"};

struct EntryReader {
    const json::Value& object;
    bool ok = true;

    std::string text(std::string_view name) {
        const auto found = object.find(name);
        if (found == object.end() || !found->is_string()) {
            ok = false;
            return {};
        }
        return found->get<std::string>();
    }
    std::optional<std::string> optional_text(std::string_view name) {
        const auto found = object.find(name);
        if (found == object.end() || found->is_null()) return std::nullopt;
        if (!found->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return found->get<std::string>();
    }
    bool flag(std::string_view name) {
        const auto found = object.find(name);
        if (found == object.end() || !found->is_boolean()) {
            ok = false;
            return false;
        }
        return found->get<bool>();
    }
    std::int64_t integer(std::string_view name) {
        const auto found = object.find(name);
        if (found == object.end() || !found->is_number_integer()) {
            ok = false;
            return 0;
        }
        if (found->is_number_unsigned() &&
            found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            ok = false;
            return 0;
        }
        return found->get<std::int64_t>();
    }
    std::vector<std::string> texts(std::string_view name) {
        std::vector<std::string> out;
        const auto found = object.find(name);
        if (found == object.end() || !found->is_array()) {
            ok = false;
            return out;
        }
        for (const auto& element : *found) {
            if (!element.is_string()) {
                ok = false;
                return {};
            }
            out.push_back(element.get<std::string>());
        }
        return out;
    }
};

}  // namespace sync_records_detail

void to_json(json::Ordered& out, const VaultSyncMetadataEntry& entry) {
    out = sync_records_detail::entry_object<json::Ordered>(entry);
}

void to_json(json::Ordered& out, const VaultSyncHeldBack& held) {
    out = json::Ordered::object();
    out["entryId"] = held.entry_id;
    out["friendlyLabel"] = held.friendly_label;
    out["providerId"] = held.provider_id;
    out["providerLabel"] = held.provider_label;
    out["revision"] = held.revision;
    out["code"] = held.code;
    out["reason"] = held.reason;
    out["repairable"] = held.repairable;
}

void to_json(json::Ordered& out, const VaultSyncTombstone& tombstone) {
    out = sync_records_detail::tombstone_object<json::Ordered>(tombstone);
}

void to_json(json::Ordered& out, const ApiVaultSyncProjection& projection) {
    out = json::Ordered::object();
    out["accountRef"] = projection.account_ref;
    out["sourceDeviceId"] = projection.source_device_id;
    json::Ordered entries = json::Ordered::array();
    for (const auto& entry : projection.entries) entries.push_back(entry);
    out["entries"] = std::move(entries);
    json::Ordered tombstones = json::Ordered::array();
    for (const auto& tombstone : projection.tombstones) tombstones.push_back(tombstone);
    out["tombstones"] = std::move(tombstones);
    out["generatedAt"] = projection.generated_at;
}

json::Value entry_value(const VaultSyncMetadataEntry& entry) {
    return sync_records_detail::entry_object<json::Value>(entry);
}

json::Value tombstone_value(const VaultSyncTombstone& tombstone) {
    return sync_records_detail::tombstone_object<json::Value>(tombstone);
}

Result<VaultSyncMetadataEntry> read_sync_entry(const json::Value& value, std::string_view shape_error) {
    if (!value.is_object()) return fail(std::string(shape_error));
    for (const auto& [key, member] : value.items()) {
        bool known = false;
        for (const auto name : sync_records_detail::ENTRY_MEMBERS) known = known || key == name;
        if (!known) return fail(std::string(shape_error));
    }
    sync_records_detail::EntryReader r{value};
    VaultSyncMetadataEntry e;
    e.vault_id = r.text("vaultId");
    e.entry_id = r.text("entryId");
    e.grant_id = r.optional_text("grantId");
    e.metadata_kind = r.text("metadataKind");
    e.label = r.text("label");
    e.status = r.text("status");
    e.redacted = r.flag("redacted");
    e.provider = r.text("provider");
    e.key_kind = r.text("keyKind");
    e.priority = r.integer("priority");
    e.selection_role = r.text("selectionRole");
    e.health_state = r.text("healthState");
    e.capabilities = r.texts("capabilities");
    e.quota_state = r.text("quotaState");
    e.owner_account_ref = r.text("ownerAccountRef");
    e.owner_device_id = r.text("ownerDeviceId");
    e.availability = r.texts("availability");
    e.sync_policy = r.text("syncPolicy");
    e.secret_sync_authorized = r.flag("secretSyncAuthorized");
    e.authorization_receipt_id = r.optional_text("authorizationReceiptId");
    e.revision = r.integer("revision");
    e.updated_at = r.text("updatedAt");
    if (!r.ok) return fail(std::string(shape_error));
    return e;
}

}  // namespace talix::vault
