// The avatar route through the route table with a paired phone signing as
// the phone app does: a JPEG uploaded under its content address is fetched
// back by the same account only, and each refusal answers with its exact
// status and body before anything is written.
#include <gtest/gtest.h>

#include <string>

#include "crypto/base64.h"
#include "ondova/listener/avatar_routes.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/routes.h"
#include "ondova/listener/sync_fixture.h"

namespace talix::ondova::listener {
namespace avatar_routes_test {

std::string jpeg(std::size_t size, char seed = 'j') {
    std::string bytes(size, seed);
    bytes[0] = static_cast<char>(0xFF);
    bytes[1] = static_cast<char>(0xD8);
    bytes[2] = static_cast<char>(0xFF);
    for (std::size_t i = 3; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7) % 97);
    return bytes;
}

std::string ref_of(const std::string& bytes) { return "avatar." + sha256_hex(bytes).substr(0, 12); }

std::string b64(const std::string& bytes) { return talix::crypto::base64_encode(std::string_view(bytes)); }

class AvatarRoutesTest : public testing::PairedPhoneTest {
protected:
    RouteReply post(const std::string& path, json::Value body) {
        const std::string id = "request.avatar." + std::to_string(++m_requests);
        if (body.is_object() && !body.contains("requestId")) body["requestId"] = id;
        // The signed material names the account the body does, as the phone sends it.
        if (body.is_object()) body["accountRef"] = "account.42";
        const std::string header_id = body.is_object() && body["requestId"].is_string()
                                          ? body["requestId"].get<std::string>()
                                          : id;
        auto routed = route_ondova_http_request(pairing::testing::ready_server(),
                                                signed_request(path, body, header_id));
        if (!routed) return continuity_error_reply(routed.error());
        return std::move(*routed);
    }
    RouteReply upload(const std::string& ref, const std::string& bytes) {
        return post(std::string(AVATAR_PATH_PREFIX) + ref, {{"ref", ref}, {"bytes", b64(bytes)}});
    }
    RouteReply fetch(const std::string& ref) {
        return post(std::string(AVATAR_PATH_PREFIX) + ref, {{"ref", ref}, {"messageType", "avatarAssetRequest"}});
    }
    void grant_only(const char* scope) {
        exec(std::string("UPDATE ondova_device_sessions SET scopes_json = '[\"") + scope + "\"]'");
        exec(std::string("UPDATE ondova_trusted_devices SET scopes_json = '[\"") + scope + "\"]'");
    }
    std::int64_t rows() { return count("SELECT COUNT(*) FROM ondova_continuity_avatar_assets"); }

    int m_requests = 0;
};

TEST_F(AvatarRoutesTest, UploadThenFetchBackUnderItsAddress) {
    const std::string picture = jpeg(5000);
    const std::string ref = ref_of(picture);
    const auto stored = upload(ref, picture);
    ASSERT_EQ(stored.status, 202) << stored.value.dump();
    EXPECT_EQ(stored.value, (json::Value{{"ok", true},
                                         {"protocolId", "corvantis.continuity.sync.v1"},
                                         {"version", 1},
                                         {"messageType", "avatarAssetReceipt"},
                                         {"ref", ref},
                                         {"byteLength", 5000}}));
    // A second upload of the same picture replaces the row, one row stays.
    EXPECT_EQ(upload(ref, picture).value, stored.value);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(text("SELECT content_type FROM ondova_continuity_avatar_assets"), "image/jpeg");

    // The body's request id is used as sent: with blanks around it, it is
    // not the (trimmed) header's.
    const auto blanks = post(std::string(AVATAR_PATH_PREFIX) + ref,
                             {{"reference", ref}, {"messageType", "avatarAssetRequest"}, {"requestId", " r.0 "}});
    EXPECT_EQ(blanks.value.value("code", ""), "invalid_request_signature") << blanks.value.dump();
    const auto fetched = post(std::string(AVATAR_PATH_PREFIX) + ref,
                              {{"reference", ref}, {"messageType", "avatarAssetRequest"}, {"requestId", "r.1"}});
    ASSERT_EQ(fetched.status, 200) << fetched.value.dump();
    EXPECT_EQ(fetched.value, (json::Value{{"ok", true},
                                          {"messageType", "avatarAssetResponse"},
                                          {"requestId", "r.1"},
                                          {"accountRef", "account.42"},
                                          {"reference", ref},
                                          {"contentType", "image/jpeg"},
                                          {"sha256", sha256_hex(picture)},
                                          {"bytesBase64", b64(picture)}}));

    // Another account's picture of the same address is not this one's.
    exec("UPDATE ondova_continuity_avatar_assets SET owner_account_ref = 'account.43'");
    const auto missing = fetch(ref);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.value, (json::Value{{"ok", false}, {"error", "avatar_asset_unavailable"}}));

    // A stored row whose bytes no longer hash to its address is not handed out.
    exec("UPDATE ondova_continuity_avatar_assets SET owner_account_ref = 'account.42', bytes = x'FFD8FF00'");
    EXPECT_EQ(fetch(ref).value.value("error", ""),
              "invalid_avatar_asset: stored asset failed integrity verification");
}

