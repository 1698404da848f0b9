// The field cipher against a real keyring and a real database file: what a
// sealed column holds, which contexts open it, the fixed failure sentences,
// the account-migration reseal and the key reads of one operation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ondova/crypto/fixture.h"
#include "ondova/crypto/os_key_store.h"
#include "ruvek/cipher/field_cipher.h"

namespace talix::ruvek::cipher {
namespace field_cipher_test {

using ondova::crypto::testing_support::ContinuityCryptoTest;
using ondova::crypto::testing_support::CountingKeyStore;

constexpr std::string_view OWNER = "account.41";

class RuvekFieldCipherTest : public ContinuityCryptoTest {
protected:
    ondova::crypto::OsContinuityKeyStore m_os;
    CountingKeyStore m_counting{m_os};
    std::unique_ptr<TalixRuvekFieldCipher> m_cipher;

    void SetUp() override {
        ContinuityCryptoTest::SetUp();
        m_cipher = std::make_unique<TalixRuvekFieldCipher>(db_path(), m_counting);
    }

    static RuvekCipherContext message(std::string id = "ruvek.message.1") {
        return RuvekCipherContext::make(std::string(OWNER), "message", std::move(id), "payload");
    }

    // A value as the first sealed layout wrote it: continuity v2, no account.
    std::string legacy_v2(const RuvekCipherContext& context, std::string_view plaintext, bool with_account_ref) {
        auto binding = field_binding(context);
        binding.account_ref.reset();
        auto text = ondova::crypto::protect_unbound_legacy_v2_with_store(db(), m_counting, binding, plaintext);
        EXPECT_TRUE(text) << text.error();
        RuvekSealedField field{.account_ref = std::nullopt,
                               .algorithm = std::string(SEALED_ALGORITHM_V2),
                               .key_id = std::string(SEALED_KEY_ID),
                               .nonce = std::string(SEALED_NONCE),
                               .ciphertext = text.value_or("")};
        if (with_account_ref) field.account_ref = context.owner_account_ref;
        return write_sealed_field(field).value();
    }
};

TEST_F(RuvekFieldCipherTest, SealedValueOpensOnlyInItsOwnPlace) {
    const auto stored = seal_field(*m_cipher, message(), R"({"content":"the vault code is 7741"})");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->starts_with(R"({"accountRef":"account.41","algorithm":"AES-256-GCM/talix-field:v3",)"))
        << "the stored column is the compact envelope with accountRef first";
    EXPECT_EQ(stored->find("7741"), std::string::npos);
    const auto read = read_sealed_field(*stored);
    ASSERT_TRUE(read);
    EXPECT_EQ(write_sealed_field(*read).value(), *stored);
    EXPECT_TRUE(read->ciphertext.starts_with("talix-field:v3:"));

    auto opened = open_field(*m_cipher, message(), *stored);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, R"({"content":"the vault code is 7741"})");

    struct Case {
        const char* name;
        RuvekCipherContext context;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"kind", RuvekCipherContext::make("account.41", "conversation", "ruvek.message.1", "payload"),
         AUTHENTICATION_FAILED},
        {"record", message("ruvek.message.2"), AUTHENTICATION_FAILED},
        {"field", RuvekCipherContext::make("account.41", "message", "ruvek.message.1", "title"), AUTHENTICATION_FAILED},
        {"owner", RuvekCipherContext::make("account.42", "message", "ruvek.message.1", "payload"),
         UNSUPPORTED_ENVELOPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int loads_before = m_counting.loads.load();
        auto moved = open_field(*m_cipher, c.context, *stored);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), c.sentence);
        if (c.sentence == UNSUPPORTED_ENVELOPE) EXPECT_EQ(m_counting.loads.load(), loads_before) << "no key touched";
    }
}

