// Installation signatures checked against independent signers and readers:
// a phone written in Python (its own canonical writer, python3-cryptography
// Ed25519 and ES256 DER), the openssl command line signing raw messages, and
// the RFC 8032 test vectors; then the refusal table of bad keys and
// signatures, and the strict reader of public key records.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/canonical_json.h"
#include "base/json.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "ondova/identity/public_key_record.h"
#include "ondova/identity/signature.h"
#include "process/capture.h"
#include "process/command.h"
#include "support/build_tree.h"
#include "support/temp_dir.h"

namespace talix::ondova::identity {
namespace signature_test {

process::CapturedOutput run(process::Command command) {
    process::CaptureLimits limits;
    limits.stdout_cap = 4 * 1024 * 1024;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ran = process::run_captured(command, limits);
    EXPECT_TRUE(ran.has_value()) << ran.error();
    if (!ran) return {};
    return std::move(*ran);
}

OndovaSigningKey key_from_seed(crypto::ByteView seed) {
    OndovaSigningKey key{SecretBuffer(seed), {}};
    key.public_key = crypto::ed25519_public_key(seed).value();
    return key;
}

// A record whose value is the given bytes and whose thumbprint matches them,
// so the checks after the thumbprint are reached.
OndovaPublicKey record_of(std::string algorithm, const crypto::Bytes& raw) {
    return OndovaPublicKey{std::move(algorithm), "key.phone", crypto::base64url_encode(crypto::ByteView(raw)),
                           crypto::sha256_hex(crypto::as_text(crypto::ByteView(raw)))};
}

std::string hex_of(std::string_view hex_text) {
    const auto bytes = crypto::hex_decode(hex_text).value();
    return std::string(crypto::as_text(crypto::ByteView(bytes)));
}

class PythonPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        process::Command command("python3");
        command.arg(talix::test::in_source_tree(TALIX_SIGNATURE_PEER));
        const auto ran = run(std::move(command));
        ASSERT_TRUE(ran.status.success()) << ran.stderr_bytes;
        s_peer = new json::Value(json::parse_strict(ran.stdout_bytes).value());
    }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }
    static const json::Value& peer() { return *s_peer; }
    static json::Value* s_peer;
};
json::Value* PythonPeer::s_peer = nullptr;

TEST_F(PythonPeer, CanonicalBytesSignaturesAndVerificationAgreeWithThePhone) {
    const auto seed = crypto::base64url_decode(peer()["seed"].get<std::string>()).value();
    const OndovaSigningKey key = key_from_seed(seed);
    const OndovaPublicKey desktop_record = ondova_public_key("key.talix.desktop.test", key.public_key);
    ASSERT_EQ(desktop_record.value, peer()["ed25519PublicKey"].get<std::string>());
    const OndovaPublicKey ed_record = record_of(
        "Ed25519", crypto::base64url_decode(peer()["ed25519PublicKey"].get<std::string>()).value());
    const OndovaPublicKey es_record =
        record_of("ES256", crypto::base64url_decode(peer()["es256PublicKey"].get<std::string>()).value());
    EXPECT_EQ(ed_record, ondova_public_key("key.phone", key.public_key));

    for (const auto& item : peer()["cases"]) {
        const std::string sent = item["sent"];
        SCOPED_TRACE(sent);
        const json::Value value = json::parse_strict(sent).value();
        EXPECT_EQ(canonical_json_bytes(value).value(), item["canonical"].get<std::string>());

        // Ed25519 is deterministic: the desktop's record carries the phone's bytes.
        const json::Value signed_record = sign_ondova_value(value, key, "key.talix.desktop.test").value();
        EXPECT_EQ(signed_record, json::Value({{"algorithm", "Ed25519"},
                                              {"keyId", "key.talix.desktop.test"},
                                              {"value", item["ed25519"]}}));
        EXPECT_EQ(json::canonical_json(signed_record).value().find("\"algorithm\""), 1u);

        EXPECT_TRUE(verify_ondova_signature(ed_record, value, item["ed25519"].get<std::string>()).has_value());
        const auto der = verify_ondova_signature(es_record, value, item["es256Der"].get<std::string>());
        EXPECT_TRUE(der.has_value()) << der.error();
        // The same ES256 signature as r||s is refused: DER is the only form.
        EXPECT_EQ(verify_ondova_signature(es_record, value, item["es256Raw"].get<std::string>()).error(),
                  "invalid_pairing_proof: proof-of-possession verification failed");
        // A signature of one value does not pass for another.
        const json::Value other = json::Value::array({value});
        EXPECT_EQ(verify_ondova_signature(ed_record, other, item["ed25519"].get<std::string>()).error(),
                  "invalid_pairing_proof: proof-of-possession verification failed");
        EXPECT_EQ(verify_ondova_signature(es_record, other, item["es256Der"].get<std::string>()).error(),
                  "invalid_pairing_proof: proof-of-possession verification failed");
    }
}

