// Interoperability of a sealed column with Python's `cryptography`: given
// only the data key read back from the keyring and the column's stored text,
// Python opens the value with plain AES-256-GCM and the NUL-joined binding as
// associated data, and sees the binding the assistant's contexts promise
// (entity type "ruvek.<kind>", source device "ruvek", revision 1). Key
// material reaches Python on stdin, never in argv.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ondova/crypto/fixture.h"
#include "ondova/crypto/os_key_store.h"
#include "ruvek/cipher/field_cipher.h"
#include "support/child_process.h"

namespace talix::ruvek::cipher {
namespace interop_test {

constexpr const char* PYTHON_SCRIPT = R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))

r = json.load(sys.stdin)
column = json.loads(r["column"])
prefix = "talix-field:v3:"
assert column["ciphertext"].startswith(prefix)
env = json.loads(b64d(column["ciphertext"][len(prefix):]))
aad = "\0".join(["corvantis.talix.field-at-rest.v3", env["accountRef"], env["scope"], env["recordId"],
                 env["domain"], str(env["revision"]), env["deviceId"], env["field"]]).encode()
plain = AESGCM(b64d(r["key"])).decrypt(b64d(env["nonce"]), b64d(env["ciphertext"]), aad).decode()
print(json.dumps({"plaintext": plain, "accountRef": env["accountRef"], "scope": env["scope"],
                  "recordId": env["recordId"], "domain": env["domain"], "revision": env["revision"],
                  "deviceId": env["deviceId"], "field": env["field"], "outerAccount": column["accountRef"]}))
)PY";

class RuvekCipherInteropTest : public ondova::crypto::testing_support::ContinuityCryptoTest {};

TEST_F(RuvekCipherInteropTest, PythonOpensASealedColumnWithTheKeyFromTheKeyring) {
    ondova::crypto::OsContinuityKeyStore keys;
    TalixRuvekFieldCipher cipher(db_path(), keys);
    const std::string plaintext = R"({"content":"caf\u00e9 \u2603 receipt 88"})";
    const auto context = RuvekCipherContext::make("account.12", "toolCall", "ruvek.toolCall.5", "payload");
    const auto column = seal_field(cipher, context, plaintext);
    ASSERT_TRUE(column) << column.error();

    auto account = db().query_one("SELECT keyring_account FROM ondova_continuity_crypto_keys",
                                  [](const storage::Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(account && *account);
    const auto key = ondova::crypto::testing_support::keyring_secret(**account);
    ASSERT_TRUE(key);

    const nlohmann::json input = {{"key", *key}, {"column", *column}};
    auto run = talix::test::run_command({"/usr/bin/python3", "-c", PYTHON_SCRIPT}, std::chrono::seconds(60),
                                        std::nullopt, input.dump());
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->exit_code, 0) << run->output;
    const auto out = nlohmann::json::parse(run->output);
    EXPECT_EQ(out["plaintext"], plaintext);
    EXPECT_EQ(out["accountRef"], "account.12");
    EXPECT_EQ(out["outerAccount"], "account.12");
    EXPECT_EQ(out["scope"], "continuity");
    EXPECT_EQ(out["recordId"], "ruvek.toolCall.5");
    EXPECT_EQ(out["domain"], "ruvek.toolCall");
    EXPECT_EQ(out["revision"], 1);
    EXPECT_EQ(out["deviceId"], "ruvek");
    EXPECT_EQ(out["field"], "payload");
}

}  // namespace interop_test
}  // namespace talix::ruvek::cipher
