// Node agent keys on a real workspace database and keyring: mint, list,
// revoke and regenerate with their receipts and replays, the order of
// keyring and database writes, and authentication of presented keys with
// the scope check and the last-use stamp.
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "storage/sqlite.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/node_key_auth.h"
#include "vault_fixture.h"

namespace talix::vault {
namespace node_keys_test {

using vault_fixture::request_id;

class NodeKeys : public vault_fixture::VaultSuite {
protected:
    std::string hash_of(const std::string& key_id) {
        return *text("SELECT key_hash FROM vault_agent_keys WHERE key_id = '" + key_id + "'");
    }
    std::string locator(const std::string& key_id) {
        return *text("SELECT secret_ref FROM vault_agent_keys WHERE key_id = '" + key_id + "'");
    }
    Result<AuthenticatedNodeAgentKey> authenticate(std::string_view key, std::string_view scope = "node:read",
                                                   std::string_view owner = "account.7") {
        auto connection = db();
        return authenticate_node_agent_key(connection, owner, key, scope);
    }
};

TEST_F(NodeKeys, AMintedKeyIsShownOnceAndKeptOnlyAsItsHashAndKeyringCopy) {
    auto s = open_store();
    const std::string id = request_id();
    auto minted = s->mint_node_agent_key(id, "Agent.Claude-1", "  Claude on this desk  ", {});
    ASSERT_TRUE(minted) << minted.error();
    ASSERT_TRUE(minted->revealed_key);
    const std::string key(minted->revealed_key->reveal());
    EXPECT_EQ(key.size(), 54u);
    EXPECT_TRUE(key.starts_with(NODE_AGENT_KEY_PREFIX));
    EXPECT_EQ(minted->entry.agent_id, "agent.claude-1");
    EXPECT_EQ(minted->entry.label, "Claude on this desk");
    EXPECT_EQ(minted->entry.scopes, (std::vector<std::string>{"node:health", "node:read", "node:write"}));
    EXPECT_EQ(minted->entry.state, "active");
    EXPECT_EQ(minted->entry.revision, 1);
    EXPECT_EQ(hash_of(minted->entry.key_id), crypto::sha256_hex(key));
    EXPECT_EQ(s.secrets->load(NODE_AGENT_KEY_SERVICE, locator(minted->entry.key_id))->reveal(), key);
    json::Ordered shown;
    to_json(shown, minted->entry);
    EXPECT_EQ(shown.dump().find(hash_of(minted->entry.key_id)), std::string::npos);

    // The same request (agent id in another case, label blanks) replays
    // without the key; another label under the id is a conflict.
    auto replay = s->mint_node_agent_key(id, "AGENT.claude-1", "Claude on this desk", {"node:write", "node:read",
                                                                                        "node:health", "node:read"});
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_TRUE(replay->idempotent);
    EXPECT_FALSE(replay->revealed_key);
    EXPECT_EQ(replay->receipt_id, minted->receipt_id);
    EXPECT_EQ(s->mint_node_agent_key(id, "agent.claude-1", "Other", {}).error(), "vault_agent_key_request_id_conflict");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_keys"), 1);

    // One key per agent, for good: a second mint stores nothing, in the
    // keyring included.
    const int stores = s.secrets->stores;
    const int deletes = s.secrets->deletes;
    EXPECT_EQ(s->mint_node_agent_key(request_id(), "agent.claude-1", "Again", {}).error(),
              "vault_agent_key_agent_already_exists");
    EXPECT_EQ(s.secrets->stores, stores + 1);
    EXPECT_EQ(s.secrets->deletes, deletes + 1) << "the attempt's keyring entry is removed again";
}

TEST_F(NodeKeys, RefusedMintsStoreNothing) {
    auto s = open_store();
    struct Case {
        const char* what;
        std::string agent;
        std::string label;
        std::vector<std::string> scopes;
        std::string error;
    };
    const Case cases[] = {
        {"agent id of 81 bytes", std::string(40, 'a') + "-" + std::string(40, 'b'), "Key", {}, "vault_agent_id_invalid"},
        {"agent id with a slash", "agent/one", "Key", {}, "vault_agent_id_invalid"},
        {"agent id with a blank", "agent one", "Key", {}, "vault_agent_id_invalid"},
        {"credential-shaped agent id", "abcdefghijklmnopqrstuvwxyz", "Key", {}, "vault_agent_id_invalid"},
        {"label of 121 bytes", "agent-1", std::string(60, 'a') + " " + std::string(60, 'b'), {},
         "vault_agent_key_label_invalid_or_secret_shaped"},
        {"label with a tab", "agent-1", "a\tb", {}, "vault_agent_key_label_invalid_or_secret_shaped"},
        {"scope in capitals", "agent-1", "Key", {"NODE:READ"}, "vault_agent_key_scope_invalid"},
        {"unknown scope", "agent-1", "Key", {"node:admin"}, "vault_agent_key_scope_invalid"},
        {"blank scope", "agent-1", "Key", {" "}, "vault_agent_key_scope_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto minted = s->mint_node_agent_key(request_id(), c.agent, c.label, c.scopes);
        ASSERT_FALSE(minted);
        EXPECT_EQ(minted.error(), c.error);
    }
    EXPECT_EQ(s.secrets->stores, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), 0);
    EXPECT_TRUE(s->mint_node_agent_key(request_id(), std::string(40, 'a') + "-" + std::string(39, 'b'), "Key", {}))
        << "80 bytes with a hyphen";
    s.secrets->refuse_store = true;
    EXPECT_EQ(s->mint_node_agent_key(request_id(), "agent-2", "Key", {}).error(), "vault_secure_storage_write_failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_keys"), 1);
}

TEST_F(NodeKeys, RevokeRegenerateAndList) {
    auto s = open_store();
    auto minted = s->mint_node_agent_key(request_id(), "agent-1", "Zed", {"brain:read"});
    ASSERT_TRUE(minted) << minted.error();
    const std::string key_id = minted->entry.key_id;
    const std::string old_key(minted->revealed_key->reveal());
    const std::string old_locator = locator(key_id);
    ASSERT_TRUE(s->mint_node_agent_key(request_id(), "agent-2", "Alpha", {}));

    EXPECT_EQ(s->revoke_node_agent_key(request_id(), key_id, 0).error(), "vault_agent_key_revision_invalid");
    EXPECT_EQ(s->revoke_node_agent_key(request_id(), key_id, 2).error(), "vault_agent_key_revision_conflict_or_revoked");
    EXPECT_EQ(s->revoke_node_agent_key(request_id(), "vault.agent.key." + std::string(32, 'c'), 1).error(),
              "vault_agent_key_not_found");
    s.secrets->refuse_delete = true;
    const std::string revoke_id = request_id();
    auto revoked = s->revoke_node_agent_key(revoke_id, key_id, 1);
    ASSERT_TRUE(revoked) << "the revocation stands when the keyring refuses: " << revoked.error();
    s.secrets->refuse_delete = false;
    EXPECT_EQ(revoked->entry.state, "revoked");
    EXPECT_EQ(revoked->entry.revision, 2);
    EXPECT_TRUE(revoked->entry.revoked_at);
    EXPECT_FALSE(revoked->revealed_key);
    EXPECT_EQ(text("SELECT detail_code FROM vault_agent_key_receipts WHERE receipt_id = '" + revoked->receipt_id + "'"),
              "vault_agent_key_revoked_keyring_cleanup_pending");
    EXPECT_EQ(s->revoke_node_agent_key(request_id(), key_id, 2).error(), "vault_agent_key_revision_conflict_or_revoked");
    EXPECT_EQ(authenticate(old_key, "brain:read").error(), "unauthorized_node_key");

    EXPECT_EQ(s->regenerate_node_agent_key(request_id(), key_id, 1).error(), "vault_agent_key_revision_conflict");
    auto regenerated = s->regenerate_node_agent_key(request_id(), key_id, 2);
    ASSERT_TRUE(regenerated) << regenerated.error();
    EXPECT_EQ(regenerated->entry.state, "active");
    EXPECT_EQ(regenerated->entry.revision, 3);
    EXPECT_FALSE(regenerated->entry.revoked_at);
    EXPECT_FALSE(regenerated->entry.last_used_at);
    EXPECT_EQ(regenerated->entry.created_at, minted->entry.created_at);
    EXPECT_EQ(regenerated->entry.scopes, std::vector<std::string>{"brain:read"});
    const std::string new_key(regenerated->revealed_key->reveal());
    EXPECT_NE(new_key, old_key);
    EXPECT_NE(locator(key_id), old_locator);
    EXPECT_FALSE(keyring_has(NODE_AGENT_KEY_SERVICE, old_locator)) << "the previous entry goes after the commit";
    EXPECT_EQ(authenticate(old_key, "brain:read").error(), "unauthorized_node_key");
    EXPECT_TRUE(authenticate(new_key, "brain:read"));
    // A replayed revoke answers with the key as it is now.
    auto replayed = s->revoke_node_agent_key(revoke_id, key_id, 1);
    ASSERT_TRUE(replayed);
    EXPECT_TRUE(replayed->idempotent);
    EXPECT_EQ(replayed->entry.state, "active");

    const std::string list_id = request_id();
    auto listed = s->list_node_agent_keys(list_id);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->keys.size(), 2u);
    EXPECT_EQ(listed->keys[0].label, "Alpha");
    EXPECT_EQ(listed->receipts.front().receipt_id, listed->receipt_id) << "its own receipt first";
    EXPECT_EQ(listed->receipts.front().action, "agent-key.list");
    EXPECT_FALSE(listed->idempotent);
    auto relisted = s->list_node_agent_keys(list_id);
    EXPECT_TRUE(relisted->idempotent);
    EXPECT_EQ(relisted->receipt_id, listed->receipt_id);
    EXPECT_EQ(s->mint_node_agent_key(list_id, "agent-3", "X", {}).error(), "vault_agent_key_request_id_conflict");
    // A stored scope outside the vocabulary makes the key, and every list, unreadable.
    exec("UPDATE vault_agent_keys SET scopes_json = '[\"node:admin\"]' WHERE key_id = '" + key_id + "'");
    EXPECT_EQ(s->list_node_agent_keys(request_id()).error(), "vault_agent_key_scope_invalid");
}

