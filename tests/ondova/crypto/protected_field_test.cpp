// Protected text: sealing and opening in the three forms, the exact envelope
// and associated data, and the refusals that keep a tampered, moved or
// foreign value from opening. Real keyring, real database file.
#include "ondova/crypto/protected_field.h"

#include <gtest/gtest.h>

#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "crypto/uuid.h"
#include "envelope_helpers.h"
#include "fixture.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"

namespace talix::ondova::crypto {
namespace protected_field_test {

namespace tc = talix::crypto;
using namespace testing_support;
using namespace std::string_literals;

std::string text_of(const tc::Bytes& bytes) { return std::string(tc::as_text(bytes)); }

class ProtectedFieldTest : public ContinuityCryptoTest {
protected:
    std::string seal_v3(std::string_view text, const ContinuityFieldBinding& b = sample_binding()) {
        auto sealed = protect_continuity_text_with_store(db(), m_store, b, text);
        EXPECT_TRUE(sealed.has_value()) << sealed.error();
        return sealed.value_or("");
    }
    std::string seal_v2(std::string_view text, const ContinuityFieldBinding& b = unbound(sample_binding())) {
        auto sealed = protect_unbound_legacy_v2_with_store(db(), m_store, b, text);
        EXPECT_TRUE(sealed.has_value()) << sealed.error();
        return sealed.value_or("");
    }
    // A v1 value as an earlier release wrote it: built here from the stated
    // format (label, NUL-joined members, AES-256-GCM), not with the code under test.
    std::string seal_v1(std::string_view text, const ContinuityFieldBinding& b) {
        auto key = ensure_active_key(db(), m_store);
        EXPECT_TRUE(key.has_value());
        const tc::Bytes nonce = tc::random_bytes(12);
        const std::string aad = "corvantis.continuity.at-rest.v1\0"s + b.entity_id + '\0' + b.entity_type + '\0' +
                                std::to_string(*b.revision) + '\0' + *b.source_device_id + '\0' + b.field;
        auto sealed = tc::aes256_gcm_seal(key->key.reveal(), nonce, tc::as_bytes(text), tc::as_bytes(aad));
        EXPECT_TRUE(sealed.has_value());
        nlohmann::ordered_json e = {{"version", 1},
                                    {"keyId", key->key_id},
                                    {"nonce", tc::base64url_encode(nonce)},
                                    {"ciphertext", tc::base64url_encode(*sealed)},
                                    {"recordId", b.entity_id},
                                    {"domain", b.entity_type},
                                    {"revision", *b.revision},
                                    {"deviceId", *b.source_device_id},
                                    {"field", b.field}};
        return with_value(CONTINUITY_V1_PREFIX, e);
    }
    // Opened alone and through the keys one listing holds (one holder for
    // the whole test, so each value follows every one opened before it):
    // both answer alike.
    Result<std::string> open_v3(std::string_view stored, const ContinuityFieldBinding& b = sample_binding()) {
        auto alone = reveal_continuity_bytes_with_store(db(), m_store, b, stored);
        auto held = reveal_continuity_bytes_with_keys(db(), m_opened, b, stored);
        EXPECT_EQ(held.has_value(), alone.has_value());
        if (alone && held) {
            EXPECT_EQ(*held, *alone);
        } else if (!alone && !held) {
            EXPECT_EQ(held.error(), alone.error());
        }
        auto bytes = TRY(std::move(alone));
        return text_of(bytes);
    }
    OpenedDataKeys m_opened{m_store};
    Result<std::string> open_unbound(std::string_view stored,
                                     const ContinuityFieldBinding& b = unbound(sample_binding())) {
        auto bytes = TRY(reveal_unbound_for_migration_with_store(db(), m_store, b, stored));
        return text_of(bytes);
    }
};

TEST_F(ProtectedFieldTest, EachFormRoundTripsThroughItsOwnOpen) {
    const std::string texts[] = {"", "hello", "Grüße — 🌍 \x01 tab\t", R"({"b":[1,2],"a":null})",
                                 std::string(70000, 'x')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        const std::string v3 = seal_v3(text);
        const std::string v2 = seal_v2(text);
        const std::string v1 = seal_v1(text, unbound(sample_binding()));
        EXPECT_TRUE(v3.starts_with("talix-field:v3:"));
        EXPECT_TRUE(v2.starts_with("talix-field:v2:"));
        EXPECT_EQ(open_v3(v3), text);
        EXPECT_EQ(open_unbound(v2), text);
        EXPECT_EQ(open_unbound(v1), text);
        // Each open takes only its own forms.
        EXPECT_EQ(open_v3(v2), fail(std::string(AUTHENTICATION_FAILED)));
        EXPECT_EQ(open_v3(v1), fail(std::string(AUTHENTICATION_FAILED)));
        EXPECT_EQ(open_unbound(v3), fail(std::string(AUTHENTICATION_FAILED)));
    }
    EXPECT_EQ(m_store.stores.load(), 1);
}

TEST_F(ProtectedFieldTest, EnvelopeHasTheStatedMembersInOrderAndFreshNonces) {
    const std::string first = seal_v3("same text");
    const std::string second = seal_v3("same text");
    EXPECT_NE(first, second);
    EXPECT_EQ(open_v3(first), "same text");
    EXPECT_EQ(open_v3(second), "same text");

    auto active = active_key_id(db());
    ASSERT_TRUE(active.has_value() && active->has_value());
    const auto e = envelope_value(first);
    std::vector<std::string> names;
    for (const auto& [name, value] : e.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"version", "accountRef", "scope", "keyId", "nonce", "ciphertext",
                                               "recordId", "domain", "revision", "deviceId", "field"}));
    EXPECT_EQ(e["version"], 3);
    EXPECT_EQ(e["accountRef"], "account.42");
    EXPECT_EQ(e["scope"], "continuity");
    EXPECT_EQ(e["keyId"], **active);
    EXPECT_EQ(e["nonce"].get<std::string>().size(), 16u);
    EXPECT_EQ(e["recordId"], "evt-1");
    EXPECT_EQ(e["domain"], "ledger.event");
    EXPECT_EQ(e["revision"], 4);
    EXPECT_EQ(e["deviceId"], "device.phone.a");
    EXPECT_EQ(e["field"], "payload");
    EXPECT_EQ(envelope_json(first), e.dump());  // compact: no white space anywhere

