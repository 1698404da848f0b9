// The vault store's operations on a real workspace database and the suite's
// private gnome-keyring, with a secret store that refuses writes, reads or
// deletes on request: creation in two phases, update, default selection,
// two-phase delete and its clean-up retry, the legacy claim, reveal, the
// verification halves and the snapshot's checks of stored rows.
#include <gtest/gtest.h>

#include "keyring/credential_store.h"
#include "storage/sqlite.h"
#include "vault_fixture.h"

namespace talix::vault {
namespace store_test {

using vault_fixture::request_id;

class VaultStoreOps : public vault_fixture::VaultSuite {
protected:
    Result<ApiVaultMutationOutcome> create(OpenStore& s, const std::string& label, const std::string& secret,
                                           bool is_default = false, std::int64_t priority = 0,
                                           std::optional<std::string> provider = std::nullopt,
                                           std::string id = request_id()) {
        return s->create_entry(CreateApiVaultEntryInput{id, provider, label, SecretString(std::string_view(secret)),
                                                        priority, is_default, "desktop-only"});
    }
    static const ApiVaultEntry* find(const ApiVaultSnapshot& snapshot, std::string_view label) {
        for (const auto& e : snapshot.local_entries)
            if (e.friendly_label == label) return &e;
        return nullptr;
    }
    // Rows of every table a refused mutation must leave alone.
    std::int64_t written_rows() {
        return count("SELECT (SELECT COUNT(*) FROM vault_entries) + (SELECT COUNT(*) FROM vault_operation_receipts) +"
                     " (SELECT COUNT(*) FROM vault_cleanup_queue) + (SELECT COUNT(*) FROM vault_tombstones)");
    }
};

TEST_F(VaultStoreOps, CreationStoresTheTrimmedSecretAndDecidesTheDefault) {
    auto s = open_store();
    auto first = create(s, "Work", "  sk-first-secret-0001  ");
    ASSERT_TRUE(first) << first.error();
    const ApiVaultEntry* work = find(first->snapshot, "Work");
    ASSERT_TRUE(work);
    EXPECT_TRUE(work->is_default) << "the first active entry becomes the default";
    EXPECT_EQ(work->status, "active");
    EXPECT_EQ(work->revision, 1);
    EXPECT_EQ(work->provider_id, "openai");
    EXPECT_EQ(work->health_state, "unverified");
    EXPECT_EQ(work->local_secret_state, "stored-unverified");
    EXPECT_EQ(work->capabilities.front(), "chat");
    EXPECT_EQ(first->snapshot.receipts.front().result, "stored");
    EXPECT_EQ(first->snapshot.receipts.front().detail_code, "vault_secret_stored_in_os_keyring");
    const auto locator = locator_of(work->entry_id);
    ASSERT_TRUE(locator);
    EXPECT_EQ(locator->size(), 45u);
    auto stored = s.secrets->load(PROVIDER_SECRET_SERVICE, *locator);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reveal(), "sk-first-secret-0001");
    EXPECT_EQ(text("SELECT state FROM vault_cleanup_queue WHERE entry_id = '" + work->entry_id + "'"), "complete");

    auto second = create(s, "Spare", "sk-or-second-0002");
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(find(second->snapshot, "Spare")->is_default);
    EXPECT_EQ(find(second->snapshot, "Spare")->provider_id, "openrouter");

