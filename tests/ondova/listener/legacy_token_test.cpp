// The earlier phone builds' bearer token and pairing nonce against the
// account's device rows: where each credential is read from, which row
// decides, and the seen stamp.
#include <gtest/gtest.h>

#include "ondova/listener/legacy_token.h"
#include "ondova/pairing/fixture.h"

namespace talix::ondova::listener {
namespace legacy_token_test {

class LegacyTokenTest : public pairing::testing::PairingWorkspaceTest {
protected:
    void device(const std::string& id, const std::string& status, const std::string& token,
                const std::string& nonce, const std::string& owner = "account.42") {
        const json::Value metadata = {{"tokenHash", sha256_hex(token)}, {"nonceHash", sha256_hex(nonce)}};
        auto added = db().execute(
            "INSERT INTO ondova_devices (id, label, platform, status, metadata_json, owner_account_ref) "
            "VALUES (?1, 'Phone', 'android', ?2, ?3, ?4)",
            id, status, metadata.dump(), owner);
        ASSERT_TRUE(added) << added.error();
    }
    Result<std::string> authorize(const HeaderMap& headers, const json::Value& body) {
        return authorize_legacy_ondova_device_token_for_authority(db(), headers, body, authority());
    }
};

TEST_F(LegacyTokenTest, CredentialsAndTheRowThatDecides) {
    device("device.a", "paired", "abc", "n1");
    device("device.other", "paired", "xyz", "n9", "account.43");

    struct Case {
        const char* name;
        HeaderMap headers;
        json::Value body;
        std::string result;  // the device id, or the error text
    };
    const std::string not_accepted = "unauthorized_legacy: Android bearer token was not accepted";
    const std::string bad_nonce = "unauthorized_legacy: Android pairing nonce was not accepted";
    const Case cases[] = {
        {"header wins over the body", {{"authorization", "Bearer abc"}, {"x-ondova-pairing-nonce", "n1"}},
         {{"token", "xyz"}}, "device.a"},
        {"lower-case scheme", {{"authorization", "bearer abc"}}, {{"nonce", "n1"}}, "device.a"},
        {"BEARER is another scheme: the body's token", {{"authorization", "BEARER xyz"}},
         {{"syncToken", "abc"}, {"pairingNonce", "n1"}}, "device.a"},
        {"blank bearer falls through to syncToken", {{"authorization", "Bearer    "}},
         {{"syncToken", "abc"}, {"nonce", "n1"}}, "device.a"},
        {"no token anywhere", {{"authorization", "Basic abc"}}, json::Value::object(),
         "unauthorized_legacy: missing Android bearer token"},
        {"a blank nonce header does not fall back to the body", {{"authorization", "Bearer abc"},
         {"x-ondova-pairing-nonce", " "}}, {{"nonce", "n1"}}, bad_nonce},
        {"no nonce", {{"authorization", "Bearer abc"}}, json::Value::object(), bad_nonce},
        {"another account's token", {{"authorization", "Bearer xyz"}}, {{"nonce", "n9"}}, not_accepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = authorize(c.headers, c.body);
        EXPECT_EQ(id ? *id : id.error(), c.result);
    }
}

TEST_F(LegacyTokenTest, FirstMatchingRowDecidesAndTheSeenStamp) {
    // Two devices share a token hash, the first one revoked: the search ends there.
    device("device.1", "revoked", "shared", "n1");
    device("device.2", "paired", "shared", "n2");
    const HeaderMap headers = {{"authorization", "Bearer shared"}, {"x-ondova-pairing-nonce", "n2"}};
    auto refused = authorize(headers, json::Value::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "revoked_legacy: Android bearer belongs to a revoked device");

    // Another status is skipped; "sync_recent" is accepted.
    exec("DELETE FROM ondova_devices");
    device("device.3", "pending", "tok", "n3");
    EXPECT_EQ(authorize({{"authorization", "Bearer tok"}}, {{"nonce", "n3"}}).error(),
              "unauthorized_legacy: Android bearer token was not accepted");
    exec("UPDATE ondova_devices SET status = 'sync_recent'");
    EXPECT_EQ(authorize({{"authorization", "Bearer tok"}}, {{"nonce", "n3"}}).value_or(""), "device.3");

    exec("UPDATE ondova_devices SET status = 'paired'");
    ASSERT_TRUE(touch_ondova_device_seen_for_authority(db(), "device.3", authority()));
    EXPECT_EQ(text("SELECT status || '|' || (last_seen_at IS NOT NULL) FROM ondova_devices"), "sync_recent|1");
    exec("UPDATE ondova_devices SET status = 'revoked', last_seen_at = NULL");
    ASSERT_TRUE(touch_ondova_device_seen_for_authority(db(), "device.3", authority()));
    EXPECT_EQ(text("SELECT status || '|' || (last_seen_at IS NOT NULL) FROM ondova_devices"), "revoked|0");
}

}  // namespace legacy_token_test
}  // namespace talix::ondova::listener
