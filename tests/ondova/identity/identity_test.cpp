// The installation identity over a real workspace database (continuity
// schema applied, data key in the keyring) and a private gnome-keyring: its
// creation, the checks of the keyring seed against the row, and the undo of a
// creation whose row could not be written.
#include "ondova/identity.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "keyring/keyring_fixture.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "ondova/at_rest/migration.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/migrations/runner.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::ondova::identity {
namespace identity_test {

const std::string SERVICE(SIGNING_KEY_KEYRING_SERVICE);

const std::string MISSING_WHEN_CHECKING =
    "identity_repair_required: installation signing key is missing from the OS keyring; re-pair devices after "
    "identity repair";
const std::string KEY_MISMATCH =
    "identity_repair_required: OS keyring key does not match the persisted public identity; do not rotate silently";
const std::string BAD_ENCODING = "identity_repair_required: signing key encoding is invalid";
const std::string BAD_LENGTH = "identity_repair_required: signing key has an invalid length";

std::string random_key_text(std::size_t bytes) { return talix::crypto::base64url_encode(talix::crypto::random_bytes(bytes)); }

// The real keyring store, with hooks that reach into the middle of an
// operation the way another process could.
class HookedStore final : public OndovaSigningKeyStore {
public:
    std::function<void(std::string_view account)> after_store;
    // Runs before the n-th load (1-based) reaches the keyring.
    std::function<void(int n, std::string_view account)> before_load;
    std::vector<std::string> stored_accounts;

    Result<std::optional<SecretBuffer>> load(std::string_view account) override {
        ++m_loads;
        if (before_load) before_load(m_loads, account);
        return m_real.load(account);
    }
    Result<void> store(std::string_view account, const SecretBuffer& seed) override {
        stored_accounts.emplace_back(account);
        TRY(m_real.store(account, seed));
        if (after_store) after_store(account);
        return {};
    }
    Result<void> remove(std::string_view account) override { return m_real.remove(account); }

private:
    OsOndovaSigningKeyStore m_real;
    int m_loads = 0;
};

class IdentityTest : public keyring::test::KeyringTest {
protected:
    void SetUp() override {
        KeyringTest::SetUp();
        if (HasFatalFailure()) return;
        fresh_database();
    }

    // A new workspace database file with the whole continuity schema applied.
    void fresh_database() {
        m_db.reset();
        m_dir.reset();
        auto dir = test::TempDir::create("ondova-identity");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_db.emplace(open_database());
        // The core account table the continuity schema reads.
        exec("CREATE TABLE account_state (id TEXT PRIMARY KEY, status TEXT NOT NULL, account_id INTEGER,"
             " email TEXT, display_name TEXT, access_source TEXT, session_credential_id TEXT,"
             " message TEXT NOT NULL, signed_in INTEGER NOT NULL, updated_at TEXT NOT NULL)");
        ondova::crypto::OsContinuityKeyStore data_keys;
        migrations::ContinuityAtRestCryptoMigration at_rest(data_keys);
        auto applied = migrations::apply(*m_db, &at_rest);
        ASSERT_TRUE(applied) << applied.error();
    }

    storage::Connection open_database() {
        auto db = storage::Connection::open(m_dir->file("talix.db"));
        EXPECT_TRUE(db) << db.error();
        auto recipe = db->apply_recipe();
        EXPECT_TRUE(recipe) << recipe.error();
        return std::move(*db);
    }

