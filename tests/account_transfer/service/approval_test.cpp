#include "account_transfer/service/approval.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/base64.h"
#include "support/child_process.h"

namespace talix::account_transfer::service {
namespace approval_test {

constexpr std::string_view HEADER = R"({"alg":"EdDSA","typ":"JWT"})";
const std::string PREVIEW(64, 'e');

ApprovalClaims expected_claims() {
    return ApprovalClaims{"aat_vector", "talix-os-desktop", PREVIEW, 7, 9};
}

json::Value good_payload() {
    return json::Value{{"aud", "talix-account-transfer"}, {"exp", 1001},          {"transferId", "aat_vector"},
                       {"sourceAccountId", 7},             {"destinationAccountId", 9}, {"deviceId", "talix-os-desktop"},
                       {"previewHash", PREVIEW}};
}

struct Signer {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};

    Signer() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    PinnedKey pinned() const { return PinnedKey::from_bytes(public_key).value(); }

    std::string sign_text(std::string_view header, std::string_view payload) const {
        const std::string signed_text = crypto::base64url_encode(header) + "." + crypto::base64url_encode(payload);
        std::array<std::uint8_t, 64> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                             signed_text.size(), secret_key.data());
        return signed_text + "." + crypto::base64url_encode(crypto::ByteView(signature));
    }
    std::string sign(const json::Value& payload, std::string_view header = HEADER) const {
        return sign_text(header, payload.dump());
    }
};

// A signed token of exactly `size` bytes, grown by a claim the verifier ignores.
std::string token_of_size(const Signer& signer, std::size_t size, std::string_view header) {
    for (std::size_t pad = 0; pad < size; ++pad) {
        json::Value payload = good_payload();
        payload["pad"] = std::string(pad, 'p');
        std::string token = signer.sign(payload, header);
        if (token.size() == size) return token;
        if (token.size() > size) break;
    }
    ADD_FAILURE() << "no token of " << size << " bytes";
    return {};
}

TEST(ApprovalTest, ValidTokenComesBackByteForByte) {
    Signer signer;
    const std::string token = signer.sign(good_payload());
    auto approval = verify_approval(token, signer.pinned(), expected_claims(), 1000);
    ASSERT_TRUE(approval.has_value()) << approval.error();
    EXPECT_EQ(approval->token(), token);
    EXPECT_EQ(approval->transfer_id(), "aat_vector");
}

