// This device's redacted projection, from entries made through the vault's
// commands: the stored-to-wire tables, which rows are exported and in which
// order, the 20 keys of an entry and no secret anywhere, a row that needs
// repair held back with its reason while the rest is exported, its repair,
// and the command under the vault frame (no unlock needed, a stale
// authority refused).
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "sync_fixture.h"
#include "vault/sync/projection.h"

namespace talix::vault {
namespace projection_test {

using namespace sync_fixture;

constexpr const char* SECRET_A = "sk-projection-test-secret-0001";
constexpr const char* SECRET_B = "sk-ant-projection-test-secret-0002";

TEST(VaultSyncWire, StoredValuesToWireValues) {
    EXPECT_EQ(*wire_status("active"), "active");
    EXPECT_EQ(*wire_status("disabled"), "expired");
    EXPECT_EQ(*wire_status("revoked"), "revoked");
    for (const char* bad : {"cleanup_pending", "tombstoned", "Active"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(error_of(wire_status(bad)), "vault_status_not_exportable");
    }
    const std::pair<const char*, const char*> health[] = {{"verified", "healthy"}, {"unverified", "unverified"},
                                                          {"degraded", "degraded"}, {"revoked", "revoked"},
                                                          {"unavailable", "invalid"}, {"error", "invalid"}};
    for (const auto& [stored, wire] : health) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(*wire_health_state(stored), wire);
    }
    EXPECT_EQ(error_of(wire_health_state("healthy")), "vault_health_state_invalid");
    const std::tuple<const char*, const char*, std::size_t> policies[] = {
        {"local-device-only", "local-device-only", 2},
        {"desktop-only", "desktop-only", 2},
        {"mobile-only", "mobile-only", 2},
        {"shared-metadata", "shared-talix-devices", 3},
        {"encrypted-trusted-device-sync-pending-grant", "trusted-device-encrypted-sync", 3}};
    for (const auto& [stored, wire, available] : policies) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(*wire_sync_policy(stored), wire);
        EXPECT_EQ(wire_availability(stored).size(), available);
    }
    EXPECT_EQ(error_of(wire_sync_policy("shared-talix-devices")), "vault_sync_policy_invalid");
    EXPECT_EQ(wire_key_kind("oauth"), "oauth-token");
    EXPECT_EQ(wire_key_kind("api_key"), "api-key");
    EXPECT_EQ(selection_role(true, 5), "default");
    EXPECT_EQ(selection_role(false, 5), "fallback");
    EXPECT_EQ(selection_role(false, 0), "standard");
    // The way back for received statuses: exact, case-sensitive.
    EXPECT_EQ(*internal_remote_status("expired"), "disabled");
    EXPECT_EQ(*internal_remote_status("deleted"), "tombstoned");
    EXPECT_EQ(error_of(internal_remote_status("Active")), "vault_sync_status_invalid");
    EXPECT_EQ(error_of(internal_remote_status("disabled")), "vault_sync_status_invalid");
}

class VaultSyncExport : public SyncSuite {
protected:
    std::string made(const std::string& label, const std::string& secret, json::Value extra = json::Value::object()) {
        const auto answer = create(label, secret, std::move(extra));
        EXPECT_TRUE(answer.ok) << answer.error();
        return entry_with_label(answer, std::string(unicode::trim_whitespace(label)));
    }
};

TEST_F(VaultSyncExport, ExportsTheRedactedEntriesAndDeletionsOfThisDevice) {
    ASSERT_TRUE(unlock().ok);
    const std::string a = made("  Work key  ", SECRET_A, {{"syncPolicy", "shared-metadata"}, {"priority", 5}});
    const std::string b = made("Claude", SECRET_B, {{"priority", 5}});
    const std::string c = made("Spare", "sk-projection-test-secret-0003", {{"priority", 0}});
    const std::string d = made("Pending", "sk-projection-test-secret-0004");
    exec("UPDATE vault_entries SET status = 'disabled', health_state = 'error' WHERE entry_id = '" + b + "'");
    exec("UPDATE vault_entries SET status = 'cleanup_pending' WHERE entry_id = '" + d + "'");
    exec("UPDATE vault_entries SET revision = 4 WHERE entry_id = '" + c + "'");
    // A deletion another device shared is not this device's to export.
    exec("INSERT INTO vault_tombstones (owner_account_ref, entry_id, provider_id, source_device_id, revision, deleted_at)"
         " VALUES ('account.7', 'vault.entry.fromphone', 'openai', 'ondova.phone.0001', 2, '" + std::string(T0) + "')");
    const auto answer = call("read_api_vault_sync_projection", {{"input", intent()}});
    ASSERT_TRUE(answer.ok) << answer.error();
    const json::Value& p = answer.value;
    EXPECT_EQ(p["accountRef"], "account.7");
    const std::string device = p["sourceDeviceId"].get<std::string>();
    EXPECT_TRUE(device.starts_with("talix.desktop."));
    ASSERT_EQ(p["entries"].size(), 3u) << "the entry waiting for clean-up is left out";
    // By revision, then entry id: c (revision 4) comes last.
    EXPECT_EQ(p["entries"][2]["entryId"], c);
    const json::Value* work = nullptr;
    const json::Value* claude = nullptr;
    for (const auto& entry : p["entries"]) {
        EXPECT_EQ(entry.size(), 20u) << entry.dump();
        EXPECT_FALSE(entry.contains("grantId"));
        EXPECT_FALSE(entry.contains("authorizationReceiptId"));
        EXPECT_EQ(entry["ownerDeviceId"], device);
        EXPECT_EQ(entry["redacted"], true);
        EXPECT_EQ(entry["secretSyncAuthorized"], false);
        if (entry["entryId"] == a) work = &entry;
        if (entry["entryId"] == b) claude = &entry;
    }
    ASSERT_TRUE(work && claude);
    EXPECT_EQ((*work)["label"], "Work key") << "exported trimmed";
    EXPECT_EQ((*work)["selectionRole"], "default");
    EXPECT_EQ((*work)["syncPolicy"], "shared-talix-devices");
    EXPECT_EQ((*work)["availability"], json::Value({"this-device", "trusted-desktop", "shared-talix-devices"}));
    EXPECT_EQ((*work)["vaultId"], "vault.account.7");
    EXPECT_EQ((*claude)["status"], "expired");
    EXPECT_EQ((*claude)["healthState"], "invalid");
    EXPECT_EQ((*claude)["selectionRole"], "fallback");
    EXPECT_EQ((*claude)["provider"], "anthropic");
    EXPECT_EQ((*claude)["availability"], json::Value({"this-device", "trusted-desktop"}));
    EXPECT_TRUE(p["tombstones"].empty());
    const std::string text = p.dump();
    for (const char* secret : {SECRET_A, SECRET_B, "sk-projection-test-secret-0003", "vault.secret."}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(text.find(secret), std::string::npos);
    }
}

TEST_F(VaultSyncExport, ADeletedEntryIsExportedAsItsTombstone) {
    ASSERT_TRUE(unlock().ok);
    const std::string a = made("Gone soon", SECRET_A);
    const auto deleted =
        call("delete_api_vault_entry", input({{"requestId", vault_fixture::request_id()}, {"entryId", a},
                                              {"expectedRevision", 1}}));
    ASSERT_TRUE(deleted.ok) << deleted.error();
    auto s = open_store();
    const auto projection = export_sync_projection(*s.store);
    ASSERT_TRUE(projection) << projection.error();
    EXPECT_TRUE(projection->entries.empty());
    ASSERT_EQ(projection->tombstones.size(), 1u);
    EXPECT_EQ(projection->tombstones[0].entry_id, a);
    EXPECT_EQ(projection->tombstones[0].provider_id, "openai");
}

// Regression: one stored row the export refused failed the whole export,
// so every phone pull stopped on it. The row is held back with its reason,
// the rest is exported, and a stale provider name can be repaired.
TEST_F(VaultSyncExport, ABadRowIsHeldBackWithItsReasonAndTheRestIsExported) {
    ASSERT_TRUE(unlock().ok);
    const std::string good = made("Good row", SECRET_B);
    struct Case {
        const char* name;
        std::string sql;  // {id} stands for the entry
        std::string code;
        bool repairable;
    };
    const Case cases[] = {
        {"provider label no longer canonical", "UPDATE vault_entries SET provider_label = 'Open AI' WHERE entry_id = '{id}'",
         "vault_provider_metadata_requires_repair", true},
        {"label of 121 bytes", "UPDATE vault_entries SET friendly_label = '" + std::string(111, 'w') + " long label' "
         "WHERE entry_id = '{id}'", "vault_friendly_label_invalid_or_secret_shaped", false},
        {"unknown provider", "UPDATE vault_entries SET provider_id = 'nobody', provider_label = 'Nobody' "
         "WHERE entry_id = '{id}'", "vault_provider_unknown_choose_provider", false},
        {"capabilities unreadable", "UPDATE vault_entries SET capabilities_json = '{' WHERE entry_id = '{id}'",
         "vault_capabilities_storage_invalid", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string label = std::string("Row ") + c.name;
        const std::string id = made(label.substr(0, 40), SECRET_A);
        std::string sql = c.sql;
        sql.replace(sql.find("{id}"), 4, id);
        exec(sql);
        const auto answer = call("read_api_vault_sync_projection", {{"input", intent()}});
        ASSERT_TRUE(answer.ok) << answer.error();
        ASSERT_EQ(answer.value["entries"].size(), 1u) << answer.value.dump();
        EXPECT_EQ(answer.value["entries"][0]["entryId"], good);
        const auto held = call("list_api_vault_sync_held_back", {{"input", intent()}});
        ASSERT_TRUE(held.ok) << held.error();
        ASSERT_EQ(held.value.size(), 1u) << held.value.dump();
        EXPECT_EQ(held.value[0]["entryId"], id);
        EXPECT_EQ(held.value[0]["code"], c.code);
        EXPECT_EQ(held.value[0]["repairable"], c.repairable);
        EXPECT_TRUE(held.value[0]["reason"].get<std::string>().find("not shared with the phone") != std::string::npos)
            << held.value[0].dump();
        // Out of the export (a deleted entry), so the next row stands alone.
        exec("UPDATE vault_entries SET status = 'tombstoned' WHERE entry_id = '" + id + "'");
    }

    // The repair writes the catalog's names back, locked or not, and the
    // entry is exported again.
    const std::string stale = made("Stale provider", SECRET_A);
    exec("UPDATE vault_entries SET provider_label = 'Open AI' WHERE entry_id = '" + stale + "'");
    ASSERT_TRUE(call("lock_api_vault", {{"input", intent()}}).ok);
    const auto revision_of = [&] {
        return count("SELECT revision FROM vault_entries WHERE entry_id = '" + stale + "'");
    };
    json::Value repair = intent();
    repair["requestId"] = "request.repair.one";
    repair["entryId"] = stale;
    repair["expectedRevision"] = revision_of() + 1;
    const auto raced = call("repair_api_vault_sync_entry", {{"input", repair}});
    EXPECT_EQ(raced.ok ? "" : raced.error(), "vault_entry_revision_or_status_changed");
    repair["requestId"] = "request.repair.two";
    repair["expectedRevision"] = revision_of();
    const auto repaired = call("repair_api_vault_sync_entry", {{"input", repair}});
    ASSERT_TRUE(repaired.ok) << repaired.error();
    EXPECT_EQ(repaired.value, json::Value::array());
    EXPECT_EQ(text("SELECT provider_id || '|' || provider_label FROM vault_entries WHERE entry_id = '" + stale + "'"),
              "openai|OpenAI");
    const auto exported = call("read_api_vault_sync_projection", {{"input", intent()}});
    ASSERT_TRUE(exported.ok) << exported.error();
    EXPECT_EQ(exported.value["entries"].size(), 2u);
}

TEST_F(VaultSyncExport, TheCommandNeedsTheCurrentAuthorityButNoUnlock) {
    ASSERT_TRUE(unlock().ok);
    made("Locked read", SECRET_A);
    ASSERT_TRUE(call("lock_api_vault", {{"input", intent()}}).ok);
    const auto locked = call("read_api_vault_sync_projection", {{"input", intent()}});
    ASSERT_TRUE(locked.ok) << locked.error();
    EXPECT_EQ(locked.value["entries"].size(), 1u);
    const auto stale = call("read_api_vault_sync_projection",
                            {{"input", {{"expectedAccountRef", "account.7"}, {"expectedAuthorityRevision", revision() + 1}}}});
    EXPECT_EQ(stale.ok ? "" : stale.error(), "account_authority_changed: retry under the current account");
    const auto bad = call("read_api_vault_sync_projection", {{"input", {{"expectedAccountRef", "account.7"}}}});
    EXPECT_FALSE(bad.ok);
}

}  // namespace projection_test
}  // namespace talix::vault
