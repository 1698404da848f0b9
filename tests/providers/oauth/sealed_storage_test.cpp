// Sealed provider OAuth storage against the real keyring and SQLite:
// reference parsing, revisions, the binding of each ciphertext to its row,
// owner checks before the database, the legacy move on first read, one key
// for concurrent first loads, and Python's `cryptography` opening a row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "oauth_fixture.h"
#include "providers/oauth/sealed_storage.h"
#include "support/child_process.h"

namespace talix::providers::oauth {
namespace sealed_storage_test {

using test::OAuthStorageTest;

TEST(ProviderOAuthSealedIdentityTest, ReferencesParseOrAreRefused) {
    const std::string invalid = "OAuth credential reference is not a valid account-bound provider secret.";
    const std::string owner = "OAuth credential reference does not contain a valid account owner.";
    const struct {
        const char* ref;
        const char* kind;
        std::string error;  // empty: accepted
    } cases[] = {
        {"account:42:provider:openai:oauth-token:s1", "oauth-token", ""},
        {"account:+42:provider:openai:oauth-token:s:with:colons", "oauth-token", ""},
        {"account:42:provider:openai:oauth-token", "oauth-token", invalid},
        {"Account:42:provider:openai:oauth-token:s1", "oauth-token", invalid},
        {"account:42:provider::oauth-token:s1", "oauth-token", invalid},
        {"account:42:provider: :oauth-token:s1", "oauth-token", invalid},
        {"account:42:provider:openai:oauth-token: ", "oauth-token", invalid},
        {"account:42:provider:openai:oauth-token:s1", "oauth-pending", invalid},
        {"account:0:provider:openai:oauth-token:s1", "oauth-token", owner},
        {"account:-3:provider:openai:oauth-token:s1", "oauth-token", owner},
        {"account:x1:provider:openai:oauth-token:s1", "oauth-token", owner},
        {"account:99999999999999999999:provider:openai:oauth-token:s1", "oauth-token", owner},
        {"account:42:provider:openai:oauth-other:s1", "oauth-other", "Unsupported OAuth sealed-secret kind."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        auto identity = provider_oauth_sealed_identity(c.ref, c.kind);
        if (c.error.empty()) {
            ASSERT_TRUE(identity) << identity.error();
            EXPECT_EQ(identity->owner_account_id, 42);
            EXPECT_EQ(identity->provider, "openai");
            EXPECT_EQ(identity->secret_kind, "token");
        } else {
            ASSERT_FALSE(identity);
            EXPECT_EQ(identity.error(), c.error);
        }
    }
}

TEST(ProviderOAuthReferencesTest, SlugsAndForms) {
    EXPECT_EQ(provider_slug("Open AI"), "open-ai");
    EXPECT_EQ(provider_slug("--Grok 4--"), "grok-4");
    EXPECT_EQ(provider_slug("Caf\xC3\xA9!"), "caf");
    EXPECT_EQ(provider_slug("\xC3\xA9x\xC3\xA9"), "x");
    EXPECT_EQ(provider_slug("!!"), "");
    EXPECT_EQ(provider_oauth_token_id(42, "OpenAI", "s1"), "account:42:provider:openai:oauth-token:s1");
    EXPECT_EQ(provider_oauth_pending_id(-1, "x AI", "a:b"), "account:-1:provider:x-ai:oauth-pending:a:b");
    EXPECT_EQ(provider_oauth_callback_id(7, "grok", "s"), "account:7:provider:grok:oauth-callback:s");
}

TEST_F(OAuthStorageTest, RevisionsCountWritesAndRestartAfterDelete) {
    const std::string ref = provider_oauth_token_id(42, "openai", "s1");
    auto cipher = provider_oauth_cipher(42);
    ASSERT_TRUE(cipher) << cipher.error();
    for (int i = 1; i <= 3; ++i) {
        auto stored = store_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT,
                                                             "{\"n\":" + std::to_string(i) + "}", *cipher);
        ASSERT_TRUE(stored) << stored.error();
    }
    EXPECT_EQ(revision_of(ref), 3);
    EXPECT_EQ(row_count(), 1);
    auto loaded = load_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT, *cipher);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->reveal(), "{\"n\":3}");

    ASSERT_TRUE(delete_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT));
    ASSERT_TRUE(delete_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT));  // idempotent
    auto gone = load_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT, *cipher);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    ASSERT_TRUE(store_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT, "{}", *cipher));
    EXPECT_EQ(revision_of(ref), 1);
}