// The phone decodes points by RFC 8032's own square root; the desktop's
// decoding agrees on small, unreduced and pseudo-random encodings.
TEST_F(PythonPeer, CurvePointDecodingAgreesWithTheRfcSquareRoot) {
    ASSERT_GT(peer()["points"].size(), 0u);
    for (const auto& point : peer()["points"]) {
        const std::string encoded = point["encoded"];
        SCOPED_TRACE(encoded);
        EXPECT_EQ(is_ed25519_curve_point(crypto::base64url_decode(encoded).value()), point["isPoint"].get<bool>());
    }
}

// The openssl command line signs the canonical bytes as a raw message
// (-rawin: no digest first) and verifies the desktop's signature.
TEST(OpensslCommandLine, SignsAndVerifiesTheSameBytesAsTheDesktop) {
    auto dir = talix::test::TempDir::create("talix-ondova-sig").value();
    const crypto::Bytes seed = crypto::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
    const OndovaSigningKey key = key_from_seed(seed);
    // PKCS#8 and SubjectPublicKeyInfo wrappers of raw Ed25519 keys (RFC 8410).
    const std::string private_der = hex_of("302e020100300506032b657004220420") + std::string(crypto::as_text(seed));
    const std::string public_der =
        hex_of("302a300506032b6570032100") + std::string(crypto::as_text(crypto::ByteView(key.public_key)));
    const auto pem = [](std::string_view label, const std::string& der) {
        return "-----BEGIN " + std::string(label) + "-----\n" + crypto::base64_encode(der) + "\n-----END " +
               std::string(label) + "-----\n";
    };
    const auto private_pem = dir.write_file("key.pem", pem("PRIVATE KEY", private_der)).value();
    const auto public_pem = dir.write_file("pub.pem", pem("PUBLIC KEY", public_der)).value();

    const json::Value value = json::parse_strict(R"({"z":[1,2.5,"\u0001/é"],"a":{"y":null,"b":true}})").value();
    const std::string bytes = canonical_json_bytes(value).value();
    const auto message = dir.write_file("message", bytes).value();

    process::Command sign("openssl");
    sign.arg("pkeyutl").arg("-sign").arg("-rawin").arg("-inkey").arg(private_pem.string()).arg("-in").arg(
        message.string());
    const auto signed_by_openssl = run(std::move(sign));
    ASSERT_TRUE(signed_by_openssl.status.success()) << signed_by_openssl.stderr_bytes;
    const json::Value record = sign_ondova_value(value, key, "key.talix.desktop.x").value();
    EXPECT_EQ(record["value"].get<std::string>(), crypto::base64url_encode(signed_by_openssl.stdout_bytes));

    const auto signature = dir.write_file("sig", std::string(crypto::as_text(crypto::ByteView(
                                                     crypto::base64url_decode(record["value"].get<std::string>()).value()))))
                               .value();
    for (const bool tamper : {false, true}) {
        SCOPED_TRACE(tamper);
        if (tamper) {
            ASSERT_TRUE(dir.write_file("message", bytes + " ").has_value());
        }
        process::Command verify("openssl");
        verify.arg("pkeyutl").arg("-verify").arg("-rawin").arg("-pubin").arg("-inkey").arg(public_pem.string()).arg(
            "-in").arg(message.string()).arg("-sigfile").arg(signature.string());
        EXPECT_EQ(run(std::move(verify)).status.success(), !tamper);
    }
}

// RFC 8032 section 7.1, tests 1 to 3: the seed form of the key the desktop
// keeps gives the published public keys and signatures, and the published
// keys decode as curve points.
TEST(Rfc8032Vectors, SeedsKeysAndSignatures) {
    struct Vector {
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.public_key);
        const crypto::Bytes seed = crypto::hex_decode(v.seed).value();
        const crypto::Bytes public_key = crypto::hex_decode(v.public_key).value();
        const crypto::Bytes message = crypto::hex_decode(v.message).value();
        const OndovaSigningKey key = key_from_seed(seed);
        EXPECT_EQ(crypto::Bytes(key.public_key.begin(), key.public_key.end()), public_key);
        EXPECT_TRUE(is_ed25519_curve_point(public_key));
        const auto signature = crypto::ed25519_sign(key.seed.reveal(), message).value();
        EXPECT_EQ(crypto::hex_lower(crypto::ByteView(signature)), v.signature);
    }
}

