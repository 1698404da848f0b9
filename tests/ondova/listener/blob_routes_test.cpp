// The phone's chunked uploads through the route table: a paired phone
// (signing as the phone app does, from the wire format) announces a blob,
// puts its chunks under signatures over the chunk message, resumes from the
// receipts' missing indexes, and the completing chunk verifies the file.
// Refusals are checked by status and body; a wrong chunk found only at
// finalisation discards the blob from the store and the ledger.
#include <gtest/gtest.h>

#include <string>

#include "artifacts/store.h"
#include "artifacts/sync_receipt.h"
#include "base/canonical_json.h"
#include "crypto/base64.h"
#include "ondova/listener/blob_routes.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/routes.h"
#include "ondova/listener/sync_fixture.h"

namespace talix::ondova::listener {
namespace blob_routes_test {

std::string blob_bytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 131) % 251);
    return bytes;
}

class BlobRoutesTest : public testing::PairedPhoneTest {
protected:
    json::Value manifest(const std::string& blob_id, const std::string& bytes, std::uint64_t chunk_size) {
        return {{"blobId", blob_id},
                {"sha256", sha256_hex(bytes)},
                {"byteLength", bytes.size()},
                {"chunkSize", chunk_size},
                {"chunkCount", (bytes.size() + chunk_size - 1) / chunk_size},
                {"fileName", "../notes/report.pdf"},
                {"mediaType", "application/pdf"}};
    }

    json::Value message(json::Value manifest_value) {
        return {{"protocolId", "corvantis.continuity.sync.v1"},
                {"version", 1},
                {"messageType", "blobManifest"},
                {"accountRef", "account.42"},
                {"deviceId", m_phone.device_id},
                {"manifest", std::move(manifest_value)}};
    }

    HttpRequest manifest_request(const json::Value& body) {
        return signed_request(std::string(BLOB_MANIFEST_PATH), body, next_id());
    }

    // A PUT of `bytes` as chunk `index`, signed over the chunk message the
    // desktop rebuilds (or, with `raw`, over the bytes themselves).
    HttpRequest chunk_request(const std::string& blob_id, std::uint64_t index, std::uint64_t offset,
                              const std::string& bytes, bool raw = false) {
        const std::string path = "/v1/continuity/sync/blob/" + blob_id + "/chunks/" + std::to_string(index);
        const json::Value chunk = {{"protocolId", "corvantis.continuity.sync.v1"},
                                   {"version", 1},
                                   {"messageType", "blobChunk"},
                                   {"accountRef", "account.42"},
                                   {"deviceId", m_phone.device_id},
                                   {"chunk",
                                    {{"blobId", blob_id},
                                     {"index", index},
                                     {"offset", offset},
                                     {"byteLength", bytes.size()},
                                     {"sha256", sha256_hex(bytes)},
                                     {"data", talix::crypto::base64_encode(std::string_view(bytes))}}}};
        std::string body_hash;
        if (raw) {
            body_hash = sha256_hex(bytes);
        } else {
            auto canonical = identity::canonical_json_bytes(chunk);
            EXPECT_TRUE(canonical) << canonical.error();
            body_hash = sha256_hex(*canonical);
        }
        const std::string request_id = next_id();
        const std::string requested_at = now_rfc3339();
        const json::Value material = {{"accountRef", "account.42"},  {"bodyHash", body_hash},
                                      {"idempotencyKey", nullptr},   {"keyId", m_phone.key_id},
                                      {"method", "PUT"},             {"path", path},
                                      {"requestId", request_id},     {"requestedAt", requested_at},
                                      {"sessionId", m_session_id}};
        HttpRequest request;
        request.method = "PUT";
        request.path = path;
        request.headers = {{"x-corvantis-account-ref", "account.42"},
                           {"x-corvantis-session-id", m_session_id},
                           {"x-corvantis-key-id", m_phone.key_id},
                           {"x-corvantis-request-id", request_id},
                           {"x-corvantis-requested-at", requested_at},
                           {"x-corvantis-signature", m_phone.sign(material)},
                           {"content-type", "application/octet-stream"}};
        request.body = bytes;
        return request;
    }

