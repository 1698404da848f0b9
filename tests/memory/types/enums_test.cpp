#include "memory/types/enums.h"

#include <gtest/gtest.h>

#include "memory/types/cognition.h"
#include "memory/types/writes.h"

namespace talix::memory::types {
namespace enums_test {

using json::Value;

const std::string KINDS =
    "`fact`, `preference`, `entity`, `relationship`, `project`, `thread`, `journal`, `task`, `decision`, "
    "`blocker`, `asset`";

TEST(MemoryEnumerations, ReadOneKindFromEachForm) {
    struct Case {
        std::string_view name;
        Value input;
        std::string error;  // empty when it reads as `expected`
        MemoryKind expected = MemoryKind::fact;
    };
    const Case cases[] = {
        {"text", "fact", "", MemoryKind::fact},
        {"tagged", {{"task", nullptr}}, "", MemoryKind::task},
        {"capital letter", "Fact", "unknown variant `Fact`, expected one of " + KINDS},
        {"capitals", "FACT", "unknown variant `FACT`, expected one of " + KINDS},
        {"leading blank", " fact", "unknown variant ` fact`, expected one of " + KINDS},
        {"trailing blank", "fact ", "unknown variant `fact `, expected one of " + KINDS},
        {"tagged with 1", {{"task", 1}}, "field `task`: invalid type: an integer, expected null for the unit variant `task`"},
        {"tagged with an object", {{"task", Value::object()}},
         "field `task`: invalid type: an object, expected null for the unit variant `task`"},
        {"tagged twice", {{"task", nullptr}, {"fact", nullptr}},
         "invalid value: 2 members, expected MemoryKind as a map with a single key"},
        {"empty object", Value::object(), "invalid value: 0 members, expected MemoryKind as a map with a single key"},
        {"tagged with an unknown name", {{"Task", nullptr}}, "unknown variant `Task`, expected one of " + KINDS},
        {"number", 3, "invalid type: an integer, expected MemoryKind as a string or a map with a single key"},
        {"boolean", true, "invalid type: a boolean, expected MemoryKind as a string or a map with a single key"},
        {"null", nullptr, "invalid type: null, expected MemoryKind as a string or a map with a single key"},
        {"array", Value::array({"fact"}), "invalid type: an array, expected MemoryKind as a string or a map with a single key"},
        {"long refused text is cut", std::string(40, 'x') + "secret",
         "unknown variant `xxxxxxxxxxxxxxxxxxxxxxxx…`, expected one of " + KINDS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = dispatcher::read_value<MemoryKind>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(*read, c.expected);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(MemoryEnumerations, ReadKindListsWhole) {
    using Kinds = std::vector<MemoryKind>;
    EXPECT_EQ(dispatcher::read_value<Kinds>(Value::array()).value(), Kinds{});
    EXPECT_EQ(dispatcher::read_value<Kinds>(Value::array({"fact", "fact"})).value(),
              (Kinds{MemoryKind::fact, MemoryKind::fact}));
    EXPECT_EQ(dispatcher::read_value<Kinds>(Value::array({"fact", 3})).error(),
              "field `[1]`: invalid type: an integer, expected MemoryKind as a string or a map with a single key");
    EXPECT_EQ(dispatcher::read_value<Kinds>("fact").error(), "invalid type: a string, expected a sequence");
}

template <dispatcher::DeclaredEnum E>
void expect_round_trip(std::initializer_list<std::string_view> texts) {
    const auto& table = enum_table(static_cast<const E*>(nullptr));
    ASSERT_EQ(table.texts.size(), texts.size());
    std::size_t index = 0;
    for (std::string_view text : texts) {
        SCOPED_TRACE(text);
        const auto value = static_cast<E>(index++);
        EXPECT_EQ(to_text(value), text);
        EXPECT_EQ(dispatcher::write_text(value).value(), "\"" + std::string(text) + "\"");
        EXPECT_EQ(dispatcher::read_text<E>(dispatcher::write_text(value).value()).value(), value);
    }
}

TEST(MemoryEnumerations, EveryTextRoundTripsInDeclaredOrder) {
    expect_round_trip<MemoryKind>({"fact", "preference", "entity", "relationship", "project", "thread", "journal",
                                   "task", "decision", "blocker", "asset"});
    expect_round_trip<MemoryAssertionState>({"active", "corrected", "contradicted", "suppressed"});
    expect_round_trip<MemoryFieldClassification>({"restricted", "standard", "sensitive"});
    expect_round_trip<MemoryScope>({"owner", "agent"});
    expect_round_trip<CognitionKind>({"refresh_freshness", "build_retrieval_bundle", "project_obsidian"});
    expect_round_trip<CognitionStatus>({"queued", "completed", "failed", "quarantined"});
    expect_round_trip<ConflictRule>(
        {"optimistic-revision-mismatch", "revision-hlc-device-event", "event-id-content-hash-collision"});
}

TEST(MemoryEnumerations, ColumnDecodersNameTheStoredText) {
    EXPECT_EQ(memory_kind_from_column("decision").value(), MemoryKind::decision);
    EXPECT_EQ(memory_kind_from_column("Fact").error(), "unknown memory kind in database: Fact");
    EXPECT_EQ(assertion_state_from_column("suppressed").value(), MemoryAssertionState::suppressed);
    EXPECT_EQ(assertion_state_from_column("gone").error(), "unknown memory assertion state in database: gone");
    EXPECT_EQ(field_classification_from_column("sensitive").value(), MemoryFieldClassification::sensitive);
    EXPECT_EQ(field_classification_from_column(" standard").error(),
              "unknown memory field classification in database:  standard");
    EXPECT_EQ(cognition_kind_from_column("project_obsidian").value(), CognitionKind::project_obsidian);
    EXPECT_EQ(cognition_kind_from_column("refresh").error(), "unknown cognition kind in database: refresh");
    // Only a prefix of a long stored text, control characters masked.
    EXPECT_EQ(memory_kind_from_column("fact\x01" + std::string(30, 'z')).error(),
              "unknown memory kind in database: fact?zzzzzzzzzzzzzzzzzzz…");
}

}  // namespace enums_test
}  // namespace talix::memory::types