TEST_F(NodeKeys, AuthenticationFindsOnlyTheOwnersActiveKeyWithTheScope) {
    auto s = open_store();
    auto minted = s->mint_node_agent_key(request_id(), "agent-1", "Key", {"node:read", "brain:search"});
    ASSERT_TRUE(minted) << minted.error();
    const std::string key(minted->revealed_key->reveal());
    ASSERT_TRUE(s->mint_node_agent_key(request_id(), "agent-2", "Other", {}));
    struct Case {
        const char* what;
        std::string key;
        std::string scope;
        std::string owner;
        std::string error;
    };
    const Case cases[] = {
        {"unknown key", "talix_node_" + std::string(43, 'A'), "node:read", "account.7", "unauthorized_node_key"},
        {"malformed key", "not a key at all", "node:read", "account.7", "unauthorized_node_key"},
        {"empty key", "", "node:read", "account.7", "unauthorized_node_key"},
        {"another account", key, "node:read", "account.8", "unauthorized_node_key"},
        {"missing scope", key, "node:write", "account.7", "forbidden_node_scope"},
        {"scope outside the twelve", key, "node:admin", "account.7", "forbidden_node_scope"},
        {"owner not canonical", key, "node:read", "account.07", "account authority reference is not canonical"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto auth = authenticate(c.key, c.scope, c.owner);
        ASSERT_FALSE(auth);
        EXPECT_EQ(auth.error(), c.error);
    }
    EXPECT_FALSE(text("SELECT last_used_at FROM vault_agent_keys WHERE agent_id = 'agent-1'"))
        << "a refused request stamps nothing";

    auto first = authenticate(key, "brain:search");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->key_id, minted->entry.key_id);
    EXPECT_EQ(first->scopes, (std::vector<std::string>{"brain:search", "node:read"}));
    const auto stamped = text("SELECT last_used_at FROM vault_agent_keys WHERE agent_id = 'agent-1'");
    ASSERT_TRUE(stamped);
    auto connection = db();
    auto r1 = record_node_agent_key_http_receipt(connection, *first, "node.health", "read", "node_health_counts_read");
    auto r2 = record_node_agent_key_http_receipt(connection, *first, "node.health", "read", "node_health_counts_read");
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(*r1, *r2);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT request_hash) FROM vault_agent_key_receipts WHERE action = 'node.health'"), 2);
    const auto hash = text("SELECT request_hash FROM vault_agent_key_receipts WHERE receipt_id = '" + *r1 + "'");
    json::Value hashed = {{"action", "node.health"}, {"keyId", first->key_id}, {"receiptId", *r1}, {"result", "read"}};
    EXPECT_EQ(hash, canonical_request_hash(hashed).value()) << "the detail code is not part of it";

    ASSERT_TRUE(s->revoke_node_agent_key(request_id(), minted->entry.key_id, 1));
    EXPECT_EQ(authenticate(key, "node:read").error(), "unauthorized_node_key") << "revoked like unknown";
}

