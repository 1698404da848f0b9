// The verification cache (keyed by file, account, mode and checksums) and the
// failures of the staging transaction, which must leave neither state, key
// row nor keyring entry behind.
#include <set>

#include "ondova/at_rest/account_binding.h"
#include "ondova/crypto/errors.h"
#include "ondova/at_rest/fixture.h"

namespace talix::ondova::at_rest_testing {
namespace verification_test {

using crypto::ContinuityCryptoVerification;
using crypto::ContinuityVerificationMode;

// Remembers which keyring accounts were written through it.
class RecordingKeyStore final : public crypto::ContinuityKeyStore {
public:
    explicit RecordingKeyStore(crypto::ContinuityKeyStore& inner) : m_inner(inner) {}
    Result<std::optional<SecretBuffer>> load(std::string_view account) override { return m_inner.load(account); }
    Result<void> store(std::string_view account, const SecretBuffer& key) override {
        stored.emplace(account);
        return m_inner.store(account, key);
    }
    Result<void> remove(std::string_view account) override { return m_inner.remove(account); }
    std::set<std::string> stored;

private:
    crypto::ContinuityKeyStore& m_inner;
};

TEST_F(AtRestTest, CacheIsKeyedByFileAccountAndModeAndDroppedPerFile) {
    ASSERT_TRUE(migrations::apply(db(), &m_migration).has_value());
    const ContinuityCryptoVerification record{"dek.continuity.test", 3, 0, "2026-01-01T00:00:00Z"};

    // The same content in another database file.
    const std::string other_path = db_path() + ".copy";
    ASSERT_TRUE(db().execute("VACUUM INTO ?1", other_path).has_value());
    auto other = storage::Connection::open(other_path);
    ASSERT_TRUE(other.has_value()) << other.error();

    crypto::invalidate_continuity_verification_cache_for(db());
    crypto::invalidate_continuity_verification_cache_for(*other);
    crypto::remember_continuity_verification(db(), ContinuityVerificationMode::Unbound, record);
    crypto::remember_continuity_verification(db(), ContinuityVerificationMode::AccountBound, record);
    crypto::remember_continuity_verification(*other, ContinuityVerificationMode::Unbound, record);

    EXPECT_EQ(crypto::cached_continuity_verification(db(), ContinuityVerificationMode::Unbound), record);
    EXPECT_EQ(crypto::cached_continuity_verification(*other, ContinuityVerificationMode::Unbound), record);
    EXPECT_FALSE(crypto::cached_continuity_verification(*other, ContinuityVerificationMode::AccountBound));

    // Another active account is another key.
    ASSERT_TRUE(db().exec("UPDATE ondova_account_authority SET active_account_ref = 'account.9'").has_value());
    EXPECT_FALSE(crypto::cached_continuity_verification(db(), ContinuityVerificationMode::Unbound));
    ASSERT_TRUE(db().exec("UPDATE ondova_account_authority SET active_account_ref = 'account.42'").has_value());
    EXPECT_TRUE(crypto::cached_continuity_verification(db(), ContinuityVerificationMode::Unbound));

    // Invalidation drops every entry of the file (both modes), and only of it.
    crypto::invalidate_continuity_verification_cache_for(db());
    EXPECT_FALSE(crypto::cached_continuity_verification(db(), ContinuityVerificationMode::Unbound));
    EXPECT_FALSE(crypto::cached_continuity_verification(db(), ContinuityVerificationMode::AccountBound));
    EXPECT_EQ(crypto::cached_continuity_verification(*other, ContinuityVerificationMode::Unbound), record);

    // Signed out is a key of its own: the account's entry does not answer it,
    // and what is remembered signed out is found signed out.
    ASSERT_TRUE(other->exec("UPDATE ondova_account_authority SET active_account_ref = NULL, transition_state = "
                            "'signed_out'")
                    .has_value());
    const auto signed_out = crypto::continuity_verification_key(*other, ContinuityVerificationMode::Unbound);
    ASSERT_TRUE(signed_out.has_value());
    EXPECT_FALSE(signed_out->account_ref.has_value());
    EXPECT_FALSE(crypto::cached_continuity_verification(*other, ContinuityVerificationMode::Unbound));
    crypto::remember_continuity_verification(*other, ContinuityVerificationMode::Unbound, record);
    EXPECT_EQ(crypto::cached_continuity_verification(*other, ContinuityVerificationMode::Unbound), record);

    // A database without the verified tables has no key and caches nothing.
    auto bare = storage::Connection::open(db_path() + ".bare");
    ASSERT_TRUE(bare.has_value()) << bare.error();
    ASSERT_TRUE(bare->exec("CREATE TABLE ondova_account_authority (id TEXT, active_account_ref TEXT, "
                           "transition_state TEXT); INSERT INTO ondova_account_authority VALUES ('default', "
                           "'account.7', 'active')")
                    .has_value());
    crypto::remember_continuity_verification(*bare, ContinuityVerificationMode::Unbound, record);
    EXPECT_FALSE(crypto::cached_continuity_verification(*bare, ContinuityVerificationMode::Unbound));
    EXPECT_FALSE(crypto::continuity_verification_key(*bare, ContinuityVerificationMode::Unbound));
}

// A staging failure is rolled back whole: no crypto table, no key row, and the
// keyring entry created for it is removed again.
TEST_F(AtRestTest, StagingFailureLeavesNoStateKeyRowOrKeyringEntry) {
    struct Case {
        const char* name;
        const char* damage;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"projection JSON that is an array", "UPDATE ondova_continuity_messages SET metadata_json = '[1]'",
         crypto::STORAGE_UNAVAILABLE},
        {"ledger payload that is not JSON", "UPDATE ondova_continuity_ledger SET payload_json = 'not json' WHERE "
                                            "event_id = 'evt-2'",
         crypto::STORAGE_UNAVAILABLE},
        {"projection row without a device",
         "UPDATE ondova_continuity_contacts_agents SET revision = 5; INSERT INTO ondova_continuity_entities "
         "(entity_id, domain, event_id, revision, tombstone, hlc_wall_time, hlc_counter, origin_device_id, "
         "payload_json, updated_at) VALUES ('contact-1', 'contacts.agents', 'e', 1, 0, 'w', 0, '', '{}', 'x')",
         crypto::VERIFICATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        plant_plaintext();
        ASSERT_TRUE(db().exec(c.damage).has_value());
        RecordingKeyStore store(m_store);
        auto failed = crypto::run_continuity_crypto_migration(
            db(), store, *migrations::find_migration(7), migrations::current_checksum(*migrations::find_migration(7)));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), c.sentence);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'ondova_continuity_crypto_%'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version = 7"), 0);
        ASSERT_EQ(store.stored.size(), 1u);
        auto entry = m_store.load(*store.stored.begin());
        ASSERT_TRUE(entry.has_value()) << entry.error();
        EXPECT_FALSE(entry->has_value()) << "the keyring entry of the rolled-back key is still there";
        // The plaintext is untouched and the migration can still run once repaired.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages WHERE text = 'PLAINMARK hello'"), 1);
    }
}

}  // namespace verification_test
}  // namespace talix::ondova::at_rest_testing