    // An empty text still carries the 16-byte tag.
    auto empty = tc::base64url_decode(envelope_value(seal_v3(""))["ciphertext"].get<std::string>());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 16u);

    const auto v2 = envelope_value(seal_v2("x"));
    EXPECT_EQ(v2["version"], 2);
    EXPECT_TRUE(v2["accountRef"].is_null());
    EXPECT_TRUE(envelope_json(seal_v2("x")).starts_with(
        R"({"version":2,"accountRef":null,"scope":"continuity","keyId":"dek.continuity.)"));
}

// The envelope is written member by member; its text must stay the compact
// form of the same members, escapes included, and open again.
TEST_F(ProtectedFieldTest, EnvelopeTextIsTheCompactFormOfItsMembers) {
    struct Case {
        const char* name;
        std::string record_id;
        std::string device_id;
        std::int64_t revision;
    };
    const Case cases[] = {
        {"plain", "evt-1", "device.phone.a", 4},
        {"quote and backslash", R"(card "a" \ b)", "device.phone.a", 1},
        {"control characters", "line\nbreak\ttab\x01\x1f", "device\r", 0},
        {"non-ASCII", "Grüße-🌍", "gerät", 9007199254740993},
        {"negative revision", "evt-2", "device.phone.a", -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContinuityFieldBinding b = sample_binding();
        b.entity_id = c.record_id;
        b.source_device_id = c.device_id;
        b.revision = c.revision;
        for (const bool bound : {true, false}) {
            const std::string stored = bound ? seal_v3("the text", b) : seal_v2("the text", unbound(b));
            const auto e = envelope_value(stored);
            EXPECT_EQ(envelope_json(stored), e.dump());
            EXPECT_EQ(e["recordId"], c.record_id);
            EXPECT_EQ(e["deviceId"], c.device_id);
            EXPECT_EQ(e["revision"], c.revision);
            EXPECT_EQ(bound ? open_v3(stored, b) : open_unbound(stored, unbound(b)), "the text");
        }
    }
}

TEST_F(ProtectedFieldTest, LegacyAssociatedDataIsTheLabelAndMembersJoinedByNul) {
    EXPECT_EQ(legacy_sensitive_field_aad(2, "continuity", "evt-1", "ledger.event", -5, "device.a", "payload"),
              "corvantis.talix.field-at-rest.v2\0continuity\0evt-1\0ledger.event\0-5\0device.a\0payload"s);
    EXPECT_EQ(legacy_sensitive_field_aad(1, "ignored", "evt-1", "ledger.event", 12, "device.a", "payload"),
              "corvantis.continuity.at-rest.v1\0evt-1\0ledger.event\0" "12\0device.a\0payload"s);
    for (std::int64_t version : {0, 3, -1}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(legacy_sensitive_field_aad(version, "s", "r", "d", 1, "v", "f"),
                  fail(std::string(AUTHENTICATION_FAILED)));
    }
}

TEST_F(ProtectedFieldTest, V3ValueOpensOnlyUnderItsOwnBinding) {
    const std::string stored = seal_v3("secret");
    struct Case {
        const char* name;
        void (*change)(ContinuityFieldBinding&);
        bool opens;
    };
    const Case cases[] = {
        {"field", [](ContinuityFieldBinding& b) { b.field = "envelope"; }, false},
        {"entity type", [](ContinuityFieldBinding& b) { b.entity_type = "ledger.other"; }, false},
        {"entity id", [](ContinuityFieldBinding& b) { b.entity_id = "evt-2"; }, false},
        {"scope", [](ContinuityFieldBinding& b) { b.scope = "ruvek"; }, false},
        {"revision", [](ContinuityFieldBinding& b) { b.revision = 5; }, false},
        {"device", [](ContinuityFieldBinding& b) { b.source_device_id = "device.phone.b"; }, false},
        {"account", [](ContinuityFieldBinding& b) { b.account_ref = "account.43"; }, false},
        {"no account", [](ContinuityFieldBinding& b) { b.account_ref.reset(); }, false},
        {"non-canonical account", [](ContinuityFieldBinding& b) { b.account_ref = "account.042"; }, false},
        {"no revision", [](ContinuityFieldBinding& b) { b.revision.reset(); }, true},
        {"no device", [](ContinuityFieldBinding& b) { b.source_device_id.reset(); }, true},
        {"neither", [](ContinuityFieldBinding& b) { b.revision.reset(), b.source_device_id.reset(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ContinuityFieldBinding b = sample_binding();
        c.change(b);
        if (c.opens) {
            EXPECT_EQ(open_v3(stored, b), "secret");
        } else {
            EXPECT_EQ(open_v3(stored, b), fail(std::string(AUTHENTICATION_FAILED)));
        }
    }
}

// A stored value whose envelope was edited, or whose envelope moved to
// another record with its binding members edited to match, must not open.
TEST_F(ProtectedFieldTest, TamperedV3TextsAreRefused) {
    const std::string stored = seal_v3("secret");
    const std::string json = envelope_json(stored);
    const std::string body = json.substr(0, json.size() - 1);  // without the closing brace
    auto edited = [&](const char* member, nlohmann::ordered_json value) {
        auto e = envelope_value(stored);
        e[member] = std::move(value);
        return with_value(FIELD_V3_PREFIX, e);
    };
    auto other_nonce = tc::base64url_encode(tc::random_bytes(12));

    struct Case {
        std::string name;
        std::string text;
        ContinuityFieldBinding binding = sample_binding();
    };
    std::vector<Case> cases = {
        {"ciphertext byte", flip_ciphertext_byte(stored, 0)},
        {"tag byte", flip_ciphertext_byte(stored, -1)},
        {"other nonce", edited("nonce", other_nonce)},
        {"nonce of 11 bytes", edited("nonce", tc::base64url_encode(tc::random_bytes(11)))},
        {"nonce not base64url", edited("nonce", "AAAAAAAAAAAAAAA+")},
        {"prefix says v2", "talix-field:v2:" + stored.substr(15)},
        {"prefix says v1", "talix-continuity:v1:" + stored.substr(15)},
        {"version 2 under v3 prefix", edited("version", 2)},
        {"version as 3.0", edited("version", 3.0)},
        {"revision out of range", with_json(FIELD_V3_PREFIX, [&] {
             auto s = json;
             s.replace(s.find("\"revision\":4"), 12, "\"revision\":9223372036854775808");
             return s;
         }())},
        {"account as number", edited("accountRef", 42)},
        {"repeated member, same value", with_json(FIELD_V3_PREFIX, body + R"(,"field":"payload"})")},
        {"unknown member", with_json(FIELD_V3_PREFIX, body + R"(,"comment":"x"})")},
        {"missing member", [&] {
             auto e = envelope_value(stored);
             e.erase("deviceId");
             return with_value(FIELD_V3_PREFIX, e);
         }()},
        {"text after the object", with_json(FIELD_V3_PREFIX, json + " x")},
        {"array form", with_json(FIELD_V3_PREFIX, "[" + json + "]")},
        {"padded base64url", [&] {
             std::string s = stored;
             while ((s.size() - 15) % 4 != 0) s += '=';
             return s == stored ? s + "====" : s;
         }()},
        {"bare prefix", "talix-field:v3:"},
        {"revision as -0", with_json(FIELD_V3_PREFIX, [&] {
             auto s = json;
             s.replace(s.find("\"revision\":4"), 12, "\"revision\":-0");
             return s;
         }())},
        {"revision with an exponent", with_json(FIELD_V3_PREFIX, [&] {
             auto s = json;
             s.replace(s.find("\"revision\":4"), 12, "\"revision\":4e0");
             return s;
         }())},
        {"account as true", edited("accountRef", true)},
        {"account as an object", edited("accountRef", nlohmann::ordered_json::object())},
        {"device as an array", edited("deviceId", nlohmann::ordered_json::array({"device.phone.a"}))},
        {"member named twice, once escaped", with_json(FIELD_V3_PREFIX, body + R"(,"fiel\u0064":"payload"})")},
        {"comma before the brace", with_json(FIELD_V3_PREFIX, body + ",}")},
        {"byte-order mark before the object", with_json(FIELD_V3_PREFIX, "\xEF\xBB\xBF" + json)},
        {"NUL byte after the object", with_json(FIELD_V3_PREFIX, json + std::string(1, '\0'))},
        {"object left open", with_json(FIELD_V3_PREFIX, body)},
        {"empty object", with_json(FIELD_V3_PREFIX, "{}")},
    };
    // Binding members are in the associated data: an envelope moved to
    // another record, with member and binding edited alike, fails the tag.
    const std::pair<const char*, void (*)(ContinuityFieldBinding&)> moved[] = {
        {"recordId", [](ContinuityFieldBinding& b) { b.entity_id = "evt-9"; }},
        {"domain", [](ContinuityFieldBinding& b) { b.entity_type = "ledger.other"; }},
        {"field", [](ContinuityFieldBinding& b) { b.field = "envelope"; }},
        {"scope", [](ContinuityFieldBinding& b) { b.scope = "ruvek"; }},
        {"revision", [](ContinuityFieldBinding& b) { b.revision = 7; }},
        {"deviceId", [](ContinuityFieldBinding& b) { b.source_device_id = "device.phone.z"; }},
        {"accountRef", [](ContinuityFieldBinding& b) { b.account_ref = "account.99"; }},
    };
    for (const auto& [member, change] : moved) {
        ContinuityFieldBinding b = sample_binding();
        change(b);
        auto e = envelope_value(stored);
        const std::string name = member;
        if (name == "recordId") e[member] = b.entity_id;
        if (name == "domain") e[member] = b.entity_type;
        if (name == "field") e[member] = b.field;
        if (name == "scope") e[member] = b.scope;
        if (name == "revision") e[member] = *b.revision;
        if (name == "deviceId") e[member] = *b.source_device_id;
        if (name == "accountRef") e[member] = *b.account_ref;
        cases.push_back({"moved: " + name, with_value(FIELD_V3_PREFIX, e), b});
    }

    {
        // "?", ">" and "~" end in six 1-bits, so with the right alignment the
        // standard alphabet writes "/" where the URL-safe one writes "_"; the
        // decoded JSON would be valid, only the alphabet is wrong.
        ContinuityFieldBinding b = sample_binding();
        b.entity_id = "evt?>~";
        const std::string odd_json = envelope_json(seal_v3("secret", b));
        std::string standard;
        for (std::string lead; lead.size() < 3 && standard.empty(); lead += ' ') {
            std::string s = tc::base64_encode(lead + odd_json);
            while (s.ends_with('=')) s.pop_back();
            if (s.find_first_of("+/") == std::string::npos) continue;
            standard = std::string(FIELD_V3_PREFIX) + s;
            // Control: the same bytes in the URL-safe alphabet open.
            EXPECT_EQ(open_v3(with_json(FIELD_V3_PREFIX, lead + odd_json), b), "secret");
        }
        ASSERT_FALSE(standard.empty());
        cases.push_back({"standard alphabet", standard, b});
    }
    ASSERT_EQ(open_v3(stored), "secret");  // the untouched value opens
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.text, stored);
        EXPECT_EQ(open_v3(c.text, c.binding), fail(std::string(AUTHENTICATION_FAILED)));
    }
}

TEST_F(ProtectedFieldTest, WrongOrMissingKeyDoesNotOpen) {
    const std::string stored = seal_v3("secret");

    // The envelope names another registered key (keyId is not in the
    // associated data; the tag check must catch it).
    SecretBuffer other(32);
    tc::fill_random(other.mutable_bytes());
    const std::string hex = tc::Uuid::random_v4().compact();
    ASSERT_TRUE(m_os_store.store("continuity-data-" + hex, other).has_value());
    ASSERT_TRUE(db().execute("INSERT INTO ondova_continuity_crypto_keys VALUES (?1, ?2, ?3, 'AES-256-GCM', "
                             "'decrypt_only', '2025-01-01T00:00:00Z', NULL)",
                             "dek.continuity." + hex, CONTINUITY_KEYRING_SERVICE, "continuity-data-" + hex)
                    .has_value());
    auto e = envelope_value(stored);
    e["keyId"] = "dek.continuity." + hex;
    EXPECT_EQ(open_v3(with_value(FIELD_V3_PREFIX, e)), fail(std::string(AUTHENTICATION_FAILED)));

    e["keyId"] = "dek.continuity.ffffffffffffffffffffffffffffffff";
    EXPECT_EQ(open_v3(with_value(FIELD_V3_PREFIX, e)), fail(std::string(KEY_MISSING)));

    // The keyring lost the active key's entry: the key-missing sentence, not
    // an authentication failure, so repair knows what to restore.
    auto active = active_key_id(db());
    ASSERT_TRUE(active.has_value() && active->has_value());
    ASSERT_TRUE(m_os_store.remove("continuity-data-" + (*active)->substr(15)).has_value());
    EXPECT_EQ(open_v3(stored), fail(std::string(KEY_MISSING)));
}

// A holder looks a key up once: its row and its bytes for the first value,
// then every later value of that key opens without the key store; a value
// under a key it cannot load is refused with the key's sentence each time.
TEST_F(ProtectedFieldTest, HeldKeysAreLoadedOncePerKeyAndAMissingKeyEachTime) {
    std::vector<std::string> stored;
    for (int i = 0; i < 5; ++i) stored.push_back(seal_v3("secret " + std::to_string(i)));
    auto missing = envelope_value(stored[0]);
    missing["keyId"] = "dek.continuity.ffffffffffffffffffffffffffffffff";
    const std::string unknown_key = with_value(FIELD_V3_PREFIX, missing);

    OpenedDataKeys held(m_store);
    const int before = m_store.loads.load();
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < stored.size(); ++i) {
            SCOPED_TRACE(i);
            const auto opened = reveal_continuity_bytes_with_keys(db(), held, sample_binding(), stored[i]);
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(text_of(*opened), "secret " + std::to_string(i));
        }
        EXPECT_EQ(reveal_continuity_bytes_with_keys(db(), held, sample_binding(), unknown_key),
                  fail(std::string(KEY_MISSING)));
    }
    EXPECT_EQ(m_store.loads.load() - before, 1);
    // A value of the held key that was tampered with is still refused.
    EXPECT_EQ(reveal_continuity_bytes_with_keys(db(), held, sample_binding(), flip_ciphertext_byte(stored[2], 0)),
              fail(std::string(AUTHENTICATION_FAILED)));
}