TEST(VerifyOndovaSignature, RefusesBadKeysAndSignaturesInOrder) {
    const crypto::Bytes seed = crypto::hex_decode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb").value();
    const OndovaSigningKey key = key_from_seed(seed);
    const OndovaPublicKey good = ondova_public_key("key.phone", key.public_key);
    const json::Value value = {{"requestId", "request.1"}, {"nonce", 7}};
    const std::string signature = sign_ondova_value(value, key, "key.phone").value()["value"];
    const crypto::Bytes signature_bytes = crypto::base64url_decode(signature).value();
    const crypto::Bytes key_bytes(key.public_key.begin(), key.public_key.end());

    const auto with_value = [&](std::string text) {
        OndovaPublicKey record = good;
        record.value = std::move(text);
        return record;
    };
    const auto with = [&](void (*change)(OndovaPublicKey&)) {
        OndovaPublicKey record = good;
        change(record);
        return record;
    };
    const auto bytes_plus = [](crypto::Bytes bytes, std::size_t extra) {
        bytes.resize(bytes.size() + extra, 0);
        return bytes;
    };
    // The last character of 43 carries four key bits and two spare bits.
    std::string spare_bits = good.value;
    {
        constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        spare_bits.back() = ALPHABET[ALPHABET.find(good.value.back()) | 1];
    }
    crypto::Bytes off_curve(32, 0);
    off_curve[0] = 2;  // y = 2 has no x on the curve
    crypto::Bytes negative_zero(32, 0);
    negative_zero[0] = 1;  // y = 1 gives x = 0, which has no negative form
    negative_zero[31] = 0x80;
    crypto::Bytes y_is_p(32, 0xff);  // y = 2^255 - 19: not reduced
    y_is_p[0] = 0xed;
    y_is_p[31] = 0x7f;
    crypto::Bytes large_scalar = signature_bytes;  // S + L in place of S
    {
        const crypto::Bytes order = crypto::hex_decode("edd3f55c1a631258d69cf7a2def9de140000000000000000000000000000000010").value();
        unsigned carry = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            const unsigned sum = large_scalar[32 + i] + order[i] + carry;
            large_scalar[32 + i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
    }
    // The identity point as key, with R = identity and S = 0, satisfies the
    // verification equation for every message: a small-order key proves
    // nothing and is refused (regression: it verified).
    crypto::Bytes identity_point(32, 0);
    identity_point[0] = 1;
    crypto::Bytes identity_signature(64, 0);
    identity_signature[0] = 1;

    struct Row {
        const char* name;
        OndovaPublicKey key;
        std::string signature;
        const char* error;  // nullptr: accepted
    };
    const std::string PROOF = "invalid_pairing_proof: proof-of-possession verification failed";
    const Row rows[] = {
        {"good", good, signature, nullptr},
        {"key with padding", with_value(good.value + "="), signature, "invalid_pairing_proof: public key encoding is invalid"},
        {"key in the standard alphabet", with_value("+" + good.value.substr(1)), signature,
         "invalid_pairing_proof: public key encoding is invalid"},
        {"key with slash", with_value(good.value.substr(0, 42) + "/"), signature,
         "invalid_pairing_proof: public key encoding is invalid"},
        {"key with spare bits set", with_value(spare_bits), signature, "invalid_pairing_proof: public key encoding is invalid"},
        {"key with white space", with_value(" " + good.value), signature,
         "invalid_pairing_proof: public key encoding is invalid"},
        {"thumbprint in upper case", with([](OndovaPublicKey& r) {
             for (char& c : r.thumbprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }),
         signature, "invalid_pairing_proof: public key thumbprint mismatch"},
        {"thumbprint of the text", with([](OndovaPublicKey& r) { r.thumbprint = crypto::sha256_hex(r.value); }), signature,
         "invalid_pairing_proof: public key thumbprint mismatch"},
        {"thumbprint checked before the algorithm", with([](OndovaPublicKey& r) {
             r.thumbprint = crypto::sha256_hex(r.value);
             r.algorithm = "RSA";
         }),
         signature, "invalid_pairing_proof: public key thumbprint mismatch"},
        {"signature with padding", good, signature + "==", "invalid_pairing_proof: signature encoding is invalid"},
        {"signature in the standard alphabet", good, "/" + signature.substr(1),
         "invalid_pairing_proof: signature encoding is invalid"},
        {"empty signature", good, "", "invalid_pairing_proof: signature length is invalid"},
        {"signature of 63 bytes", good, crypto::base64url_encode(crypto::ByteView(signature_bytes).first(63)),
         "invalid_pairing_proof: signature length is invalid"},
        {"key of 31 bytes", record_of("Ed25519", crypto::Bytes(key_bytes.begin(), key_bytes.end() - 1)), signature,
         "invalid_pairing_proof: public key length is invalid"},
        {"key of 33 bytes", record_of("Ed25519", bytes_plus(key_bytes, 1)), signature,
         "invalid_pairing_proof: public key length is invalid"},
        {"key off the curve", record_of("Ed25519", off_curve), signature, "invalid_pairing_proof: public key is invalid"},
        {"key with negative zero", record_of("Ed25519", negative_zero), signature,
         "invalid_pairing_proof: public key is invalid"},
        {"key not reduced", record_of("Ed25519", y_is_p), signature, "invalid_pairing_proof: public key is invalid"},
        {"scalar not below the group order", good, crypto::base64url_encode(crypto::ByteView(large_scalar)), PROOF.c_str()},
        {"other key", record_of("Ed25519", crypto::hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value()),
         signature, PROOF.c_str()},
        {"small-order key", record_of("Ed25519", identity_point), crypto::base64url_encode(crypto::ByteView(identity_signature)),
         "invalid_pairing_proof: public key is invalid"},
        {"ed25519 in lower case", with([](OndovaPublicKey& r) { r.algorithm = "ed25519"; }), signature,
         "invalid_pairing_proof: unsupported public-key algorithm"},
        {"EdDSA", with([](OndovaPublicKey& r) { r.algorithm = "EdDSA"; }), signature,
         "invalid_pairing_proof: unsupported public-key algorithm"},
        {"Ed25519 key named ES256", with([](OndovaPublicKey& r) { r.algorithm = "ES256"; }), signature, PROOF.c_str()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto checked = verify_ondova_signature(row.key, value, row.signature);
        if (row.error == nullptr) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), row.error);
        }
        // A key prepared once answers each later check the same way.
        const PreparedOndovaPublicKey prepared(row.key);
        for (int use = 0; use < 2; ++use) EXPECT_EQ(prepared.check(value, row.signature), checked);
    }
    {
        // One prepared key over many signatures, as a push checks its
        // events: a failed check leaves nothing behind for the next one.
        const PreparedOndovaPublicKey prepared(good);
        const json::Value other = {{"requestId", "request.2"}, {"nonce", 7}};
        const std::string other_signature = sign_ondova_value(other, key, "key.phone").value()["value"];
        EXPECT_EQ(prepared.check(value, "***"), fail("invalid_pairing_proof: signature encoding is invalid"));
        EXPECT_TRUE(prepared.check(value, signature));
        EXPECT_EQ(prepared.check(other, signature), fail(PROOF));
        EXPECT_TRUE(prepared.check(other, other_signature));
        EXPECT_EQ(prepared.check(value, other_signature), fail(PROOF));
    }
    // The eight points of order 1, 2, 4 and 8 (each y with the x signs it
    // has) and the non-canonical encodings y = p and y = p + 1, as
    // libsodium refuses them; each with the forgeable signature above.
    const char* const small_order[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    for (const char* hex : small_order) {
        SCOPED_TRACE(hex);
        const auto point = crypto::hex_decode(hex).value();
        const auto checked = verify_ondova_signature(record_of("Ed25519", point), value,
                                                     crypto::base64url_encode(crypto::ByteView(identity_signature)));
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), "invalid_pairing_proof: public key is invalid");
    }
}

