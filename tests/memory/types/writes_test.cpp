#include "memory/types/writes.h"

#include <functional>

#include <gtest/gtest.h>

#include "dispatcher/arguments.h"
#include "fixtures.h"

namespace talix::memory::types {
namespace writes_test {

using json::Value;

const std::string MUTATION_KEYS =
    "`memoryId`, `kind`, `title`, `markdown`, `data`, `fieldClassification`, `tags`, `links`, `projectId`, "
    "`threadId`, `confidence`, `freshUntil`, `assertionState`, `correctionOf`, `tombstone`, `expectedRevision`";

Value minimal_mutation() {
    return {{"kind", "fact"},       {"title", "Prefers tea"},       {"markdown", "Drinks tea"},
            {"fieldClassification", "standard"}, {"confidence", 1}, {"assertionState", "active"},
            {"expectedRevision", 0}};
}

Value full_array() {
    return Value::array({"memory.fact.0001", "fact", "t", "m", nullptr, "standard", Value::array(), Value::array(),
                         nullptr, nullptr, 0.5, nullptr, "active", nullptr, false, 3});
}

TEST(MemoryRecordMutationJson, ReadsAndRefusesEachForm) {
    struct Case {
        std::string_view name;
        std::function<Value()> input;
        std::string error;  // empty when it reads
        std::function<void(const MemoryRecordMutation&)> check = [](const MemoryRecordMutation&) {};
    };
    const auto with = [](std::function<void(Value&)> change) {
        return [change] {
            Value value = minimal_mutation();
            change(value);
            return value;
        };
    };
    const auto array_with = [](std::function<void(Value&)> change) {
        return [change] {
            Value value = full_array();
            change(value);
            return value;
        };
    };
    const Case cases[] = {
        {"new-record mutation", minimal_mutation, "",
         [](const MemoryRecordMutation& m) {
             EXPECT_EQ(m.memory_id, std::nullopt);
             EXPECT_TRUE(m.data.is_null());
             EXPECT_TRUE(m.tags.empty());
             EXPECT_TRUE(m.links.empty());
             EXPECT_EQ(m.project_id, std::nullopt);
             EXPECT_EQ(m.thread_id, std::nullopt);
             EXPECT_EQ(m.fresh_until, std::nullopt);
             EXPECT_EQ(m.correction_of, std::nullopt);
             EXPECT_FALSE(m.tombstone);
             EXPECT_EQ(m.confidence, 1.0);
             EXPECT_EQ(m.field_classification, MemoryFieldClassification::standard);
         }},
        {"negative expected revision reads (the command refuses it)", with([](Value& v) { v["expectedRevision"] = -1; }),
         "", [](const MemoryRecordMutation& m) { EXPECT_EQ(m.expected_revision, -1); }},
        {"extra key revision", with([](Value& v) { v["revision"] = 1; }),
         "unknown field `revision`, expected one of " + MUTATION_KEYS},
        {"no expectedRevision", with([](Value& v) { v.erase("expectedRevision"); }),
         "missing field `expectedRevision`"},
        {"no fieldClassification (no default here)", with([](Value& v) { v.erase("fieldClassification"); }),
         "missing field `fieldClassification`"},
        {"expectedRevision 1.5", with([](Value& v) { v["expectedRevision"] = 1.5; }),
         "invalid type: a floating-point number, expected a 64-bit signed integer"},
        {"expectedRevision beyond 64 bits", with([](Value& v) { v["expectedRevision"] = std::uint64_t{1} << 63; }),
         "invalid value: integer out of range, expected a 64-bit signed integer"},
        {"kind in capitals", with([](Value& v) { v["kind"] = "FACT"; }),
         "unknown variant `FACT`, expected one of `fact`, `preference`, `entity`, `relationship`, `project`, "
         "`thread`, `journal`, `task`, `decision`, `blocker`, `asset`"},
        {"confidence null", with([](Value& v) { v["confidence"] = nullptr; }), "invalid type: null, expected a number"},
        {"tombstone null", with([](Value& v) { v["tombstone"] = nullptr; }), "invalid type: null, expected a boolean"},
        {"optional texts null", with([](Value& v) {
             for (const char* key : {"memoryId", "projectId", "threadId", "freshUntil", "correctionOf", "data"}) {
                 v[key] = nullptr;
             }
         }),
         ""},
        {"array of 16", full_array, "",
         [](const MemoryRecordMutation& m) {
             EXPECT_EQ(m.memory_id, "memory.fact.0001");
             EXPECT_EQ(m.confidence, 0.5);
             EXPECT_EQ(m.expected_revision, 3);
         }},
        {"array of 15", array_with([](Value& v) { v.erase(15); }),
         "invalid length 15, expected struct MemoryRecordMutation with 16 elements"},
        {"array of 17", array_with([](Value& v) { v.push_back(1); }),
         "invalid length 17, expected fewer elements in array"},
        {"array whose tombstone is text", array_with([](Value& v) { v[14] = "true"; }),
         "invalid type: a string, expected a boolean"},
        {"a text", [] { return Value("mutation"); }, "invalid type: a string, expected struct MemoryRecordMutation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = dispatcher::read_value<MemoryRecordMutation>(c.input());
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            c.check(*read);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_TRUE(read.error().ends_with(c.error)) << read.error();
        }
    }
}

TEST(MemoryRecordMutationJson, CommandArgumentsUseTheSameReader) {
    // The dispatcher reads record arguments through nlohmann's from_json.
    EXPECT_EQ(minimal_mutation().get<MemoryRecordMutation>().title, "Prefers tea");
    Value misspelt = minimal_mutation();
    misspelt["Title"] = "x";
    EXPECT_THROW((void)misspelt.get<MemoryRecordMutation>(), dispatcher::RecordMismatch);

    // The argument conversion keeps the reader's message whole, so the
    // command's "invalid args" sentence ends with it.
    Value short_array = full_array();
    short_array.erase(15);
    EXPECT_EQ(dispatcher::convert_argument<MemoryRecordMutation>(short_array).error(),
              "invalid length 15, expected struct MemoryRecordMutation with 16 elements");
    EXPECT_EQ(dispatcher::convert_argument<MemoryRecordMutation>(nullptr).error(),
              "invalid type: null, expected struct MemoryRecordMutation");
}

TEST(MemoryWriteOutcomeJson, RepliesCarryTheWritersText) {
    MemoryWriteOutcome outcome;
    outcome.record = test::sample_record();
    outcome.receipt.proof = {{"z", 1.0}, {"a", nullptr}};
    // Command replies are built as Ordered values from the record.
    EXPECT_EQ(json::write_compact(json::Ordered(outcome)).value(), dispatcher::write_text(outcome).value());
}

TEST(MemoryWriteOutcomeJson, WritesEveryKeyWithNulls) {
    MemoryWriteOutcome outcome{
        .applied = true,
        .idempotent = false,
        .conflict_id = std::nullopt,
        .record = test::sample_record(),
        .receipt = MemoryReceipt{.receipt_id = "memory-receipt.aaaaaaaaaaaaaaaaaaaaaaaa",
                                 .action = std::string(receipt_action::upserted),
                                 .status = std::string(receipt_status::accepted),
                                 .target_id = std::nullopt,
                                 .input_hash = std::nullopt,
                                 .output_hash = std::nullopt,
                                 .proof = nullptr,
                                 .created_at = "2024-05-01T10:00:00Z"},
    };
    const std::string text = dispatcher::write_text(outcome).value();
    EXPECT_EQ(text, R"({"applied":true,"idempotent":false,"conflictId":null,"record":)" +
                        std::string(test::SAMPLE_RECORD_TEXT) +
                        R"(,"receipt":{"receiptId":"memory-receipt.aaaaaaaaaaaaaaaaaaaaaaaa","action":"memory.upserted",)"
                        R"("status":"accepted","targetId":null,"inputHash":null,"outputHash":null,"proof":null,)"
                        R"("createdAt":"2024-05-01T10:00:00Z"}})");
    const auto read = dispatcher::read_text<MemoryWriteOutcome>(text).value();
    EXPECT_EQ(read, outcome);
    EXPECT_EQ(dispatcher::write_text(read).value(), text);
}

TEST(MemoryConflictJson, WritesTheRuleTextsAndTheCollisionShape) {
    MemoryConflict conflict{.conflict_id = "memory-conflict.000000000000000000000001",
                            .memory_id = "memory.fact.0001",
                            .existing_event_id = "event.memory.a",
                            .incoming_event_id = "event.memory.b",
                            .existing_revision = 2,
                            .incoming_revision = 2,
                            .winner_event_id = "event.memory.b",
                            .rule = ConflictRule::revision_hlc_device_event,
                            .created_at = "2024-05-01T10:00:00Z"};
    EXPECT_EQ(dispatcher::write_text(conflict).value(),
              R"({"conflictId":"memory-conflict.000000000000000000000001","memoryId":"memory.fact.0001",)"
              R"("existingEventId":"event.memory.a","incomingEventId":"event.memory.b","existingRevision":2,)"
              R"("incomingRevision":2,"winnerEventId":"event.memory.b","rule":"revision-hlc-device-event",)"
              R"("createdAt":"2024-05-01T10:00:00Z"})");

    MemoryRecord incoming = test::sample_record();
    incoming.revision = 4;
    const MemoryConflict collision = event_collision_conflict("memory-conflict.c", incoming, "2024-05-02T00:00:00Z");
    EXPECT_EQ(dispatcher::write_text(collision).value(),
              R"({"conflictId":"memory-conflict.c","memoryId":"memory.fact.0001",)"
              R"("existingEventId":"event.memory.0001","incomingEventId":"event.memory.0001","existingRevision":0,)"
              R"("incomingRevision":4,"winnerEventId":"event.memory.0001","rule":"event-id-content-hash-collision",)"
              R"("createdAt":"2024-05-02T00:00:00Z"})");
}

TEST(MemoryConflictJson, ReviewOrderIsNewestFirstThenConflictId) {
    const auto conflict = [](std::string id, std::string at) {
        MemoryConflict c;
        c.conflict_id = std::move(id);
        c.created_at = std::move(at);
        return c;
    };
    std::vector<MemoryConflict> conflicts = {conflict("c", "2024-05-01T10:00:00Z"), conflict("b", "2024-05-02T10:00:00Z"),
                                             conflict("a", "2024-05-01T10:00:00Z"),
                                             conflict("d", "2024-05-01T10:00:00.5Z")};
    sort_conflicts_for_review(conflicts);
    std::vector<std::string> ids;
    for (const auto& c : conflicts) ids.push_back(c.conflict_id);
    // Compared as text: ".5Z" sorts before "Z", so "d" counts as older.
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c", "d"}));
}

}  // namespace writes_test
}  // namespace talix::memory::types