    void exec(const std::string& sql) {
        auto done = m_db->exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    OndovaInstallationIdentity ensure_ok(OndovaSigningKeyStore& store) {
        auto identity = ensure_ondova_installation_identity_with_store(*m_db, store);
        EXPECT_TRUE(identity) << identity.error();
        return identity ? *identity : OndovaInstallationIdentity{};
    }

    // Every column of every identity row, joined with "|", keyring_service included.
    std::vector<std::string> identity_rows() {
        auto rows = m_db->query_all(
            "SELECT id || '|' || installation_id || '|' || device_id || '|' || runtime_id || '|' || service_id"
            " || '|' || public_key_algorithm || '|' || public_key_id || '|' || public_key_value || '|' ||"
            " public_key_thumbprint || '|' || keyring_service || '|' || keyring_account || '|' || created_at"
            " || '|' || updated_at FROM ondova_installation_identity",
            [](const storage::Statement& row) { return row.column_text(0); });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<std::string>{};
    }

    static std::string row_of(const OndovaInstallationIdentity& id) {
        const OndovaPublicKey& key = id.public_key;
        return "default|" + id.installation_id + "|" + id.device_id + "|" + id.runtime_id + "|" + id.service_id +
               "|" + key.algorithm + "|" + key.key_id + "|" + key.value + "|" + key.thumbprint + "|" + SERVICE +
               "|" + id.keyring_account + "|" + id.created_at + "|" + id.updated_at;
    }

    // Replaces the entry's secret through the credential store wrapper.
    static void set_keyring_text(const std::string& account, const std::string& text) {
        auto written = entry(SERVICE, account).set_password(text);
        ASSERT_TRUE(written) << written.error().text();
    }

    std::int64_t total_changes() const { return sqlite3_total_changes(m_db->handle()); }

    std::optional<test::TempDir> m_dir;
    std::optional<storage::Connection> m_db;
    OsOndovaSigningKeyStore m_store;
};

TEST_F(IdentityTest, FirstEnsureCreatesOneRowAndItsSeedInTheKeyring) {
    const OndovaInstallationIdentity identity = ensure_ok(m_store);

    // One suffix of 32 lower-case hex digits behind every identifier.
    const std::string& installation_id = identity.installation_id;
    ASSERT_TRUE(installation_id.starts_with(INSTALLATION_ID_PREFIX)) << installation_id;
    const std::string suffix = installation_id.substr(INSTALLATION_ID_PREFIX.size());
    EXPECT_TRUE(std::regex_match(suffix, std::regex("[0-9a-f]{32}"))) << suffix;
    EXPECT_EQ(identity.device_id, "device.talix.desktop." + suffix);
    EXPECT_EQ(identity.runtime_id, "runtime.talix.node." + suffix);
    EXPECT_EQ(identity.service_id, "service.talix.continuity." + suffix);
    EXPECT_EQ(identity.public_key.key_id, "key.talix.desktop." + suffix);
    EXPECT_EQ(identity.keyring_account, "continuity-signing-" + suffix);
    EXPECT_EQ(identity.public_key.algorithm, "Ed25519");
    EXPECT_TRUE(std::regex_match(identity.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << identity.created_at;
    EXPECT_EQ(identity.updated_at, identity.created_at);

    EXPECT_EQ(identity_rows(), std::vector<std::string>{row_of(identity)});
    auto loaded = load_ondova_installation_identity(*m_db);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, identity);

    // The keyring holds the seed of the stored public key, read back here
    // without the code under test.
    const std::vector<std::string> secrets = keyring::test::stored_secrets(SERVICE, identity.keyring_account);
    ASSERT_EQ(secrets.size(), 1u);
    ASSERT_EQ(secrets[0].size(), 43u);
    auto seed = talix::crypto::base64url_decode(secrets[0]);
    ASSERT_TRUE(seed) << seed.error();
    auto public_key = talix::crypto::ed25519_public_key(*seed);
    ASSERT_TRUE(public_key) << public_key.error();
    EXPECT_EQ(identity.public_key.value, talix::crypto::base64url_encode(*public_key));
    EXPECT_EQ(identity.public_key.thumbprint, talix::crypto::sha256_hex(talix::crypto::as_text(*public_key)));

    // The key handed out signs under the recorded public key.
    auto key = ondova_signing_key(identity, m_store);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->public_key, *public_key);
    const std::string message = "{\"hello\":\"phone\"}";
    auto signature = talix::crypto::ed25519_sign(key->seed.reveal(), talix::crypto::as_bytes(message));
    ASSERT_TRUE(signature) << signature.error();
    auto recorded = talix::crypto::base64url_decode(identity.public_key.value);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_TRUE(talix::crypto::ed25519_verify(*recorded, talix::crypto::as_bytes(message), *signature));
}

TEST_F(IdentityTest, SecondEnsureReturnsTheSameIdentityAndWritesNothing) {
    const OndovaInstallationIdentity first = ensure_ok(m_store);
    const std::vector<std::string> secrets = keyring::test::stored_secrets(SERVICE, first.keyring_account);
    const std::int64_t changes = total_changes();

    const OndovaInstallationIdentity second = ensure_ok(m_store);

    EXPECT_EQ(second, first);
    EXPECT_EQ(total_changes(), changes);
    EXPECT_EQ(identity_rows(), std::vector<std::string>{row_of(first)});
    EXPECT_EQ(keyring::test::stored_secrets(SERVICE, first.keyring_account), secrets);
}

// Whatever went wrong with the keyring entry, every operation that needs the
// identity fails the same way, again on every call, and neither the row nor
// the entry is replaced.
TEST_F(IdentityTest, BrokenKeyringEntryFailsEveryUseAndChangesNothing) {
    struct Case {
        const char* name;
        // Replacement text for the entry; none removes it.
        std::function<std::optional<std::string>(const std::string& seed_text)> entry_text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"entry removed", [](const std::string&) { return std::nullopt; }, MISSING_WHEN_CHECKING},
        {"another valid key", [](const std::string&) { return random_key_text(32); }, KEY_MISMATCH},
        {"the same seed padded", [](const std::string& seed) { return seed + "="; }, BAD_ENCODING},
        {"the same seed as padded standard base64",
         [](const std::string& seed) { return talix::crypto::base64_encode(*talix::crypto::base64url_decode(seed)); },
         BAD_ENCODING},
        {"not base64 at all", [](const std::string&) { return std::string("not a key!"); }, BAD_ENCODING},
        {"31 bytes", [](const std::string&) { return random_key_text(31); }, BAD_LENGTH},
        {"33 bytes", [](const std::string&) { return random_key_text(33); }, BAD_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM ondova_installation_identity");
        const OndovaInstallationIdentity identity = ensure_ok(m_store);
        const std::string seed_text = keyring::test::stored_secrets(SERVICE, identity.keyring_account).at(0);
        const std::optional<std::string> planted = c.entry_text(seed_text);
        if (planted) {
            set_keyring_text(identity.keyring_account, *planted);
        } else {
            ASSERT_TRUE(m_store.remove(identity.keyring_account));
        }
        const std::int64_t changes = total_changes();

        for (int attempt = 0; attempt < 2; ++attempt) {
            auto ensured = ensure_ondova_installation_identity_with_store(*m_db, m_store);
            ASSERT_FALSE(ensured);
            EXPECT_EQ(ensured.error(), c.error);
        }
        auto validated = validate_identity_key(identity, m_store);
        ASSERT_FALSE(validated);
        EXPECT_EQ(validated.error(), c.error);
        auto key = ondova_signing_key(identity, m_store);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error);

        EXPECT_EQ(total_changes(), changes);
        EXPECT_EQ(identity_rows(), std::vector<std::string>{row_of(identity)});
        const std::vector<std::string> expected_secrets =
            planted ? std::vector<std::string>{*planted} : std::vector<std::string>{};
        EXPECT_EQ(keyring::test::stored_secrets(SERVICE, identity.keyring_account), expected_secrets);
    }
}

// Another creation wins the row between the read and the insert: this one
// fails and takes back only its own keyring entry.
TEST_F(IdentityTest, InsertThatFailsRemovesItsOwnKeyringEntry) {
    HookedStore store;
    store.after_store = [this](std::string_view) {
        exec("INSERT INTO ondova_installation_identity VALUES ('default', 'installation.talix.winner',"
             " 'device.talix.desktop.winner', 'runtime.talix.node.winner', 'service.talix.continuity.winner',"
             " 'Ed25519', 'key.talix.desktop.winner', 'value', 'thumbprint', 'TALIX_OS_CONTINUITY_IDENTITY',"
             " 'continuity-signing-winner', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    };
    auto ensured = ensure_ondova_installation_identity_with_store(*m_db, store);

    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(),
              "identity_repair_required: unable to persist installation identity: UNIQUE constraint failed: "
              "ondova_installation_identity.id");
    ASSERT_EQ(store.stored_accounts.size(), 1u);
    EXPECT_TRUE(store.stored_accounts[0].starts_with("continuity-signing-"));
    EXPECT_NE(store.stored_accounts[0], "continuity-signing-winner");
    EXPECT_TRUE(keyring::test::stored_secrets(SERVICE, store.stored_accounts[0]).empty());
    auto loaded = load_ondova_installation_identity(*m_db);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->installation_id, "installation.talix.winner");
    EXPECT_EQ(identity_rows().size(), 1u);
}

// The key handed out is the one that was checked: the entry is read once
// (one keyring round trip), and an entry replaced before that read is
// refused, not signed with.
TEST_F(IdentityTest, SigningKeyReadsTheEntryOnceAndRefusesAReplacedOne) {
    const OndovaInstallationIdentity identity = ensure_ok(m_store);
    int loads = 0;
    HookedStore counted;
    counted.before_load = [&loads](int n, std::string_view) { loads = n; };
    auto key = ondova_signing_key(identity, counted);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(loads, 1);

    HookedStore replacing;
    replacing.before_load = [](int, std::string_view account) {
        set_keyring_text(std::string(account), random_key_text(32));
    };
    auto refused = ondova_signing_key(identity, replacing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), KEY_MISMATCH);
}