namespace talix::ondova::at_rest_testing {
namespace verification_test {

// Once account binding is recorded, only v3 values bound to the row's owner
// pass; the storage verification hands over to this pass.
TEST_F(AtRestTest, AccountBoundVerificationAcceptsOnlyValuesBoundToTheRowOwner) {
    ASSERT_TRUE(migrations::apply(db(), &m_migration).has_value());
    auto receipt = binding(1, "rcpt-1", "receipt.kind", "receipt", "device.phone");
    const auto seal = [&](std::string account) {
        auto bound = receipt;
        bound.account_ref = std::move(account);
        auto sealed = crypto::protect_continuity_text_with_store(db(), m_store, bound, R"({"ok":true})");
        EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error());
        return sealed.value_or("");
    };
    auto unbound = crypto::protect_unbound_legacy_v2_with_store(db(), m_store, receipt, R"({"ok":true})");
    ASSERT_TRUE(unbound.has_value()) << unbound.error();

    struct Case {
        const char* name;
        std::string owner;
        std::string value;
        std::optional<std::string_view> sentence;  // none: passes
    };
    const Case cases[] = {
        {"bound to the owner", "account.42", seal("account.42"), std::nullopt},
        {"bound to another account", "account.42", seal("account.7"), crypto::AUTHENTICATION_FAILED},
        {"owner not canonical", "account.042", seal("account.42"), crypto::VERIFICATION_FAILED},
        {"still unbound", "account.42", *unbound, crypto::VERIFICATION_FAILED},
    };
    // The schema run has recorded the account binding (version 9).
    ASSERT_EQ(count("SELECT COUNT(*) FROM ondova_schema_migrations WHERE version = 9"), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().exec("DELETE FROM ondova_continuity_receipts").has_value());
        ASSERT_TRUE(db().execute("INSERT INTO ondova_continuity_receipts (owner_account_ref, receipt_id, request_id, "
                                 "device_id, kind, status, receipt_json, created_at) VALUES (?1, 'rcpt-1', 'r', "
                                 "'device.phone', 'kind', 'ok', ?2, 'x')",
                                 c.owner, c.value)
                        .has_value());
        auto verified = crypto::verify_continuity_crypto_storage(db(), m_store);
        if (!c.sentence) {
            ASSERT_TRUE(verified.has_value()) << verified.error();
            EXPECT_EQ(verified->protected_field_count, 1u);
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error(), *c.sentence);
        }
    }
    auto recorded = crypto::account_binding_migration_recorded(db());
    ASSERT_TRUE(recorded.has_value());
    EXPECT_TRUE(*recorded);
}

}  // namespace verification_test
}  // namespace talix::ondova::at_rest_testing