    auto third = create(s, "Chosen", "xai-third-0003", true, 5, "Grok");
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(find(third->snapshot, "Chosen")->is_default);
    EXPECT_FALSE(find(third->snapshot, "Work")->is_default);
    EXPECT_EQ(find(third->snapshot, "Work")->revision, 2) << "losing the default raises the revision";
    EXPECT_EQ(third->snapshot.local_entries.front().friendly_label, "Chosen") << "default listed first";
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_entries WHERE is_default = 1"), 1);
}

TEST_F(VaultStoreOps, RefusedCreationsWriteNothing) {
    auto s = open_store();
    struct Case {
        const char* what;
        std::string request_id;
        std::string label;
        std::string secret;
        std::int64_t priority;
        std::string policy;
        std::optional<std::string> provider;
        std::string error;
    };
    const std::string ok_id = "request-0001";
    const Case cases[] = {
        {"request id of 7 bytes", "request", "Key", "sk-a", 0, "desktop-only", {}, "vault_request_id_invalid"},
        {"request id of 129 bytes", std::string(129, 'r'), "Key", "sk-a", 0, "desktop-only", {},
         "vault_request_id_invalid"},
        {"32 bare hex digits", std::string(32, 'a'), "Key", "sk-a", 0, "desktop-only", {}, "vault_request_id_invalid"},
        {"label of 121 bytes", ok_id, std::string(60, 'a') + " " + std::string(60, 'b'), "sk-a", 0, "desktop-only",
         {}, "vault_friendly_label_invalid_or_secret_shaped"},
        {"label with a tab", ok_id, "a\tb", "sk-a", 0, "desktop-only", {},
         "vault_friendly_label_invalid_or_secret_shaped"},
        {"label of 24 letters and digits", ok_id, "abcdefghijklmnopqrstuvw1", "sk-a", 0, "desktop-only", {},
         "vault_friendly_label_invalid_or_secret_shaped"},
        {"priority -1", ok_id, "Key", "sk-a", -1, "desktop-only", {}, "vault_priority_invalid"},
        {"priority 10001", ok_id, "Key", "sk-a", 10001, "desktop-only", {}, "vault_priority_invalid"},
        {"unknown policy", ok_id, "Key", "sk-a", 0, "shared-talix-devices", {}, "vault_sync_policy_invalid"},
        {"mobile-only", ok_id, "Key", "sk-a", 0, "mobile-only", {},
         "vault_mobile_only_policy_cannot_store_desktop_secret"},
        {"unknown provider", ok_id, "Key", "sk-a", 0, "desktop-only", "mistral",
         "vault_provider_unknown_choose_provider"},
        {"secret of 32769 bytes", ok_id, "Key", "sk-" + std::string(32766, 'x'), 0, "desktop-only", {},
         "vault_secret_invalid"},
        {"blank secret", ok_id, "Key", " \t\n ", 0, "desktop-only", {}, "vault_secret_invalid"},
        {"undetectable secret", ok_id, "Key", "plain-value", 0, "desktop-only", {},
         "vault_provider_auto_detection_failed_choose_provider"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto done = s->create_entry(CreateApiVaultEntryInput{c.request_id, c.provider, c.label,
                                                             SecretString(std::string_view(c.secret)), c.priority,
                                                             false, c.policy});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(written_rows(), 0);
    }
    EXPECT_EQ(s.secrets->stores, 0);
    // 32768 bytes after trimming are accepted.
    auto longest = create(s, "Longest", " sk-" + std::string(32765, 'x') + " ");
    EXPECT_TRUE(longest) << longest.error();
}

TEST_F(VaultStoreOps, RequestIdsReplayTheSameRequestAndRefuseAnyOther) {
    auto s = open_store();
    const std::string id = request_id();
    auto first = create(s, "Work", "sk-first-0001", false, 3, std::nullopt, id);
    ASSERT_TRUE(first) << first.error();
    const auto rows = written_rows();
    // The same request with another (even empty) secret: answered from the receipt.
    auto again = s->create_entry(CreateApiVaultEntryInput{id, std::nullopt, " Work ", SecretString(), 3, false,
                                                          "desktop-only"});
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->idempotent);
    EXPECT_EQ(again->receipt_id, first->receipt_id);
    EXPECT_EQ(written_rows(), rows);
    EXPECT_EQ(s.secrets->stores, 1);
    struct Case {
        const char* what;
        Result<ApiVaultMutationOutcome> outcome;
    };
    Case cases[] = {
        {"another label", create(s, "Other", "sk-x", false, 3, std::nullopt, id)},
        {"another priority", create(s, "Work", "sk-x", false, 4, std::nullopt, id)},
        {"another default wish", create(s, "Work", "sk-x", true, 3, std::nullopt, id)},
        {"another action",
         s->select_entry(id, first->snapshot.local_entries.front().entry_id, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.outcome);
        EXPECT_EQ(c.outcome.error(), "vault_request_id_reused_with_different_metadata");
    }
    // Request ids are per owner and compared byte for byte.
    auto other_owner = open_store("account.8");
    EXPECT_TRUE(create(other_owner, "Work", "sk-first-0001", false, 3, std::nullopt, id));
    auto spaced = create(s, "Work", "sk-first-0001", false, 3, std::nullopt, " " + id);
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_FALSE(spaced->idempotent);
}

TEST_F(VaultStoreOps, ARefusedKeyringWriteLeavesAFinishableCleanup) {
    auto s = open_store();
    s.secrets->refuse_store = true;
    auto refused = create(s, "Work", "sk-refused-0001");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "vault_secure_storage_write_failed");
    auto snapshot = s->snapshot().value();
    ASSERT_EQ(snapshot.local_entries.size(), 1u);
    const ApiVaultEntry& staged = snapshot.local_entries[0];
    EXPECT_EQ(staged.status, "cleanup_pending");
    EXPECT_EQ(staged.local_secret_state, "cleanup-pending");
    EXPECT_EQ(snapshot.cleanup_pending_count, 1);
    EXPECT_EQ(snapshot.receipts.front().detail_code, "vault_secure_storage_write_failed");
    EXPECT_EQ(text("SELECT state || ':' || attempts || ':' || last_error_code FROM vault_cleanup_queue"),
              "failed:1:vault_secure_storage_write_failed");
    // Not an entry to update, reveal or delete; only the retry finishes it.
    EXPECT_EQ(s->delete_entry({request_id(), staged.entry_id, 1}).error(), "vault_entry_revision_or_status_changed");
    EXPECT_EQ(s->reveal_entry(staged.entry_id).error(), "vault_entry_not_revealable");
    s.secrets->refuse_store = false;
    auto retried = s->retry_cleanup({request_id(), staged.entry_id});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_TRUE(retried->snapshot.local_entries.empty());
    EXPECT_EQ(retried->snapshot.cleanup_pending_count, 0);
    EXPECT_EQ(retried->snapshot.receipts.front().detail_code, "vault_keyring_cleanup_completed");
    EXPECT_EQ(text("SELECT provider_id || ':' || revision FROM vault_tombstones"), "openai:1");
}

TEST_F(VaultStoreOps, UpdatesChangeMetadataOnlyAtTheExpectedRevision) {
    auto s = open_store();
    auto made = create(s, "Work", "sk-update-0001");
    ASSERT_TRUE(made);
    const std::string id = made->snapshot.local_entries[0].entry_id;
    const auto locator = locator_of(id);
    auto updated = s->update_entry({request_id(), id, 1, " Renamed ", 7, false, "shared-metadata"});
    ASSERT_TRUE(updated) << updated.error();
    const ApiVaultEntry& e = updated->snapshot.local_entries[0];
    EXPECT_EQ(e.friendly_label, "Renamed");
    EXPECT_EQ(e.priority, 7);
    EXPECT_FALSE(e.is_default) << "isDefault false leaves the owner without a default";
    EXPECT_EQ(e.secret_sync_state, "not-applicable");
    EXPECT_EQ(e.revision, 2);
    EXPECT_EQ(e.provider_id, "openai");
    EXPECT_EQ(locator_of(id), locator);
    struct Case {
        const char* what;
        UpdateApiVaultEntryInput input;
        std::string error;
    };
    const Case cases[] = {
        {"stale revision", {request_id(), id, 1, "X", 0, false, "desktop-only"}, "vault_entry_revision_or_status_changed"},
        {"unknown entry", {request_id(), "vault.entry." + std::string(32, 'f'), 2, "X", 0, false, "desktop-only"},
         "vault_entry_not_found_for_account"},
        {"malformed entry", {request_id(), "vault.entry.X", 2, "X", 0, false, "desktop-only"}, "vault_entry_id_invalid"},
        {"mobile-only", {request_id(), id, 2, "X", 0, false, "mobile-only"},
         "vault_mobile_only_policy_cannot_own_desktop_secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto done = s->update_entry(c.input);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
    }
    EXPECT_EQ(count("SELECT revision FROM vault_entries"), 2);
}

TEST_F(VaultStoreOps, SelectionMovesTheDefaultAndRaisesBothRevisions) {
    auto s = open_store();
    ASSERT_TRUE(create(s, "A", "sk-aaaa-0001"));
    auto b_made = create(s, "B", "sk-bbbb-0002");
    ASSERT_TRUE(b_made);
    const ApiVaultEntry b = *find(b_made->snapshot, "B");
    auto selected = s->select_entry(request_id(), b.entry_id, b.revision);
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_TRUE(find(selected->snapshot, "B")->is_default);
    EXPECT_EQ(find(selected->snapshot, "B")->revision, 2);
    EXPECT_FALSE(find(selected->snapshot, "A")->is_default);
    EXPECT_EQ(find(selected->snapshot, "A")->revision, 2);
    EXPECT_EQ(selected->snapshot.receipts.front().result, "selected");
    EXPECT_EQ(s->select_entry(request_id(), b.entry_id, 1).error(), "vault_entry_revision_or_status_changed");
    auto again = s->select_entry(request_id(), b.entry_id, 2);
    ASSERT_TRUE(again) << "selecting the default again is no error";
    EXPECT_EQ(find(again->snapshot, "B")->revision, 3);
}

TEST_F(VaultStoreOps, DeletionTombstonesAndARefusedKeyringDeleteIsRetried) {
    auto s = open_store();
    auto made = create(s, "Work", "sk-delete-0001");
    ASSERT_TRUE(made);
    const std::string id = made->snapshot.local_entries[0].entry_id;
    const std::string locator = *locator_of(id);
    s.secrets->refuse_delete = true;
    const std::string delete_id = request_id();
    auto deleted = s->delete_entry({delete_id, id, 1});
    ASSERT_TRUE(deleted) << "a refused keyring delete is not an error: " << deleted.error();
    EXPECT_EQ(deleted->snapshot.receipts.front().result, "cleanup_pending");
    EXPECT_EQ(deleted->snapshot.receipts.front().detail_code, "vault_keyring_cleanup_retry_required");
    EXPECT_EQ(deleted->snapshot.local_entries.at(0).local_secret_state, "cleanup-pending");
    EXPECT_EQ(deleted->snapshot.cleanup_pending_count, 1);
    EXPECT_FALSE(deleted->snapshot.local_entries[0].is_default);
    EXPECT_EQ(text("SELECT state || ':' || attempts || ':' || last_error_code FROM vault_cleanup_queue"),
              "failed:1:vault_secure_storage_delete_failed");
    EXPECT_TRUE(keyring_has(PROVIDER_SECRET_SERVICE, locator));

    // The same delete again is answered from its receipt, without the keyring.
    const int deletes = s.secrets->deletes;
    auto replay = s->delete_entry({delete_id, id, 1});
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->idempotent);
    EXPECT_EQ(s.secrets->deletes, deletes);

    s.secrets->refuse_delete = false;
    auto retried = s->retry_cleanup({request_id(), id});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->snapshot.receipts.front().detail_code, "vault_keyring_cleanup_completed");
    EXPECT_EQ(retried->snapshot.cleanup_pending_count, 0);
    EXPECT_TRUE(retried->snapshot.local_entries.empty());
    EXPECT_EQ(text("SELECT state || ':' || attempts FROM vault_cleanup_queue"), "complete:2");
    EXPECT_EQ(count("SELECT revision FROM vault_tombstones"), 2);
    EXPECT_FALSE(keyring_has(PROVIDER_SECRET_SERVICE, locator));

