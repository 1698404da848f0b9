// The ledger's read side over a real database file: record rows and their
// decoders, the owner views of records and receipts, the sort orders, the
// conflict list with collisions, the column codecs and require_value.
#include <gtest/gtest.h>

#include "fixture.h"
#include "memory/ledger/reads.h"

namespace talix::memory::ledger {
namespace reads_test {

using testing_support::LedgerFileTest;
using types::MemoryFieldClassification;

struct Row {
    std::string id = "memory.one";
    std::string kind = "fact";
    std::string title = "Prefers tea";
    std::string markdown = "Drinks tea";
    std::string data = R"({"key":"drink"})";
    std::string tags = R"(["drinks"])";
    std::string classification = "standard";
    std::string updated_at = "2025-01-02T00:00:00Z";
    int tombstone = 0;
};

class LedgerReadsTest : public LedgerFileTest {
protected:
    std::optional<MemoryStore> m_store;

    void SetUp() override {
        LedgerFileTest::SetUp();
        m_store.emplace(open_store());
    }

    storage::Connection& db() { return m_store->connection(); }

    void insert(const Row& row) {
        auto done = db().execute(
            "INSERT INTO memory_records (" + std::string(RECORD_COLUMNS) +
                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, '[\"memory.two\"]', 'project.home', NULL,"
                " '{\"sourceKind\":\"chat\",\"sourceId\":\"source.x\",\"originAgentId\":\"ruvek\","
                "\"originDeviceId\":\"device.desk\",\"capturedAt\":\"2025-01-01T00:00:00Z\",\"evidenceRefs\":[\"ev.1\"]}',"
                " 0.75, '2026-01-01T00:00:00Z', 'active', 'memory.zero', 4, ?7, '2025-01-01T00:00:00Z', 2,"
                " 'device.desk', 'device.desk', 'event.' || ?1, 'hash.' || ?1, '2025-01-01T00:00:00Z', ?8, ?9)",
            row.id, row.kind, row.title, row.markdown, row.data, row.tags, row.tombstone, row.updated_at,
            row.classification);
        ASSERT_TRUE(done) << done.error();
    }

