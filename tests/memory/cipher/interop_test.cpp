// Interoperability with Python's `cryptography` and standard library: given
// only the key text read back from the keyring, Python opens what this code
// sealed and seals what this code opens, with the associated data written by
// its own `json` module; it also recomputes the key id and an opaque binding.
// This proves the payload is plain AES-256-GCM over the stated context text,
// not a format that only round-trips with itself. Key material reaches Python
// on stdin, never in argv.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "keyring/keyring_fixture.h"
#include "memory/cipher/key_store.h"
#include "support/child_process.h"

namespace talix::memory::cipher {
namespace interop_test {

constexpr const char* PYTHON_SCRIPT = R"PY(
import base64, hashlib, hmac, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))

def b64e(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

r = json.load(sys.stdin)
key = b64d(r["key"])
context = {"memoryId": r["memoryId"], "eventId": r["eventId"], "revision": r["revision"],
           "fieldNames": ["title", "markdown", "data", "tags", "links", "projectId", "threadId", "correctionOf"]}
aad = json.dumps(context, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
sealed = r["sealed"]
raw = b64d(sealed["ciphertext"])
assert hashlib.sha256(raw).hexdigest() == sealed["ciphertextHash"], "ciphertext hash"
opened = AESGCM(key).decrypt(b64d(sealed["nonce"]), raw, aad).decode()
nonce = os.urandom(12)
mine = AESGCM(key).encrypt(nonce, r["toSeal"].encode(), aad)
binding = hashlib.sha256(
    hmac.new(key, b"talix.memory.opaque-binding.v1\n" + r["purpose"].encode(), "sha256").digest()).hexdigest()
print(json.dumps({
    "opened": opened,
    "keyId": "key.memory.fields." + hashlib.sha256(key).hexdigest()[:24],
    "binding": binding,
    "nonce": b64e(nonce),
    "ciphertext": b64e(mine),
    "ciphertextHash": hashlib.sha256(mine).hexdigest(),
}))
)PY";

class PythonInteropTest : public keyring::test::KeyringTest {};

TEST_F(PythonInteropTest, PythonOpensWhatThisSealsAndSealsWhatThisOpens) {
    auto cipher = load_or_create("account.interop");
    ASSERT_TRUE(cipher) << cipher.error();
    const auto stored = keyring::test::stored_secrets(std::string(MEMORY_FIELD_KEYRING_SERVICE),
                                                      "memory-fields-account.interop");
    ASSERT_EQ(stored.size(), 1u);

    const std::string memory_id = "mem-caf\xC3\xA9-1";
    const auto context = MemoryCipherContext::for_sealed_fields(memory_id, "evt-77", 12);
    const std::string ours = R"({"correctionOf":null,"data":{"pin":"1234"},"title":"Bank \u2603"})";
    auto sealed = (*cipher)->seal({.context = context, .plaintext = SecretString(ours)});
    ASSERT_TRUE(sealed) << sealed.error();

    nlohmann::json input = {
        {"key", stored[0]},
        {"memoryId", memory_id},
        {"eventId", "evt-77"},
        {"revision", 12},
        {"sealed", {{"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext},
                    {"ciphertextHash", sealed->ciphertext_hash}}},
        {"toSeal", "sealed by python \xE2\x9C\x93"},
        {"purpose", "share:agent.7"},
    };
    // The system interpreter, which the Debian package python3-cryptography
    // serves (scripts/debian-packages.txt), whatever else is on PATH.
    auto run = talix::test::run_command({"/usr/bin/python3", "-c", PYTHON_SCRIPT}, std::chrono::seconds(60), std::nullopt,
                                        input.dump());
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->output;
    // The reply is the last line; anything Python warned about comes before.
    std::string_view output = run->output;
    while (output.ends_with('\n')) output.remove_suffix(1);
    const auto reply = nlohmann::json::parse(output.substr(output.rfind('\n') + 1));

    EXPECT_EQ(reply.at("opened").get<std::string>(), ours);
    EXPECT_EQ(reply.at("keyId").get<std::string>(), (*cipher)->key_id());
    EXPECT_EQ(reply.at("binding").get<std::string>(), (*cipher)->derive_opaque_binding("  share:agent.7 ").value());

    MemorySealedFields theirs{
        .algorithm = "A256GCM",
        .key_id = (*cipher)->key_id(),
        .nonce = reply.at("nonce").get<std::string>(),
        .ciphertext = reply.at("ciphertext").get<std::string>(),
        .ciphertext_hash = reply.at("ciphertextHash").get<std::string>(),
    };
    auto opened = (*cipher)->open(context, theirs);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->reveal(), "sealed by python \xE2\x9C\x93");
    // Python's payload is bound to the same context as ours.
    auto elsewhere = (*cipher)->open(MemoryCipherContext::for_sealed_fields(memory_id, "evt-77", 13), theirs);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "memory field decryption failed authentication");
}

}  // namespace interop_test
}  // namespace talix::memory::cipher
