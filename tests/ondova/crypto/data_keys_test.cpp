// Continuity data keys: the registry, the OS keyring entries and the creation
// of the first active key, against a real keyring and a real database file.
#include "ondova/crypto/data_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "crypto/uuid.h"
#include "fixture.h"
#include "ondova/crypto/errors.h"

namespace talix::ondova::crypto {
namespace data_keys_test {

using testing_support::ContinuityCryptoTest;
using testing_support::keyring_secret;
using testing_support::plant_keyring_secret;

std::atomic<int> g_observed_registrations{0};
void count_registration(storage::Connection&) { ++g_observed_registrations; }

bool is_lower_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "YYYY-MM-DDThh:mm:ssZ": digits everywhere but the fixed separators.
bool is_rfc3339_seconds(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
    }
    return true;
}

std::string hex_of(std::string_view key_id) { return std::string(key_id.substr(CONTINUITY_KEY_ID_PREFIX.size())); }

// Registers a key row and its keyring entry the way a key made earlier would
// have been; returns the key id.
std::string register_key(storage::Connection& db, ContinuityKeyStore& store, std::string_view status,
                         const SecretBuffer& key) {
    const std::string hex = talix::crypto::Uuid::random_v4().compact();
    const std::string account = std::string(CONTINUITY_KEYRING_ACCOUNT_PREFIX) + hex;
    EXPECT_TRUE(store.store(account, key).has_value());
    auto inserted = db.execute(
        "INSERT INTO ondova_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, status, "
        "created_at) VALUES (?1, ?2, ?3, 'AES-256-GCM', ?4, '2025-01-01T00:00:00Z')",
        std::string(CONTINUITY_KEY_ID_PREFIX) + hex, CONTINUITY_KEYRING_SERVICE, account, status);
    EXPECT_TRUE(inserted.has_value()) << inserted.error();
    return std::string(CONTINUITY_KEY_ID_PREFIX) + hex;
}

SecretBuffer random_key() {
    SecretBuffer key(CONTINUITY_KEY_SIZE);
    talix::crypto::fill_random(key.mutable_bytes());
    return key;
}

bool same_bytes(const SecretBuffer& a, const SecretBuffer& b) {
    return std::ranges::equal(a.reveal(), b.reveal());
}

TEST_F(ContinuityCryptoTest, FirstEnsureCreatesOneRegisteredKeyInTheKeyringAndLaterCallsReuseIt) {
    g_observed_registrations = 0;
    set_key_registered_observer(&count_registration);

    auto first = ensure_active_key(db(), m_store);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->key_id.starts_with("dek.continuity."));
    EXPECT_EQ(first->key_id.size(), 47u);
    EXPECT_TRUE(is_lower_hex(hex_of(first->key_id)));
    EXPECT_EQ(first->key.size(), 32u);
    EXPECT_EQ(g_observed_registrations.load(), 1);

    struct Row {
        std::string service, account, algorithm, status, created_at;
        bool retired_null;
    };
    auto row = db().query_one(
        "SELECT keyring_service, keyring_account, algorithm, status, created_at, retired_at IS NULL "
        "FROM ondova_continuity_crypto_keys WHERE key_id = ?1",
        [](const storage::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3), r.column_text(4),
                       r.column_int64(5) == 1};
        },
        first->key_id);
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->service, "com.corvantis.zirivuv.continuity-data");
    EXPECT_EQ((*row)->account, "continuity-data-" + hex_of(first->key_id));
    EXPECT_EQ((*row)->algorithm, "AES-256-GCM");
    EXPECT_EQ((*row)->status, "active");
    EXPECT_TRUE(is_rfc3339_seconds((*row)->created_at)) << (*row)->created_at;
    EXPECT_TRUE((*row)->retired_null);

    // The keyring itself holds the key as 43 characters of unpadded base64url.
    auto secret = keyring_secret((*row)->account);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->size(), 43u);
    auto decoded = talix::crypto::base64url_decode(*secret);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(std::ranges::equal(*decoded, first->key.reveal()));

    auto second = ensure_active_key(db(), m_store);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->key_id, first->key_id);
    EXPECT_TRUE(same_bytes(second->key, first->key));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
    EXPECT_EQ(m_store.stores.load(), 1);
    EXPECT_EQ(g_observed_registrations.load(), 1);
    set_key_registered_observer(nullptr);
}

