// The field cipher with a key in hand: the associated data's exact text, the
// envelope it writes, every check of open in its order with its sentence,
// the strict key decoder and the opaque bindings.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "memory/cipher/field_cipher.h"

namespace talix::memory::cipher {
namespace field_cipher_test {

namespace tc = talix::crypto;

SecretBuffer fixed_key(std::uint8_t first) {
    SecretBuffer key(FIELD_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(first + 3 * i);
    return key;
}

std::shared_ptr<Aes256GcmMemoryFieldCipher> make_cipher(std::uint8_t first, std::string key_id = "") {
    SecretBuffer key = fixed_key(first);
    if (key_id.empty()) key_id = key_id_for("key.memory.fields", key);
    auto made = Aes256GcmMemoryFieldCipher::from_key(key_id, std::move(key));
    EXPECT_TRUE(made) << made.error();
    return *made;
}

MemoryFieldCipherRequest request(std::string_view plaintext,
                                 MemoryCipherContext context = MemoryCipherContext::for_sealed_fields("mem-1", "evt-1",
                                                                                                      3)) {
    return MemoryFieldCipherRequest{.context = std::move(context), .plaintext = SecretString(plaintext)};
}

TEST(MemoryCipherContext, CanonicalTextIsTheAssociatedData) {
    struct Case {
        std::string name;
        MemoryCipherContext context;
        std::string expected;
    };
    const Case cases[] = {
        {"record fields", MemoryCipherContext::for_sealed_fields("mem-1", "evt-1", 7),
         R"({"eventId":"evt-1","fieldNames":["title","markdown","data","tags","links","projectId","threadId",)"
         R"("correctionOf"],"memoryId":"mem-1","revision":7})"},
        {"escapes and non-ASCII as written",
         MemoryCipherContext{.memory_id = "m\xC3\xA9moire/\"q\"", .event_id = "e\n\x01",
                             .revision = -9223372036854775807LL - 1, .field_names = {"b", "a"}},
         "{\"eventId\":\"e\\n\\u0001\",\"fieldNames\":[\"b\",\"a\"],\"memoryId\":\"m\xC3\xA9moire/\\\"q\\\"\","
         "\"revision\":-9223372036854775808}"},
        {"empty", MemoryCipherContext{}, R"({"eventId":"","fieldNames":[],"memoryId":"","revision":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = canonical_context_bytes(c.context);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.expected);
    }
    auto bad = canonical_context_bytes(MemoryCipherContext{.memory_id = "\xFF", .event_id = "e", .revision = 1, .field_names = {}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Unable to canonicalize JSON string: invalid UTF-8");
}

TEST(Aes256GcmMemoryFieldCipher, FromKeyKeepsTheIdAndRefusesBlankIdsAndShortKeys) {
    struct Case {
        std::string name;
        std::string key_id;
        std::size_t key_size;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"empty id", "", 32, "memory field cipher keyId is required"},
        {"blank id", " \t\xE2\x80\x83", 32, "memory field cipher keyId is required"},
        {"short key", "key.x", 31, "memory field cipher key length is invalid"},
        {"long key", "key.x", 33, "memory field cipher key length is invalid"},
        {"blanks kept", " key.x ", 32, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = Aes256GcmMemoryFieldCipher::from_key(c.key_id, SecretBuffer(c.key_size));
        if (c.error.empty()) {
            ASSERT_TRUE(made) << made.error();
            EXPECT_EQ((*made)->key_id(), c.key_id);
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), c.error);
        }
    }
}

TEST(Aes256GcmMemoryFieldCipher, SealWritesTheEnvelopeAndOpensUnderItsContext) {
    auto cipher = make_cipher(1);
    const std::string text = R"({"title":"Bank PIN","markdown":"caf\u00e9 \u2603"})";
    auto first = cipher->seal(request(text));
    auto second = cipher->seal(request(text));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();

    EXPECT_EQ(first->algorithm, "A256GCM");
    EXPECT_EQ(first->key_id, cipher->key_id());
    EXPECT_EQ(first->nonce.size(), 16u);
    auto raw = tc::base64url_decode(first->ciphertext);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), text.size() + 16);
    EXPECT_EQ(first->ciphertext_hash, tc::hex_lower(tc::sha256(*raw)));
    // Fresh nonce per seal: nothing but the key id repeats.
    EXPECT_EQ(second->key_id, first->key_id);
    EXPECT_NE(second->nonce, first->nonce);
    EXPECT_NE(second->ciphertext, first->ciphertext);
    EXPECT_NE(second->ciphertext_hash, first->ciphertext_hash);

    for (const auto* sealed : {&*first, &*second}) {
        auto opened = cipher->open(MemoryCipherContext::for_sealed_fields("mem-1", "evt-1", 3), *sealed);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->reveal(), text);
    }

    auto empty = cipher->seal(request(""));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->ciphertext.size(), 22u);  // the tag alone
    auto opened_empty = cipher->open(MemoryCipherContext::for_sealed_fields("mem-1", "evt-1", 3), *empty);
    ASSERT_TRUE(opened_empty) << opened_empty.error();
    EXPECT_EQ(opened_empty->reveal(), "");
}