    // A retry of the finished clean-up succeeds without the keyring and
    // rewrites the tombstone's time; a larger stored revision is kept.
    exec("UPDATE vault_tombstones SET revision = 9, deleted_at = 'old'");
    const int before = s.secrets->deletes;
    auto finished = s->retry_cleanup({request_id(), id});
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(s.secrets->deletes, before);
    EXPECT_EQ(text("SELECT revision || ':' || (deleted_at <> 'old') FROM vault_tombstones"), "9:1");
    EXPECT_EQ(text("SELECT attempts FROM vault_cleanup_queue"), "3");
}

TEST_F(VaultStoreOps, DeletionAndRetryRefusals) {
    auto s = open_store();
    auto made = create(s, "Work", "sk-refusal-0001");
    ASSERT_TRUE(made);
    const std::string id = made->snapshot.local_entries[0].entry_id;
    EXPECT_EQ(s->delete_entry({request_id(), id, 0}).error(), "vault_entry_revision_or_status_changed");
    EXPECT_EQ(s->retry_cleanup({request_id(), id}).error(), "vault_cleanup_target_not_pending");
    exec("UPDATE vault_cleanup_queue SET secret_ref = 'elsewhere'");
    EXPECT_EQ(s->retry_cleanup({request_id(), id}).error(), "vault_cleanup_target_binding_invalid");
    exec("DELETE FROM vault_cleanup_queue");
    EXPECT_EQ(s->retry_cleanup({request_id(), id}).error(), "vault_cleanup_target_not_found_for_account");
    exec("UPDATE vault_entries SET revision = 9223372036854775807");
    EXPECT_EQ(s->delete_entry({request_id(), id, 9223372036854775807}).error(), "vault_entry_revision_exhausted");
    // Deleting the default leaves the owner without one.
    exec("UPDATE vault_entries SET revision = 1");
    auto gone = s->delete_entry({request_id(), id, 1});
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_entries WHERE is_default = 1"), 0);
}

