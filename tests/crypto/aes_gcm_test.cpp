#include "crypto/aes_gcm.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "test_bytes.h"

namespace talix::crypto {
namespace aes_gcm_test {

using test_vectors::hex;
using test_vectors::unhex;

struct KnownAnswer {
    const char* name;
    std::string key, nonce, plaintext, aad, sealed;
};

// Test cases 14 and 16 of the original GCM test vectors (AES-256); the sealed form is
// ciphertext followed by the 16-byte tag.
const KnownAnswer KNOWN_ANSWERS[] = {
    {"NIST case 14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"NIST case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
     "49a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, KnownAnswersSealAndOpen) {
    for (const auto& c : KNOWN_ANSWERS) {
        SCOPED_TRACE(c.name);
        const Bytes key = unhex(c.key), nonce = unhex(c.nonce), plain = unhex(c.plaintext),
                    aad = unhex(c.aad);
        auto sealed = aes256_gcm_seal(key, nonce, plain, aad);
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(hex(*sealed), c.sealed);
        auto opened = aes256_gcm_open(key, nonce, unhex(c.sealed), aad);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, plain);
    }
}

TEST(Aes256Gcm, RoundTripAcrossSizes) {
    const Bytes key = random_bytes(AES256_KEY_SIZE);
    const Bytes nonce = random_bytes(AES_GCM_NONCE_SIZE);
    // Empty, partial block, exact block, multi-block; with and without AAD.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
        for (bool with_aad : {false, true}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " aad " << with_aad);
            const Bytes plain = random_bytes(size);
            const Bytes aad = with_aad ? random_bytes(33) : Bytes{};
            auto sealed = aes256_gcm_seal(key, nonce, plain, aad);
            ASSERT_TRUE(sealed.has_value()) << sealed.error();
            EXPECT_EQ(sealed->size(), size + AES_GCM_TAG_SIZE);
            auto opened = aes256_gcm_open(key, nonce, *sealed, aad);
            ASSERT_TRUE(opened.has_value()) << opened.error();
            EXPECT_EQ(*opened, plain);
        }
    }
}

TEST(Aes256Gcm, OpenRefusesEveryTamperingWithoutPlaintext) {
    const Bytes key = unhex(KNOWN_ANSWERS[1].key);
    const Bytes nonce = unhex(KNOWN_ANSWERS[1].nonce);
    const Bytes aad = unhex(KNOWN_ANSWERS[1].aad);
    const Bytes sealed = unhex(KNOWN_ANSWERS[1].sealed);

    struct Tamper {
        const char* name;
        std::function<void(Bytes& key, Bytes& nonce, Bytes& sealed, Bytes& aad)> change;
    };
    const Tamper tampers[] = {
        {"first ciphertext bit", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s[0] ^= 0x01; }},
        {"last ciphertext byte",
         [](Bytes&, Bytes&, Bytes& s, Bytes&) { s[s.size() - AES_GCM_TAG_SIZE - 1] ^= 0x80; }},
        {"tag first byte",
         [](Bytes&, Bytes&, Bytes& s, Bytes&) { s[s.size() - AES_GCM_TAG_SIZE] ^= 0x01; }},
        {"tag last bit", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.back() ^= 0x01; }},
        {"tag dropped", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.resize(s.size() - 1); }},
        {"extra byte appended", [](Bytes&, Bytes&, Bytes& s, Bytes&) { s.push_back(0); }},
        {"aad bit", [](Bytes&, Bytes&, Bytes&, Bytes& a) { a[3] ^= 0x10; }},
        {"aad removed", [](Bytes&, Bytes&, Bytes&, Bytes& a) { a.clear(); }},
        {"aad extended", [](Bytes&, Bytes&, Bytes&, Bytes& a) { a.push_back(0); }},
        {"nonce bit", [](Bytes&, Bytes& n, Bytes&, Bytes&) { n[11] ^= 0x01; }},
        {"wrong key", [](Bytes& k, Bytes&, Bytes&, Bytes&) { k[31] ^= 0x01; }},
    };
    for (const auto& t : tampers) {
        SCOPED_TRACE(t.name);
        Bytes k = key, n = nonce, s = sealed, a = aad;
        t.change(k, n, s, a);
        auto opened = aes256_gcm_open(k, n, s, a);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "AES-256-GCM authentication failed");
    }
    // The untouched inputs still open, so the refusals above came from the change.
    EXPECT_TRUE(aes256_gcm_open(key, nonce, sealed, aad).has_value());
}

