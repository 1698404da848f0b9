// The vault continuity event format as tables: the ids, the payload screen
// in check order (every row one change to a valid payload) and the envelope
// conversion that binds an event to the pushing account and device. Pure;
// no database.
#include <gtest/gtest.h>

#include <functional>

#include "sync_fixture.h"
#include "vault/sync/events.h"

namespace talix::vault {
namespace events_test {

using namespace sync_fixture;

constexpr const char* ENTRY = "vault.entry.phone-one";

json::Value upsert_payload() {
    return {{"domain", "vault.metadata"}, {"eventType", "vault.metadata.upserted"}, {"entityId", ENTRY},
            {"data", vault_upsert_data(remote_entry(ENTRY), PHONE)}};
}
json::Value tombstone_payload() {
    return {{"domain", "vault.metadata"}, {"eventType", "vault.metadata.tombstoned"}, {"entityId", ENTRY},
            {"data", vault_tombstone_data({ENTRY, "openai", 2, T0}, "account.7", PHONE)}};
}
json::Value index_payload() {
    return {{"domain", "vault.metadata"},
            {"eventType", "vault.metadata.upserted"},
            {"entityId", "vault.index.phone"},
            {"data",
             {{"vaultId", "vault.index.phone"}, {"metadataKind", "index"}, {"label", "Phone vault"},
              {"status", "active"}, {"redacted", true}}}};
}

TEST(VaultSyncEvents, IdsFollowAccountDeviceEntryRevisionAndKind) {
    const std::string request = vault_continuity_request_id("export", "event.vault.metadata.x");
    EXPECT_EQ(request.size(), 45u);
    EXPECT_TRUE(request.starts_with("request.vault.export."));
    EXPECT_EQ(vault_continuity_request_id("import", "e").substr(0, 21), "request.vault.import.");
    const std::string upsert = vault_continuity_event_id("account.7", "device.one", ENTRY, 3, "upsert");
    EXPECT_EQ(upsert.size(), std::string(VAULT_EVENT_ID_PREFIX).size() + 32);
    EXPECT_EQ(upsert, std::string(VAULT_EVENT_ID_PREFIX) +
                          hex_sha256("account.7:device.one:vault.entry.phone-one:3:upsert").substr(0, 32));
    EXPECT_NE(upsert, vault_continuity_event_id("account.7", "device.one", ENTRY, 3, "tombstone"));
    EXPECT_NE(upsert, vault_continuity_event_id("account.7", "device.one", ENTRY, 4, "upsert"));
    const auto stream = vault_continuity_stream_id("account.7", "device.one");
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream, "stream.vault.metadata.account.7.device.one");
    EXPECT_EQ(error_of(vault_continuity_stream_id("account.7", "Device.One")),
              "Continuity vaultStreamId is not a contract identifier");
    EXPECT_EQ(error_of(vault_continuity_stream_id("account.07", "device.one")), "account authority reference is not canonical");
    EXPECT_EQ(error_of(vault_continuity_stream_id("account.7", "short")), "vault_device_id_invalid");
    EXPECT_EQ(vault_upsert_data(remote_entry(ENTRY), PHONE).size(), 19u);
    const json::Value tomb = vault_tombstone_data({ENTRY, "openai", 2, T0}, "account.7", PHONE);
    EXPECT_EQ(tomb.size(), 11u);
    EXPECT_EQ(tomb["label"], "Deleted openai credential");
    EXPECT_EQ(tomb["vaultId"], "vault.account.7");
}

struct PayloadCase {
    const char* name;
    std::function<json::Value()> payload;
    std::string error;
};

TEST(VaultSyncEvents, PayloadScreenInCheckOrder) {
    const auto edit = [](json::Value v, const std::function<void(json::Value&)>& change) {
        change(v);
        return v;
    };
    const std::string label160 = std::string(150, 't') + " gone key.";
    const PayloadCase cases[] = {
        {"upsert", upsert_payload, ""},
        {"tombstone", tombstone_payload, ""},
        {"index", index_payload, ""},
        {"a fifth member", [&] { return edit(upsert_payload(), [](auto& v) { v["extra"] = 1; }); },
         "vault_sync_event_payload_shape_invalid"},
        {"no data", [&] { return edit(upsert_payload(), [](auto& v) { v.erase("data"); }); },
         "vault_sync_event_payload_shape_invalid"},
        {"not an object", [] { return json::Value::array(); }, "vault_sync_event_payload_shape_invalid"},
        {"domain with a trailing blank", [&] { return edit(upsert_payload(), [](auto& v) { v["domain"] = "vault.metadata "; }); },
         "vault_sync_event_domain_invalid"},
        {"eventType a number", [&] { return edit(upsert_payload(), [](auto& v) { v["eventType"] = 1; }); },
         "vault_sync_event_type_missing"},
        {"entityId null", [&] { return edit(upsert_payload(), [](auto& v) { v["entityId"] = nullptr; }); },
         "vault_sync_event_entity_id_missing"},
        {"data an array", [&] { return edit(upsert_payload(), [](auto& v) { v["data"] = json::Value::array(); }); },
         "vault_sync_event_data_invalid"},
        {"a 24-character alphanumeric label",
         [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["label"] = "abcdef0123456789abcdef01"; }); },
         "vault_sync_event_public_string_secret_shaped"},
        {"a key inside a nested list",
         [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["capabilities"] = {"chat", "sk-abc"}; }); },
         "vault_sync_event_public_string_secret_shaped"},
        {"index with status inactive",
         [&] { return edit(index_payload(), [](auto& v) { v["data"]["status"] = "inactive"; }); },
         "vault_sync_index_event_invalid"},
        {"index with a sixth member", [&] { return edit(index_payload(), [](auto& v) { v["data"]["extra"] = "x"; }); },
         "vault_sync_index_event_invalid"},
        {"index as a tombstone type",
         [&] { return edit(index_payload(), [](auto& v) { v["eventType"] = "vault.metadata.tombstoned"; }); },
         "vault_sync_index_event_invalid"},
        {"index id not a contract id",
         [&] {
             return edit(index_payload(), [](auto& v) {
                 v["entityId"] = "Vault.Index";
                 v["data"]["vaultId"] = "Vault.Index";
             });
         },
         "Continuity vaultIndexId is not a contract identifier"},
        {"index label empty", [&] { return edit(index_payload(), [](auto& v) { v["data"]["label"] = " "; }); },
         "vault_vault_index_label_invalid_or_secret_shaped"},
        {"entity id not an entry id", [&] { return edit(upsert_payload(), [](auto& v) { v["entityId"] = "entry"; }); },
         "vault_sync_entry_id_invalid"},
        {"tombstone with a member missing",
         [&] { return edit(tombstone_payload(), [](auto& v) { v["data"].erase("label"); }); },
         "vault_sync_tombstone_event_shape_invalid"},
        {"tombstone redacted as text",
         [&] { return edit(tombstone_payload(), [](auto& v) { v["data"]["redacted"] = "true"; }); },
         "vault_sync_tombstone_event_shape_invalid"},
        {"tombstone status",
         [&] { return edit(tombstone_payload(), [](auto& v) { v["data"]["status"] = "active"; }); },
         "vault_sync_tombstone_event_invalid"},
        {"tombstone claims secret sync",
         [&] { return edit(tombstone_payload(), [](auto& v) { v["data"]["secretSyncAuthorized"] = true; }); },
         "vault_sync_tombstone_event_invalid"},
        {"tombstone label of 160 bytes",
         [&] { return edit(tombstone_payload(), [&](auto& v) { v["data"]["label"] = label160; }); }, ""},
        {"tombstone label of 161 bytes",
         [&] { return edit(tombstone_payload(), [&](auto& v) { v["data"]["label"] = label160 + "x"; }); },
         "vault_friendly_label_invalid_or_secret_shaped"},
        {"tombstone provider in capitals",
         [&] { return edit(tombstone_payload(), [](auto& v) { v["data"]["provider"] = "OpenAI"; }); },
         "vault_sync_provider_not_canonical"},
        {"tombstone provider unknown",
         [&] { return edit(tombstone_payload(), [](auto& v) { v["data"]["provider"] = "nobody"; }); },
         "vault_provider_unknown_choose_provider"},
        {"tombstone time", [&] { return edit(tombstone_payload(), [](auto& v) { v["data"]["updatedAt"] = "soon"; }); },
         "vault_timestamp_invalid"},
        {"revision in upsert data", [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["revision"] = 1; }); },
         "vault_sync_event_metadata_shape_invalid"},
        {"unknown member in upsert data",
         [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["note"] = "hello there"; }); },
         "vault_sync_event_metadata_shape_invalid"},
        {"priority as text", [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["priority"] = "1"; }); },
         "vault_sync_event_metadata_shape_invalid"},
        {"grant and receipt null",
         [&] {
             return edit(upsert_payload(), [](auto& v) {
                 v["data"]["grantId"] = nullptr;
                 v["data"]["authorizationReceiptId"] = nullptr;
             });
         },
         ""},
        {"entry id differs from entity",
         [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["entryId"] = "vault.entry.other"; }); },
         "vault_sync_event_entity_id_mismatch"},
        {"authorizationReceiptId set",
         [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["authorizationReceiptId"] = "receipt.x"; }); },
         "vault_sync_secret_transfer_not_authorized"},
        {"upsert with status deleted",
         [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["status"] = "deleted"; }); },
         "vault_sync_upsert_cannot_delete"},
        {"upsert failing the projection check",
         [&] { return edit(upsert_payload(), [](auto& v) { v["data"]["availability"] = json::Value::array(); }); },
         "vault_sync_availability_invalid"},
        {"another event type",
         [&] { return edit(upsert_payload(), [](auto& v) { v["eventType"] = "vault.metadata.changed"; }); },
         "vault_sync_event_type_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(validate_vault_continuity_wire_payload(c.payload())), c.error);
    }
}