TEST_F(OAuthStorageTest, CiphertextOpensOnlyUnderItsOwnRowAndRevision) {
    const std::string ref = provider_oauth_token_id(42, "openai", "s1");
    const std::string other = provider_oauth_token_id(42, "openai", "s2");
    auto cipher = provider_oauth_cipher(42);
    ASSERT_TRUE(cipher);
    ASSERT_TRUE(store_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT, "secret-1", *cipher));
    ASSERT_TRUE(store_provider_oauth_sealed_payload_at(root(), 42, other, TOKEN_KIND_SEGMENT, "secret-2", *cipher));
    {
        auto connection = db();
        // s2's row now carries s1's sealed fields.
        ASSERT_TRUE(connection.exec(
            "UPDATE provider_oauth_sealed_secrets SET (nonce, ciphertext, ciphertext_hash) = (SELECT nonce, "
            "ciphertext, ciphertext_hash FROM provider_oauth_sealed_secrets WHERE credential_id LIKE '%:s1') WHERE "
            "credential_id LIKE '%:s2'"));
    }
    auto moved = load_provider_oauth_sealed_payload_at(root(), 42, other, TOKEN_KIND_SEGMENT, *cipher);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("Unable to decrypt the saved OAuth secret: ")) << moved.error();
    {
        auto connection = db();
        ASSERT_TRUE(connection.exec("UPDATE provider_oauth_sealed_secrets SET revision = 2 WHERE credential_id LIKE '%:s1'"));
    }
    auto bumped = load_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT, *cipher);
    ASSERT_FALSE(bumped);
    EXPECT_TRUE(bumped.error().starts_with("Unable to decrypt the saved OAuth secret: "));
    {
        auto connection = db();
        ASSERT_TRUE(connection.exec(
            "UPDATE provider_oauth_sealed_secrets SET revision = 1, secret_kind = 'pending' WHERE credential_id LIKE '%:s1'"));
    }
    auto kind = load_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT, *cipher);
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error(), "Encrypted OAuth storage secret kind did not match its reference.");
}

TEST_F(OAuthStorageTest, OwnerMismatchIsRefusedBeforeTheDatabaseOpens) {
    // No system folder: any open of the database would fail with SQLite's text.
    std::filesystem::remove_all(root() / "system");
    const std::string ref = provider_oauth_token_id(42, "openai", "s1");
    auto cipher = provider_oauth_cipher(42);
    ASSERT_TRUE(cipher);
    auto stored = store_provider_oauth_sealed_payload_at(root(), 41, ref, TOKEN_KIND_SEGMENT, "x", *cipher);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Encrypted OAuth storage refused a credential owned by another account.");
    auto loaded = load_provider_oauth_sealed_payload_at(root(), 41, ref, TOKEN_KIND_SEGMENT, *cipher);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Encrypted OAuth storage refused to read a credential owned by another account.");
    auto removed = delete_provider_oauth_sealed_payload_at(root(), 41, ref, TOKEN_KIND_SEGMENT);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Encrypted OAuth storage refused to delete a credential owned by another account.");
    auto no_owner = provider_oauth_cipher(0);
    ASSERT_FALSE(no_owner);
    EXPECT_EQ(no_owner.error(), "Encrypted OAuth storage requires a valid account owner.");
}

TEST_F(OAuthStorageTest, RevisionAtTheLimitIsRefusedAndTheRowKept) {
    const std::string ref = provider_oauth_pending_id(42, "openai", "s1");
    auto cipher = provider_oauth_cipher(42);
    ASSERT_TRUE(cipher);
    ASSERT_TRUE(store_provider_oauth_sealed_payload_at(root(), 42, ref, PENDING_KIND_SEGMENT, "x", *cipher));
    {
        auto connection = db();
        ASSERT_TRUE(connection.exec("UPDATE provider_oauth_sealed_secrets SET revision = 9223372036854775807"));
    }
    auto stored = store_provider_oauth_sealed_payload_at(root(), 42, ref, PENDING_KIND_SEGMENT, "y", *cipher);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Encrypted OAuth storage revision overflowed.");
    EXPECT_EQ(revision_of(ref), INT64_MAX);
}