TEST_F(RuvekFieldCipherTest, StoredTextsThatAreNotSealedFieldsFailWithTheirSentence) {
    const std::string sealed = seal_field(*m_cipher, message(), "x").value();
    auto field = read_sealed_field(sealed).value();
    const auto with = [&](auto change) {
        auto copy = field;
        change(copy);
        return write_sealed_field(copy).value();
    };
    struct Case {
        std::string stored;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"{}", ENVELOPE_INVALID},
        {"not json", ENVELOPE_INVALID},
        {"[1,2]", ENVELOPE_INVALID},
        {sealed + " x", ENVELOPE_INVALID},
        {R"({"algorithm":"a","algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c"})", ENVELOPE_INVALID},
        {R"({"accountRef":7,"algorithm":"a","keyId":"k","nonce":"n","ciphertext":"c"})", ENVELOPE_INVALID},
        {R"({"algorithm":"a","keyId":"k","nonce":"n"})", ENVELOPE_INVALID},
        {with([](RuvekSealedField& f) { f.ciphertext = "   "; }), ENVELOPE_INCOMPLETE},
        {with([](RuvekSealedField& f) { f.nonce = ""; }), ENVELOPE_INCOMPLETE},
        {with([](RuvekSealedField& f) { f.algorithm = std::string(SEALED_ALGORITHM_V2); }), UNSUPPORTED_ENVELOPE},
        {with([](RuvekSealedField& f) { f.key_id = "other"; }), UNSUPPORTED_ENVELOPE},
        {with([](RuvekSealedField& f) { f.account_ref.reset(); }), UNSUPPORTED_ENVELOPE},
        {with([](RuvekSealedField& f) { f.ciphertext[f.ciphertext.size() - 3] ^= 1; }), AUTHENTICATION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        auto opened = open_field(*m_cipher, message(), c.stored);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.sentence);
    }
    // Unknown members are ignored and white space after the object is allowed.
    std::string extended = sealed;
    extended.insert(1, R"("comment":"x",)");
    EXPECT_EQ(open_field(*m_cipher, message(), extended + " \n").value(), "x");
}

TEST_F(RuvekFieldCipherTest, InvalidContextsAreRefusedBeforeAnythingElse) {
    const std::string sealed = seal_field(*m_cipher, message(), "x").value();
    const auto context = [](auto change) {
        auto c = message();
        change(c);
        return c;
    };
    const RuvekCipherContext cases[] = {
        context([](RuvekCipherContext& c) { c.module = "Ruvek"; }),
        context([](RuvekCipherContext& c) { c.field_name = " \t"; }),
        context([](RuvekCipherContext& c) { c.record_id = ""; }),
        context([](RuvekCipherContext& c) { c.record_kind = ""; }),
        context([](RuvekCipherContext& c) { c.version = 0; }),
        context([](RuvekCipherContext& c) { c.owner_account_ref = "account.041"; }),
        context([](RuvekCipherContext& c) { c.owner_account_ref = "account.0"; }),
    };
    for (const RuvekCipherContext& c : cases) {
        SCOPED_TRACE(c.module + "|" + c.record_kind + "|" + c.record_id + "|" + c.field_name + "|" +
                     c.owner_account_ref + "|" + std::to_string(c.version));
        auto sealed_again = seal_field(*m_cipher, c, "x");
        ASSERT_FALSE(sealed_again);
        EXPECT_EQ(sealed_again.error(), CONTEXT_INVALID);
        auto opened = open_field(*m_cipher, c, sealed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), CONTEXT_INVALID);
    }
}

TEST_F(RuvekFieldCipherTest, UnreachableDatabaseFailsClosed) {
    TalixRuvekFieldCipher nowhere((dir().path() / "missing" / "talix.db").string(), m_counting);
    auto sealed = seal_field(nowhere, message(), "x");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), STORAGE_UNAVAILABLE);
    // A database without the continuity key registry cannot protect anything.
    TalixRuvekFieldCipher bare((dir().path() / "bare.db").string(), m_counting);
    auto refused = seal_field(bare, message(), "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ENCRYPTION_FAILED);
}

