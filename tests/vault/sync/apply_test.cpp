// Applying a trusted device's projection on the real workspace database:
// the trust and session check, the idempotent replay and the reused request
// id, the revision and tombstone rules against stored rows, the one default
// per source device, entries stored with the status "deleted" hidden from
// the snapshot, and refusals that leave every table as it was.
#include <gtest/gtest.h>

#include "sync_fixture.h"
#include "vault/vocabulary.h"

namespace talix::vault {
namespace apply_test {

using namespace sync_fixture;

class VaultSyncApply : public SyncSuite {
protected:
    std::optional<std::int64_t> remote_revision(const std::string& entry_id, const std::string& source = PHONE) {
        const auto value = text("SELECT revision FROM vault_remote_metadata_projection WHERE entry_id = '" + entry_id +
                                "' AND source_device_id = '" + source + "'");
        if (!value) return std::nullopt;
        return std::stoll(*value);
    }
    std::int64_t is_default(const std::string& entry_id, const std::string& source = PHONE) {
        return count("SELECT is_default FROM vault_remote_metadata_projection WHERE entry_id = '" + entry_id +
                     "' AND source_device_id = '" + source + "'");
    }
};

// Also a regression: the snapshot's read of remote rows checked entry ids
// with the local rule (32 hex digits), so one admitted id of another
// device's form ("vault.entry.phone-one") failed every later snapshot.
TEST_F(VaultSyncApply, StoresTheStoredVocabularyAndListsItInTheSnapshot) {
    trust_phone();
    auto s = open_store();
    auto entry = remote_entry("vault.entry.phone-one", 3);
    entry.key_kind = "oauth-token";
    entry.health_state = "invalid";
    entry.status = "expired";
    const auto applied = apply(s, "request.apply.0001", remote_projection({entry}));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(applied->idempotent);
    ASSERT_EQ(applied->snapshot.remote_metadata.size(), 1u);
    const ApiVaultEntry& row = applied->snapshot.remote_metadata[0];
    EXPECT_EQ(row.device_id, PHONE);
    EXPECT_EQ(row.provider_label, "OpenAI") << "the label comes from the catalog, not the wire";
    EXPECT_EQ(row.credential_kind, "oauth");
    EXPECT_EQ(row.health_state, "unavailable");
    EXPECT_EQ(row.status, "disabled");
    EXPECT_EQ(row.sync_policy, "shared-metadata");
    EXPECT_EQ(row.device_availability, "remote_metadata_only");
    EXPECT_EQ(row.source, "remote-metadata");
    EXPECT_EQ(row.local_secret_state, "metadata-only");
    EXPECT_EQ(row.revision, 3);
    EXPECT_EQ(text("SELECT result || ':' || detail_code || ':' || action FROM vault_operation_receipts"
                   " WHERE request_id = 'request.apply.0001'"),
              "applied:vault_redacted_metadata_and_tombstones_applied:apply-sync-metadata");
}

TEST_F(VaultSyncApply, TrustAndSessionMustBothGrantPush) {
    struct Case {
        const char* name;
        std::string trust_scopes;
        std::string session_scopes;
        std::string expires_at;
        std::string error;
    };
    const Case cases[] = {
        {"both grant push", R"(["sync.push"])", R"(["sync.push"])", "2999-01-01T00:00:00.000Z", ""},
        {"session without push", R"(["sync.push"])", R"(["sync.pull"])", "2999-01-01T00:00:00.000Z",
         "vault_sync_authenticated_session_not_authorized"},
        {"trust without push", R"(["sync.pull"])", R"(["sync.push"])", "2999-01-01T00:00:00.000Z",
         "vault_sync_authenticated_session_not_authorized"},
        {"session expired", R"(["sync.push"])", R"(["sync.push"])", "2020-01-01T00:00:00.000Z",
         "vault_sync_authenticated_session_not_authorized"},
        {"trust scopes not an array", R"({"sync.push":true})", R"(["sync.push"])", "2999-01-01T00:00:00.000Z",
         "vault_sync_trust_scopes_invalid"},
        {"session scopes hold a number", R"(["sync.push"])", R"(["sync.push",1])", "2999-01-01T00:00:00.000Z",
         "vault_sync_session_scopes_invalid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string device = "ondova.device." + std::to_string(++n) + "x";
        const std::string session = "session.case." + std::to_string(n) + "x";
        trust(device, "trust.case." + std::to_string(n), session, c.trust_scopes, c.session_scopes, c.expires_at);
        auto s = open_store();
        auto entry = remote_entry("vault.entry.case" + std::to_string(n));
        entry.owner_device_id = device;
        ApiVaultSyncProjection projection = remote_projection({entry});
        projection.source_device_id = device;
        const std::int64_t before = sync_rows();
        const auto applied = apply(s, "request.case.000" + std::to_string(n), projection,
                                   VaultPushSource{device, session, "request.push.0001"});
        EXPECT_EQ(error_of(applied), c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(sync_rows(), before) << "a refusal writes nothing";
        }
    }
    exec("UPDATE ondova_device_sessions SET revoked_at = '" + std::string(T0) + "' WHERE session_id = 'session.case.1x'");
    auto s = open_store();
    auto entry = remote_entry("vault.entry.revoked");
    entry.owner_device_id = "ondova.device.1x";
    ApiVaultSyncProjection projection = remote_projection({entry});
    projection.source_device_id = "ondova.device.1x";
    EXPECT_EQ(error_of(apply(s, "request.revoked.01", projection,
                             VaultPushSource{"ondova.device.1x", "session.case.1x", "request.push.0001"})),
              "vault_sync_authenticated_session_not_authorized");
}

TEST_F(VaultSyncApply, ProvenanceIsCheckedBeforeAnythingIsWritten) {
    trust_phone();
    auto s = open_store();
    struct Case {
        const char* name;
        std::function<void(ApiVaultSyncProjection&, VaultPushSource&, std::string&)> edit;
        std::string error;
    };
    const std::string own_device = s->device_id();
    const Case cases[] = {
        {"this desktop's vault device id",
         [&](auto& p, auto&, auto&) {
             p.source_device_id = own_device;
             p.entries[0].owner_device_id = own_device;
         },
         "vault_sync_source_must_be_remote"},
        {"another signing device", [](auto&, auto& source, auto&) { source.device_id = "ondova.phone.0002"; },
         "vault_sync_authenticated_device_mismatch"},
        {"request id malformed", [](auto&, auto&, auto& id) { id = "bad id"; }, "vault_request_id_invalid"},
        {"source request id malformed", [](auto&, auto& source, auto&) { source.request_id = "x"; },
         "vault_request_id_invalid"},
        {"session id malformed", [](auto&, auto& source, auto&) { source.session_id = "a b"; },
         "vault_request_id_invalid"},
        {"a bad projection", [](auto& p, auto&, auto&) { p.account_ref = "account.8"; },
         "vault_sync_account_ref_mismatch"},
    };
    const std::int64_t before = sync_rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApiVaultSyncProjection projection = remote_projection({remote_entry("vault.entry.provenance")});
        VaultPushSource source = phone_source();
        std::string request_id = "request.provenance.01";
        c.edit(projection, source, request_id);
        EXPECT_EQ(error_of(apply(s, request_id, projection, source)), c.error);
        EXPECT_EQ(sync_rows(), before);
    }
}

TEST_F(VaultSyncApply, ARepeatedRequestAnswersItsFirstReceiptAndWritesNothing) {
    trust_phone();
    auto s = open_store();
    const auto projection = remote_projection({remote_entry("vault.entry.replay")});
    const auto first = apply(s, "request.replay.0001", projection);
    ASSERT_TRUE(first) << first.error();
    const std::int64_t rows = sync_rows();
    // The same projection in another order is the same request.
    auto reordered = projection;
    std::reverse(reordered.entries[0].capabilities.begin(), reordered.entries[0].capabilities.end());
    const auto second = apply(s, "request.replay.0001", reordered);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->idempotent);
    EXPECT_EQ(second->receipt_id, first->receipt_id);
    EXPECT_EQ(sync_rows(), rows);
    auto changed = projection;
    changed.entries[0].label = "Changed label";
    EXPECT_EQ(error_of(apply(s, "request.replay.0001", changed)), "vault_request_id_reused_with_different_metadata");
    EXPECT_EQ(sync_rows(), rows);
}

TEST_F(VaultSyncApply, RevisionsAndTombstonesDecideWhatIsStored) {
    trust_phone();
    auto s = open_store();
    int request = 0;
    const auto next = [&] { return "request.rules." + std::to_string(++request) + "x"; };
    const std::string id = "vault.entry.rules";
    ASSERT_TRUE(apply(s, next(), remote_projection({remote_entry(id, 5)})));
    // Older or equal revisions leave the row; a newer one replaces it.
    auto older = remote_entry(id, 2);
    older.label = "Older";
    ASSERT_TRUE(apply(s, next(), remote_projection({older})));
    auto same = remote_entry(id, 5);
    same.label = "Same";
    ASSERT_TRUE(apply(s, next(), remote_projection({same})));
    EXPECT_EQ(text("SELECT friendly_label FROM vault_remote_metadata_projection WHERE entry_id = '" + id + "'"),
              "Phone key");
    // A tombstone below the row's revision deletes nothing but is recorded.
    ASSERT_TRUE(apply(s, next(), remote_projection({}, {{id, "openai", 4, T0}})));
    EXPECT_EQ(remote_revision(id), 5);
    EXPECT_EQ(count("SELECT revision FROM vault_tombstones WHERE entry_id = '" + id + "'"), 4);
    // At the row's revision it deletes the row.
    ASSERT_TRUE(apply(s, next(), remote_projection({}, {{id, "openai", 5, T0}})));
    EXPECT_EQ(remote_revision(id), std::nullopt);
    // Any device's tombstone at an equal or higher revision skips an entry.
    ASSERT_TRUE(apply(s, next(), remote_projection({remote_entry(id, 5)})));
    EXPECT_EQ(remote_revision(id), std::nullopt);
    ASSERT_TRUE(apply(s, next(), remote_projection({remote_entry(id, 6)})));
    EXPECT_EQ(remote_revision(id), 6);
    // An older tombstone does not replace a newer one.
    ASSERT_TRUE(apply(s, next(), remote_projection({}, {{"vault.entry.other", "openai", 9, T0}})));
    ASSERT_TRUE(apply(s, next(), remote_projection({}, {{"vault.entry.other", "anthropic", 3, T0}})));
    EXPECT_EQ(text("SELECT provider_id || ':' || revision FROM vault_tombstones WHERE entry_id = 'vault.entry.other'"),
              "openai:9");
    // This desktop's own deletion counts as well: a local tombstone at 3.
    exec("INSERT INTO vault_tombstones (owner_account_ref, entry_id, provider_id, source_device_id, revision, deleted_at)"
         " VALUES ('account.7', 'vault.entry.localgone', 'openai', '" + s->device_id() + "', 3, '" + T0 + "')");
    ASSERT_TRUE(apply(s, next(), remote_projection({remote_entry("vault.entry.localgone", 3)})));
    EXPECT_EQ(remote_revision("vault.entry.localgone"), std::nullopt);
    ASSERT_TRUE(apply(s, next(), remote_projection({remote_entry("vault.entry.localgone", 4)})));
    EXPECT_EQ(remote_revision("vault.entry.localgone"), 4);
}

TEST_F(VaultSyncApply, OneDefaultPerSourceDevice) {
    trust_phone();
    trust("ondova.tablet.0001", "trust.tablet", "session.tablet.01");
    auto s = open_store();
    const auto as_default = [](VaultSyncMetadataEntry e) {
        e.selection_role = "default";
        return e;
    };
    ASSERT_TRUE(apply(s, "request.default.01", remote_projection({as_default(remote_entry("vault.entry.first"))})));
    auto tablet = as_default(remote_entry("vault.entry.tablet"));
    tablet.owner_device_id = "ondova.tablet.0001";
    auto tablet_projection = remote_projection({tablet});
    tablet_projection.source_device_id = "ondova.tablet.0001";
    ASSERT_TRUE(apply(s, "request.default.02", tablet_projection,
                      VaultPushSource{"ondova.tablet.0001", "session.tablet.01", "request.push.0002"}));
    ASSERT_TRUE(apply(s, "request.default.03", remote_projection({as_default(remote_entry("vault.entry.second"))})));
    EXPECT_EQ(is_default("vault.entry.first"), 0);
    EXPECT_EQ(remote_revision("vault.entry.first"), 1) << "clearing the default keeps the revision";
    EXPECT_EQ(is_default("vault.entry.second"), 1);
    EXPECT_EQ(is_default("vault.entry.tablet", "ondova.tablet.0001"), 1) << "another device's default stays";
    // A default that is not newer than its row clears nothing.
    ASSERT_TRUE(apply(s, "request.default.04", remote_projection({as_default(remote_entry("vault.entry.first"))})));
    EXPECT_EQ(is_default("vault.entry.second"), 1);
    // The snapshot lists each device's default first.
    const auto snapshot = s->snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_EQ(snapshot->remote_metadata.size(), 3u);
    EXPECT_EQ(snapshot->remote_metadata[0].entry_id, "vault.entry.second");
    EXPECT_EQ(snapshot->remote_metadata[2].entry_id, "vault.entry.tablet");
}

TEST_F(VaultSyncApply, DeletedEntriesAreStoredHiddenAndEmptyProjectionsKeepAReceipt) {
    trust_phone();
    auto s = open_store();
    auto deleted = remote_entry("vault.entry.deleted");
    deleted.status = "deleted";
    const auto applied = apply(s, "request.deleted.01", remote_projection({deleted}));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(text("SELECT status FROM vault_remote_metadata_projection WHERE entry_id = 'vault.entry.deleted'"),
              "tombstoned");
    EXPECT_TRUE(applied->snapshot.remote_metadata.empty());
    const auto empty = apply(s, "request.empty.0001", remote_projection());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE request_id = 'request.empty.0001'"), 1);
}

// Regression: with the local limit of 120 bytes on remote labels, one
// admitted label of 121 to 160 bytes failed every later snapshot, and every
// application answered an error after committing.
TEST_F(VaultSyncApply, ARemoteLabelOf160BytesStaysReadable) {
    trust_phone();
    auto s = open_store();
    auto entry = remote_entry("vault.entry.longlabel");
    entry.label = std::string(150, 'l') + " phone key";
    const auto applied = apply(s, "request.label.0001", remote_projection({entry}));
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_EQ(applied->snapshot.remote_metadata.size(), 1u);
    EXPECT_EQ(applied->snapshot.remote_metadata[0].friendly_label.size(), 160u);
    ASSERT_TRUE(unlock().ok);
    const auto read = call("read_api_vault", {{"input", intent()}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["remoteMetadata"].size(), 1u);
}

// The snapshot is built after the commit: a stored row the read refuses
// fails the call, yet the application and its receipt stay, and the repeat
// answers idempotently (it fails the same way while the row is bad).
TEST_F(VaultSyncApply, ASnapshotFailureAfterTheCommitKeepsTheWork) {
    trust_phone();
    auto s = open_store();
    exec("INSERT INTO vault_remote_metadata_projection (owner_account_ref, source_device_id, entry_id, provider_id,"
         " provider_label, friendly_label, credential_kind, priority, is_default, health_state, capabilities_json,"
         " quota_state, device_availability, sync_policy, status, revision, updated_at) VALUES ('account.7',"
         " 'ondova.other.0001', 'vault.entry.broken', 'openai', 'OpenAI', 'Broken', 'api_key', 0, 0, 'verified',"
         " 'not json', 'unknown', 'remote_metadata_only', 'desktop-only', 'active', 1, '" + std::string(T0) + "')");
    const auto applied = apply(s, "request.after.0001", remote_projection({remote_entry("vault.entry.after")}));
    EXPECT_EQ(error_of(applied), "vault_capabilities_storage_invalid");
    EXPECT_EQ(remote_revision("vault.entry.after"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE request_id = 'request.after.0001'"), 1);
}

}  // namespace apply_test
}  // namespace talix::vault