TEST(ApprovalTest, MalformedTokensAreNotValid) {
    Signer signer;
    const std::string good = signer.sign(good_payload());
    const auto dot1 = good.find('.');
    const auto dot2 = good.find('.', dot1 + 1);
    const std::string header = good.substr(0, dot1);
    const std::string payload = good.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string signature = good.substr(dot2 + 1);

    // The token in the standard alphabet. A random signature holds no '-'
    // or '_' about one time in fifteen; then its first two characters are
    // written as the two the URL-safe alphabet lacks.
    std::string standard_alphabet = good;
    for (auto& c : standard_alphabet) c = c == '-' ? '+' : c == '_' ? '/' : c;
    if (standard_alphabet == good) standard_alphabet.replace(dot2 + 1, 2, "+/");
    ASSERT_NE(standard_alphabet, good);

    // The signature with L added to S: the same point equation holds, only
    // a strict verifier refuses it.
    auto raw_signature = crypto::base64url_decode(signature).value();
    static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = raw_signature[32 + i] + L[i] + carry;
        raw_signature[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    const std::string s_plus_l = header + "." + payload + "." + crypto::base64url_encode(crypto::ByteView(raw_signature));

    Signer other;
    const std::string spaced_header = R"({"alg":"EdDSA", "typ":"JWT"})";
    struct Case {
        const char* name;
        std::string token;
    };
    const Case cases[] = {
        {"empty", ""},
        {"4,097 bytes", token_of_size(signer, 4097, spaced_header)},
        {"two segments", header + "." + payload},
        {"four segments", good + "." + signature},
        {"empty payload", header + ".." + signature},
        {"empty signature", header + "." + payload + "."},
        {"padded header", header + "=." + payload + "." + signature},
        {"standard alphabet", standard_alphabet},
        {"extra header key", signer.sign(good_payload(), R"({"alg":"EdDSA","typ":"JWT","kid":"k"})")},
        {"alg Ed25519", signer.sign(good_payload(), R"({"alg":"Ed25519","typ":"JWT"})")},
        {"typ in lower case", signer.sign(good_payload(), R"({"alg":"EdDSA","typ":"jwt"})")},
        {"header not JSON", signer.sign_text("{alg:EdDSA}", good_payload().dump())},
        {"short signature", header + "." + payload + "." + signature.substr(0, 80)},
        {"signed by another key", other.sign(good_payload())},
        {"S plus L", s_plus_l},
        {"payload swapped after signing",
         header + "." + crypto::base64url_encode(std::string_view(R"({"aud":"x"})")) + "." + signature},
        {"signed payload not JSON", signer.sign_text(HEADER, "{\"aud\":")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_approval(c.token, signer.pinned(), expected_claims(), 1000);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "The approval token is not valid");
    }
    // The spaced header and the 4,096-byte size pass on their own.
    const std::string largest = token_of_size(signer, 4096, HEADER);
    EXPECT_TRUE(verify_approval(largest, signer.pinned(), expected_claims(), 1000).has_value());
    EXPECT_TRUE(verify_approval(signer.sign(good_payload(), spaced_header), signer.pinned(), expected_claims(), 1000)
                    .has_value());
    EXPECT_TRUE(verify_approval(signer.sign(good_payload(), R"({"typ":"JWT","alg":"EdDSA"})"), signer.pinned(),
                                expected_claims(), 1000)
                    .has_value());
}

TEST(ApprovalTest, WeakKeysAreTakenButNeverVerify) {
    // The identity point is on the curve, so the key is accepted; with it,
    // R = identity and S = 0 "verify" every message under a lax check.
    std::array<std::uint8_t, 32> identity{};
    identity[0] = 1;
    auto weak = PinnedKey::from_bytes(identity);
    ASSERT_TRUE(weak.has_value()) << weak.error();
    std::array<std::uint8_t, 64> forged{};
    forged[0] = 1;
    const std::string signed_text = crypto::base64url_encode(HEADER) + "." + crypto::base64url_encode(good_payload().dump());
    const std::string token = signed_text + "." + crypto::base64url_encode(crypto::ByteView(forged));
    auto result = verify_approval(token, *weak, expected_claims(), 1000);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The approval token is not valid");
}

TEST(ApprovalTest, PinnedKeyRefusesBytesThatAreNoPoint) {
    std::array<std::uint8_t, 32> not_a_point{};
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    const std::vector<std::uint8_t> short_key(31, 1);
    const std::vector<std::uint8_t> long_key(33, 1);
    for (auto bytes : {std::span<const std::uint8_t>(not_a_point), std::span<const std::uint8_t>(short_key),
                       std::span<const std::uint8_t>(long_key)}) {
        auto key = PinnedKey::from_bytes(bytes);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), "The service approval key is invalid");
    }
    Signer signer;
    EXPECT_TRUE(PinnedKey::from_bytes(signer.public_key).has_value());
}

