// Blob manifests: the refusals in order with their exact sentences, the
// eight-member normal form, the sealed columns, the upsert that keeps the
// first created_at, and the newest-four list.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ondova/ledger/store/blob_manifests.h"

namespace talix::ondova::ledger::store_testing {
namespace blob_manifests_test {

using BlobManifestsTest = LedgerStoreTest;

json::Value manifest(std::string_view blob_id = "blob.one") {
    json::Value m = json::Value::object();
    m["accountRef"] = "account.42";
    m["blobId"] = std::string(blob_id);
    m["sha256"] = std::string(64, 'a');
    m["byteLength"] = 10;
    m["chunkCount"] = 1;
    m["fileName"] = "photo.jpg";
    m["mediaType"] = "image/jpeg";
    m["encryption"] = json::Value::object();
    m["encryption"]["keyId"] = "key.blob";
    m["encryption"]["mode"] = "aes-256-gcm";
    m["encryption"]["nonce"] = "n";
    return m;
}

TEST_F(BlobManifestsTest, RefusalsInOrder) {
    auto with = [](std::string_view member, json::Value value) {
        auto m = manifest();
        m[std::string(member)] = std::move(value);
        return m;
    };
    auto without = [](std::string_view member) {
        auto m = manifest();
        m.erase(std::string(member));
        return m;
    };
    auto nested_data = manifest();
    nested_data["encryption"]["Data"] = "AAAA";
    auto at_limit = manifest();
    at_limit["padding"] = "";
    const std::size_t base = json::write_compact(at_limit).value().size();
    at_limit["padding"] = std::string(MAX_BLOB_MANIFEST_BYTES - base, 'p');
    auto over_limit = at_limit;
    over_limit["padding"] = std::string(MAX_BLOB_MANIFEST_BYTES - base + 1, 'p');
    auto total_bytes = without("byteLength");
    total_bytes["totalBytes"] = 10;

    struct Case {
        const char* name;
        json::Value manifest;
        std::string error;  // empty: stored
    } cases[] = {
        {"no accountRef", without("accountRef"), "Continuity blob manifest requires accountRef"},
        {"another account", with("accountRef", "account.43"), "account_authority_denied: request belongs to another account"},
        {"nested Data", nested_data, "Continuity blob manifest must not contain raw blob bytes"},
        {"65537 bytes", over_limit, "Continuity blob manifest exceeds the bounded metadata size"},
        {"65536 bytes", at_limit, ""},
        {"no blobId", without("blobId"), "Continuity blob manifest requires blobId"},
        {"empty sha256", with("sha256", ""), "Continuity blob manifest requires sha256"},
        {"upper-case sha256", with("sha256", std::string(64, 'A')), "Continuity blob manifest sha256 must be a SHA-256 hash"},
        {"byteLength 5.5", with("byteLength", 5.5), "Continuity blob manifest requires byteLength"},
        {"byteLength -1", with("byteLength", -1), "Continuity blob manifest sizes must be non-negative"},
        {"chunkCount -1", with("chunkCount", -1), "Continuity blob manifest sizes must be non-negative"},
        {"totalBytes 10", total_bytes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db().execute("DELETE FROM ondova_continuity_blob_manifests"));
        auto stored = store_continuity_blob_manifest(db(), m_keys, c.manifest, "2026-03-01T10:00:00Z");
        if (c.error.empty()) {
            ASSERT_TRUE(stored) << stored.error();
            EXPECT_EQ(count("SELECT byte_length FROM ondova_continuity_blob_manifests"), 10);
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), c.error);
            EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_blob_manifests"), 0);
        }
    }
}