    // The reply the connection handler would write: the route's, or the
    // error reply of its failure.
    static RouteReply answer(HttpRequest request) {
        auto routed = route_ondova_http_request(pairing::testing::ready_server(), std::move(request));
        if (!routed) return continuity_error_reply(routed.error());
        return std::move(*routed);
    }

    // Every chunk of `bytes` put in order; the last receipt.
    RouteReply upload(const std::string& blob_id, const std::string& bytes, std::uint64_t chunk_size) {
        RouteReply last;
        for (std::uint64_t offset = 0, index = 0; offset < bytes.size(); offset += chunk_size, ++index) {
            last = answer(chunk_request(blob_id, index, offset, bytes.substr(offset, chunk_size)));
            if (last.status != 202) return last;
        }
        return last;
    }

    std::int64_t ledger_manifests(const std::string& blob_id) {
        return count("SELECT COUNT(*) FROM ondova_continuity_blob_manifests WHERE owner_account_ref = 'account.42' "
                     "AND blob_id = '" + blob_id + "'");
    }

    std::string peer_error() {
        return text("SELECT coalesce(last_peer_error_code, '') || '|' || coalesce(last_peer_error_message, '') "
                    "FROM ondova_sync_state");
    }

    std::string next_id() { return "request.blob." + std::to_string(++m_requests); }

    int m_requests = 0;
};

TEST_F(BlobRoutesTest, UploadResumesAndVerifiesOnTheLastChunk) {
    const std::string bytes = blob_bytes(10'000, 'a');
    const auto announced = answer(manifest_request(message(manifest("blob.report", bytes, 4096))));
    ASSERT_EQ(announced.status, 202) << announced.value.dump();
    EXPECT_EQ(announced.value,
              (json::Value{{"ok", true},
                           {"protocolId", "corvantis.continuity.sync.v1"},
                           {"version", 1},
                           {"messageType", "blobManifestReceipt"},
                           {"accountRef", "account.42"},
                           {"blobId", "blob.report"},
                           {"missingChunkIndexes", {0, 1, 2}},
                           {"complete", false}}));
    EXPECT_EQ(ledger_manifests("blob.report"), 1);
    // The file name stays sealed in the continuity manifest; the artifact
    // store's copy of the manifest holds none of it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests WHERE blob_id = 'blob.report' AND file_name IS "
                    "NULL AND manifest_json NOT LIKE '%report.pdf%'"),
              1);

    const auto first = answer(chunk_request("blob.report", 0, 0, bytes.substr(0, 4096)));
    ASSERT_EQ(first.status, 202) << first.value.dump();
    EXPECT_EQ(first.value["missingChunkIndexes"], (json::Value{1, 2}));
    EXPECT_EQ(first.value["complete"], false);
    EXPECT_EQ(first.value["verified"], false);
    EXPECT_EQ(first.value["index"], 0);
    EXPECT_EQ(first.value["messageType"], "blobChunkReceipt");

    // The phone stopped; posting the same manifest again tells it what is left.
    const auto again = answer(manifest_request(message(manifest("blob.report", bytes, 4096))));
    ASSERT_EQ(again.status, 202) << again.value.dump();
    EXPECT_EQ(again.value["missingChunkIndexes"], (json::Value{1, 2}));

    const auto last = answer(chunk_request("blob.report", 2, 8192, bytes.substr(8192)));
    ASSERT_EQ(last.status, 202) << last.value.dump();
    EXPECT_EQ(last.value["verified"], false);
    const auto completing = answer(chunk_request("blob.report", 1, 4096, bytes.substr(4096, 4096)));
    ASSERT_EQ(completing.status, 202) << completing.value.dump();
    EXPECT_EQ(completing.value["missingChunkIndexes"], json::Value::array());
    EXPECT_EQ(completing.value["complete"], true);
    EXPECT_EQ(completing.value["verified"], true);
    EXPECT_EQ(peer_error(), "|");

    auto store = artifacts::artifact_store(m_dir->path());
    ASSERT_TRUE(store) << store.error();
    auto status = store->blob_status_owned("account.42", "blob.report");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->value_or(""), "complete");
}