TEST_F(VaultStoreOps, TheSnapshotChecksStoredRowsAndOrdersWhatItShows) {
    auto s = open_store();
    ASSERT_TRUE(create(s, "Work", "sk-snapshot-0001"));
    const std::string id = *text("SELECT entry_id FROM vault_entries");
    exec("UPDATE vault_entries SET capabilities_json = '[\"tools\",\"chat\",\"tools\"]'");
    EXPECT_EQ(s->snapshot().value().local_entries[0].capabilities, (std::vector<std::string>{"chat", "tools"}));
    struct Case {
        const char* what;
        std::string update;
        std::string error;
        bool record_fails;
    };
    const Case cases[] = {
        {"long friendly label", "friendly_label = '" + std::string(121, 'a') + "'",
         "vault_friendly_label_invalid_or_secret_shaped", true},
        {"secret-shaped label", "friendly_label = 'sk-oops'", "vault_friendly_label_invalid_or_secret_shaped", true},
        {"long quota detail", "quota_detail = '" + std::string(80, 'q') + " " + std::string(80, 'q') + "'",
         "vault_quota_detail_invalid_or_secret_shaped", false},
        {"capabilities not an array", "capabilities_json = '{}'", "vault_capabilities_storage_invalid", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = db();
        ASSERT_TRUE(conn.exec("UPDATE vault_entries SET " + c.update));
        auto snapshot = s->snapshot();
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error(), c.error);
        auto record = s->entry_record(id);
        EXPECT_EQ(!record, c.record_fails);
        ASSERT_TRUE(conn.exec("UPDATE vault_entries SET friendly_label = 'Work', quota_detail = NULL,"
                              " capabilities_json = '[\"chat\"]'"));
    }
    // 150 receipts: the newest 100, equal times by receipt id descending.
    exec("DELETE FROM vault_operation_receipts");
    auto conn = db();
    for (int i = 0; i < 150; ++i) {
        char receipt[64];
        std::snprintf(receipt, sizeof receipt, "vault.receipt.%03d", i);
        ASSERT_TRUE(VaultStore::insert_receipt(conn, "account.7", receipt, "request-" + std::to_string(1000 + i), "h",
                                               "select", std::nullopt, std::nullopt, "selected", "x",
                                               i < 120 ? "2020-01-01T00:00:00.000Z" : "2020-01-02T00:00:00.000Z"));
    }
    auto receipts = s->load_receipts().value();
    ASSERT_EQ(receipts.size(), 100u);
    EXPECT_EQ(receipts[0].receipt_id, "vault.receipt.149");
    EXPECT_EQ(receipts[30].receipt_id, "vault.receipt.119");
    // No entry record leaves the core with a keyring service or locator.
    json::Ordered shown;
    to_json(shown, s->snapshot().value());
    const std::string text_shown = shown.dump();
    EXPECT_EQ(text_shown.find(*locator_of(id)), std::string::npos);
    EXPECT_EQ(text_shown.find("TALIX_OS_PROVIDER_SECRET"), std::string::npos);
    EXPECT_EQ(text_shown.find("deletedAt"), std::string::npos);
}

