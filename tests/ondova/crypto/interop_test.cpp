// Interoperability: Node's own crypto module opens what this code seals, and
// this code opens what Node seals, with the key read from the keyring and the
// associated data built here from the stated format. This proves the envelope
// is plain AES-256-GCM with a 12-byte nonce, a 16-byte tag after the
// ciphertext and NUL-joined associated data, not a format that only
// round-trips with itself. Key material reaches Node on stdin, never argv.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "envelope_helpers.h"
#include "fixture.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"
#include "support/child_process.h"

namespace talix::ondova::crypto {
namespace interop_test {

namespace tc = talix::crypto;
using namespace testing_support;
using namespace std::string_literals;

std::string to_hex(tc::ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

tc::Bytes from_hex(std::string_view hex) {
    tc::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Reads {op, key, nonce, aad, data} (hex) on stdin. "open": data is
// ciphertext||tag, prints the plaintext. "seal": data is plaintext, prints
// ciphertext||tag. Output in hex.
constexpr const char* NODE_SCRIPT = R"JS(
const crypto = require('crypto');
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const r = JSON.parse(input);
  const hex = (s) => Buffer.from(s, 'hex');
  const key = hex(r.key), nonce = hex(r.nonce), aad = hex(r.aad), data = hex(r.data);
  if (r.op === 'open') {
    const d = crypto.createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
    d.setAAD(aad);
    d.setAuthTag(data.subarray(data.length - 16));
    const out = Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]);
    process.stdout.write(out.toString('hex'));
  } else {
    const c = crypto.createCipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
    c.setAAD(aad);
    const out = Buffer.concat([c.update(data), c.final(), c.getAuthTag()]);
    process.stdout.write(out.toString('hex'));
  }
});
)JS";

Result<std::string> run_node(const nlohmann::json& request) {
    auto output = TRY(talix::test::run_command({"node", "-e", NODE_SCRIPT}, std::chrono::seconds(60),
                                               std::nullopt, request.dump()));
    if (output.exit_code != 0) return fail("node failed: " + output.output);
    return output.output;
}

// The stated v3 associated data, written out here independently of the code
// under test.
std::string v3_aad(const ContinuityFieldBinding& b) {
    return "corvantis.talix.field-at-rest.v3\0"s + *b.account_ref + '\0' + b.scope + '\0' + b.entity_id + '\0' +
           b.entity_type + '\0' + std::to_string(*b.revision) + '\0' + *b.source_device_id + '\0' + b.field;
}

class NodeInteropTest : public ContinuityCryptoTest {
protected:
    void SetUp() override {
        ContinuityCryptoTest::SetUp();
        auto version = talix::test::run_command({"node", "--version"}, std::chrono::seconds(30));
        ASSERT_TRUE(version.has_value() && version->exit_code == 0) << "node is required for this test";
    }

    // The active key as the keyring holds it.
    std::pair<std::string, SecretBuffer> keyring_key() {
        auto active = active_key_id(db());
        EXPECT_TRUE(active.has_value() && active->has_value());
        const std::string key_id = active->value_or("");
        auto loaded = m_os_store.load("continuity-data-" + key_id.substr(CONTINUITY_KEY_ID_PREFIX.size()));
        EXPECT_TRUE(loaded.has_value() && loaded->has_value());
        return {key_id, loaded && *loaded ? std::move(**loaded) : SecretBuffer()};
    }
};

TEST_F(NodeInteropTest, NodeOpensWhatWeSeal) {
    ContinuityFieldBinding b = sample_binding();
    b.revision = -17;  // negative revisions are written with a leading "-"
    const std::string text = "Grüße \x01 {\"payload\":[1,2,3]}";
    auto sealed = protect_continuity_text_with_store(db(), m_store, b, text);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    const auto [key_id, key] = keyring_key();

    const auto e = envelope_value(*sealed);
    EXPECT_EQ(e["keyId"], key_id);
    auto nonce = tc::base64url_decode(e["nonce"].get<std::string>());
    auto data = tc::base64url_decode(e["ciphertext"].get<std::string>());
    ASSERT_TRUE(nonce.has_value() && data.has_value());
    const std::string aad = v3_aad(b);
    auto opened = run_node({{"op", "open"},
                            {"key", to_hex(key.reveal())},
                            {"nonce", to_hex(*nonce)},
                            {"aad", to_hex(tc::as_bytes(aad))},
                            {"data", to_hex(*data)}});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, to_hex(tc::as_bytes(text)));

    // Node refuses the same value under a different associated data.
    auto refused = run_node({{"op", "open"},
                             {"key", to_hex(key.reveal())},
                             {"nonce", to_hex(*nonce)},
                             {"aad", to_hex(tc::as_bytes(aad + "x"))},
                             {"data", to_hex(*data)}});
    EXPECT_FALSE(refused.has_value());
}

TEST_F(NodeInteropTest, WeOpenWhatNodeSeals) {
    const ContinuityFieldBinding b = sample_binding();
    ASSERT_TRUE(ensure_active_key(db(), m_store).has_value());
    const auto [key_id, key] = keyring_key();
    const tc::Bytes nonce = tc::random_bytes(12);
    const std::string text = "sealed by node";
    auto sealed = run_node({{"op", "seal"},
                            {"key", to_hex(key.reveal())},
                            {"nonce", to_hex(nonce)},
                            {"aad", to_hex(tc::as_bytes(v3_aad(b)))},
                            {"data", to_hex(tc::as_bytes(text))}});
    ASSERT_TRUE(sealed.has_value()) << sealed.error();

    const nlohmann::ordered_json e = {{"version", 3},
                                      {"accountRef", *b.account_ref},
                                      {"scope", b.scope},
                                      {"keyId", key_id},
                                      {"nonce", tc::base64url_encode(nonce)},
                                      {"ciphertext", tc::base64url_encode(from_hex(*sealed))},
                                      {"recordId", b.entity_id},
                                      {"domain", b.entity_type},
                                      {"revision", *b.revision},
                                      {"deviceId", *b.source_device_id},
                                      {"field", b.field}};
    auto opened = reveal_continuity_bytes_with_store(db(), m_store, b, with_value(FIELD_V3_PREFIX, e));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(tc::as_text(*opened), text);
}

}  // namespace interop_test
}  // namespace talix::ondova::crypto