TEST_F(BlobRoutesTest, AWrongChunkFoundAtFinalisationDiscardsTheBlobOnBothSides) {
    const std::string bytes = blob_bytes(6000, 'k');
    ASSERT_EQ(answer(manifest_request(message(manifest("blob.bad", bytes, 4096)))).status, 202);
    ASSERT_EQ(answer(chunk_request("blob.bad", 0, 0, bytes.substr(0, 4096))).status, 202);
    // Right length, wrong bytes: each chunk proves only its own hash.
    const auto failed = answer(chunk_request("blob.bad", 1, 4096, blob_bytes(bytes.size() - 4096, 'z')));
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(failed.value["code"], "blob_integrity_failed") << failed.value.dump();
    EXPECT_TRUE(failed.value["error"].get<std::string>().starts_with(
        "blob_integrity_failed: reconstructed file did not match its manifest and was discarded: "))
        << failed.value.dump();
    EXPECT_EQ(ledger_manifests("blob.bad"), 0);
    EXPECT_NE(peer_error().find("blob_integrity_failed"), std::string::npos) << peer_error();

    // The phone starts again from its manifest and the right bytes verify.
    const auto restarted = answer(manifest_request(message(manifest("blob.bad", bytes, 4096))));
    ASSERT_EQ(restarted.status, 202) << restarted.value.dump();
    EXPECT_EQ(restarted.value["missingChunkIndexes"], (json::Value{0, 1}));
    EXPECT_EQ(upload("blob.bad", bytes, 4096).value["verified"], true);
    EXPECT_EQ(peer_error(), "|");
}