TEST_F(VaultStoreOps, RemoteMetadataIsListedRedactedWithItsOwnLabelLimit) {
    auto s = open_store();
    const auto remote = [&](const std::string& label) {
        exec("DELETE FROM vault_remote_metadata_projection");
        exec("INSERT INTO vault_remote_metadata_projection VALUES ('account.7', 'talix.desktop.other', 'vault.entry." +
             std::string(32, 'e') + "', 'openai', 'OpenAI', '" + label +
             "', 'api_key', 0, 1, 'verified', '[\"chat\"]', 'available', 'remote_metadata_only', 'shared-metadata',"
             " 'active', 4, '2026-01-01T00:00:00.000Z')");
    };
    remote(std::string(80, 'r') + " " + std::string(79, 's'));  // 160 bytes
    auto listed = s->snapshot();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->remote_metadata.size(), 1u);
    const ApiVaultEntry& e = listed->remote_metadata[0];
    EXPECT_EQ(e.source, "remote-metadata");
    EXPECT_EQ(e.local_secret_state, "metadata-only");
    EXPECT_EQ(e.secret_sync_state, "unavailable");
    EXPECT_EQ(e.device_id, "talix.desktop.other");
    EXPECT_FALSE(e.quota_detail);
    EXPECT_FALSE(e.last_verified_at);
    remote(std::string(80, 'r') + " " + std::string(80, 's'));  // 161 bytes
    EXPECT_EQ(s->snapshot().error(), "vault_friendly_label_invalid_or_secret_shaped");
    exec("UPDATE vault_remote_metadata_projection SET status = 'tombstoned'");
    EXPECT_TRUE(s->snapshot().value().remote_metadata.empty());
}