TEST_F(ProtectedFieldTest, SealsRefuseIncompleteOrMisplacedBindings) {
    struct Case {
        const char* name;
        void (*change)(ContinuityFieldBinding&);
        bool creates_key;  // the key is obtained before the account is checked
    };
    const Case v3_cases[] = {
        {"no revision", [](ContinuityFieldBinding& b) { b.revision.reset(); }, false},
        {"no device", [](ContinuityFieldBinding& b) { b.source_device_id.reset(); }, false},
        {"no account", [](ContinuityFieldBinding& b) { b.account_ref.reset(); }, true},
        {"account zero", [](ContinuityFieldBinding& b) { b.account_ref = "account.0"; }, true},
        {"leading zero", [](ContinuityFieldBinding& b) { b.account_ref = "account.01"; }, true},
        {"no digits", [](ContinuityFieldBinding& b) { b.account_ref = "account."; }, true},
        {"beyond int64", [](ContinuityFieldBinding& b) { b.account_ref = "account.9223372036854775808"; }, true},
        {"signed", [](ContinuityFieldBinding& b) { b.account_ref = "account.+1"; }, true},
        {"trailing space", [](ContinuityFieldBinding& b) { b.account_ref = "account.1 "; }, true},
        {"capitalised", [](ContinuityFieldBinding& b) { b.account_ref = "Account.1"; }, true},
        // A NUL inside a member would let two bindings share associated data.
        {"NUL in field", [](ContinuityFieldBinding& b) { b.field = "pay\0load"s; }, true},
    };
    for (const auto& c : v3_cases) {
        SCOPED_TRACE(c.name);
        ContinuityFieldBinding b = sample_binding();
        c.change(b);
        const int stores_before = m_store.stores.load();
        auto sealed = protect_continuity_text_with_store(db(), m_store, b, "x");
        EXPECT_EQ(sealed, fail(std::string(AUTHENTICATION_FAILED)));
        if (!c.creates_key) {
            EXPECT_EQ(m_store.stores.load(), stores_before);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_crypto_keys"), 1);
    EXPECT_EQ(protect_continuity_text_with_store(db(), m_store, sample_binding(), "ok").has_value(), true);
    ContinuityFieldBinding max_account = sample_binding();
    max_account.account_ref = "account.9223372036854775807";
    EXPECT_EQ(open_v3(seal_v3("max", max_account), max_account), "max");

    // The unbound forms refuse an account reference, and need revision and device.
    EXPECT_EQ(protect_unbound_legacy_v2_with_store(db(), m_store, sample_binding(), "x"),
              fail(std::string(AUTHENTICATION_FAILED)));
    ContinuityFieldBinding no_revision = unbound(sample_binding());
    no_revision.revision.reset();
    EXPECT_EQ(protect_unbound_legacy_v2_with_store(db(), m_store, no_revision, "x"),
              fail(std::string(AUTHENTICATION_FAILED)));
    EXPECT_EQ(open_unbound(seal_v2("x"), sample_binding()), fail(std::string(AUTHENTICATION_FAILED)));
}

TEST_F(ProtectedFieldTest, UnboundOpenChecksBindingAndAssociatedData) {
    const ContinuityFieldBinding b = unbound(sample_binding());
    const std::string v2 = seal_v2("old", b);
    const std::string v1 = seal_v1("older", b);
    ContinuityFieldBinding loose = b;
    loose.revision.reset();
    loose.source_device_id.reset();
    EXPECT_EQ(open_unbound(v2, loose), "old");
    EXPECT_EQ(open_unbound(v1, loose), "older");
    // The migration passes open with the OS keyring store itself.
    for (const auto& [stored, text] : {std::pair{v2, "old"s}, std::pair{v1, "older"s}}) {
        auto opened = reveal_unbound_for_migration_with_store(db(), b, stored);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(text_of(*opened), text);
    }

    ContinuityFieldBinding other_field = b;
    other_field.field = "receipt";
    EXPECT_EQ(open_unbound(v2, other_field), fail(std::string(AUTHENTICATION_FAILED)));
    EXPECT_EQ(open_unbound(flip_ciphertext_byte(v1, -1), b), fail(std::string(AUTHENTICATION_FAILED)));
    // A v1 envelope does not carry the scope in its associated data, but the
    // member is still compared with the binding.
    ContinuityFieldBinding other_scope = b;
    other_scope.scope = "ruvek";
    EXPECT_EQ(open_unbound(v1, other_scope), fail(std::string(AUTHENTICATION_FAILED)));
    // An unbound envelope that claims an account is not an unbound value.
    auto e = envelope_value(v2);
    e["accountRef"] = "account.42";
    EXPECT_EQ(open_unbound(with_value(FIELD_V2_PREFIX, e), b), fail(std::string(AUTHENTICATION_FAILED)));
}

TEST_F(ProtectedFieldTest, DecodingFillsDefaultsAndChecksTheVersionAgainstThePrefix) {
    const std::string v2 = seal_v2("x");
    auto e = envelope_value(v2);
    e.erase("scope");
    e.erase("accountRef");
    auto decoded = decode_envelope_for_migration(with_value(FIELD_V2_PREFIX, e));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->scope, "continuity");
    EXPECT_FALSE(decoded->account_ref.has_value());
    EXPECT_EQ(decoded->revision, 4);

    // The v3 envelope re-labelled as version 2 decodes under the v2 prefix only.
    auto relabelled = envelope_value(seal_v3("y"));
    relabelled["version"] = 2;
    EXPECT_TRUE(decode_envelope_for_migration(with_value(FIELD_V2_PREFIX, relabelled)).has_value());
    EXPECT_EQ(decode_envelope_for_migration(with_value(FIELD_V3_PREFIX, relabelled)),
              fail(std::string(AUTHENTICATION_FAILED)));

    // White space between the tokens and an escaped member name are read as
    // the strict reader reads them.
    std::string spaced = envelope_json(v2);
    for (const std::string_view token : {"{", ",", ":"}) {
        for (std::size_t at = spaced.find(token); at != std::string::npos; at = spaced.find(token, at + 4))
            spaced.replace(at, 1, std::string(" \t") + std::string(token) + "\r\n");
    }
    spaced.replace(spaced.find("\"field\""), 7, "\"fi\\u0065ld\"");
    const auto roomy = decode_envelope_for_migration(with_json(FIELD_V2_PREFIX, " " + spaced + "\n"));
    ASSERT_TRUE(roomy.has_value()) << spaced;
    EXPECT_EQ(*roomy, decode_envelope_for_migration(v2).value());

    auto negative = envelope_value(v2);
    negative["revision"] = -3;
    auto read = decode_envelope_for_migration(with_value(FIELD_V2_PREFIX, negative));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->revision, -3);
}