TEST(ApprovalTest, AudienceExpiryAndClaimsInOrder) {
    Signer signer;
    auto with = [](std::initializer_list<std::pair<const char*, json::Value>> changes) {
        json::Value payload = good_payload();
        for (const auto& [name, value] : changes) {
            if (value.is_discarded()) payload.erase(name);
            else payload[name] = value;
        }
        return payload;
    };
    const json::Value gone = json::Value::value_t::discarded;
    struct Case {
        const char* name;
        json::Value payload;
        std::int64_t now;
        const char* sentence;  // nullptr: accepted
    };
    const Case cases[] = {
        {"accepted at exp - 1", good_payload(), 1000, nullptr},
        {"aud as a list", with({{"aud", json::Value::array({"talix-account-transfer"})}}), 1000,
         "The approval token has the wrong audience"},
        {"aud missing", with({{"aud", gone}}), 1000, "The approval token has the wrong audience"},
        {"aud of another service", with({{"aud", "talix-other"}}), 1000, "The approval token has the wrong audience"},
        {"payload an array", json::Value::array({1}), 1000, "The approval token has the wrong audience"},
        {"exp equal to now", with({{"exp", 1000}}), 1000, "The approval token has expired"},
        {"exp 1001.0", with({{"exp", 1001.0}}), 1000, "The approval token has expired"},
        {"exp as text", with({{"exp", "1001"}}), 1000, "The approval token has expired"},
        {"exp missing", with({{"exp", gone}}), 1000, "The approval token has expired"},
        {"exp beyond 64 bits", with({{"exp", std::uint64_t{9223372036854775808ull}}}), 1000,
         "The approval token has expired"},
        {"transferId wrong", with({{"transferId", "aat_other"}}), 1000,
         "The approval token does not match this transfer (transferId)"},
        {"transferId and deviceId wrong", with({{"transferId", "aat_other"}, {"deviceId", "x"}}), 1000,
         "The approval token does not match this transfer (transferId)"},
        {"sourceAccountId as text 7", with({{"sourceAccountId", "7"}}), 1000, nullptr},
        {"sourceAccountId 7.0", with({{"sourceAccountId", 7.0}}), 1000,
         "The approval token does not match this transfer (sourceAccountId)"},
        {"sourceAccountId text 7.0", with({{"sourceAccountId", "7.0"}}), 1000,
         "The approval token does not match this transfer (sourceAccountId)"},
        {"sourceAccountId 07", with({{"sourceAccountId", "07"}}), 1000,
         "The approval token does not match this transfer (sourceAccountId)"},
        {"destinationAccountId swapped", with({{"destinationAccountId", 7}}), 1000,
         "The approval token does not match this transfer (destinationAccountId)"},
        {"deviceId missing", with({{"deviceId", gone}}), 1000,
         "The approval token does not match this transfer (deviceId)"},
        {"deviceId a boolean", with({{"deviceId", true}}), 1000,
         "The approval token does not match this transfer (deviceId)"},
        {"previewHash in capitals", with({{"previewHash", std::string(64, 'E')}}), 1000,
         "The approval token does not match this transfer (previewHash)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify_approval(signer.sign(c.payload), signer.pinned(), expected_claims(), c.now);
        if (c.sentence == nullptr) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.sentence);
        }
    }
}

// Tokens made by an independent Ed25519 signer, so the verifier is not
// only checked against its own idea of the format.
TEST(ApprovalTest, TokensOfAnIndependentSigner) {
    auto run = test::run_command({"python3", TALIX_APPROVAL_VECTORS_SCRIPT});
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->output;
    auto vectors = json::parse_strict(run->output);
    ASSERT_TRUE(vectors.has_value()) << vectors.error();
    auto key_bytes = crypto::base64url_decode((*vectors)["publicKey"].get<std::string>());
    ASSERT_TRUE(key_bytes.has_value());
    auto key = PinnedKey::from_bytes(*key_bytes);
    ASSERT_TRUE(key.has_value());
    std::string preview;
    for (int i = 0; i < 32; ++i) preview += "ab";
    const ApprovalClaims claims{"aat_vector", "talix-os-desktop", preview, 7, 9};
    const std::pair<const char*, const char*> expected[] = {
        {"valid", nullptr},
        {"header_reordered", nullptr},
        {"header_with_kid", "The approval token is not valid"},
        {"header_alg_ed25519", "The approval token is not valid"},
        {"header_typ_lower", "The approval token is not valid"},
        {"padded_segments", "The approval token is not valid"},
        {"signed_over_padded", "The approval token is not valid"},
        {"aud_list", "The approval token has the wrong audience"},
        {"aud_missing", "The approval token has the wrong audience"},
        {"exp_equal_now", "The approval token has expired"},
        {"exp_float", "The approval token has expired"},
        {"exp_string", "The approval token has expired"},
        {"source_as_string", nullptr},
        {"source_as_float", "The approval token does not match this transfer (sourceAccountId)"},
        {"source_as_float_text", "The approval token does not match this transfer (sourceAccountId)"},
        {"source_leading_zero", "The approval token does not match this transfer (sourceAccountId)"},
        {"transfer_and_device_wrong", "The approval token does not match this transfer (transferId)"},
        {"preview_wrong", "The approval token does not match this transfer (previewHash)"},
    };
    const auto& tokens = (*vectors)["tokens"];
    ASSERT_EQ(tokens.size(), std::size(expected));
    for (const auto& [name, sentence] : expected) {
        SCOPED_TRACE(name);
        const std::string token = tokens.at(name).get<std::string>();
        auto result = verify_approval(token, *key, claims, 1000);
        if (sentence == nullptr) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->token(), token);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), sentence);
        }
    }
}

}  // namespace approval_test
}  // namespace talix::account_transfer::service