ondova::ledger::ContinuityEventEnvelope envelope_of(json::Value payload, std::int64_t revision = 3,
                                                    bool tombstone = false) {
    ondova::ledger::ContinuityEventEnvelope e;
    e.event_id = "event.phone.vault.1";
    e.occurred_at = T0;
    e.entity_id = payload["entityId"].get<std::string>();
    e.revision = revision;
    e.tombstone = tombstone;
    e.origin = {"account.7", "ondova", PHONE, "runtime.phone"};
    e.payload = {payload["domain"].get<std::string>(), payload["eventType"].get<std::string>(),
                 payload["entityId"].get<std::string>(), payload["data"]};
    return e;
}

TEST(VaultSyncEvents, ConversionBindsTheEventToThePushingAccountAndDevice) {
    struct Case {
        const char* name;
        std::function<ondova::ledger::ContinuityEventEnvelope()> envelope;
        std::string error;  // empty with `converted`: a projection; empty without: none
        bool converted = false;
    };
    const Case cases[] = {
        {"upsert", [] { return envelope_of(upsert_payload()); }, "", true},
        {"tombstone", [] { return envelope_of(tombstone_payload(), 3, true); }, "", true},
        {"index", [] { return envelope_of(index_payload(), 0); }, "", false},
        {"another domain",
         [] {
             auto e = envelope_of(upsert_payload());
             e.payload.domain = "vault.metadata ";
             return e;
         },
         "", false},
        {"origin of another account",
         [] {
             auto e = envelope_of(upsert_payload());
             e.origin.account_ref = "account.8";
             return e;
         },
         "vault_sync_event_authority_invalid"},
        {"origin of another device",
         [] {
             auto e = envelope_of(upsert_payload());
             e.origin.device_id = "ondova.phone.0002";
             return e;
         },
         "vault_sync_event_authority_invalid"},
        {"envelope entity differs",
         [] {
             auto e = envelope_of(upsert_payload());
             e.entity_id = "vault.entry.other";
             return e;
         },
         "vault_sync_event_authority_invalid"},
        {"index with the tombstone flag", [] { return envelope_of(index_payload(), 1, true); },
         "vault_sync_index_event_invalid"},
        {"revision 0", [] { return envelope_of(upsert_payload(), 0); }, "vault_sync_revision_invalid"},
        {"occurredAt", [] {
             auto e = envelope_of(upsert_payload());
             e.occurred_at = "then";
             return e;
         },
         "vault_timestamp_invalid"},
        {"data names another owner device",
         [] {
             auto payload = upsert_payload();
             payload["data"]["ownerDeviceId"] = "ondova.phone.0002";
             return envelope_of(payload);
         },
         "vault_sync_event_metadata_authority_invalid"},
        {"tombstone flag on an upsert", [] { return envelope_of(upsert_payload(), 3, true); },
         "vault_sync_tombstone_event_invalid"},
        {"tombstone type without the flag", [] { return envelope_of(tombstone_payload(), 3, false); },
         "vault_sync_upsert_event_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto converted = vault_projection_from_continuity_event(c.envelope(), "account.7", PHONE);
        EXPECT_EQ(error_of(converted), c.error);
        if (converted) {
            EXPECT_EQ(converted->has_value(), c.converted);
        }
    }
    const auto upsert = vault_projection_from_continuity_event(envelope_of(upsert_payload(), 7), "account.7", PHONE);
    ASSERT_TRUE(upsert && *upsert);
    EXPECT_EQ((*upsert)->entries.at(0).revision, 7) << "the revision comes from the envelope";
    EXPECT_EQ((*upsert)->source_device_id, PHONE);
    EXPECT_EQ(error_of(validate_sync_projection_contents(**upsert, "account.7")), "");
    const auto tomb =
        vault_projection_from_continuity_event(envelope_of(tombstone_payload(), 6, true), "account.7", PHONE);
    ASSERT_TRUE(tomb && *tomb);
    EXPECT_EQ((*tomb)->tombstones.at(0), (VaultSyncTombstone{ENTRY, "openai", 6, T0}));
}

}  // namespace events_test
}  // namespace talix::vault
