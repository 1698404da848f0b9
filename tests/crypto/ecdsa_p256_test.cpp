#include "crypto/ecdsa_p256.h"

#include <string>

#include <gtest/gtest.h>

#include "test_bytes.h"

namespace talix::crypto {
namespace ecdsa_p256_test {

using test_vectors::unhex;

// RFC 6979 A.2.5: P-256 key and its deterministic SHA-256 signatures of
// "sample" and "test", DER-encoded.
const Bytes PUBLIC_KEY = unhex(
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const Bytes SIG_SAMPLE = unhex(
    "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "022100f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
const Bytes SIG_TEST = unhex(
    "3045022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
    "0220019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");

constexpr const char* MISMATCH = "ECDSA P-256 signature does not match";
constexpr const char* BAD_DER = "ECDSA signature is not valid DER";
constexpr const char* BAD_SIZE = "ECDSA P-256 public key must be a 65-byte uncompressed point";
constexpr const char* OFF_CURVE = "ECDSA P-256 public key is not a point on the curve";

Bytes flip(Bytes b, std::size_t i, std::uint8_t mask) {
    b[i] ^= mask;
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Case {
    const char* name;
    Bytes key;
    std::string message;
    Bytes signature;
    const char* error;  // nullptr: must verify
};

TEST(EcdsaP256, VerifiesRfc6979VectorsAndRefusesTamperedOnes) {
    const Bytes r_sample = unhex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
    const Bytes s_sample = unhex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    const Bytes s_test = unhex("019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
    const Bytes r_test = unhex("f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367");
    // Group order n, and n itself as an out-of-range r.
    const Bytes order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

    Bytes trailing = SIG_SAMPLE;
    trailing.push_back(0x00);

    const Case cases[] = {
        {"sample verifies", PUBLIC_KEY, "sample", SIG_SAMPLE, nullptr},
        {"test verifies", PUBLIC_KEY, "test", SIG_TEST, nullptr},
        {"signature of another message", PUBLIC_KEY, "sample", SIG_TEST, MISMATCH},
        {"message changed", PUBLIC_KEY, "samplf", SIG_SAMPLE, MISMATCH},
        {"flipped bit in r", PUBLIC_KEY, "sample", flip(SIG_SAMPLE, 10, 0x01), MISMATCH},
        {"flipped bit in s", PUBLIC_KEY, "sample", flip(SIG_SAMPLE, 70, 0x80), MISMATCH},
        {"flipped bit in public key X", flip(PUBLIC_KEY, 5, 0x01), "sample", SIG_SAMPLE, OFF_CURVE},
        // Not DER, or DER that is not the one canonical encoding.
        {"empty signature", PUBLIC_KEY, "sample", Bytes{}, BAD_DER},
        {"raw r||s instead of DER", PUBLIC_KEY, "sample", concat({r_sample, s_sample}), BAD_DER},
        {"trailing byte", PUBLIC_KEY, "sample", trailing, BAD_DER},
        {"wrong outer tag", PUBLIC_KEY, "sample", flip(SIG_SAMPLE, 0, 0x01), BAD_DER},
        {"long-form sequence length", PUBLIC_KEY, "sample",
         concat({unhex("308146"), Bytes(SIG_SAMPLE.begin() + 2, SIG_SAMPLE.end())}), BAD_DER},
        {"s padded with a needless zero", PUBLIC_KEY, "test",
         concat({unhex("3046022100"), r_test, unhex("022100"), s_test}), BAD_DER},
        {"r without its sign zero (negative)", PUBLIC_KEY, "test",
         concat({unhex("30440220"), r_test, unhex("0220"), s_test}), BAD_DER},
        {"sequence length too short", PUBLIC_KEY, "sample", flip(SIG_SAMPLE, 1, 0x02), BAD_DER},
        // Well-formed DER with values ECDSA cannot accept.
        {"r and s zero", PUBLIC_KEY, "sample", unhex("3006020100020100"), MISMATCH},
        {"r equal to the group order", PUBLIC_KEY, "sample",
         concat({unhex("3046022100"), order, unhex("022100"), s_sample}), MISMATCH},
        // Public keys that are not an uncompressed curve point.
        {"compressed point", concat({unhex("02"), Bytes(PUBLIC_KEY.begin() + 1, PUBLIC_KEY.begin() + 33)}),
         "sample", SIG_SAMPLE, BAD_SIZE},
        {"wrong prefix", flip(PUBLIC_KEY, 0, 0x01), "sample", SIG_SAMPLE, BAD_SIZE},
        {"64 bytes without prefix", Bytes(PUBLIC_KEY.begin() + 1, PUBLIC_KEY.end()), "sample",
         SIG_SAMPLE, BAD_SIZE},
        {"all-zero coordinates", concat({unhex("04"), Bytes(64, 0)}), "sample", SIG_SAMPLE, OFF_CURVE},
        {"X and Y of p (out of field)",
         concat({unhex("04"), unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"),
                 unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff")}),
         "sample", SIG_SAMPLE, OFF_CURVE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = ecdsa_p256_verify(c.key, as_bytes(c.message), c.signature);
        if (c.error == nullptr) {
            EXPECT_TRUE(verified.has_value()) << verified.error();
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error(), c.error);
        }
    }
}

}  // namespace ecdsa_p256_test
}  // namespace talix::crypto
