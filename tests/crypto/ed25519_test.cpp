#include "crypto/ed25519.h"

#include <string>

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace talix::crypto {
namespace ed25519_test {

using test_vectors::hex;
using test_vectors::unhex;

struct Rfc8032Case {
    const char* name;
    std::string private_key, public_key, message, signature;
};

const Rfc8032Case RFC8032_CASES[] = {
    {"RFC 8032 test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"RFC 8032 test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, Rfc8032VectorsDerivesSignsAndVerifies) {
    for (const auto& c : RFC8032_CASES) {
        SCOPED_TRACE(c.name);
        const Bytes priv = unhex(c.private_key), msg = unhex(c.message), sig = unhex(c.signature);
        auto pub = ed25519_public_key(priv);
        ASSERT_TRUE(pub.has_value()) << pub.error();
        EXPECT_EQ(hex(*pub), c.public_key);
        auto signature = ed25519_sign(priv, msg);
        ASSERT_TRUE(signature.has_value()) << signature.error();
        EXPECT_EQ(hex(*signature), c.signature);  // Ed25519 is deterministic
        EXPECT_TRUE(ed25519_verify(*pub, msg, sig).has_value());
    }
}

TEST(Ed25519, VerifyRefusesAlteredOrMalformedInputs) {
    const auto& c = RFC8032_CASES[1];
    const Bytes pub = unhex(c.public_key), msg = unhex(c.message), sig = unhex(c.signature);
    const Bytes other_pub = unhex(RFC8032_CASES[0].public_key);

    auto flip = [](Bytes b, std::size_t i, std::uint8_t mask) {
        b[i] ^= mask;
        return b;
    };
    const Bytes short_sig(sig.begin(), sig.begin() + 63);
    Bytes long_sig = sig;
    long_sig.push_back(0);
    // The y coordinate 2 (little-endian) has no matching x on the curve.
    Bytes off_curve_pub(32, 0);
    off_curve_pub[0] = 0x02;

    struct Case {
        const char* name;
        Bytes pub, msg, sig;
        std::string error;
    } cases[] = {
        {"flipped bit in R", pub, msg, flip(sig, 0, 0x01), "Ed25519 signature does not match"},
        {"flipped bit in S", pub, msg, flip(sig, 40, 0x04), "Ed25519 signature does not match"},
        {"flipped bit in message", pub, flip(msg, 0, 0x01), sig, "Ed25519 signature does not match"},
        {"message extended", pub, Bytes{0x72, 0x00}, sig, "Ed25519 signature does not match"},
        {"other public key", other_pub, msg, sig, "Ed25519 signature does not match"},
        {"signature 63 bytes", pub, msg, short_sig, "Ed25519 signature must be 64 bytes"},
        {"signature 65 bytes", pub, msg, long_sig, "Ed25519 signature must be 64 bytes"},
        {"public key 31 bytes", Bytes(pub.begin(), pub.end() - 1), msg, sig,
         "Ed25519 public key must be 32 bytes"},
        {"public key not on curve", off_curve_pub, msg, sig, "Ed25519 signature does not match"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto verified = ed25519_verify(t.pub, t.msg, t.sig);
        ASSERT_FALSE(verified.has_value());
        EXPECT_EQ(verified.error(), t.error);
    }
}

// A key loaded once answers every verification as the one-call form does:
// the signing key and the refused rows above, each through one loaded key
// used again for the next message.
TEST(Ed25519, LoadedKeyAnswersAsTheOneCallForm) {
    const auto& c = RFC8032_CASES[1];
    const Bytes pub = unhex(c.public_key), msg = unhex(c.message), sig = unhex(c.signature);
    const Bytes other_sig = unhex(RFC8032_CASES[0].signature);
    Bytes off_curve_pub(32, 0);
    off_curve_pub[0] = 0x02;
    const struct {
        const char* name;
        Bytes pub;
    } keys[] = {
        {"signing key", pub},
        {"other key", unhex(RFC8032_CASES[0].public_key)},
        {"key not on the curve", off_curve_pub},
        {"key 31 bytes", Bytes(pub.begin(), pub.end() - 1)},
        {"key 33 bytes", [&] { Bytes b = pub; b.push_back(0); return b; }()},
    };
    const struct {
        const char* name;
        Bytes msg, sig;
    } inputs[] = {
        {"signed message", msg, sig},
        {"other message", Bytes{0x73}, sig},
        {"empty message", Bytes{}, other_sig},
        {"signature 63 bytes", msg, Bytes(sig.begin(), sig.end() - 1)},
        {"signed message again", msg, sig},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        const Ed25519Verifier loaded(k.pub);
        for (const auto& in : inputs) {
            SCOPED_TRACE(in.name);
            const auto once = ed25519_verify(k.pub, in.msg, in.sig);
            const auto kept = loaded.verify(in.msg, in.sig);
            ASSERT_EQ(kept.has_value(), once.has_value());
            if (!once) {
                EXPECT_EQ(kept.error(), once.error());
            }
        }
    }
    EXPECT_TRUE(Ed25519Verifier(pub).verify(msg, sig));
}

TEST(Ed25519, GeneratedKeysRoundTripAndDiffer) {
    auto a = ed25519_generate();
    auto b = ed25519_generate();
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    ASSERT_EQ(a->private_key.size(), ED25519_KEY_SIZE);
    EXPECT_NE(a->private_key, b->private_key);
    EXPECT_NE(a->public_key, b->public_key);

    // The raw private key alone reproduces the same public key.
    auto derived = ed25519_public_key(a->private_key);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(*derived, a->public_key);

    const std::string message = "pairing payload";
    auto sig = ed25519_sign(a->private_key, as_bytes(message));
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(ed25519_verify(a->public_key, as_bytes(message), *sig).has_value());
    EXPECT_FALSE(ed25519_verify(b->public_key, as_bytes(message), *sig).has_value());
}

TEST(Ed25519, RefusesPrivateKeyOfWrongSize) {
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        SCOPED_TRACE(size);
        const Bytes priv(size, 0x11);
        auto pub = ed25519_public_key(priv);
        ASSERT_FALSE(pub.has_value());
        EXPECT_EQ(pub.error(), "Ed25519 private key must be 32 bytes");
        auto sig = ed25519_sign(priv, Bytes{1});
        ASSERT_FALSE(sig.has_value());
        EXPECT_EQ(sig.error(), "Ed25519 private key must be 32 bytes");
    }
}

}  // namespace ed25519_test
}  // namespace talix::crypto
