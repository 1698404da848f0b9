// The artifact record's JSON form, its content hash (against the worked
// vector), the owner reference rule and the store's clock.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "artifacts/record.h"
#include "base/canonical_json.h"
#include "base/json.h"

namespace talix::artifacts {
namespace record_test {

ArtifactRecord worked_example() {
    ArtifactRecord record;
    record.artifact_id = "any";
    record.kind = ArtifactKind::document;
    record.title = "abc";
    record.tags = {"b", "a"};
    record.blocks = {ArtifactBlock{.block_id = "abc", .kind = "abc", .text = "abc", .checked = false,
                                   .attributes = {{"b", "2"}, {"a", "1"}}}};
    record.provenance.source_kind = "abc";
    record.provenance.metadata = *json::parse_strict(R"({"z":1,"a":{"y":2.5,"b":[true,null]}})");
    record.revision = 1;
    record.created_at = "2026-01-02T03:04:05.678Z";
    record.updated_at = record.created_at;
    return record;
}

constexpr std::string_view WORKED_HASH = "4894727a44e85cff9af79d080d1ab7b6bae4eb4ff7aa98540a9720645b20c831";

TEST(ArtifactRecordHash, MatchesTheWorkedVectorWhateverIdentityOwnerRevisionAndTimes) {
    ArtifactRecord record = worked_example();
    EXPECT_EQ(*record_hash(record), WORKED_HASH);
    record.artifact_id = "other";
    record.owner_account_ref = "account.7";
    record.revision = 99;
    record.conflict_state = "conflicted";
    record.created_at = record.updated_at = "1999-01-01T00:00:00.000Z";
    record.content_hash = std::string(64, 'f');
    EXPECT_EQ(*record_hash(record), WORKED_HASH);
}

TEST(ArtifactRecordHash, ChangesWithAnyChangeOfMutableContent) {
    struct Case {
        std::string name;
        std::function<void(ArtifactRecord&)> change;
    };
    const std::vector<Case> cases = {
        {"tombstone", [](ArtifactRecord& r) { r.tombstone = true; }},
        {"a tag", [](ArtifactRecord& r) { r.tags[0] = "c"; }},
        {"tag order", [](ArtifactRecord& r) { std::swap(r.tags[0], r.tags[1]); }},
        {"duplicate tag", [](ArtifactRecord& r) { r.tags.push_back("a"); }},
        {"checked", [](ArtifactRecord& r) { r.blocks[0].checked = true; }},
        {"attribute value", [](ArtifactRecord& r) { r.blocks[0].attributes["a"] = "9"; }},
        {"block order", [](ArtifactRecord& r) {
             r.blocks.push_back(ArtifactBlock{.block_id = "z", .kind = "k", .text = "t"});
             std::swap(r.blocks[0], r.blocks[1]);
         }},
        {"message id", [](ArtifactRecord& r) { r.provenance.source_message_ids = {"m1"}; }},
        {"metadata 1 as 1.0", [](ArtifactRecord& r) { r.provenance.metadata["z"] = 1.0; }},
        {"blob id", [](ArtifactRecord& r) { r.blob_id = "blob"; }},
        {"kind", [](ArtifactRecord& r) { r.kind = ArtifactKind::file; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactRecord record = worked_example();
        c.change(record);
        EXPECT_NE(*record_hash(record), WORKED_HASH);
    }
}

TEST(ArtifactRecordHash, MetadataKeyOrderDoesNotMatterAndTextsAreRawUtf8) {
    ArtifactRecord record = worked_example();
    record.provenance.metadata = *json::parse_strict(R"({"a":{"b":[true,null],"y":2.5},"z":1})");
    EXPECT_EQ(*record_hash(record), WORKED_HASH);

    record = worked_example();
    record.title = "caf\xc3\xa9\nx";
    const std::string text = *json::canonical_json(artifact_content_hash_material(record));
    EXPECT_NE(text.find("\"title\":\"caf\xc3\xa9\\nx\""), std::string::npos) << text;
}

TEST(ArtifactRecordJson, ReadsDefaultsAndRefusesBadShapes) {
    const std::string required =
        R"("artifactId":"a1","kind":"image","title":"t","provenance":{"sourceKind":"s"},)"
        R"("contentHash":"h","revision":1,"createdAt":"c","updatedAt":"u")";
    auto minimal = record_from_json("{" + required + "}");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_FALSE(minimal->owner_account_ref);
    EXPECT_TRUE(minimal->tags.empty());
    EXPECT_TRUE(minimal->blocks.empty());
    EXPECT_FALSE(minimal->tombstone);
    EXPECT_EQ(minimal->conflict_state, "clean");
    EXPECT_TRUE(minimal->provenance.metadata.is_null());
    // Written back with all 18 keys and optional values as null.
    const std::string written = *record_to_json(*minimal);
    EXPECT_EQ(written.rfind(R"({"artifactId":"a1","ownerAccountRef":null,"kind":"image",)", 0), 0u) << written;
    EXPECT_NE(written.find(R"("provenance":{"sourceKind":"s","sourceId":null,"sourceMessageIds":[],"metadata":null})"),
              std::string::npos)
        << written;

    struct Case {
        std::string text;
        std::string needle;  // the error names this key, kind or expectation
    };
    const std::vector<Case> refused = {
        {R"({"artifactId":"a1","kind":"image","title":"t","provenance":{"sourceKind":"s"},"contentHash":"h","createdAt":"c","updatedAt":"u"})",
         "revision"},
        {"{" + required + R"(,"conflictState":"clean","conflictState":"x"})", "conflictState"},
        {"{" + required + R"(,"revision":1})", "revision"},
        {R"({"artifactId":"a1","kind":"Document","title":"t","provenance":{"sourceKind":"s"},"contentHash":"h","revision":1,"createdAt":"c","updatedAt":"u"})",
         "Document"},
        {R"({"artifactId":"a1","kind":"","title":"t","provenance":{"sourceKind":"s"},"contentHash":"h","revision":1,"createdAt":"c","updatedAt":"u"})",
         "unknown variant"},
        {"{" + std::string(required).replace(required.find("\"revision\":1"), 12, "\"revision\":1.0") + "}",
         "expected a 64-bit signed integer"},
        {"{" + required + R"(,"tombstone":1})", "expected a boolean"},
        {"{" + required + R"(,"blocks":[{"blockId":"b","kind":"k","text":"t","checked":null}]})", "expected a boolean"},
        {"{" + required + R"(,"blocks":[{"blockId":"b","kind":"k","text":"t","attributes":{"a":1}}]})",
         "expected a string"},
        {"{" + required + R"(,"blocks":["x"]})", "ArtifactBlock"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        auto read = record_from_json(c.text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(c.needle), std::string::npos) << read.error();
    }
}

TEST(ArtifactRecordJson, BlocksAndProvenanceKeepEveryKeyAndSortAttributes) {
    auto record = record_from_json(
        R"({"artifactId":"a","kind":"file","title":"t","contentHash":"h","revision":1,"createdAt":"c","updatedAt":"u",)"
        R"("unknown":{"x":1},"provenance":["s",null],)"
        R"("blocks":[{"blockId":"b","kind":"k","text":"x","extra":true,"attributes":{"b":"2","a":"1"}},["c","k","y"]]})");
    ASSERT_TRUE(record) << record.error();
    ASSERT_EQ(record->blocks.size(), 2u);
    EXPECT_EQ(record->blocks[1].block_id, "c");
    const std::string text = *record_to_json(*record);
    EXPECT_NE(text.find(R"({"blockId":"b","kind":"k","text":"x","checked":false,"attributes":{"a":"1","b":"2"}})"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    // Every kind reads back from its wire name.
    for (const char* name : {"file", "document", "attachment", "generatedArtifact", "projectFile", "image",
                             "codeExport", "receipt", "taskOutput"}) {
        SCOPED_TRACE(name);
        auto kind = dispatcher::read_text<ArtifactKind>(std::string("\"") + name + "\"");
        ASSERT_TRUE(kind) << kind.error();
        EXPECT_EQ(*dispatcher::write_text(*kind), std::string("\"") + name + "\"");
    }
}

TEST(ArtifactAccountRef, AcceptsOnlyTheCanonicalForm) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"account.1", true},
        {"account.9223372036854775807", true},
        {"account." + std::string(19, '9'), true},
        {"account.", false},
        {"account.0", false},
        {"account.01", false},
        {"account.12a", false},
        {"Account.1", false},
        {" account.1", false},
        {"account." + std::string(20, '1'), false},
        {"account.-1", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        const auto checked = validate_account_ref(text);
        EXPECT_EQ(checked.has_value(), valid);
        if (!valid) {
            EXPECT_EQ(checked.error(), "artifact owner account ref is invalid");
        }
    }
}

TEST(ArtifactClock, WritesMillisecondsAndZ) {
    const std::string now = now_rfc3339();
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << now;
}

}  // namespace record_test
}  // namespace talix::artifacts