TEST_F(VaultStoreOps, LegacyPointersAreClaimedOnceWithConfirmation) {
    auto kr = keyring::linux::Entry::create("TALIX_OS_PROVIDER_SECRET", "legacy-openai-ref");
    ASSERT_TRUE(kr);
    ASSERT_TRUE(kr->set_password("sk-legacy-openai-0001"));
    exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, status,"
         " assistant_available, state_revision, updated_at) VALUES ('default', 1, 'openai', 'api_key', 7,"
         " 'legacy-openai-ref', 'verified', 1, 2, '2026-01-01T00:00:00Z')");
    exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, status,"
         " assistant_available, state_revision, updated_at) VALUES ('default', 1, 'Claude', 'api_key', 8,"
         " 'legacy-claude-ref', 'verified', 1, 2, '2026-01-01T00:00:00Z')");
    auto s = open_store();
    auto candidates = s->load_legacy_candidates().value();
    ASSERT_EQ(candidates.size(), 1u) << "another account's pointer is not listed";
    EXPECT_EQ(candidates[0].ownership, "this-account-unclaimed");
    const std::string quarantine = candidates[0].quarantine_id;
    const std::string other = *text("SELECT quarantine_id FROM vault_legacy_quarantine WHERE provider_id = 'anthropic'");

    const auto claim = [&](std::string id, std::string q, bool confirmed, std::string policy = "desktop-only") {
        return s->claim_legacy({id, q, confirmed, "Old key", 0, false, policy});
    };
    EXPECT_EQ(claim(request_id(), quarantine, false).error(), "vault_legacy_claim_requires_user_confirmation");
    EXPECT_EQ(claim(request_id(), quarantine, true, "mobile-only").error(),
              "vault_mobile_only_policy_cannot_claim_desktop_secret");
    EXPECT_EQ(claim(request_id(), quarantine, true, "shared-talix-devices").error(), "vault_sync_policy_invalid");
    EXPECT_EQ(claim(request_id(), other, true).error(), "vault_legacy_claim_owned_by_another_account");
    EXPECT_EQ(claim(request_id(), "vault.legacy." + std::string(32, 'f'), true).error(), "vault_legacy_claim_not_found");
    EXPECT_EQ(written_rows(), 0);

    const std::string id = request_id();
    auto claimed = claim(id, quarantine, true);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(claimed->snapshot.local_entries.size(), 1u);
    const ApiVaultEntry& entry = claimed->snapshot.local_entries[0];
    EXPECT_EQ(entry.status, "active");
    EXPECT_EQ(entry.revision, 1);
    EXPECT_EQ(entry.health_state, "unverified");
    EXPECT_TRUE(entry.is_default);
    EXPECT_TRUE(claimed->snapshot.legacy_candidates.empty());
    EXPECT_EQ(locator_of(entry.entry_id), "legacy-openai-ref") << "bound to the very same keyring item";
    EXPECT_EQ(claim(request_id(), quarantine, true).error(), "vault_legacy_claim_not_pending");
    EXPECT_TRUE(claim(id, quarantine, true)->idempotent);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_cleanup_queue"), 0) << "no clean-up intent until deleted";
    EXPECT_EQ(s->retry_cleanup({request_id(), entry.entry_id}).error(), "vault_cleanup_target_not_found_for_account");

    // The claimed entry shares the provider setup's keyring item: while the
    // setup reads it, deleting the entry is refused and the item stays.
    auto deleted = s->delete_entry({request_id(), entry.entry_id, 1});
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().starts_with(ENTRY_IN_USE_BY_PROVIDER_SETUP)) << deleted.error();
    EXPECT_TRUE(keyring_has("TALIX_OS_PROVIDER_SECRET", "legacy-openai-ref"));
}