// Regression: two first loads racing on one database each created a key; the
// later registry insert failed on the unique active index and its seal failed
// (and without that index, data sealed under the losing key would be lost).
TEST_F(ContinuityCryptoTest, ParallelFirstLoadsCreateExactlyOneKey) {
    constexpr int THREADS = 8;
    std::vector<storage::Connection> connections;
    for (int i = 0; i < THREADS; ++i) {
        auto c = open_connection();
        ASSERT_TRUE(c.has_value()) << c.error();
        connections.push_back(std::move(*c));
    }
    std::vector<Result<ActiveDataKey>> results;
    for (int i = 0; i < THREADS; ++i) results.emplace_back(fail("not run"));
    std::barrier start(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = ensure_active_key(connections[i], m_store);
            });
        }
    }
    for (int i = 0; i < THREADS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i].has_value()) << results[i].error();
        EXPECT_EQ(results[i]->key_id, results[0]->key_id);
        EXPECT_TRUE(same_bytes(results[i]->key, results[0]->key));
    }
    EXPECT_EQ(m_store.stores.load(), 1);
    EXPECT_EQ(m_store.removes.load(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
}

TEST_F(ContinuityCryptoTest, LoadKeyFollowsRegistryStatusAndKeyringEntry) {
    const SecretBuffer key = random_key();
    const std::string active = register_key(db(), m_os_store, "active", key);
    const std::string decrypt_only = register_key(db(), m_os_store, "decrypt_only", key);
    const std::string retired = register_key(db(), m_os_store, "retired", key);
    const std::string entry_removed = register_key(db(), m_os_store, "decrypt_only", key);
    ASSERT_TRUE(m_os_store.remove("continuity-data-" + hex_of(entry_removed)).has_value());

    struct Case {
        const char* name;
        std::string key_id;
        std::optional<std::string_view> error;
    };
    const Case cases[] = {
        {"active", active, std::nullopt},
        {"decrypt_only", decrypt_only, std::nullopt},
        {"retired, entry still present", retired, KEY_MISSING},
        {"no registry row", "dek.continuity.00000000000000000000000000000000", KEY_MISSING},
        {"keyring entry removed", entry_removed, KEY_MISSING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_key(db(), m_store, c.key_id);
        if (c.error) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), *c.error);
        } else {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_TRUE(same_bytes(*loaded, key));
        }
    }
}

TEST_F(ContinuityCryptoTest, ActiveKeyWhoseEntryIsGoneIsReportedNotReplaced) {
    auto made = ensure_active_key(db(), m_store);
    ASSERT_TRUE(made.has_value()) << made.error();
    ASSERT_TRUE(m_os_store.remove("continuity-data-" + hex_of(made->key_id)).has_value());

    auto again = ensure_active_key(db(), m_store);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), KEY_MISSING);
    EXPECT_EQ(m_store.stores.load(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
}

// Another process registered an active key between this caller's check and
// its insert: the caller reports storage-unavailable and leaves no orphan
// entry behind in the keyring.
TEST_F(ContinuityCryptoTest, FailedRegistryInsertRemovesTheNewKeyringEntry) {
    auto other = open_connection();
    ASSERT_TRUE(other.has_value()) << other.error();
    std::string foreign;
    m_store.before_store = [&] {
        if (foreign.empty()) foreign = register_key(*other, m_os_store, "active", random_key());
    };

    auto made = ensure_active_key(db(), m_store);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), STORAGE_UNAVAILABLE);

    // The foreign key was written with the inner store; the counted store
    // wrote exactly one entry of its own, and that one is gone again.
    auto mine = m_store.stored_accounts();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(m_store.removes.load(), 1);
    EXPECT_FALSE(keyring_secret(*mine.begin()).has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
    auto active = active_key_id(db());
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(*active, foreign);
}