// Each row breaks the payload (and sometimes the context) so that one check
// is the first to fail; rows that break two things at once show the order.
TEST(Aes256GcmMemoryFieldCipher, OpenChecksInOrderAndNamesTheFirstFailure) {
    auto cipher = make_cipher(1);
    const auto context = MemoryCipherContext::for_sealed_fields("mem-1", "evt-1", 3);
    auto good = cipher->seal(request("sealed text", context));
    ASSERT_TRUE(good) << good.error();
    auto same_id_other_key = make_cipher(9, cipher->key_id());

    const std::string mismatch = "memory sealed fields do not match the active cipher key";
    const std::string nonce_invalid = "memory sealed nonce is invalid";
    const std::string nonce_length = "memory sealed nonce length is invalid";
    const std::string ciphertext_invalid = "memory sealed ciphertext is invalid";
    const std::string hash_mismatch = "memory sealed ciphertext hash mismatch";
    const std::string authentication = "memory field decryption failed authentication";

    // Replaces the ciphertext by other raw bytes with a matching hash.
    auto rehash = [](MemorySealedFields& s, const std::function<void(tc::Bytes&)>& change) {
        auto raw = *tc::base64url_decode(s.ciphertext);
        change(raw);
        s.ciphertext = tc::base64url_encode(raw);
        s.ciphertext_hash = tc::hex_lower(tc::sha256(raw));
    };
    auto flip_char = [](std::string& text, std::size_t at) { text[at] = text[at] == 'A' ? 'B' : 'A'; };

    struct Case {
        std::string name;
        std::function<void(MemorySealedFields&, MemoryCipherContext&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"algorithm in lower case", [](auto& s, auto&) { s.algorithm = "a256gcm"; }, mismatch},
        {"key id with a trailing blank", [](auto& s, auto&) { s.key_id += " "; }, mismatch},
        {"key id of another key", [&](auto& s, auto&) { s.key_id = make_cipher(2)->key_id(); }, mismatch},
        {"key id first, before a broken nonce",
         [](auto& s, auto&) { s.key_id = "KEY"; s.nonce = "***"; }, mismatch},
        {"nonce with padding", [](auto& s, auto&) { s.nonce += "="; }, nonce_invalid},
        {"nonce in the standard alphabet", [](auto& s, auto&) { s.nonce[0] = '+'; s.nonce[5] = '/'; },
         nonce_invalid},
        {"nonce with a surrounding blank", [](auto& s, auto&) { s.nonce = " " + s.nonce; }, nonce_invalid},
        {"nonce with non-zero trailing bits", [](auto& s, auto&) { s.nonce = "AAAAAAAAAAB"; }, nonce_invalid},
        {"nonce of 8 bytes", [](auto& s, auto&) { s.nonce = "AAAAAAAAAAA"; }, nonce_length},
        {"nonce of 13 bytes", [](auto& s, auto&) { s.nonce = tc::base64url_encode(tc::Bytes(13, 7)); },
         nonce_length},
        {"empty nonce", [](auto& s, auto&) { s.nonce = ""; }, nonce_length},
        {"nonce first, before a broken ciphertext",
         [](auto& s, auto&) { s.nonce = "AAAA="; s.ciphertext = "!"; }, nonce_invalid},
        {"ciphertext with padding", [](auto& s, auto&) { s.ciphertext += "="; }, ciphertext_invalid},
        {"ciphertext of impossible length", [](auto& s, auto&) { s.ciphertext += "A"; }, ciphertext_invalid},
        {"ciphertext changed, hash kept", [&](auto& s, auto&) { flip_char(s.ciphertext, 3); }, hash_mismatch},
        {"hash in upper case",
         [](auto& s, auto&) {
             for (char& c : s.ciphertext_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         hash_mismatch},
        {"hash before the context is looked at",
         [&](auto& s, auto& ctx) { flip_char(s.ciphertext, 3); ctx.revision = 4; }, hash_mismatch},
        {"ciphertext and hash changed together",
         [&](auto& s, auto&) { rehash(s, [](tc::Bytes& raw) { raw[0] ^= 1; }); }, authentication},
        {"tag changed with its hash",
         [&](auto& s, auto&) { rehash(s, [](tc::Bytes& raw) { raw.back() ^= 0x80; }); }, authentication},
        {"shorter than a tag, hash matching",
         [&](auto& s, auto&) { rehash(s, [](tc::Bytes& raw) { raw.resize(5); }); }, authentication},
        {"another valid nonce",
         [](auto& s, auto&) { s.nonce = tc::base64url_encode(tc::Bytes(12, 0x42)); }, authentication},
        {"revision differs", [](auto&, auto& ctx) { ctx.revision = 4; }, authentication},
        {"event id differs", [](auto&, auto& ctx) { ctx.event_id = "evt-2"; }, authentication},
        {"memory id differs", [](auto&, auto& ctx) { ctx.memory_id = "mem-1 "; }, authentication},
        {"field names reordered",
         [](auto&, auto& ctx) { std::swap(ctx.field_names[0], ctx.field_names[1]); }, authentication},
        {"a field name missing", [](auto&, auto& ctx) { ctx.field_names.pop_back(); }, authentication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySealedFields sealed = *good;
        MemoryCipherContext ctx = context;
        c.change(sealed, ctx);
        auto opened = cipher->open(ctx, sealed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
    }

    // The same key id over another key passes the id check and fails the tag.
    auto foreign = same_id_other_key->open(context, *good);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), authentication);
    // Untouched, it still opens: the rows above worked on copies.
    auto opened = cipher->open(context, *good);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->reveal(), "sealed text");
}

TEST(Aes256GcmMemoryFieldCipher, OpenGivesOnlyUtf8Text) {
    auto cipher = make_cipher(1);
    const auto context = MemoryCipherContext::for_sealed_fields("mem-1", "evt-1", 3);
    for (std::string_view bytes : {std::string_view("\xFF\xFE"), std::string_view("ab\xC3"),
                                   std::string_view("\xED\xA0\x80")}) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        auto sealed = cipher->seal(request(bytes, context));
        ASSERT_TRUE(sealed) << sealed.error();
        auto opened = cipher->open(context, *sealed);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "memory decrypted fields are not UTF-8");
    }
    // A context that cannot be written fails the seal with the writer's text.
    auto unwritable = cipher->seal(request("x", MemoryCipherContext{.memory_id = "m", .event_id = "\xC0", .revision = 1, .field_names = {}}));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error(), "Unable to canonicalize JSON string: invalid UTF-8");
}