    std::vector<std::string> ids(const Result<std::vector<types::MemoryRecord>>& records) {
        EXPECT_TRUE(records) << records.error();
        std::vector<std::string> out;
        if (records) {
            for (const auto& record : *records) out.push_back(record.memory_id);
        }
        return out;
    }
};

TEST_F(LedgerReadsTest, RawReadsReturnEveryColumnAsStored) {
    insert({});
    auto record = read_raw(db(), "memory.one");
    ASSERT_TRUE(record && *record) << (record ? "none" : record.error());
    const auto& r = **record;
    EXPECT_EQ(r.memory_id, "memory.one");
    EXPECT_EQ(r.kind, types::MemoryKind::fact);
    EXPECT_EQ(r.data, json::Value::parse(R"({"key":"drink"})"));
    EXPECT_EQ(r.tags, std::vector<std::string>{"drinks"});
    EXPECT_EQ(r.links, std::vector<std::string>{"memory.two"});
    EXPECT_EQ(r.project_id, "project.home");
    EXPECT_EQ(r.thread_id, std::nullopt);
    EXPECT_EQ(r.provenance.source_id, "source.x");
    EXPECT_EQ(r.provenance.evidence_refs, std::vector<std::string>{"ev.1"});
    EXPECT_EQ(r.confidence, 0.75);
    EXPECT_EQ(r.fresh_until, "2026-01-01T00:00:00Z");
    EXPECT_EQ(r.correction_of, "memory.zero");
    EXPECT_EQ(r.revision, 4);
    EXPECT_EQ(r.hlc, (types::HybridLogicalClock{"2025-01-01T00:00:00Z", 2, "device.desk"}));
    EXPECT_EQ(r.event_id, "event.memory.one");
    EXPECT_EQ(r.content_hash, "hash.memory.one");
    EXPECT_EQ(r.field_classification, MemoryFieldClassification::standard);
    // A standard record reads the same through the owner view.
    auto owner = read(db(), "memory.one");
    ASSERT_TRUE(owner && *owner);
    EXPECT_EQ(**owner, r);
    // No row is no error.
    auto none = read(db(), "memory.absent");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(LedgerReadsTest, ListsSortNewestFirstAndFilterTombstones) {
    insert({.id = "memory.b", .updated_at = "2025-01-02T00:00:00Z"});
    insert({.id = "memory.a", .updated_at = "2025-01-02T00:00:00Z"});
    insert({.id = "memory.late", .updated_at = "2025-03-01T00:00:00Z"});
    insert({.id = "memory.gone", .updated_at = "2025-04-01T00:00:00Z", .tombstone = 2});
    EXPECT_EQ(ids(list(db(), false)), (std::vector<std::string>{"memory.late", "memory.a", "memory.b"}));
    EXPECT_EQ(ids(list(db(), true)), (std::vector<std::string>{"memory.gone", "memory.late", "memory.a", "memory.b"}));
    EXPECT_EQ(ids(list_raw(db(), false)).size(), 3u);
    auto gone = read(db(), "memory.gone");
    ASSERT_TRUE(gone && *gone);
    EXPECT_TRUE((*gone)->tombstone);
    EXPECT_TRUE(list(db(), true).has_value());
}

TEST_F(LedgerReadsTest, OwnerViewHidesEveryRecordThatIsNotStandard) {
    struct Case {
        std::string name;
        Row row;
        std::string title;
        std::string data;
        std::string source_kind;
    };
    const std::vector<Case> cases = {
        {"restricted", {.id = "memory.r", .classification = "restricted"}, "Quarantined legacy memory",
         R"({"classification":"restricted","quarantined":true})", "memory_quarantined"},
        {"sealed", {.id = "memory.s", .title = "Protected memory", .markdown = "",
                    .data = R"({"algorithm":"A256GCM","ciphertextHash":"h","keyId":"k","sealed":true})",
                    .classification = "sensitive"},
         "Protected memory", R"({"classification":"sensitive","protected":true})", "memory_protected"},
        {"sealed as text", {.id = "memory.t", .title = "Protected memory", .markdown = "",
                            .data = R"({"sealed":"true"})", .classification = "sensitive"},
         "Quarantined legacy memory", R"({"classification":"sensitive","quarantined":true})", "memory_quarantined"},
        {"with a body", {.id = "memory.u", .title = "Protected memory", .markdown = "x",
                         .data = R"({"sealed":true})", .classification = "sensitive"},
         "Quarantined legacy memory", R"({"classification":"sensitive","quarantined":true})", "memory_quarantined"},
        {"other case", {.id = "memory.v", .title = "protected memory", .markdown = "",
                        .data = R"({"sealed":true})", .classification = "sensitive"},
         "Quarantined legacy memory", R"({"classification":"sensitive","quarantined":true})", "memory_quarantined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        insert(c.row);
        auto raw_record = read_raw(db(), c.row.id);
        auto view = read(db(), c.row.id);
        ASSERT_TRUE(raw_record && *raw_record && view && *view);
        const types::MemoryRecord& stored = **raw_record;
        types::MemoryRecord expected = stored;
        expected.title = c.title;
        expected.markdown = "";
        expected.data = json::Value::parse(c.data);
        expected.tags.clear();
        expected.links.clear();
        expected.project_id.reset();
        expected.thread_id.reset();
        expected.correction_of.reset();
        expected.provenance = {.source_kind = c.source_kind,
                               .source_id = std::nullopt,
                               .origin_agent_id = std::nullopt,
                               .origin_device_id = "device.memory.redacted",
                               .captured_at = stored.created_at,
                               .evidence_refs = {}};
        EXPECT_EQ(**view, expected);
        EXPECT_EQ(dispatcher::to_plain(**view).at("data").dump(), c.data);
    }
}

TEST_F(LedgerReadsTest, BadColumnsFailTheWholeReadWithTheConversionSentence) {
    struct Case {
        Row row;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{.kind = "FACT"}, "Conversion error from type Text at index: 0, unknown memory kind in database: FACT"},
        {{.classification = "STANDARD"},
         "Conversion error from type Text at index: 0, unknown memory field classification in database: STANDARD"},
        {{.tags = "[1]"}, "Conversion error from type Text at index: 0, "},
        {{.data = "{not json"}, "Conversion error from type Text at index: 0, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        exec(db(), "DELETE FROM memory_records");
        insert({.id = "memory.good"});
        insert(c.row);
        const auto error_of = [](const auto& result) { return result ? std::string() : result.error(); };
        for (const std::string& error : {error_of(read(db(), c.row.id)), error_of(read_raw(db(), c.row.id)),
                                         error_of(list(db(), true)), error_of(list_raw(db(), false))}) {
            EXPECT_EQ(error.substr(0, c.error.size()), c.error);
            EXPECT_GT(error.size(), std::string("Conversion error from type Text at index: 0, ").size());
        }
    }
}

TEST_F(LedgerReadsTest, OwnerReceiptsShowOnlyCleanRuntimeProofs) {
    struct Case {
        std::string id, authority, proof;
        std::optional<std::string> candidate_classification;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"receipt.clean", "runtime_generated", R"({"memoryId":"memory.one","revision":1})", std::nullopt, true},
        {"receipt.standard", "runtime_generated", R"({"revision":1})", "standard", true},
        {"receipt.legacy", "legacy_unclassified", R"({"revision":1})", std::nullopt, false},
        {"receipt.restricted", "runtime_generated", R"({"revision":1})", "restricted", false},
        {"receipt.sensitive", "runtime_generated", R"({"revision":1})", "sensitive", false},
        {"receipt.secret", "runtime_generated", R"({"note":"Authorization: Bearer abc"})", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(db().execute("INSERT INTO memory_receipts (receipt_id, action, status, target_id, input_hash,"
                                 " output_hash, proof_json, created_at, proof_authority)"
                                 " VALUES (?1, 'memory.upserted', 'accepted', 'memory.one', 'in', NULL, ?2,"
                                 " '2025-01-01T00:00:00Z', ?3)",
                                 c.id, c.proof, c.authority));
        if (c.candidate_classification) {
            ASSERT_TRUE(db().execute("INSERT INTO memory_event_candidates VALUES ('event.' || ?1, 'h', 'memory.one',"
                                     " 1, ?2, '{}', 'accepted', NULL, ?1, '2025-01-01T00:00:00Z')",
                                     c.id, *c.candidate_classification));
        }
        auto receipt = read_owner_receipt(db(), c.id);
        ASSERT_TRUE(receipt && *receipt) << (receipt ? "none" : receipt.error());
        EXPECT_EQ((*receipt)->receipt_id, c.id);
        EXPECT_EQ((*receipt)->target_id, "memory.one");
        EXPECT_EQ((*receipt)->output_hash, std::nullopt);
        EXPECT_EQ((*receipt)->proof, c.shown ? json::Value::parse(c.proof)
                                             : json::Value::parse(R"({"reason":"unclassified_legacy_receipt",)"
                                                                  R"("redacted":true})"));
    }
    auto none = read_owner_receipt(db(), "receipt.absent");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(LedgerReadsTest, ConflictListMergesCollisionsNewestFirst) {
    auto empty = list_conflicts(db());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    exec(db(), R"(INSERT INTO memory_conflicts VALUES
        ('memory-conflict.b', 'memory.one', 'event.old', 'event.new', 2, 2, 'event.new',
         'revision-hlc-device-event', '2025-01-02T00:00:00Z'),
        ('memory-conflict.a', 'memory.one', 'event.x', 'event.y', 3, 2, 'event.x',
         'optimistic-revision-mismatch', '2025-01-01T00:00:00Z'))");
    exec(db(), R"(INSERT INTO memory_event_collisions VALUES
        ('memory-conflict.b', 'event.same', 'memory.one', 'hash.1', 'memory.two', 'hash.2', 5, 'receipt.c',
         '2025-01-02T00:00:00Z'),
        ('memory-conflict.z', 'event.later', 'memory.one', 'hash.1', 'memory.three', 'hash.3', 7, 'receipt.d',
         '2025-02-01T00:00:00Z'))");
    auto conflicts = list_conflicts(db());
    ASSERT_TRUE(conflicts) << conflicts.error();
    ASSERT_EQ(conflicts->size(), 4u);
    using types::ConflictRule;
    EXPECT_EQ((*conflicts)[0], (types::MemoryConflict{"memory-conflict.z", "memory.three", "event.later", "event.later",
                                                      0, 7, "event.later", ConflictRule::event_id_content_hash_collision,
                                                      "2025-02-01T00:00:00Z"}));
    // A full tie keeps the conflict ahead of the collision.
    EXPECT_EQ((*conflicts)[1].rule, ConflictRule::revision_hlc_device_event);
    EXPECT_EQ((*conflicts)[2], (types::MemoryConflict{"memory-conflict.b", "memory.two", "event.same", "event.same", 0,
                                                      5, "event.same", ConflictRule::event_id_content_hash_collision,
                                                      "2025-01-02T00:00:00Z"}));
    EXPECT_EQ((*conflicts)[3].conflict_id, "memory-conflict.a");
    EXPECT_EQ((*conflicts)[3].existing_revision, 3);
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(LedgerCodecs, EncodeJsonIsCanonicalAndRequireValueCountsBytes) {
    EXPECT_EQ(encode_json(json::Value::parse(R"({"b":[2,{"d":1,"c":2}],"a":1.0})")).value(),
              R"({"a":1.0,"b":[2,{"c":2,"d":1}]})");
    EXPECT_EQ(encode_json(std::vector<std::string>{"b", "a"}).value(), R"(["b","a"])");

    struct Case {
        std::string value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {" \t\u3000", "provenance.originDeviceId is required"},
        {"", "provenance.originDeviceId is required"},
        {" " + std::string(128, 'a'), "provenance.originDeviceId exceeds its maximum length"},
        {std::string(128, 'a'), ""},
        {repeat("\xc3\xa9", 64), ""},
        {repeat("\xc3\xa9", 65), "provenance.originDeviceId exceeds its maximum length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto checked = require_value("provenance.originDeviceId", c.value, 128);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

}  // namespace reads_test
}  // namespace talix::memory::ledger
