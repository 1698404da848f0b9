// Checksums of the continuity migration entries: the byte layout they cover,
// the line-ending forms a ledger may hold, and the golden values that pin
// every released entry.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/sha256.h"
#include "ondova/migrations/migration.h"

namespace talix::ondova::migrations {
namespace checksum_test {

struct Golden {
    std::int64_t version;
    std::string_view name;
    std::string_view checksum;
};

// Computed once from the released entries and written down here. Every
// database that ran an entry holds this value in its migration ledger and
// refuses to start when the entry's definition no longer produces it. A test
// failing here therefore means someone edited an entry that has already been
// released (its name, SQL, even whitespace or comments, or its ensure
// columns): put the entry back byte for byte and make the change as a new
// entry at the end of the list instead. Never update a value below.
constexpr std::array<Golden, 22> GOLDEN = {{
    {1, "initial_ondova_schema", "12aa112b0b83cf4c13ff9e7bee3ad2cca15e376d9a48d4f75ca41c38664bf9c1"},
    {2, "legacy_pairing_columns", "50504d52391cf94582d3276fe17dbfd4b2e55f4550a0ef37b2ff6d1c4dcb4596"},
    {3, "pairing_trust_v1", "62fdb30723702609305210c56a198b278362168ddc06585be15b02e9b8f162a3"},
    {4, "continuity_ledger", "8d78a39f70aa5284bafe55d060c539096d724aba10125c28c0d092c6af99e6b9"},
    {5, "continuity_communications_projection", "b7a23ba9621737922cac8226cc67fd6d5b7a5f13f01529892a5410f09b42e5d7"},
    {6, "continuity_delivery_truth", "77769eaf436bf0f7569fa52dedb600a397830c387dbabc75afd049491d048e98"},
    {7, "continuity_at_rest_crypto", "c4904c3e54b7cd120fc75b804c50b2fedfa9321d96ba5625d69505354cb2156c"},
    {8, "account_authority", "194604c069790f678923676b349148c857376236a97f4937f57f32dd1f5b4eb6"},
    {9, "account_bound_crypto", "b4eede7b4a57e13637ae043ade73ebcb8fed3b4691057908bc6390d69c01bba0"},
    {10, "continuity_avatar_assets", "f507afd93b99a6ebac01fd286a6768b4e3a92b08c9e891144077b0f0e8e04407"},
    {11, "continuity_avatar_account_scope", "b63f88307789aba6d8cd0b4345d2a2a0316af9edfe5eed3dd4234b431a6a74db"},
    {12, "peer_callback_url", "5119a462d4ffd1ac39f6e10a38c2823950770c663ecf243aa477770413fe7416"},
    {13, "continuity_ledger_archive", "1608ba7949ca1fa11c4de72d666937c2a39f6255b2502a57f7105f3c7cba1965"},
    {14, "peer_sync_diagnostics", "a7b2c62230e9a38e70ff4ce49d5883e48f0ade89a6efece79a9e7edf8f9b761d"},
    {15, "velmarr_remote_turn_inbox", "23e3a0b81fb968df5292292607ef092383e03e8d93e84368616c9ae734fbefd3"},
    {16, "velmarr_remote_turn_coordinator", "834834c4d245dd81d941b175a12957fb398f48cea702c732354f4bdda9ffdff3"},
    {17, "velmarr_cancellation_pending", "2fbcb7e39b719b709702737d35e9cc728dc97c20235852b1fad543a550d728b4"},
    {18, "peer_error_device_id", "3c59f2cb3c3cc12f0c8546a27c5f53f2f4af7c8127e96effdea9104635b2a3e1"},
    {19, "agent_export_scope", "a459062a9e7eb5dd19dd2a08748ef12a0bd6029accf96b9ebaa31c3296ba3e57"},
    {20, "message_dispatch", "08f2d30c102bee8dcb96c8974621674325ab175a0275fb87c8ec3b9fba3d1e08"},
    {21, "profile_preferences", "71680f4dd9f4cc2ddcbd43db4ce92e74f6772c717884b7cc14429652cfe4a9d8"},
    {22, "runtime_agents", "69eaa73b6589b936f85f9eb54bb61cb71d77c06ca63041d3b2ca0a83277c593f"},
}};

TEST(OndovaMigrationChecksum, ReleasedEntriesKeepTheirGoldenChecksums) {
    // Later versions are appended after these; these never move.
    ASSERT_GE(MIGRATIONS.size(), GOLDEN.size());
    for (std::size_t i = 0; i < GOLDEN.size(); ++i) {
        SCOPED_TRACE(GOLDEN[i].name);
        const Migration& entry = MIGRATIONS[i];
        EXPECT_EQ(entry.version, GOLDEN[i].version);
        EXPECT_EQ(entry.name, GOLDEN[i].name);
        EXPECT_EQ(current_checksum(entry), GOLDEN[i].checksum);
        EXPECT_EQ(find_migration(GOLDEN[i].version), &entry);
    }
}

TEST(OndovaMigrationChecksum, EnsureColumnCountsOfReleasedEntries) {
    constexpr std::array<std::size_t, 22> expected = {0, 3, 0, 0, 0, 0, 28, 0, 0, 0, 0, 1, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(MIGRATIONS[i].name);
        EXPECT_EQ(MIGRATIONS[i].ensure_columns.size(), expected[i]);
    }
    // Released SQL is stored with "\n" line ends only.
    for (const Migration& entry : MIGRATIONS) EXPECT_EQ(entry.sql.find('\r'), std::string_view::npos);
}

TEST(OndovaMigrationChecksum, CoversVersionBytesNameSqlAndEnsureColumnsInOrder) {
    constexpr std::array<EnsureColumn, 2> columns = {{
        {"t", "a", "ALTER TABLE t ADD COLUMN a TEXT"},
        {"u", "b", "ALTER TABLE u ADD COLUMN b TEXT"},
    }};
    const Migration entry{0x0102030405060708, "named", "SELECT 1;", columns};

    // Independently assembled: 8 little-endian version bytes, then the texts
    // back to back with no separators or lengths.
    std::string bytes = "\x08\x07\x06\x05\x04\x03\x02\x01";
    bytes += "named";
    bytes += "SELECT 1;";
    bytes += "taALTER TABLE t ADD COLUMN a TEXT";
    bytes += "ubALTER TABLE u ADD COLUMN b TEXT";
    EXPECT_EQ(checksum_with_sql(entry, entry.sql), talix::crypto::sha256_hex(bytes));

    // A negative version is its two's complement.
    const Migration negative{-2, "", "", {}};
    EXPECT_EQ(checksum_with_sql(negative, ""),
              talix::crypto::sha256_hex(std::string(1, '\xfe') + std::string(7, '\xff')));

    // Swapping two ensure columns changes the checksum.
    constexpr std::array<EnsureColumn, 2> swapped = {columns[1], columns[0]};
    const Migration reordered{entry.version, entry.name, entry.sql, swapped};
    EXPECT_NE(checksum_with_sql(reordered, reordered.sql), checksum_with_sql(entry, entry.sql));
}

TEST(OndovaMigrationChecksum, LineEndingsAndDrift) {
    const Migration lf{3, "pairing_trust_v1", "CREATE TABLE a (x);\nCREATE TABLE b (y);\n", {}};
    const Migration crlf{3, "pairing_trust_v1", "CREATE TABLE a (x);\r\nCREATE TABLE b (y);\r\n", {}};
    const Migration mixed{3, "pairing_trust_v1", "CREATE TABLE a (x);\r\nCREATE TABLE b (y);\n", {}};

    // Stored "\r\n" text records the same checksum as "\n" text.
    EXPECT_EQ(current_checksum(crlf), current_checksum(lf));
    EXPECT_EQ(current_checksum(mixed), current_checksum(lf));
    EXPECT_EQ(normalized_sql("a\r\nb\r\r\nc\n"), "a\nb\r\nc\n");

    const std::string over_lf = checksum_with_sql(lf, lf.sql);
    const std::string over_crlf = checksum_with_sql(lf, crlf.sql);
    std::string upper = over_lf;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    std::string one_changed = over_lf;
    one_changed[0] = one_changed[0] == '0' ? '1' : '0';

    struct Case {
        const char* what;
        const Migration* entry;
        std::string recorded;
        bool accepted;
    };
    const Case cases[] = {
        {"normalised checksum", &lf, over_lf, true},
        {"carriage-return form", &lf, over_crlf, true},
        {"carriage-return form of CRLF-stored SQL is not doubled", &crlf, over_crlf, true},
        {"carriage-return form of mixed SQL", &mixed, over_crlf, true},
        {"normalised checksum of CRLF-stored SQL", &crlf, over_lf, true},
        {"upper-case copy is drift", &lf, upper, false},
        {"one changed digit is drift", &lf, one_changed, false},
        {"truncated is drift", &lf, over_lf.substr(0, 63), false},
        {"empty is drift", &lf, "", false},
        {"superseded version 7 value is not current", &lf, std::string(SUPERSEDED_V7_CHECKSUM), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checksum_matches(c.recorded, *c.entry), c.accepted);
    }
}

}  // namespace checksum_test
}  // namespace talix::ondova::migrations