TEST(OndovaPublicKeyRecord, ReadsStrictlyAndWritesInFieldOrder) {
    const OndovaPublicKey key = ondova_public_key("key.phone", crypto::ed25519_public_key(crypto::Bytes(32, 7)).value());
    const std::string written = dispatcher::write_text(key).value();
    EXPECT_EQ(written, R"({"algorithm":"Ed25519","keyId":"key.phone","value":")" + key.value + R"(","thumbprint":")" +
                           key.thumbprint + R"("})");
    EXPECT_EQ(read_ondova_public_key_text(written).value(), key);
    EXPECT_EQ(read_ondova_public_key(json::parse_strict(written).value()).value(), key);

    struct Row {
        std::string text;
        const char* error;  // the start of the reader's error; nullptr: accepted
    };
    const Row rows[] = {
        {R"(["Ed25519","key.phone",")" + key.value + R"(",")" + key.thumbprint + R"("])", nullptr},
        {R"({"algorithm":"Ed25519","keyId":"k","value":"v"})", "missing field `thumbprint`"},
        {R"({"keyId":"k","value":"v","thumbprint":"t"})", "missing field `algorithm`"},
        {R"({"algorithm":"Ed25519","keyId":"k","value":"v","thumbprint":"t","second":"v"})", "unknown field `second`"},
        {R"({"algorithm":"Ed25519","keyId":"k","keyId":"k","value":"v","thumbprint":"t"})", "duplicate field `keyId`"},
        {R"(["Ed25519","k","v"])", "invalid length 3, expected struct OndovaPublicKey with 4 elements"},
        {R"({"algorithm":1,"keyId":"k","value":"v","thumbprint":"t"})", "invalid type"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto read = read_ondova_public_key_text(row.text);
        if (row.error == nullptr) {
            EXPECT_TRUE(read.has_value()) << read.error();
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().rfind(row.error, 0), 0u) << read.error();
    }
}

}  // namespace signature_test
}  // namespace talix::ondova::identity