TEST_F(AvatarRoutesTest, RefusalsWriteNothing) {
    const std::string picture = jpeg(64);
    const std::string ref = ref_of(picture);
    const std::string path = std::string(AVATAR_PATH_PREFIX) + ref;
    std::string upper = ref;
    for (auto& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
    std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, 'p');
    const std::string big = jpeg(MAX_AVATAR_BYTES + 1);
    std::string noncanonical = b64(jpeg(64));
    // 64 bytes end in one byte and "==": a non-zero unused low bit is another text of the same bytes.
    noncanonical[noncanonical.size() - 3] = static_cast<char>(noncanonical[noncanonical.size() - 3] + 1);

    struct Case {
        const char* name;
        std::string path;
        json::Value body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"capital hex", std::string(AVATAR_PATH_PREFIX) + upper, {{"ref", upper}, {"bytes", b64(picture)}}, 400,
         "invalid_avatar_ref: reference must be avatar.<12 lowercase hex>"},
        {"11 digits", path.substr(0, path.size() - 1), {{"ref", ref.substr(0, 18)}}, 400,
         "invalid_avatar_ref: reference must be avatar.<12 lowercase hex>"},
        {"trailing slash", path + "/", {{"ref", ref}}, 400,
         "invalid_avatar_ref: reference must be avatar.<12 lowercase hex>"},
        {"ref and reference differ", path, {{"ref", ref}, {"reference", "avatar.000000000000"}, {"bytes", b64(picture)}},
         400, "invalid_avatar_asset: conflicting ref/reference"},
        {"body names another ref", path, {{"ref", "avatar.000000000000"}, {"bytes", b64(picture)}}, 400,
         "invalid_avatar_ref: body ref does not match the request path"},
        {"no ref", path, {{"ref", 7}, {"bytes", b64(picture)}}, 400, "invalid_avatar_asset: ref is required"},
        {"blank request id", path, {{"ref", ref}, {"requestId", "  "}, {"bytes", b64(picture)}}, 400,
         "invalid_avatar_asset: requestId is required"},
        {"no bytes", path, {{"ref", ref}}, 400, "invalid_avatar_asset: bytes is required"},
        {"bytes and bytesBase64 differ", path, {{"ref", ref}, {"bytes", b64(picture)}, {"bytesBase64", "AAAA"}}, 400,
         "invalid_avatar_asset: conflicting bytes/bytesBase64"},
        {"unpadded base64", path, {{"ref", ref}, {"bytes", b64(picture).substr(0, b64(picture).size() - 2)}}, 400,
         "invalid_avatar_asset: bytes are not valid base64"},
        {"non-canonical base64", path, {{"ref", ref}, {"bytes", noncanonical}}, 400,
         "invalid_avatar_asset: bytes are not valid base64"},
        {"PNG bytes", std::string(AVATAR_PATH_PREFIX) + ref_of(png), {{"ref", ref_of(png)}, {"bytes", b64(png)}}, 400,
         "invalid_avatar_asset: avatar bytes are not JPEG"},
        // Its text is exactly the 2796204-character cap; the decoded cap refuses it.
        {"2 MiB + 1", std::string(AVATAR_PATH_PREFIX) + ref_of(big), {{"ref", ref_of(big)}, {"bytes", b64(big)}}, 400,
         "invalid_avatar_asset: avatar exceeds the 2 MB cap"},
        {"another picture's address", std::string(AVATAR_PATH_PREFIX) + ref_of(jpeg(64, 'q')),
         {{"ref", ref_of(jpeg(64, 'q'))}, {"bytes", b64(picture)}}, 400,
         "invalid_avatar_ref: avatar bytes do not match the content address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = post(c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.value.dump();
        EXPECT_EQ(reply.value.value("error", ""), c.error) << reply.value.dump();
    }
    EXPECT_EQ(rows(), 0);

    // White space around the text is ignored; the number under "ref" does not count.
    const auto spaced = post(path, {{"ref", 3}, {"reference", ref}, {"bytes", "\n " + b64(picture) + " \n"}});
    EXPECT_EQ(spaced.status, 202) << spaced.value.dump();
}

TEST_F(AvatarRoutesTest, DecodedSizeCapAndScopes) {
    // 2796204 characters pass the text cap and decode to 2097153 bytes: the decoded cap refuses them.
    std::string text(MAX_AVATAR_BASE64_CHARS, 'A');
    auto decoded = avatar_upload_bytes({{"bytes", text}}, "avatar.000000000000");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid_avatar_asset: avatar exceeds the 2 MB cap");
    text.push_back('A');
    EXPECT_EQ(avatar_upload_bytes({{"bytes", text}}, "avatar.000000000000").error(),
              "invalid_avatar_asset: encoded avatar exceeds the 2 MB cap");
    const std::string picture = jpeg(MAX_AVATAR_BYTES);
    EXPECT_TRUE(avatar_upload_bytes({{"bytes", b64(picture)}}, ref_of(picture)));

    const std::string small = jpeg(32);
    ASSERT_EQ(upload(ref_of(small), small).status, 202);
    grant_only("sync.push");
    const auto fetch_refused = fetch(ref_of(small));
    EXPECT_EQ(fetch_refused.status, 403) << fetch_refused.value.dump();
    EXPECT_EQ(fetch_refused.value.value("code", ""), "forbidden_scope");
    grant_only("sync.pull");
    const auto upload_refused = upload(ref_of(small), small);
    EXPECT_EQ(upload_refused.value.value("code", ""), "forbidden_scope") << upload_refused.value.dump();
    EXPECT_EQ(fetch(ref_of(small)).status, 200);
}

}  // namespace avatar_routes_test
}  // namespace talix::ondova::listener
