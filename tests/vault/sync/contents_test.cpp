// The check of a received projection as one table in check order: each row
// breaks one member of an otherwise valid projection and names the exact
// code; the happy rows at the limits pass. The check is pure, so these rows
// need no database; the apply tests show that a refusal writes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sync_fixture.h"
#include "vault/sync/apply.h"

namespace talix::vault {
namespace contents_test {

using namespace sync_fixture;

std::string id_of(std::size_t bytes) {
    std::string id = "vault.entry.";
    id.append(bytes - id.size(), 'a');
    return id;
}

struct Case {
    const char* name;
    std::function<void(ApiVaultSyncProjection&)> edit;
    std::string error;  // empty: accepted
};

TEST(VaultSyncContents, EveryCheckInOrder) {
    const std::string label160 = std::string(150, 'x') + " phone key";
    const Case cases[] = {
        {"valid", [](auto&) {}, ""},
        {"account ref of another owner", [](auto& p) { p.account_ref = "account.8"; }, "vault_sync_account_ref_mismatch"},
        // The account check comes before the device check.
        {"both account and device wrong",
         [](auto& p) {
             p.account_ref = "account.8";
             p.source_device_id = "x";
         },
         "vault_sync_account_ref_mismatch"},
        {"device id too short", [](auto& p) { p.source_device_id = "short"; }, "vault_device_id_invalid"},
        {"generatedAt not RFC 3339", [](auto& p) { p.generated_at = "yesterday"; }, "vault_timestamp_invalid"},
        {"1000 entries pass the size check",
         [](auto& p) {
             p.entries.clear();
             for (int i = 0; i < 1000; ++i) p.entries.push_back(remote_entry("vault.entry.n" + std::to_string(i)));
         },
         ""},
        // Before any entry is read: the 1001 entries all carry an invalid id.
        {"1001 entries",
         [](auto& p) {
             p.entries.assign(1001, remote_entry("bad id"));
         },
         "vault_sync_batch_too_large"},
        {"1001 tombstones",
         [](auto& p) { p.tombstones.assign(1001, VaultSyncTombstone{"bad", "openai", 1, T0}); },
         "vault_sync_batch_too_large"},
        {"entry id of 12 bytes", [](auto& p) { p.entries[0].entry_id = "vault.entry."; }, "vault_sync_entry_id_invalid"},
        {"entry id of 13 bytes", [](auto& p) { p.entries[0].entry_id = "vault.entry.x"; }, ""},
        {"entry id of 160 bytes", [&](auto& p) { p.entries[0].entry_id = id_of(160); }, ""},
        {"entry id of 161 bytes", [&](auto& p) { p.entries[0].entry_id = id_of(161); }, "vault_sync_entry_id_invalid"},
        {"entry id with a slash", [](auto& p) { p.entries[0].entry_id = "vault.entry.a/b"; },
         "vault_sync_entry_id_invalid"},
        {"duplicate entry id", [](auto& p) { p.entries.push_back(p.entries[0]); }, "vault_sync_duplicate_entry_id"},
        {"vault id of another owner", [](auto& p) { p.entries[0].vault_id = "vault.account.8"; },
         "vault_sync_metadata_authority_invalid"},
        {"metadata kind", [](auto& p) { p.entries[0].metadata_kind = "index"; }, "vault_sync_metadata_authority_invalid"},
        {"not redacted", [](auto& p) { p.entries[0].redacted = false; }, "vault_sync_metadata_authority_invalid"},
        {"owner of another account", [](auto& p) { p.entries[0].owner_account_ref = "account.8"; },
         "vault_sync_metadata_authority_invalid"},
        {"owner device not the source", [](auto& p) { p.entries[0].owner_device_id = "ondova.phone.0002"; },
         "vault_sync_metadata_authority_invalid"},
        {"grantId a contract identifier", [](auto& p) { p.entries[0].grant_id = "grant.phone.1"; }, ""},
        {"grantId with a capital first", [](auto& p) { p.entries[0].grant_id = "Grant.phone.1"; },
         "Continuity vaultGrantId is not a contract identifier"},
        {"secretSyncAuthorized true", [](auto& p) { p.entries[0].secret_sync_authorized = true; },
         "vault_sync_secret_transfer_not_authorized"},
        {"authorizationReceiptId set", [](auto& p) { p.entries[0].authorization_receipt_id = "receipt.one"; },
         "vault_sync_secret_transfer_not_authorized"},
        {"provider in other letter case", [](auto& p) { p.entries[0].provider = "OpenAI"; },
         "vault_sync_provider_not_canonical"},
        {"provider alias", [](auto& p) { p.entries[0].provider = "xai"; }, "vault_sync_provider_not_canonical"},
        {"unknown provider", [](auto& p) { p.entries[0].provider = "nobody"; }, "vault_provider_unknown_choose_provider"},
        {"label of 160 bytes", [&](auto& p) { p.entries[0].label = label160; }, ""},
        {"label of 161 bytes", [&](auto& p) { p.entries[0].label = label160 + "x"; },
         "vault_friendly_label_invalid_or_secret_shaped"},
        {"credential-shaped label", [](auto& p) { p.entries[0].label = "sk-live-abc"; },
         "vault_friendly_label_invalid_or_secret_shaped"},
        {"keyKind", [](auto& p) { p.entries[0].key_kind = "api_key"; }, "vault_sync_metadata_enum_invalid"},
        {"status", [](auto& p) { p.entries[0].status = "Active"; }, "vault_sync_metadata_enum_invalid"},
        {"status deleted is wire vocabulary", [](auto& p) { p.entries[0].status = "deleted"; }, ""},
        {"selectionRole", [](auto& p) { p.entries[0].selection_role = "primary"; }, "vault_sync_metadata_enum_invalid"},
        {"healthState", [](auto& p) { p.entries[0].health_state = "verified"; }, "vault_sync_metadata_enum_invalid"},
        {"healthState unknown is accepted", [](auto& p) { p.entries[0].health_state = "unknown"; }, ""},
        {"quotaState", [](auto& p) { p.entries[0].quota_state = "full"; }, "vault_sync_metadata_enum_invalid"},
        {"priority above 10000", [](auto& p) { p.entries[0].priority = 10001; }, "vault_priority_invalid"},
        {"revision 0", [](auto& p) { p.entries[0].revision = 0; }, "vault_sync_revision_invalid"},
        {"updatedAt", [](auto& p) { p.entries[0].updated_at = "2026-13-01T00:00:00Z"; }, "vault_timestamp_invalid"},
        {"a capability twice", [](auto& p) { p.entries[0].capabilities = {"chat", "chat"}; },
         "vault_sync_provider_capability_mismatch"},
        {"a foreign capability", [](auto& p) { p.entries[0].capabilities = {"chat", "search"}; },
         "vault_sync_provider_capability_mismatch"},
        {"availability empty", [](auto& p) { p.entries[0].availability.clear(); }, "vault_sync_availability_invalid"},
        {"availability repeated", [](auto& p) { p.entries[0].availability = {"this-device", "this-device"}; },
         "vault_sync_availability_invalid"},
        {"availability of five",
         [](auto& p) {
             p.entries[0].availability = {"this-device", "trusted-desktop", "trusted-mobile", "shared-talix-devices",
                                          "this-device"};
         },
         "vault_sync_availability_invalid"},
        {"availability unknown", [](auto& p) { p.entries[0].availability = {"everywhere"}; },
         "vault_sync_availability_invalid"},
        {"syncPolicy stored form", [](auto& p) { p.entries[0].sync_policy = "shared-metadata"; },
         "vault_sync_policy_invalid"},
        {"expired default", [](auto& p) {
             p.entries[0].selection_role = "default";
             p.entries[0].status = "expired";
         },
         "vault_sync_default_must_be_active"},
        {"two defaults",
         [](auto& p) {
             p.entries[0].selection_role = "default";
             auto second = remote_entry("vault.entry.second");
             second.selection_role = "default";
             p.entries.push_back(second);
         },
         "vault_sync_multiple_defaults"},
        {"tombstone id invalid", [](auto& p) { p.tombstones = {{"entry.one", "openai", 1, T0}}; },
         "vault_sync_entry_id_invalid"},
        {"two tombstones of one id",
         [](auto& p) { p.tombstones = {{"vault.entry.gone", "openai", 1, T0}, {"vault.entry.gone", "openai", 2, T0}}; },
         "vault_sync_duplicate_tombstone_id"},
        {"entry and tombstone of one id", [](auto& p) { p.tombstones = {{"vault.entry.one", "openai", 1, T0}}; },
         "vault_sync_entry_and_tombstone_conflict"},
        {"tombstone provider alias", [](auto& p) { p.tombstones = {{"vault.entry.gone", "claude", 1, T0}}; },
         "vault_sync_tombstone_invalid"},
        {"tombstone revision 0", [](auto& p) { p.tombstones = {{"vault.entry.gone", "openai", 0, T0}}; },
         "vault_sync_tombstone_invalid"},
        {"tombstone time", [](auto& p) { p.tombstones = {{"vault.entry.gone", "openai", 1, "later"}}; },
         "vault_timestamp_invalid"},
        {"valid tombstone", [](auto& p) { p.tombstones = {{"vault.entry.gone", "openai", 4, T0}}; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiVaultSyncProjection projection = remote_projection({remote_entry("vault.entry.one")});
        c.edit(projection);
        EXPECT_EQ(error_of(validate_sync_projection_contents(projection, "account.7")), c.error);
    }
}

TEST(VaultSyncContents, CanonicalHashIgnoresTheSendersOrder) {
    auto a = remote_entry("vault.entry.a");
    auto b = remote_entry("vault.entry.b");
    const auto first = sync_projection_request_hash(remote_projection({a, b}, {{"vault.entry.y", "openai", 2, T0},
                                                                                {"vault.entry.x", "openai", 1, T0}}));
    std::reverse(a.capabilities.begin(), a.capabilities.end());
    std::reverse(a.availability.begin(), a.availability.end());
    const auto second = sync_projection_request_hash(remote_projection({b, a}, {{"vault.entry.x", "openai", 1, T0},
                                                                                 {"vault.entry.y", "openai", 2, T0}}));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    a.label = "Other label";
    const auto changed = sync_projection_request_hash(remote_projection({b, a}));
    ASSERT_TRUE(changed);
    EXPECT_NE(*changed, *first);
}

}  // namespace contents_test
}  // namespace talix::vault