TEST(ProtectedTextForms, IsContinuityProtectedFollowsThePrefixes) {
    struct Case {
        std::string text;
        bool is_protected;
    };
    const Case cases[] = {
        {"talix-field:v3:", true},       {"talix-field:v2:", true},       {"talix-field:v3:abc", true},
        {"talix-continuity:v1:", true},  {"talix-continuity:v1", false},  {"talix-field:v4:abc", false},
        {"talix-field:v3", false},       {"", false},                     {"{\"a\":1}", false},
        {"TALIX-FIELD:V3:abc", false},   {" talix-field:v3:abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_continuity_protected(c.text), c.is_protected);
    }
}

TEST(ProtectedTextForms, DiagnosticCodeIsTheTextBeforeTheFirstColon) {
    struct Case {
        std::string sentence;
        std::string code;
    };
    const Case cases[] = {
        {std::string(KEY_MISSING), "continuity_crypto.key_missing"},
        {std::string(AUTHENTICATION_FAILED), "continuity_crypto.authentication_failed"},
        {"no colon at all", "continuity_crypto.storage_unavailable"},
        {": starts with a colon", ""},
        {"a:b:c", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(diagnostic_code(c.sentence), c.code);
    }
    EXPECT_EQ(continuity_scope_owned(), "continuity");
}

TEST_F(ProtectedFieldTest, ProtectLegacyKeepsProtectedTextsAndSealsPlaintextAsV2) {
    const std::string v3 = seal_v3("bound");
    for (const std::string& already : {v3, "talix-continuity:v1:not-even-valid"s, "talix-field:v3:"s}) {
        SCOPED_TRACE(already);
        EXPECT_EQ(protect_legacy(db(), m_store, unbound(sample_binding()), already), already);
    }
    auto sealed = protect_legacy(db(), m_store, unbound(sample_binding()), "plain");
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    EXPECT_TRUE(sealed->starts_with("talix-field:v2:"));
    EXPECT_EQ(open_unbound(*sealed), "plain");
}

}  // namespace protected_field_test
}  // namespace talix::ondova::crypto