// Regression: a key revoked after authentication read it but before the
// last-use stamp was let through ("still treated as authenticated"). The
// stamp now has to change exactly one row. The trigger stands in for that
// revocation: it makes the stamp find no row to change.
TEST_F(NodeKeys, AKeyThatStopsMatchingBeforeItsStampIsRefused) {
    auto s = open_store();
    auto minted = s->mint_node_agent_key(request_id(), "agent-1", "Key", {});
    ASSERT_TRUE(minted);
    const std::string key(minted->revealed_key->reveal());
    auto connection = db();
    ASSERT_TRUE(connection.exec("CREATE TEMP TRIGGER revoked_meanwhile BEFORE UPDATE OF last_used_at ON vault_agent_keys"
                                " BEGIN SELECT RAISE(IGNORE); END"));
    auto auth = authenticate_node_agent_key(connection, "account.7", key, "node:read");
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error(), "unauthorized_node_key");
}

// A node route checks the key without writing and stamps its use with the
// receipt under one commit: a key that stops matching while the request ran
// (the trigger stands in for its revocation) leaves neither stamp nor
// receipt, and the route is refused.
TEST_F(NodeKeys, ARouteStampsTheKeysUseWithItsReceiptOrWritesNothing) {
    auto s = open_store();
    auto minted = s->mint_node_agent_key(request_id(), "agent-1", "Key", {});
    ASSERT_TRUE(minted);
    const std::string key(minted->revealed_key->reveal());
    auto connection = db();
    auto checked = check_node_agent_key(connection, "account.7", key, "node:read");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(text("SELECT last_used_at FROM vault_agent_keys WHERE agent_id = 'agent-1'")) << "the check wrote";
    auto receipt = record_node_agent_key_use(connection, *checked, "brain.read", "read", "brain_read_not_found");
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_TRUE(text("SELECT last_used_at FROM vault_agent_keys WHERE agent_id = 'agent-1'"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE receipt_id = '" + *receipt +
                    "' AND action = 'brain.read' AND result = 'read'"),
              1);

    ASSERT_TRUE(connection.exec("CREATE TEMP TRIGGER revoked_meanwhile BEFORE UPDATE OF last_used_at ON vault_agent_keys"
                                " BEGIN SELECT RAISE(IGNORE); END"));
    const auto receipts = count("SELECT COUNT(*) FROM vault_agent_key_receipts");
    auto refused = record_node_agent_key_use(connection, *checked, "brain.read", "read", "brain_read_not_found");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unauthorized_node_key");
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_agent_key_receipts"), receipts);
    EXPECT_TRUE(connection.is_autocommit()) << "the refused use left its transaction open";
}

}  // namespace node_keys_test
}  // namespace talix::vault