TEST_F(OAuthStorageTest, LegacyCopyMovesInOnFirstReadAndSealedRowWins) {
    const std::string ref = provider_oauth_callback_id(42, "openai", "s1");
    ASSERT_TRUE(entry(std::string(LEGACY_CALLBACK_SERVICE), ref).set_password("legacy-text"));
    auto moved = load_sealed_or_migrate_legacy(root(), ref, CALLBACK_KIND_SEGMENT, LEGACY_CALLBACK_SERVICE);
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(*moved);
    EXPECT_EQ((*moved)->reveal(), "legacy-text");
    EXPECT_EQ(revision_of(ref), 1);
    EXPECT_TRUE(keyring::test::stored_secrets(std::string(LEGACY_CALLBACK_SERVICE), ref).empty());

    // A legacy copy planted later is never read while the row exists.
    ASSERT_TRUE(entry(std::string(LEGACY_CALLBACK_SERVICE), ref).set_password("stale"));
    auto again = load_sealed_or_migrate_legacy(root(), ref, CALLBACK_KIND_SEGMENT, LEGACY_CALLBACK_SERVICE);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->reveal(), "legacy-text");

    ASSERT_TRUE(delete_sealed_and_legacy(root(), ref, CALLBACK_KIND_SEGMENT, LEGACY_CALLBACK_SERVICE));
    EXPECT_FALSE(revision_of(ref));
    EXPECT_TRUE(keyring::test::stored_secrets(std::string(LEGACY_CALLBACK_SERVICE), ref).empty());
    auto none = load_sealed_or_migrate_legacy(root(), ref, CALLBACK_KIND_SEGMENT, LEGACY_CALLBACK_SERVICE);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(OAuthStorageTest, ConcurrentFirstLoadsOfOneKeyGetOneKeyId) {
    constexpr int THREADS = 8;
    std::vector<std::string> ids(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            auto cipher = provider_oauth_cipher(77);
            ids[i] = cipher ? (*cipher)->derive_opaque_binding("probe").value_or("error") : cipher.error();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
    EXPECT_EQ(keyring::test::stored_secrets(std::string(PROVIDER_TOKEN_CIPHER_SERVICE), "account:77:provider-oauth").size(),
              1u);
}

constexpr const char* PYTHON_OPEN = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def b64d(t): return base64.urlsafe_b64decode(t + "=" * (-len(t) % 4))
r = json.load(sys.stdin)
key = b64d(r["key"])
context = {"memoryId": "provider-oauth:token:42:openai", "eventId": r["ref"], "revision": r["revision"],
           "fieldNames": ["tokenPayload"]}
aad = json.dumps(context, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
raw = b64d(r["ciphertext"])
assert hashlib.sha256(raw).hexdigest() == r["hash"]
assert r["keyId"] == "key.provider.oauth." + hashlib.sha256(key).hexdigest()[:24]
print(AESGCM(key).decrypt(b64d(r["nonce"]), raw, aad).decode(), end="")
)PY";

TEST_F(OAuthStorageTest, PythonCryptographyOpensASealedRow) {
    const std::string ref = provider_oauth_token_id(42, "openai", "st:1");
    auto cipher = provider_oauth_cipher(42);
    ASSERT_TRUE(cipher);
    const std::string payload = R"({"access_token":"at-\u00e9","_talix":{"provider":"openai"}})";
    ASSERT_TRUE(store_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT, "first", *cipher));
    ASSERT_TRUE(store_provider_oauth_sealed_payload_at(root(), 42, ref, TOKEN_KIND_SEGMENT, payload, *cipher));
    const auto key = keyring::test::stored_secrets(std::string(PROVIDER_TOKEN_CIPHER_SERVICE), "account:42:provider-oauth");
    ASSERT_EQ(key.size(), 1u);
    auto connection = db();
    auto select = connection.prepare(
        "SELECT revision, key_id, nonce, ciphertext, ciphertext_hash FROM provider_oauth_sealed_secrets");
    ASSERT_TRUE(select);
    auto row = select->query_one([&](const storage::Statement& r) {
        return nlohmann::json{{"key", key[0]},           {"ref", ref},
                              {"revision", r.column_int64(0)}, {"keyId", r.column_text(1)},
                              {"nonce", r.column_text(2)},     {"ciphertext", r.column_text(3)},
                              {"hash", r.column_text(4)}};
    });
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row)["revision"], 2);
    auto run = talix::test::run_command({"/usr/bin/python3", "-c", PYTHON_OPEN}, std::chrono::seconds(60), std::nullopt,
                                        (**row).dump());
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->output;
    EXPECT_EQ(run->output, payload);
}

}  // namespace sealed_storage_test
}  // namespace talix::providers::oauth
