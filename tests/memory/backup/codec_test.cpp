// The portable backup's reading side and byte form: fixtures written by a
// Python script (one per validation row and reading rule) decoded with their
// exact sentences, the valid fixture re-encoded byte for byte, and the
// millisecond time conversions.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "memory/backup/codec.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talix::memory::backup {
namespace codec_test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

class BackupFixtures : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> m_dir;

    void SetUp() override {
        auto dir = talix::test::TempDir::create("backup-fixtures");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        auto made = talix::test::run_command(
            {"python3", talix::test::in_source_tree(TALIX_BACKUP_FIXTURES), m_dir->path().string()});
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(made->exit_code, 0) << made->output;
    }
};

TEST_F(BackupFixtures, EveryFixtureDecodesToItsSentence) {
    auto expected = json::parse_strict(read_file(m_dir->file("expected.json")));
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_GT(expected->size(), 30u);
    for (const auto& [name, sentence] : expected->items()) {
        SCOPED_TRACE(name);
        auto decoded = decode_portable_backup(read_file(m_dir->file(name)));
        if (sentence.get<std::string>().empty()) {
            EXPECT_TRUE(decoded) << decoded.error();
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), sentence.get<std::string>());
        }
    }
}

TEST_F(BackupFixtures, ValidDocumentReencodesByteForByte) {
    const std::string text = read_file(m_dir->file("valid.json"));
    auto decoded = decode_portable_backup(text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->counts.sensitive_skipped_count, 7u);
    ASSERT_TRUE(decoded->payload.pinned_identity);
    EXPECT_EQ(decoded->payload.pinned_identity->value, "Sam");
    EXPECT_TRUE(decoded->payload.nodes[2].payload.is_null());

    auto encoded = encode_portable_backup(*decoded);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, text);
    EXPECT_NE(encoded->back(), '\n');

    // The array forms and the object forms read to the same envelope.
    auto arrays = decode_portable_backup(read_file(m_dir->file("ok_array_forms.json")));
    ASSERT_TRUE(arrays) << arrays.error();
    EXPECT_EQ(arrays->payload, decoded->payload);
    EXPECT_EQ(arrays->counts.sensitive_skipped_count, 0u);

    // Absent and null pinned identities, and counts without the sensitive
    // count, read alike.
    auto absent = decode_portable_backup(read_file(m_dir->file("ok_no_pinned.json")));
    auto null = decode_portable_backup(read_file(m_dir->file("ok_null_pinned.json")));
    ASSERT_TRUE(absent && null);
    EXPECT_EQ(*absent, *null);
    EXPECT_FALSE(absent->payload.pinned_identity);

    // A repeated member inside a payload keeps its last value.
    auto repeated = decode_portable_backup(read_file(m_dir->file("ok_duplicate_in_payload.json")));
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->payload.nodes[0].payload["list"], 5);
}

TEST(BackupEncoding, EmptyGraphAndRefusedEnvelopes) {
    PortableBackupEnvelope envelope;
    envelope.schema = std::string(BACKUP_SCHEMA_ID);
    envelope.format_version = 1;
    envelope.app_version = "2.0";
    envelope.exported_at = 5;
    auto encoded = encode_portable_backup(envelope);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded,
              "{\n  \"schema\": \"com.corvantis.ondova.talix-node-backup/v1\",\n  \"formatVersion\": 1,\n"
              "  \"appVersion\": \"2.0\",\n  \"exportedAt\": 5,\n  \"counts\": {\n    \"factCount\": 0,\n"
              "    \"nodeCount\": 0,\n    \"edgeCount\": 0,\n    \"sensitiveSkippedCount\": 0\n  },\n"
              "  \"payload\": {\n    \"nodes\": [],\n    \"edges\": [],\n    \"pinnedIdentity\": null\n  }\n}");

    envelope.counts.node_count = 1;
    auto mismatched = encode_portable_backup(envelope);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error(), "The backup counts do not match its payload.");

    envelope.counts.node_count = 0;
    envelope.app_version = " \u3000 ";
    auto blank = encode_portable_backup(envelope);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), "The backup is missing its app version.");
}

TEST(BackupValidation, ProfileFactCountIsCaseSensitiveAndEdgeEndsAreFree) {
    PortableBackupEnvelope envelope;
    envelope.schema = std::string(BACKUP_SCHEMA_ID);
    envelope.format_version = 1;
    envelope.app_version = "1";
    envelope.exported_at = 1;
    envelope.payload.nodes = {PortableBackupNode{"a.one", "ProfileFact", "", nullptr, 0, 0, 2},
                              PortableBackupNode{"a.two", "profilefact", "   ", nullptr, 0, 0, 2}};
    envelope.payload.edges = {PortableBackupEdge{derived_edge_id("t", "x", "y"), "t", "x", "y", nullptr, 0, 0, 1}};
    envelope.counts = PortableBackupCounts{1, 2, 1, 0};
    EXPECT_TRUE(validate_portable_backup(envelope));
    envelope.counts.fact_count = 2;
    EXPECT_EQ(validate_portable_backup(envelope).error(), "The backup counts do not match its payload.");
    envelope.counts.fact_count = 1;
    envelope.format_version = 4294967295;
    EXPECT_EQ(validate_portable_backup(envelope).error(),
              "TALIX Node backup version 4294967295 is not supported by this app.");
}

TEST(BackupTimes, TimestampMillisTable) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> millis;
    };
    const Case cases[] = {
        {"2024-05-01T12:00:00Z", 1714564800000},
        {"2024-05-01T14:00:00+02:00", 1714564800000},
        {"2024-05-01T10:30:00-01:30", 1714564800000},
        {"2024-05-01T12:00:00.9999Z", 1714564800999},
        {"2024-05-01T12:00:00.123456789123Z", 1714564800123},
        {"2024-05-01t12:00:00z", 1714564800000},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.500Z", -500},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2024-05-01T12:00:00", std::nullopt},
        {"2024-05-01 12:00:00Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-05-01T24:00:00Z", std::nullopt},
        {"2024-05-01T12:00:00.Z", std::nullopt},
        {"2024-05-01T12:00:00+0200", std::nullopt},
        {"2024-5-01T12:00:00Z", std::nullopt},
        {"", std::nullopt},
        {"2024-05-01T12:00:00Z ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto millis = timestamp_millis(c.text);
        if (c.millis) {
            ASSERT_TRUE(millis) << millis.error();
            EXPECT_EQ(*millis, *c.millis);
        } else {
            ASSERT_FALSE(millis);
            EXPECT_EQ(millis.error(), "TALIX Node contains an invalid timestamp.");
        }
    }
}

TEST(BackupTimes, MillisToUtcTextRoundTrips) {
    struct Case {
        std::int64_t millis;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1767323045006, "2026-01-02T03:04:05.006Z"},
        {1714564800999, "2024-05-01T12:00:00.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, std::nullopt},
        {-62167219200001, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.millis);
        EXPECT_EQ(millis_to_utc_text(c.millis), c.text);
        if (c.text) {
            EXPECT_EQ(timestamp_millis(*c.text).value(), c.millis);
        }
    }
}

}  // namespace codec_test
}  // namespace talix::memory::backup