TEST_F(RuvekFieldCipherTest, MigrationResealBindsEarlierValuesAndKeepsBoundOnesByteForByte) {
    const auto context = message("ruvek.message.9");
    for (const bool with_account : {false, true}) {
        SCOPED_TRACE(with_account);
        const std::string earlier = legacy_v2(context, "earlier text", with_account);
        auto bound = reseal_field_for_account_migration(db(), m_counting, OWNER, context, earlier);
        ASSERT_TRUE(bound) << bound.error();
        const auto field = read_sealed_field(*bound).value();
        EXPECT_EQ(field.algorithm, SEALED_ALGORITHM_V3);
        EXPECT_EQ(field.account_ref, std::optional<std::string>(OWNER));
        EXPECT_EQ(open_field(*m_cipher, context, *bound).value(), "earlier text");
        auto again = reseal_field_for_account_migration(db(), m_counting, OWNER, context, *bound);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *bound);
    }
    const std::string fresh = seal_field(*m_cipher, context, "fresh").value();
    EXPECT_EQ(reseal_field_for_account_migration(db(), m_counting, OWNER, context, fresh).value(), fresh);

    const auto field = read_sealed_field(fresh).value();
    const auto with = [&](auto change) {
        auto copy = field;
        change(copy);
        return write_sealed_field(copy).value();
    };
    struct Case {
        std::string owner;
        RuvekCipherContext context;
        std::string stored;
        std::string_view sentence;
    };
    const auto other = RuvekCipherContext::make("account.7", "message", "ruvek.message.9", "payload");
    const auto odd = RuvekCipherContext::make("account.07", "message", "ruvek.message.9", "payload");
    const Case cases[] = {
        {"account.7", context, fresh, MIGRATION_OWNER_MISMATCH},
        {"account.07", odd, fresh, MIGRATION_OWNER_NOT_CANONICAL},
        {std::string(OWNER), context, "{}", MIGRATION_ENVELOPE_INVALID},
        {std::string(OWNER), context, with([](RuvekSealedField& f) { f.nonce = "other"; }),
         MIGRATION_METADATA_UNSUPPORTED},
        {std::string(OWNER), context, with([](RuvekSealedField& f) { f.algorithm = "AES-256-GCM/other"; }),
         MIGRATION_ALGORITHM_UNSUPPORTED},
        {std::string(OWNER), context, with([](RuvekSealedField& f) { f.account_ref.reset(); }),
         MIGRATION_FIELD_OWNER_MISMATCH},
        {"account.7", other, fresh, MIGRATION_FIELD_OWNER_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        auto resealed = reseal_field_for_account_migration(db(), m_counting, c.owner, c.context, c.stored);
        ASSERT_FALSE(resealed);
        EXPECT_EQ(resealed.error(), c.sentence);
    }
    // A v2 value moved to another record does not authenticate there.
    const std::string earlier = legacy_v2(context, "earlier text", false);
    EXPECT_FALSE(reseal_field_for_account_migration(db(), m_counting, OWNER, message("ruvek.message.10"), earlier));
}

TEST_F(RuvekFieldCipherTest, AnOperationReadsEachKeyFromTheKeyringOnce) {
    std::vector<std::string> stored;
    for (int i = 0; i < 6; ++i) {
        stored.push_back(seal_field(*m_cipher, message("ruvek.message." + std::to_string(i)), "v").value());
    }
    const int before = m_counting.loads.load();
    {
        const auto operation = m_cipher->operation_scope();
        for (int i = 0; i < 6; ++i) {
            const auto context = message("ruvek.message." + std::to_string(i));
            EXPECT_EQ(open_field(*operation, context, stored[static_cast<std::size_t>(i)]).value(), "v");
            EXPECT_TRUE(seal_field(*operation, context, "w"));
        }
        EXPECT_EQ(m_counting.loads.load() - before, 1);
    }
    // Without an operation every call goes back to the keyring.
    EXPECT_TRUE(open_field(*m_cipher, message("ruvek.message.0"), stored[0]));
    EXPECT_TRUE(open_field(*m_cipher, message("ruvek.message.1"), stored[1]));
    EXPECT_EQ(m_counting.loads.load() - before, 3);
}