// Stored key texts: strict base64url of exactly 32 bytes, never trimmed.
TEST(DecodeKey, AcceptsOnlyStrictUnpaddedBase64urlOf32Bytes) {
    const std::string valid = tc::base64url_encode(fixed_key(5).reveal());
    ASSERT_EQ(valid.size(), 43u);
    const std::string encoding = "memory field cipher key encoding is invalid";
    const std::string length = "memory field cipher key length is invalid";

    std::string high_bits = valid;
    high_bits.back() = valid.back() == 'B' ? 'C' : 'B';  // 43 chars leave 2 unused low bits
    std::string standard_alphabet = valid;
    standard_alphabet[0] = '+';
    std::string slash = valid;
    slash[10] = '/';

    struct Case {
        std::string name;
        std::string text;
        std::string error;  // empty: decodes to the key
    };
    const Case cases[] = {
        {"valid", valid, ""},
        {"padding appended", valid + "=", encoding},
        {"padded form of 44 characters", valid.substr(0, 42) + "A=", encoding},
        {"plus sign", standard_alphabet, encoding},
        {"solidus", slash, encoding},
        {"leading blank", " " + valid, encoding},
        {"trailing line feed", valid + "\n", encoding},
        {"non-zero unused low bits", high_bits, encoding},
        {"length one more than a group", valid.substr(0, 41), encoding},
        {"33 bytes", tc::base64url_encode(tc::Bytes(33, 1)), length},
        {"31 bytes", tc::base64url_encode(tc::Bytes(31, 1)), length},
        {"empty", "", length},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = decode_key(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(key) << key.error();
            const auto expected = fixed_key(5);
            EXPECT_TRUE(std::ranges::equal(key->reveal(), expected.reveal()));
        } else {
            ASSERT_FALSE(key);
            EXPECT_EQ(key.error(), c.error);
        }
    }
}

TEST(KeyId, IsTheNamespaceAndTwelveDigestBytes) {
    const SecretBuffer key = fixed_key(7);
    const std::string id = key_id_for("key.memory.fields", key);
    EXPECT_EQ(id.size(), 42u);
    EXPECT_TRUE(id.starts_with("key.memory.fields."));
    EXPECT_EQ(id.substr(18), tc::sha256_hex(tc::as_text(key.reveal())).substr(0, 24));
    EXPECT_EQ(key_id_for("key.provider.oauth", key).substr(19), id.substr(18));
}

TEST(Aes256GcmMemoryFieldCipher, OpaqueBindingDependsOnKeyAndTrimmedPurpose) {
    auto cipher = make_cipher(1);
    auto plain = cipher->derive_opaque_binding("share:agent.7");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->size(), 64u);
    EXPECT_EQ(plain->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(cipher->derive_opaque_binding(" \u3000share:agent.7\n\t").value(), *plain);
    EXPECT_NE(cipher->derive_opaque_binding("share:agent.8").value(), *plain);
    EXPECT_NE(make_cipher(2)->derive_opaque_binding("share:agent.7").value(), *plain);
    for (std::string_view blank : {"", "   ", "\t\n\u2028"}) {
        auto refused = cipher->derive_opaque_binding(blank);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "memory field cipher binding purpose is required");
    }
}

}  // namespace field_cipher_test
}  // namespace talix::memory::cipher
