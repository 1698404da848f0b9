// An independent phone (tests/ondova/ledger/phone_standin.py, its own
// canonical writer and keys from python3-cryptography) sends Ed25519 and
// ES256 pushes: the desktop computes the same content hashes and signed
// bytes byte for byte, the pushes pass the gate, and each one-member change
// reaches exactly the hashes the wire format says.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "crypto/sha256.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/validation.h"
#include "process/capture.h"
#include "process/command.h"
#include "trusted_key_verifier.h"
#include "support/build_tree.h"

namespace talix::ondova::ledger {
namespace phone_standin_test {

json::Value run_phone() {
    process::Command command("python3");
    command.arg(talix::test::in_source_tree(TALIX_PHONE_STANDIN));
    process::CaptureLimits limits;
    limits.stdout_cap = 16 * 1024 * 1024;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto ran = process::run_captured(command, limits);
    EXPECT_TRUE(ran.has_value()) << ran.error();
    if (!ran) return nullptr;
    EXPECT_TRUE(ran->status.success()) << ran->stderr_bytes;
    auto parsed = json::parse_strict(ran->stdout_bytes);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed ? *parsed : json::Value(nullptr);
}

class PhoneStandIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_phone = new json::Value(run_phone()); }
    static void TearDownTestSuite() {
        delete s_phone;
        s_phone = nullptr;
    }
    static const json::Value& phone() { return *s_phone; }
    static json::Value* s_phone;
};
json::Value* PhoneStandIn::s_phone = nullptr;

TEST_F(PhoneStandIn, PushesHashSignAndPassTheGateInEveryForm) {
    ASSERT_TRUE(phone().is_object());
    const accounts::authority::ActiveAccountAuthority authority{"account.42", 42, 1};
    const ContinuityAuthContext context{"device.phone", "session.phone", "key.phone", "proof"};
    for (const auto& sent : phone()["pushes"]) {
        const std::string algorithm = sent["algorithm"];
        SCOPED_TRACE(algorithm);
        const std::string bytes = sent["bytes"];
        const auto from_bytes = decode_push_bytes(bytes);
        ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error();
        const auto from_tree = decode_push_tree(
            json::parse_strict(bytes, {.duplicate_keys = json::DuplicateKeys::last_wins, .big_integers = json::BigIntegers::nearest_double})
                .value());
        ASSERT_TRUE(from_tree.has_value()) << from_tree.error();
        ASSERT_EQ(from_bytes->events.size(), sent["events"].size());
        for (std::size_t i = 0; i < from_bytes->events.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& expected = sent["events"][i];
            for (const auto* envelope : {&from_bytes->events[i], &from_tree->events[i]}) {
                EXPECT_EQ(continuity_content_hash(*envelope).value(), expected["contentHash"].get<std::string>());
                EXPECT_EQ(canonical_signed_envelope(*envelope).value(), expected["signedText"].get<std::string>());
            }
            EXPECT_EQ(from_bytes->events[i], from_tree->events[i]);
            // Written again as direct text, it reads back to the same record.
            EXPECT_EQ(decode_envelope_text(to_direct_text(from_bytes->events[i]).value()).value(), from_bytes->events[i]);
        }
        const std::string key_hex = phone()[algorithm == "Ed25519" ? "ed25519PublicKey" : "es256PublicKey"];
        testing::TrustedKeyVerifier verifier(algorithm, "key.phone", crypto::hex_decode(key_hex).value());
        const auto checked = validate_continuity_push(authority, *from_bytes, context, verifier, "idempotency.1");
        EXPECT_TRUE(checked.has_value()) << checked.error();
        EXPECT_EQ(verifier.event_checks, 3);
        // Another device's key does not verify the phone's signatures.
        testing::TrustedKeyVerifier stranger(algorithm, "key.phone",
                                             crypto::hex_decode(phone()[algorithm == "Ed25519" ? "es256PublicKey"
                                                                                               : "ed25519PublicKey"]
                                                                    .get<std::string>())
                                                 .value());
        EXPECT_EQ(validate_continuity_push(authority, *from_bytes, context, stranger, "idempotency.1").error(),
                  "invalid_event_signature: trusted-device event verification failed");
    }
}

TEST_F(PhoneStandIn, EachMemberReachesExactlyTheHashesTheWireFormSays) {
    ASSERT_TRUE(phone().is_object());
    const auto base = decode_envelope_text(phone()["base"]["envelopeText"].get<std::string>()).value();
    const std::string base_hash = continuity_content_hash(base).value();
    const std::string base_signed = canonical_signed_envelope(base).value();
    EXPECT_EQ(base_hash, phone()["base"]["contentHash"].get<std::string>());
    EXPECT_EQ(base_signed, phone()["base"]["signedText"].get<std::string>());
    for (const auto& change : phone()["changes"]) {
        SCOPED_TRACE(change["member"].get<std::string>());
        const auto changed = decode_envelope_text(change["envelopeText"].get<std::string>());
        ASSERT_TRUE(changed.has_value()) << changed.error();
        const std::string hash = continuity_content_hash(*changed).value();
        const std::string signed_text = canonical_signed_envelope(*changed).value();
        EXPECT_EQ(hash, change["contentHash"].get<std::string>());
        EXPECT_EQ(signed_text, change["signedText"].get<std::string>());
        EXPECT_EQ(hash != base_hash, change["reachesContentHash"].get<bool>());
        EXPECT_EQ(signed_text != base_signed, change["reachesSignedText"].get<bool>());
    }
}

}  // namespace phone_standin_test
}  // namespace talix::ondova::ledger