TEST_F(BlobRoutesTest, ManifestRefusals) {
    const std::string bytes = blob_bytes(100, 'm');
    const auto with = [&](const char* member, json::Value value) {
        json::Value m = manifest("blob.m", bytes, 4096);
        m[member] = std::move(value);
        return message(std::move(m));
    };
    json::Value no_chunk_size = manifest("blob.m", bytes, 4096);
    no_chunk_size.erase("chunkSize");  // default 1048576: one chunk
    json::Value extra_data = message(manifest("blob.m", bytes, 4096));
    extra_data["manifest"]["data"] = "AAAA";
    json::Value extra_top = message(manifest("blob.m", bytes, 4096));
    extra_top["data"] = "AAAA";
    json::Value other_device = message(manifest("blob.m", bytes, 4096));
    other_device["deviceId"] = "device.ondova.phone.two";
    json::Value other_account = message(manifest("blob.m", bytes, 4096));
    other_account["accountRef"] = "account.43";
    json::Value wrong_type = message(manifest("blob.m", bytes, 4096));
    wrong_type["messageType"] = "blobChunk";
    json::Value wrong_version = message(manifest("blob.m", bytes, 4096));
    wrong_version["version"] = 2;
    json::Value string_length = with("byteLength", "100");

    struct Case {
        const char* name;
        json::Value body;
        int status;
        std::string code;
        std::string error;
    };
    const std::string bad = "body does not match blobManifestMessage";
    const Case cases[] = {
        {"64 MiB passes the route's limit", with("byteLength", 67'108'864), 400, "invalid_blob_manifest",
         "blob manifest chunk count does not match byte length"},
        {"64 MiB + 1", with("byteLength", 67'108'865), 400, "invalid_blob_manifest",
         "file exceeds the 64 MiB transfer limit"},
        {"chunkSize 0", with("chunkSize", 0), 400, "invalid_blob_manifest",
         "chunkSize must be between 1 and 1048576 bytes"},
        {"chunkSize 1 MiB + 1", with("chunkSize", 1'048'577), 400, "invalid_blob_manifest",
         "chunkSize must be between 1 and 1048576 bytes"},
        {"extra member data in the manifest", extra_data, 400, "invalid_blob_manifest", bad},
        {"extra member in the message", extra_top, 400, "invalid_blob_manifest", bad},
        {"byteLength as a string", string_length, 400, "invalid_blob_manifest", bad},
        {"empty object", json::Value::object(), 400, "invalid_blob_manifest", bad},
        {"another device", other_device, 400, "invalid_blob_manifest", "deviceId does not match the signed session"},
        {"another account", other_account, 400, "account_authority_denied", "request belongs to another account"},
        {"chunk message type", wrong_type, 400, "", "Expected continuity blobManifest message"},
        {"version 2", wrong_version, 400, "", "Unsupported continuity protocol version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = answer(manifest_request(c.body));
        EXPECT_EQ(reply.status, c.status) << reply.value.dump();
        if (!c.code.empty()) EXPECT_EQ(reply.value.value("code", ""), c.code) << reply.value.dump();
        EXPECT_NE(reply.value.value("error", "").find(c.error), std::string::npos) << reply.value.dump();
    }

    // 16385 chunks of 4096 bytes are one more than the store takes.
    const auto too_many = answer(manifest_request(with("byteLength", 16'385ull * 4096)));
    EXPECT_EQ(too_many.value.value("code", ""), "invalid_blob_manifest") << too_many.value.dump();

    // A member repeated in the bytes is refused, though json_body would keep the last.
    auto repeated = manifest_request(message(manifest("blob.m", bytes, 4096)));
    repeated.body.insert(1, "\"deviceId\":\"device.ondova.phone.two\",");
    EXPECT_EQ(answer(std::move(repeated)).value.value("error", ""), "invalid_blob_manifest: " + bad);

    // Without chunkSize the default of 1 MiB applies, and the receipt lists one chunk.
    json::Value fits = message(std::move(no_chunk_size));
    fits["manifest"]["chunkCount"] = 1;
    const auto defaulted = answer(manifest_request(fits));
    EXPECT_EQ(defaulted.status, 202) << defaulted.value.dump();
    EXPECT_EQ(defaulted.value["missingChunkIndexes"], (json::Value{0}));
}

TEST_F(BlobRoutesTest, ChunkRefusals) {
    const std::string bytes = blob_bytes(4096 * 3, 'c');
    ASSERT_EQ(answer(manifest_request(message(manifest("blob.c", bytes, 4096)))).status, 202);

    struct Case {
        const char* name;
        HttpRequest request;
        int status;
        std::string error;
    };
    HttpRequest reused = chunk_request("blob.c", 0, 0, bytes.substr(0, 4096));
    ASSERT_EQ(answer(reused).status, 202);
    HttpRequest unknown_blob = chunk_request("blob.none", 0, 0, bytes.substr(0, 4096));
    HttpRequest beyond = chunk_request("blob.c", 3, 12288, bytes.substr(0, 4096));
    HttpRequest raw = chunk_request("blob.c", 1, 4096, bytes.substr(4096, 4096), true);
    HttpRequest short_chunk = chunk_request("blob.c", 1, 4096, bytes.substr(4096, 100));
    HttpRequest other_account = chunk_request("blob.c", 1, 4096, bytes.substr(4096, 4096));
    other_account.headers["x-corvantis-account-ref"] = "account.43";
    HttpRequest oversized = chunk_request("blob.c", 1, 4096, std::string(1'048'577, 'x'));
    oversized.headers.clear();  // refused before any header is read
    HttpRequest one_mib = chunk_request("blob.c", 1, 4096, std::string(1'048'576, 'x'));

    Case cases[] = {
        {"reused request id", reused, 409, "request_replay"},
        {"chunk before its manifest", unknown_blob, 400, "invalid_blob_chunk"},
        {"index outside the manifest", beyond, 400, "blob chunk index is outside the manifest"},
        {"signature over the raw bytes", raw, 401, "invalid_request_signature"},
        {"chunk shorter than the manifest gives it", short_chunk, 400, "invalid_blob_chunk"},
        {"another account's header", other_account, 400, "request belongs to another account"},
        {"1 MiB + 1", oversized, 400, "chunk exceeds the 1 MiB limit"},
        {"1 MiB passes the route's limit and meets the store's length check", one_mib, 400, "invalid_blob_chunk"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = answer(std::move(c.request));
        EXPECT_EQ(reply.status, c.status) << reply.value.dump();
        const std::string text = reply.value.value("code", "") + ": " + reply.value.value("error", "");
        EXPECT_NE(text.find(c.error), std::string::npos) << reply.value.dump();
    }
    // The chunk route's own size text never hides behind the store's.
    EXPECT_EQ(answer(one_mib).value.value("error", "").find("1 MiB limit"), std::string::npos);
}

TEST_F(BlobRoutesTest, ChunkPathsAndMethods) {
    struct Case {
        std::string_view path;
        std::optional<std::pair<std::string, std::uint64_t>> split;
    };
    using Split = std::pair<std::string, std::uint64_t>;
    const Case cases[] = {
        {"/v1/continuity/sync/blob/b1/chunks/7", Split{"b1", 7}},
        {"/v1/continuity/sync/blob/b1/chunks/+7", Split{"b1", 7}},
        {"/v1/continuity/sync/blob/b1/chunks/18446744073709551615", Split{"b1", 18446744073709551615ull}},
        {"/v1/continuity/sync/blob/b1/chunks/18446744073709551616", std::nullopt},
        {"/v1/continuity/sync/blob/b1/chunks/x", std::nullopt},
        {"/v1/continuity/sync/blob/b1/chunks/+", std::nullopt},
        {"/v1/continuity/sync/blob/b1/chunks/+3", Split{"b1", 3}},
        {"/v1/continuity/sync/blob/b1/chunks/-1", std::nullopt},
        {"/v1/continuity/sync/blob/b1/chunks/", std::nullopt},
        {"/v1/continuity/sync/blob/b1/chunks/7/", std::nullopt},
        {"/v1/continuity/sync/blob//chunks/1", std::nullopt},
        {"/v1/continuity/sync/blob/a/chunks/b/chunks/1", std::nullopt},
        {"/v1/continuity/sync/blob/x", std::nullopt},
        {"/v1/continuity/sync/blo", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(continuity_blob_chunk_path(c.path), c.split);
    }

    struct Method {
        std::string method;
        std::string path;
        std::string error;
    };
    const Method methods[] = {
        {"GET", "/v1/continuity/sync/blob/manifest", "method_not_allowed: continuity blob manifest route requires POST"},
        {"PUT", "/v1/continuity/sync/blob/manifest", "method_not_allowed: continuity blob manifest route requires POST"},
        {"POST", "/v1/continuity/sync/blob/b1/chunks/1", "method_not_allowed: continuity blob chunk route requires PUT"},
        {"PUT", "/v1/continuity/sync/blob/x", "invalid_blob_chunk: path is malformed"},
    };
    for (const Method& m : methods) {
        SCOPED_TRACE(m.method + " " + m.path);
        HttpRequest request;
        request.method = m.method;
        request.path = m.path;
        const auto reply = answer(std::move(request));
        EXPECT_EQ(reply.status, m.method == "PUT" && m.path.ends_with("/x") ? 400 : 405) << reply.value.dump();
        EXPECT_EQ(reply.value.value("error", ""), m.error) << reply.value.dump();
    }
}

}  // namespace blob_routes_test
}  // namespace talix::ondova::listener