// Regression: after the setup's key was replaced, the vault offered to
// claim the old pointer, whose keyring item was gone.
TEST_F(VaultStoreOps, AClaimWhoseKeyringItemIsGoneLeavesThePointerPending) {
    exec("INSERT OR REPLACE INTO provider_state (id, configured, provider, method, owner_account_id, credential_ref, status,"
         " assistant_available, state_revision, updated_at) VALUES ('default', 1, 'Claude', 'api_key', 7,"
         " 'missing-ref', 'verified', 1, 2, '2026-01-01T00:00:00Z')");
    auto s = open_store();
    // Not offered while nothing is left to claim, and refused if asked for.
    EXPECT_TRUE(s->load_legacy_candidates().value().empty());
    const std::string q = text("SELECT quarantine_id FROM vault_legacy_quarantine").value_or("");
    EXPECT_EQ(s->claim_legacy({request_id(), q, true, "Old", 0, false, "desktop-only"}).error(),
              "vault_secure_storage_read_failed");
    EXPECT_EQ(text("SELECT status FROM vault_legacy_quarantine"), "pending_claim");
    auto kr = keyring::linux::Entry::create("TALIX_OS_PROVIDER_SECRET", "missing-ref");
    ASSERT_TRUE(kr->set_password("sk-ant-back-again"));
    EXPECT_EQ(s->load_legacy_candidates().value().at(0).quarantine_id, q);
    auto claimed = s->claim_legacy({request_id(), q, true, "Old", 0, false, "desktop-only"});
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(claimed->snapshot.local_entries.at(0).provider_id, "anthropic");
    EXPECT_EQ(claimed->snapshot.local_entries.at(0).provider_label, "Anthropic");
}

