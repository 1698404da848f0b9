// Crash injection: a child process runs one vault mutation and is stopped at
// a step between the database and the keyring (after the creation's staging
// commit, after its keyring write, after the delete's first phase, after the
// keyring delete, after a mint's keyring write). Each stop leaves a state
// the clean-up retry finishes, or, for the mint, a keyring copy no row names,
// which can never authenticate.
#include <gtest/gtest.h>

#include <string>

#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/keyring_items.h"
#include "vault/node_key_auth.h"
#include "vault/vocabulary.h"
#include "vault/vault_fixture.h"

namespace talix::vault {
namespace vault_crash_test {

using vault_fixture::request_id;

constexpr const char* SECRET = "sk-crash-test-secret-0001";

class VaultCrash : public vault_fixture::VaultSuite {
protected:
    void stop_child_at(const std::vector<std::string>& args, const char* failpoint) {
        std::vector<std::string> argv = {talix::test::in_build_tree(TALIX_VAULT_CRASH_HELPER)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto stopped = talix::test::run_to_failpoint(argv, failpoint, failpoint::Action::exit,
                                                     {{"TALIX_TEST_VAULT_SECRET", std::string(SECRET)}});
        ASSERT_TRUE(stopped) << stopped.error();
    }
    talix::test::CommandAnswer retry(const std::string& entry) {
        return call("retry_api_vault_cleanup", input({{"requestId", request_id()}, {"entryId", entry}}));
    }
};

TEST_F(VaultCrash, AStoppedCreationIsFinishedByTheCleanupRetry) {
    struct Case {
        const char* failpoint;
        bool secret_written;
    };
    const Case cases[] = {{"vault.create.staged", false}, {"vault.create.secret_stored", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failpoint);
        const std::string label = "Crashed " + std::to_string(++n);
        stop_child_at({"create", label}, c.failpoint);
        const std::string where = " FROM vault_entries WHERE friendly_label = '" + label + "'";
        ASSERT_EQ(text("SELECT status" + where), "cleanup_pending");
        const std::string entry = *text("SELECT entry_id" + where);
        const std::string locator = *text("SELECT secret_ref" + where);
        EXPECT_EQ(text("SELECT state FROM vault_cleanup_queue WHERE entry_id = '" + entry + "'"), "pending");
        EXPECT_EQ(text("SELECT result FROM vault_operation_receipts WHERE entry_id = '" + entry + "'"),
                  "cleanup_pending");
        EXPECT_EQ(keyring_has(PROVIDER_SECRET_SERVICE, locator), c.secret_written);

        ASSERT_TRUE(unlock().ok);
        auto snapshot = call("read_api_vault", {{"input", intent()}});
        EXPECT_EQ(entry_of(snapshot.value, entry)["localSecretState"], "cleanup-pending");
        auto finished = retry(entry);
        ASSERT_TRUE(finished.ok) << finished.error();
        EXPECT_EQ(finished.value["snapshot"]["receipts"][0]["detailCode"], "vault_keyring_cleanup_completed");
        EXPECT_EQ(text("SELECT status" + where), "tombstoned");
        EXPECT_FALSE(keyring_has(PROVIDER_SECRET_SERVICE, locator));
    }
}

TEST_F(VaultCrash, AStoppedDeletionIsFinishedByTheCleanupRetry) {
    const char* failpoints[] = {"vault.delete.intent_committed", "vault.delete.secret_deleted"};
    int n = 0;
    for (const char* failpoint : failpoints) {
        SCOPED_TRACE(failpoint);
        ASSERT_TRUE(unlock().ok);
        auto made = create("Deleted " + std::to_string(++n), SECRET + std::to_string(n));
        ASSERT_TRUE(made.ok) << made.error();
        const std::string entry = entry_with_label(made, "Deleted " + std::to_string(n));
        const std::string locator = *locator_of(entry);
        stop_child_at({"delete", entry, "1"}, failpoint);
        const std::string where = " FROM vault_entries WHERE entry_id = '" + entry + "'";
        EXPECT_EQ(text("SELECT status" + where), "cleanup_pending");
        EXPECT_EQ(text("SELECT state FROM vault_cleanup_queue WHERE entry_id = '" + entry + "'"), "pending");
        EXPECT_EQ(count("SELECT COUNT(*) FROM vault_tombstones WHERE entry_id = '" + entry + "'"), 0);
        EXPECT_EQ(keyring_has(PROVIDER_SECRET_SERVICE, locator), failpoint == failpoints[0]);
        // The same delete again can no longer run; only the retry finishes it.
        auto again = call("delete_api_vault_entry",
                          input({{"requestId", request_id()}, {"entryId", entry}, {"expectedRevision", 2}}));
        EXPECT_EQ(again.value, "vault_entry_revision_or_status_changed");
        auto finished = retry(entry);
        ASSERT_TRUE(finished.ok) << finished.error();
        EXPECT_EQ(text("SELECT status" + where), "tombstoned");
        EXPECT_EQ(count("SELECT revision FROM vault_tombstones WHERE entry_id = '" + entry + "'"), 2);
        EXPECT_FALSE(keyring_has(PROVIDER_SECRET_SERVICE, locator));
    }
}

TEST_F(VaultCrash, AMintStoppedAfterItsKeyringWriteLeavesNothingThatAuthenticates) {
    const std::size_t before = talix::test::keyring_item_count("TALIX_OS_NODE_AGENT_KEY");
    stop_child_at({"mint", "agent-crash"}, "vault.node_key.mint.secret_stored");
    EXPECT_EQ(talix::test::keyring_item_count("TALIX_OS_NODE_AGENT_KEY"), before + 1) << "the orphaned copy";
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_keys"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), 0);
    // The agent can still get its key, and the orphan names no row.
    ASSERT_TRUE(unlock().ok);
    auto minted = call("mint_node_agent_key", input({{"requestId", request_id()}, {"agentId", "agent-crash"},
                                                     {"label", "Crash key"}}));
    ASSERT_TRUE(minted.ok) << minted.error();
    auto database = db();
    EXPECT_TRUE(authenticate_node_agent_key(database, "account.7", minted.value["revealedKey"].get<std::string>(),
                                            "node:read"));
}

}  // namespace vault_crash_test
}  // namespace talix::vault
