// The vault's metadata both ways through the real sync routes with the
// independent phone: the served pull publishes this desktop's entries and
// deletions (made through the vault's commands) as signed, hash-chained
// events of 19 and 11 data members with no secret; the phone's own upserts,
// tombstones and index event are screened, stored and applied; a repeated
// push applies nothing twice; events naming another account or device are
// refused before the ledger stores them; and an entry the export cannot
// publish is held back while the rest syncs, until it is repaired.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account_authority.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "vault/authority.h"
#include "vault/commands.h"
#include "vault/sync/commands.h"

namespace talix::ondova::listener {
namespace vault_routes_test {

constexpr const char* SECRET_A = "sk-vault-route-secret-000001";
constexpr const char* SECRET_B = "sk-vault-route-secret-000002";
constexpr const char* PHONE_DEVICE = "device.phone.one";

class VaultRoutesTest : public testing::PhoneRoutesTest {
protected:
    void pair() {
        const auto paired = phone({"pair", create_code(), "account.42", "one"});
        ASSERT_EQ(paired["status"], 200) << paired.dump();
    }
    std::int64_t revision() {
        auto current = accounts::authority::current(db());
        EXPECT_TRUE(current && *current);
        return current && *current ? (*current)->authority_revision : 0;
    }
    // A vault entry made through the vault's create command; its id.
    std::string made(const std::string& label, const std::string& secret) {
        EXPECT_TRUE(vault::set_vault_owner_unlocked("account.42", revision(), true));
        vault::CreateApiVaultEntryCommandInput input;
        input.expected_account_ref = "account.42";
        input.expected_authority_revision = revision();
        input.request_id = "request.create." + label;
        input.friendly_label = label;
        input.secret = secret;
        input.sync_policy = "shared-metadata";
        auto created = vault::create_api_vault_entry(input);
        EXPECT_TRUE(created) << created.error();
        if (!created) return "";
        for (const auto& entry : created->snapshot.local_entries)
            if (entry.friendly_label == label) return entry.entry_id;
        return "";
    }
    std::int64_t ledger_rows() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger"); }
    std::int64_t applications() {
        return count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'apply-sync-metadata'");
    }
};

TEST_F(VaultRoutesTest, ThePhonePullsTheDesktopsVaultAndPushesItsOwn) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const std::string kept = made("Desk", SECRET_A);
    const std::string gone = made("Spare", SECRET_B);
    ASSERT_FALSE(kept.empty() || gone.empty());
    vault::EntryRevisionCommandInput deletion{"account.42", revision(), "request.delete.spare", gone, 1};
    ASSERT_TRUE(vault::delete_api_vault_entry(deletion));

    const std::string stream = "stream.vault.metadata.account.42." + m_identity.device_id;
    for (const char* pass : {"first pull", "second pull"}) {
        SCOPED_TRACE(pass);
        const auto pulled = phone({"pull-stream", stream, "1", m_identity.public_key.value});
        ASSERT_EQ(pulled["status"], 200) << pulled.dump();
        EXPECT_EQ(pulled["chainValid"], true) << pulled.dump();
        EXPECT_EQ(pulled["signaturesValid"], true) << pulled.dump();
        ASSERT_EQ(pulled["events"].size(), 2u) << pulled.dump();
        const json::Value& upsert = pulled["events"][0];
        const json::Value& tombstone = pulled["events"][1];
        EXPECT_EQ(upsert["streamSequence"], 1);
        EXPECT_EQ(tombstone["streamSequence"], 2);
        EXPECT_EQ(upsert["payload"]["eventType"], "vault.metadata.upserted");
        EXPECT_EQ(upsert["entityId"], kept);
        EXPECT_EQ(upsert["payload"]["data"].size(), 19u) << upsert.dump();
        EXPECT_FALSE(upsert["payload"]["data"].contains("revision"));
        EXPECT_EQ(upsert["payload"]["data"]["ownerDeviceId"], m_identity.device_id);
        EXPECT_EQ(upsert["origin"]["deviceId"], m_identity.device_id);
        EXPECT_EQ(tombstone["payload"]["eventType"], "vault.metadata.tombstoned");
        EXPECT_EQ(tombstone["tombstone"], true);
        EXPECT_EQ(tombstone["entityId"], gone);
        EXPECT_EQ(tombstone["payload"]["data"].size(), 11u) << tombstone.dump();
        EXPECT_EQ(tombstone["payload"]["data"]["label"], "Deleted openai credential");
        const std::string text = pulled.dump();
        EXPECT_EQ(text.find(SECRET_A), std::string::npos);
        EXPECT_EQ(text.find(SECRET_B), std::string::npos);
        EXPECT_EQ(text.find("vault.secret."), std::string::npos) << "no keyring locator";
    }