TEST_F(VaultStoreOps, RevealReadsOnlyActiveLocalEntries) {
    auto s = open_store();
    auto made = create(s, "Work", "sk-reveal-0001");
    ASSERT_TRUE(made);
    const std::string id = made->snapshot.local_entries[0].entry_id;
    auto revealed = s->reveal_entry(id);
    ASSERT_TRUE(revealed) << revealed.error();
    EXPECT_EQ(revealed->value.reveal(), "sk-reveal-0001");
    EXPECT_EQ(revealed->provider_id, "openai");
    EXPECT_EQ(s->reveal_entry(id)->value.reveal(), "sk-reveal-0001");
    EXPECT_EQ(count("SELECT revision FROM vault_entries"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts"), 1);
    exec("UPDATE vault_entries SET device_availability = 'remote_metadata_only'");
    EXPECT_EQ(s->reveal_entry(id).error(), "vault_entry_not_revealable");
    exec("UPDATE vault_entries SET device_availability = 'local'");
    ASSERT_TRUE(s.secrets->delete_secret(PROVIDER_SECRET_SERVICE, *locator_of(id)));
    EXPECT_EQ(s->reveal_entry(id).error(), "vault_secure_storage_read_failed");
}

TEST_F(VaultStoreOps, VerificationPublishesOnlyForTheCheckedSecretAndRevision) {
    auto s = open_store();
    auto made = create(s, "Work", "sk-verify-0001");
    ASSERT_TRUE(made);
    const std::string id = made->snapshot.local_entries[0].entry_id;
    const auto prepare = [&](std::string request) {
        auto prepared = s->prepare_verification(request, id, 1);
        EXPECT_TRUE(prepared) << prepared.error();
        return std::get<PreparedVaultVerification>(*prepared);
    };
    {
        PreparedVaultVerification unbound = prepare(request_id());
        EXPECT_EQ(s->complete_verification(unbound, true, "available").error(),
                  "vault_verification_secret_binding_missing");
        EXPECT_EQ(s->complete_verification(unbound, true, "plenty").error(), "vault_quota_state_invalid");
    }
    {
        PreparedVaultVerification p = prepare(request_id());
        ASSERT_TRUE(s->load_verification_secret(p));
        ASSERT_TRUE(s.secrets->store(PROVIDER_SECRET_SERVICE, *locator_of(id), "sk-replaced-0002"));
        EXPECT_EQ(s->complete_verification(p, true, "available").error(),
                  "vault_entry_secret_changed_during_verification");
        ASSERT_TRUE(s.secrets->store(PROVIDER_SECRET_SERVICE, *locator_of(id), "sk-verify-0001"));
    }
    {
        PreparedVaultVerification p = prepare(request_id());
        ASSERT_TRUE(s->load_verification_secret(p));
        exec("UPDATE vault_entries SET revision = 2");
        EXPECT_EQ(s->complete_verification(p, true, "available").error(), "vault_entry_changed_during_verification");
        exec("UPDATE vault_entries SET revision = 1");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_operation_receipts WHERE action = 'verify'"), 0);
    const std::string request = request_id();
    PreparedVaultVerification p = prepare(request);
    ASSERT_TRUE(s->load_verification_secret(p));
    auto done = s->complete_verification(p, false, "limited");
    ASSERT_TRUE(done) << done.error();
    const ApiVaultEntry& e = done->snapshot.local_entries[0];
    EXPECT_EQ(e.health_state, "degraded");
    EXPECT_EQ(e.quota_state, "limited");
    EXPECT_EQ(e.revision, 2);
    EXPECT_TRUE(e.last_verified_at);
    EXPECT_EQ(done->snapshot.receipts.front().detail_code, "vault_provider_live_verification_failed");
    auto replay = s->prepare_verification(request, id, 1);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(std::get<ApiVaultMutationOutcome>(*replay).idempotent);
}

}  // namespace store_test
}  // namespace talix::vault