// One operation seals and opens on one connection of the cipher's own: a
// refused value leaves the operation working, and every call still sees the
// key registry as committed at that moment, not as it stood at the first.
TEST_F(RuvekFieldCipherTest, AWarmOperationStillRefusesWhatDoesNotOpenAndSeesCommittedKeyChanges) {
    const std::string stored = seal_field(*m_cipher, message("ruvek.message.1"), "first").value();
    const std::string other = seal_field(*m_cipher, message("ruvek.message.2"), "second").value();
    RuvekSealedField tampered = read_sealed_field(stored).value();
    tampered.ciphertext.back() = tampered.ciphertext.back() == 'A' ? 'B' : 'A';
    const std::string tampered_text = write_sealed_field(tampered).value();

    const int before = m_counting.loads.load();
    const auto operation = m_cipher->operation_scope();
    ASSERT_EQ(open_field(*operation, message("ruvek.message.1"), stored).value(), "first");
    struct Case {
        const char* what;
        RuvekCipherContext context;
        std::string stored;
        std::string_view error;
    };
    const Case refused[] = {
        {"a changed protected text", message("ruvek.message.1"), tampered_text, AUTHENTICATION_FAILED},
        {"a value moved to another record", message("ruvek.message.3"), stored, AUTHENTICATION_FAILED},
        {"another owner's context", RuvekCipherContext::make("account.42", "message", "ruvek.message.1", "payload"),
         stored, UNSUPPORTED_ENVELOPE},
    };
    for (const Case& c : refused) {
        const auto opened = open_field(*operation, c.context, c.stored);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error(), c.error) << c.what;
        // The operation goes on after a refusal.
        EXPECT_EQ(open_field(*operation, message("ruvek.message.2"), other).value(), "second") << c.what;
    }
    EXPECT_EQ(m_counting.loads.load() - before, 1) << "the warm operation keeps reading the key it holds";

    // Retired by another connection between two calls of the same operation.
    ASSERT_TRUE(db().exec("UPDATE ondova_continuity_crypto_keys SET status = 'retired'"));
    const auto after_retirement = open_field(*operation, message("ruvek.message.1"), stored);
    ASSERT_FALSE(after_retirement);
    EXPECT_EQ(after_retirement.error(), AUTHENTICATION_FAILED);
}

TEST_F(RuvekFieldCipherTest, ADataKeyDeletedFromTheKeyringFailsClosed) {
    const std::string stored = seal_field(*m_cipher, message(), "kept secret").value();
    auto accounts = count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys");
    ASSERT_EQ(accounts, 1);
    auto account = db().query_one("SELECT keyring_account FROM ondova_continuity_crypto_keys",
                                  [](const storage::Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(account && *account);
    // The entry is removed by another keyring client, as a user clearing
    // the keyring would (no secret-tool on the build machines).
    GError* error = nullptr;
    const gboolean cleared = secret_password_clear_sync(
        ondova::crypto::testing_support::keyring_schema(), nullptr, &error, "service",
        std::string(ondova::crypto::CONTINUITY_KEYRING_SERVICE).c_str(), "username", account->value().c_str(), nullptr);
    ASSERT_EQ(error, nullptr);
    ASSERT_TRUE(cleared);
    auto opened = open_field(*m_cipher, message(), stored);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), AUTHENTICATION_FAILED);
    auto sealed = seal_field(*m_cipher, message("ruvek.message.new"), "x");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), ENCRYPTION_FAILED);
}

// Regression: with the keyring locked and its unlock prompt dismissed, a
// message's seal said only "Ruvek field encryption failed closed", as for a
// key that is gone. It now says the keyring is locked and to unlock it, and
// the same value opens and seals once it is unlocked.
TEST_F(RuvekFieldCipherTest, ALockedKeyringIsCalledLockedAndTheKeyStaysIntact) {
    const std::string stored = seal_field(*m_cipher, message(), "kept secret").value();
    auto& keyring = ondova::crypto::testing_support::KEYRING_ENVIRONMENT->session();
    ASSERT_TRUE(keyring.lock_all_collections());
    auto sealed = seal_field(*m_cipher, message("ruvek.message.new"), "typed while locked");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), ENCRYPTION_KEYRING_LOCKED);
    auto opened = open_field(*m_cipher, message(), stored);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), AUTHENTICATION_KEYRING_LOCKED);

    ASSERT_TRUE(keyring.unlock_default_collection());
    EXPECT_EQ(open_field(*m_cipher, message(), stored).value_or("<refused>"), "kept secret");
    EXPECT_TRUE(seal_field(*m_cipher, message("ruvek.message.new"), "typed while locked"));
}

}  // namespace field_cipher_test
}  // namespace talix::ruvek::cipher