TEST(Aes256Gcm, RefusesWrongKeyNonceAndSealedSizes) {
    const Bytes key = random_bytes(32), nonce = random_bytes(12);
    struct Case {
        const char* name;
        Bytes key, nonce, sealed;
        std::string error;
    } cases[] = {
        {"16-byte key", random_bytes(16), nonce, Bytes(16), "AES-256-GCM key must be 32 bytes"},
        {"empty key", Bytes{}, nonce, Bytes(16), "AES-256-GCM key must be 32 bytes"},
        {"33-byte key", random_bytes(33), nonce, Bytes(16), "AES-256-GCM key must be 32 bytes"},
        {"16-byte nonce", key, random_bytes(16), Bytes(16), "AES-256-GCM nonce must be 12 bytes"},
        {"empty nonce", key, Bytes{}, Bytes(16), "AES-256-GCM nonce must be 12 bytes"},
        {"sealed shorter than tag", key, nonce, Bytes(15),
         "AES-256-GCM sealed data is shorter than its authentication tag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = aes256_gcm_open(c.key, c.nonce, c.sealed, {});
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.error);
        if (c.sealed.size() >= AES_GCM_TAG_SIZE) {
            auto sealed = aes256_gcm_seal(c.key, c.nonce, Bytes{1, 2, 3}, {});
            ASSERT_FALSE(sealed.has_value());
            EXPECT_EQ(sealed.error(), c.error);
        }
    }
}

// One opener kept over a key opens value after value as aes256_gcm_open does:
// a refused value (each tampering above, another key's value, a bad size)
// leaves nothing behind that changes how the next one opens.
TEST(Aes256Gcm, AKeptOpenerOpensEachValueAsTheOneShotOpenDoes) {
    const Bytes key = random_bytes(AES256_KEY_SIZE);
    auto opener = Aes256GcmOpener::create(key);
    ASSERT_TRUE(opener.has_value()) << opener.error();

    struct Value {
        std::string name;
        Bytes nonce, sealed, aad;
        std::string error;  // empty: it opens
    };
    std::vector<Value> values;
    for (std::size_t size : {0u, 1u, 16u, 17u, 4096u}) {
        const Bytes nonce = random_bytes(AES_GCM_NONCE_SIZE), aad = random_bytes(size % 7);
        const Bytes sealed = aes256_gcm_seal(key, nonce, random_bytes(size), aad).value();
        const std::string name = "size " + std::to_string(size);
        values.push_back({name, nonce, sealed, aad, ""});
        Bytes flipped = sealed;
        flipped[flipped.size() / 2] ^= 0x01;
        values.push_back({name + ", one bit changed", nonce, flipped, aad, "AES-256-GCM authentication failed"});
        Bytes truncated = sealed;
        truncated.pop_back();
        values.push_back({name + ", tag cut", nonce, truncated, aad,
                          size == 0 ? "AES-256-GCM sealed data is shorter than its authentication tag"
                                    : "AES-256-GCM authentication failed"});
        Bytes other_aad = aad;
        other_aad.push_back(1);
        values.push_back({name + ", other aad", nonce, sealed, other_aad, "AES-256-GCM authentication failed"});
    }
    const Bytes other_nonce = random_bytes(AES_GCM_NONCE_SIZE);
    values.push_back({"another key's value", other_nonce,
                      aes256_gcm_seal(random_bytes(AES256_KEY_SIZE), other_nonce, Bytes{1, 2, 3}, {}).value(), {},
                      "AES-256-GCM authentication failed"});
    values.push_back({"16-byte nonce", random_bytes(16), Bytes(16), {}, "AES-256-GCM nonce must be 12 bytes"});
    values.push_back({"sealed shorter than tag", other_nonce, Bytes(15), {},
                      "AES-256-GCM sealed data is shorter than its authentication tag"});
    // Twice over, so every value also follows every kind of refusal.
    for (int round = 0; round < 2; ++round) {
        for (const Value& v : values) {
            SCOPED_TRACE(v.name);
            const auto kept = opener->open(v.nonce, v.sealed, v.aad);
            const auto alone = aes256_gcm_open(key, v.nonce, v.sealed, v.aad);
            ASSERT_EQ(kept.has_value(), alone.has_value());
            if (v.error.empty()) {
                ASSERT_TRUE(kept.has_value()) << kept.error();
                EXPECT_EQ(*kept, *alone);
            } else {
                ASSERT_FALSE(kept.has_value());
                EXPECT_EQ(kept.error(), v.error);
                EXPECT_EQ(alone.error(), v.error);
            }
        }
    }
    for (const std::size_t size : {0u, 16u, 33u}) {
        SCOPED_TRACE(size);
        const auto refused = Aes256GcmOpener::create(random_bytes(size));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "AES-256-GCM key must be 32 bytes");
    }
}

}  // namespace aes_gcm_test
}  // namespace talix::crypto