    // The phone's own metadata: an entry, its vault's index, then a deletion.
    const auto upsert = phone({"push", "request.vault.1", "vault-1", "1", "1", "vault-upsert:vault.entry.phone-a:1"});
    ASSERT_EQ(upsert["status"], 202) << upsert.dump();
    EXPECT_EQ(text("SELECT source_device_id || ':' || status || ':' || revision FROM vault_remote_metadata_projection"
                   " WHERE entry_id = 'vault.entry.phone-a'"),
              std::string(PHONE_DEVICE) + ":active:1");
    const auto index = phone({"push", "request.vault.2", "vault-2", "2", "1", "vault-index"});
    ASSERT_EQ(index["status"], 202) << index.dump();
    const auto deleted = phone({"push", "request.vault.3", "vault-3", "3", "1", "vault-tombstone:vault.entry.phone-a:2"});
    ASSERT_EQ(deleted["status"], 202) << deleted.dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_remote_metadata_projection WHERE entry_id = 'vault.entry.phone-a'"), 0);
    EXPECT_EQ(text("SELECT source_device_id || ':' || revision FROM vault_tombstones"
                   " WHERE entry_id = 'vault.entry.phone-a'"),
              std::string(PHONE_DEVICE) + ":2");
    EXPECT_EQ(applications(), 2) << "one application per entry event; the index event applies nothing";

    // The same push again: its first receipt, nothing applied twice.
    const std::int64_t rows = ledger_rows();
    const auto repeated = phone({"push", "", "", "0", "0"});
    ASSERT_EQ(repeated["status"], 202) << repeated.dump();
    EXPECT_EQ(repeated["reply"]["receiptId"], deleted["reply"]["receiptId"]);
    EXPECT_EQ(applications(), 2);
    EXPECT_EQ(ledger_rows(), rows);

    // Events whose data names another account or device are refused before
    // the ledger stores them.
    const struct {
        const char* name;
        std::string kind;
    } foreign[] = {
        {"another account", "vault-upsert:vault.entry.phone-x:1:account.43:device.phone.one"},
        {"another device", "vault-upsert:vault.entry.phone-y:1:account.42:device.phone.two"},
    };
    for (const auto& f : foreign) {
        SCOPED_TRACE(f.name);
        const auto refused = phone({"push", std::string("request.foreign.") + f.name[8], std::string("foreign-") + f.name[8],
                                    "4", "1", f.kind});
        EXPECT_EQ(refused["status"], 422) << refused.dump();
        EXPECT_EQ(refused["reply"]["error"], "invalid_sync_push: vault_sync_event_metadata_authority_invalid");
        EXPECT_EQ(ledger_rows(), rows);
        EXPECT_EQ(applications(), 2);
    }
}

// Regression: a stored entry the export refused stopped every pull with
// "vault_continuity_export: vault_provider_metadata_requires_repair", and
// the peer error showed "[REDACTED]" for the reason. The entry is held back
// with its reason, every other event is pulled, and once repaired through
// the vault's command the entry syncs too.
TEST_F(VaultRoutesTest, AnEntryNeedingRepairIsHeldBackAndEverythingElseSyncs) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const std::string good = made("Working", SECRET_B);
    const std::string entry = made("Broken", SECRET_A);
    ASSERT_TRUE(db().execute("UPDATE vault_entries SET provider_label = 'Open AI' WHERE entry_id = ?1", entry));
    const std::string stream = "stream.vault.metadata.account.42." + m_identity.device_id;
    const auto pulled = phone({"pull-stream", stream, "5", m_identity.public_key.value});
    ASSERT_EQ(pulled["status"], 200) << pulled.dump();
    ASSERT_EQ(pulled["events"].size(), 1u) << pulled.dump();
    EXPECT_EQ(pulled["events"][0]["entityId"], good);
    EXPECT_EQ(text("SELECT coalesce(last_peer_error_code, '') FROM ondova_sync_state"), "");

    const vault::VaultAuthorityIntent intent{"account.42", revision()};
    const auto held = vault::list_api_vault_sync_held_back(intent);
    ASSERT_TRUE(held) << held.error();
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0].entry_id, entry);
    EXPECT_EQ((*held)[0].code, "vault_provider_metadata_requires_repair");
    EXPECT_TRUE((*held)[0].repairable);

    vault::EntryRevisionCommandInput repair;
    repair.expected_account_ref = "account.42";
    repair.expected_authority_revision = revision();
    repair.request_id = "request.repair.broken";
    repair.entry_id = entry;
    repair.expected_revision = (*held)[0].revision;
    const auto repaired = vault::repair_api_vault_sync_entry(repair);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_TRUE(repaired->empty());
    const auto again = phone({"pull-stream", stream, "5", m_identity.public_key.value});
    ASSERT_EQ(again["status"], 200) << again.dump();
    ASSERT_EQ(again["events"].size(), 2u) << again.dump();
    EXPECT_EQ(again["events"][1]["entityId"], entry);
}

}  // namespace vault_routes_test
}  // namespace talix::ondova::listener