TEST_F(IdentityTest, UnreadableRowFailsBeforeTheKeyringIsTouched) {
    struct Case {
        const char* name;
        std::string setup_sql;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"table missing", "DROP TABLE ondova_installation_identity",
         "identity_repair_required: unable to read identity: no such table: ondova_installation_identity"},
        {"blob identifier",
         "INSERT INTO ondova_installation_identity VALUES ('default', X'01', 'd', 'r', 's', 'Ed25519', 'k', 'v',"
         " 't', 'TALIX_OS_CONTINUITY_IDENTITY', 'continuity-signing-x', 'c', 'u')",
         "identity_repair_required: unable to read identity: Invalid column type Blob at index: 0, name: "
         "installation_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_database();
        ASSERT_FALSE(HasFatalFailure());
        exec(c.setup_sql);
        HookedStore store;

        auto loaded = load_ondova_installation_identity(*m_db);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), c.error);
        auto ensured = ensure_ondova_installation_identity_with_store(*m_db, store);
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error(), c.error);
        EXPECT_TRUE(store.stored_accounts.empty());
    }
}

// A keyring that goes away before the first start: the seed cannot be
// written, so no row is made either.
// The remembered check answers without a keyring read (an entry replaced
// behind this process's back is not seen) until something makes it read
// again: forgetting, a signing-key write of this process, another identity.
// Each then reads the replaced entry and fails, and a failed check is not
// remembered.
TEST_F(IdentityTest, ARememberedKeyCheckReadsAgainOnlyWhenSomethingChanged) {
    forget_checked_identity_keys();
    const OndovaInstallationIdentity identity = ensure_ok(m_store);
    const std::string seed_text = keyring::test::stored_secrets(SERVICE, identity.keyring_account).at(0);
    OndovaInstallationIdentity renamed = identity;
    renamed.updated_at = "2000-01-01T00:00:00Z";
    const std::string unrelated = "continuity-signing-" + talix::crypto::Uuid::random_v4().compact();
    const SecretBuffer spare(talix::crypto::random_bytes(32));
    const struct {
        const char* name;
        std::function<void()> change;
        const OndovaInstallationIdentity* checked;
    } cases[] = {
        {"forgotten", [] { forget_checked_identity_keys(); }, &identity},
        {"a signing-key entry written in this process", [&] { ASSERT_TRUE(m_store.store(unrelated, spare)); },
         &identity},
        {"a signing-key entry removed in this process", [&] { ASSERT_TRUE(m_store.remove(unrelated)); }, &identity},
        {"another identity row", [] {}, &renamed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_keyring_text(identity.keyring_account, seed_text);
        forget_checked_identity_keys();
        ASSERT_TRUE(validate_identity_key_remembered(identity, m_store));
        set_keyring_text(identity.keyring_account, random_key_text(32));
        // Remembered: no read, so the replaced entry is not seen.
        EXPECT_TRUE(validate_identity_key_remembered(identity, m_store));
        auto checked = ensure_checked_ondova_installation_identity(*m_db, m_store);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(*checked, identity);

        c.change();
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto again = validate_identity_key_remembered(*c.checked, m_store);
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), KEY_MISMATCH);
        }
    }
    set_keyring_text(identity.keyring_account, seed_text);
    forget_checked_identity_keys();
}