TEST_F(BlobManifestsTest, StoredNormalisedSealedAndReplaced) {
    ASSERT_TRUE(store_continuity_blob_manifest(db(), m_keys, manifest(), "2026-03-01T10:00:00Z"));
    auto second = manifest();
    second["byteLength"] = 20;
    second["encryption"] = "not an object";
    ASSERT_TRUE(store_continuity_blob_manifest(db(), m_keys, second, "2026-03-01T10:00:05Z"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_blob_manifests"), 1);
    EXPECT_EQ(text("SELECT created_at || '|' || updated_at || '|' || byte_length || '|' || media_type FROM "
                   "ondova_continuity_blob_manifests"),
              "2026-03-01T10:00:00Z|2026-03-01T10:00:05Z|20|image/jpeg");
    EXPECT_EQ(text("SELECT file_name FROM ondova_continuity_blob_manifests"), std::nullopt);
    for (const char* column : {"manifest_json", "encryption_json"}) {
        EXPECT_TRUE(text(fmt::format("SELECT {} FROM ondova_continuity_blob_manifests", column))
                        .value()
                        .starts_with("talix-field:v3:"));
    }
    const auto listed = load_continuity_blob_manifests(db(), m_keys).value();
    ASSERT_EQ(listed.manifests.size(), 1U);
    EXPECT_EQ(json::write_compact(listed.manifests[0]).value(),
              R"({"accountRef":"account.42","blobId":"blob.one","byteLength":20,"chunkCount":1,"encryption":null,)"
              R"("fileName":"photo.jpg","mediaType":"image/jpeg","sha256":")" + std::string(64, 'a') + R"("})");
    const auto first = normalize_continuity_blob_manifest(manifest(), "account.42").value();
    EXPECT_EQ(json::write_compact(first["encryption"]).value(), R"({"keyId":"key.blob","mode":"aes-256-gcm"})");

    for (int n = 2; n <= 5; ++n) {
        ASSERT_TRUE(store_continuity_blob_manifest(db(), m_keys, manifest(fmt::format("blob.n{}", n)),
                                                   fmt::format("2026-03-01T10:01:0{}Z", n)));
    }
    // Oldest first, four to a list.
    const auto oldest = load_continuity_blob_manifests(db(), m_keys).value();
    ASSERT_EQ(oldest.manifests.size(), 4U);
    EXPECT_TRUE(oldest.more);
    EXPECT_EQ(oldest.blob_ids, (std::vector<std::string>{"blob.one", "blob.n2", "blob.n3", "blob.n4"}));
}

// Regression: the list was the account's newest manifests on every page,
// finished uploads included, so a phone was handed the same ones forever.
TEST_F(BlobManifestsTest, ListedAfterWhatThePhoneWasGivenWithoutFinishedUploads) {
    // Three stored in one second, one later.
    for (const char* blob : {"blob.b", "blob.c", "blob.d"})
        ASSERT_TRUE(store_continuity_blob_manifest(db(), m_keys, manifest(blob), "2026-03-01T10:00:00Z"));
    ASSERT_TRUE(store_continuity_blob_manifest(db(), m_keys, manifest("blob.e"), "2026-03-01T10:00:09Z"));
    ContinuityDeliveryMark given;
    given.advance("2026-03-01T10:00:00Z", "blob.b");
    given.advance("2026-03-01T10:00:00Z", "blob.d");
    // blob.a lands in the same second after the phone was given b and d.
    ASSERT_TRUE(store_continuity_blob_manifest(db(), m_keys, manifest("blob.a"), "2026-03-01T10:00:00Z"));
    auto listed = load_continuity_blob_manifests(db(), m_keys, given).value();
    EXPECT_EQ(listed.blob_ids, (std::vector<std::string>{"blob.a", "blob.c", "blob.e"}));
    EXPECT_FALSE(listed.more);

    // A finished upload leaves the list; a manifest stored anew comes again.
    ASSERT_TRUE(db().execute(
        "INSERT INTO artifact_blob_manifests (blob_id, sha256, byte_length, chunk_size, chunk_count, manifest_json, "
        "status, created_at, updated_at, owner_account_ref) VALUES ('blob.c', ?1, 10, 10, 1, '{}', 'complete', 't', "
        "'t', 'account.42')",
        std::string(64, 'a')));
    ASSERT_TRUE(store_continuity_blob_manifest(db(), m_keys, manifest("blob.b"), "2026-03-01T10:00:10Z"));
    listed = load_continuity_blob_manifests(db(), m_keys, given).value();
    EXPECT_EQ(listed.blob_ids, (std::vector<std::string>{"blob.a", "blob.e", "blob.b"}));
}

}  // namespace blob_manifests_test
}  // namespace talix::ondova::ledger::store_testing