// A keyring that refuses writes: the key store's sentence comes back as it
// is and the registry stays empty, so no row points at an unwritten entry.
TEST_F(ContinuityCryptoTest, KeyringWriteFailureRegistersNothing) {
    struct RefusingStore final : ContinuityKeyStore {
        Result<std::optional<SecretBuffer>> load(std::string_view) override { return std::nullopt; }
        Result<void> store(std::string_view, const SecretBuffer&) override {
            return fail(std::string(KEYRING_UNAVAILABLE));
        }
        Result<void> remove(std::string_view) override { return {}; }
    } refusing;
    auto made = ensure_active_key(db(), refusing);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), KEYRING_UNAVAILABLE);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 0);
}

TEST_F(ContinuityCryptoTest, OsStoreRefusesStoredSecretsThatAreNotExactly32BytesOfUnpaddedBase64url) {
    const SecretBuffer key = random_key();
    const std::string good = talix::crypto::base64url_encode(key.reveal());
    struct Case {
        const char* name;
        std::string secret;
    };
    const Case cases[] = {
        {"31 bytes", talix::crypto::base64url_encode(key.reveal().first(31))},
        {"33 bytes", talix::crypto::base64url_encode(talix::crypto::random_bytes(33))},
        {"padded", good + "="},
        {"standard alphabet '+'", "+" + good.substr(1)},
        {"standard alphabet '/'", good.substr(0, 42) + "/"},
        {"white space", good.substr(0, 20) + " " + good.substr(20)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string account = "continuity-data-" + talix::crypto::Uuid::random_v4().compact();
        plant_keyring_secret(account, c.secret);
        auto loaded = m_os_store.load(account);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), KEYRING_UNAVAILABLE);
    }

    // The control row: the same planting path with a well-formed secret loads.
    const std::string account = "continuity-data-" + talix::crypto::Uuid::random_v4().compact();
    plant_keyring_secret(account, good);
    auto loaded = m_os_store.load(account);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(same_bytes(**loaded, key));
}

TEST_F(ContinuityCryptoTest, OsStoreReportsMissingEntriesAsNoKeyAndRemovesIdempotently) {
    const std::string account = "continuity-data-" + talix::crypto::Uuid::random_v4().compact();
    auto missing = m_os_store.load(account);
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_FALSE(missing->has_value());
    EXPECT_TRUE(m_os_store.remove(account).has_value());

    ASSERT_TRUE(m_os_store.store(account, random_key()).has_value());
    EXPECT_TRUE(keyring_secret(account).has_value());
    EXPECT_TRUE(m_os_store.remove(account).has_value());
    EXPECT_FALSE(keyring_secret(account).has_value());
    EXPECT_TRUE(m_os_store.remove(account).has_value());
}

TEST_F(ContinuityCryptoTest, TableExistsMatchesOnlyTablesOfExactlyThatName) {
    ASSERT_TRUE(db().exec("CREATE TABLE plain_table (x); CREATE VIEW plain_view AS SELECT 1;"
                          "CREATE INDEX plain_index ON plain_table (x);")
                    .has_value());
    struct Case {
        const char* name;
        bool exists;
    };
    const Case cases[] = {
        {"plain_table", true},          {"ondova_continuity_crypto_keys", true},
        {"plain_view", false},          {"plain_index", false},
        {"PLAIN_TABLE", false},         {"plain_tabl", false},
        {"plain_table ", false},        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = table_exists(db(), c.name);
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(*found, c.exists);
    }
}

TEST_F(ContinuityCryptoTest, MissingRegistryTableIsStorageUnavailable) {
    ASSERT_TRUE(db().exec("DROP TABLE ondova_continuity_crypto_keys").has_value());
    auto id = active_key_id(db());
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), STORAGE_UNAVAILABLE);
    auto ensured = ensure_active_key(db(), m_store);
    ASSERT_FALSE(ensured.has_value());
    EXPECT_EQ(ensured.error(), STORAGE_UNAVAILABLE);
    EXPECT_EQ(m_store.stores.load(), 0);
    auto loaded = load_key(db(), m_store, "dek.continuity.00000000000000000000000000000000");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), STORAGE_UNAVAILABLE);
}

}  // namespace data_keys_test
}  // namespace talix::ondova::crypto