TEST_F(IdentityTest, KeyringGoneLeavesNoIdentity) {
    ASSERT_TRUE(keyring::initialize());
    m_keyring->stop_keyring_daemon();

    auto ensured = ensure_ondova_installation_identity_with_store(*m_db, m_store);

    ASSERT_FALSE(ensured);
    EXPECT_TRUE(ensured.error().starts_with("identity_repair_required: OS keyring write failed: ")) << ensured.error();
    EXPECT_TRUE(identity_rows().empty());
}

TEST_F(IdentityTest, OsStoreKeepsTheSeedAsUnpaddedBase64url) {
    const std::string account = "continuity-signing-" + talix::crypto::Uuid::random_v4().compact();
    SecretBuffer seed(talix::crypto::random_bytes(32));

    auto none = m_store.load(account);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(m_store.store(account, seed));
    EXPECT_EQ(keyring::test::stored_secrets(SERVICE, account),
              std::vector<std::string>{talix::crypto::base64url_encode(seed.reveal())});
    auto loaded = m_store.load(account);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(std::ranges::equal((*loaded)->reveal(), seed.reveal()));
    ASSERT_TRUE(m_store.remove(account));
    EXPECT_TRUE(keyring::test::stored_secrets(SERVICE, account).empty());
    // Removing what is not there succeeds.
    EXPECT_TRUE(m_store.remove(account));

    struct Refusal {
        const char* name;
        std::function<Result<void>()> operation;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"load with an empty account", [this]() -> Result<void> {
             TRY(m_store.load(""));
             return {};
         },
         "identity_repair_required: OS keyring entry failed: Value of 'user' is invalid: cannot be empty"},
        {"remove with an empty account", [this] { return m_store.remove(""); },
         "identity_repair_required: OS keyring entry failed: Value of 'user' is invalid: cannot be empty"},
        {"store of 31 bytes", [this, &account] { return m_store.store(account, SecretBuffer(31)); }, BAD_LENGTH},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        auto result = r.operation();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), r.error);
    }
    EXPECT_TRUE(keyring::test::stored_secrets(SERVICE, account).empty());
}

}  // namespace identity_test
}  // namespace talix::ondova::identity
