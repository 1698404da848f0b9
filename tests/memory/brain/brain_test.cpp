// Brain read, search, status and contribute over a real ledger seeded with
// records of every visibility.
#include <gtest/gtest.h>

#include "../node_index/graph_fixture.h"
#include "memory/brain/brain.h"

namespace talix::memory::brain {
namespace brain_test {

using graph_testing::at_minute;
using graph_testing::GraphLedgerTest;

TEST(BrainValidation, QueriesAndIdsAreBoundedPrintableText) {
    const std::string letters300 = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
        return s;
    }();
    struct Case {
        std::string name;
        std::string query;
        bool ok;
    };
    const Case cases[] = {
        {"blank", "   ", false},
        {"301 characters", std::string(301, 'a'), false},
        {"tab", "a\tb", false},
        {"U+0085", "a\xC2\x85" "b", false},
        {"DEL", "a\x7f", false},
        {"300 non-ASCII letters", letters300, true},
        {"padded", "  alpha beta  ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto query = validate_brain_query(c.query);
        EXPECT_EQ(query.has_value(), c.ok);
        if (!query) {
            EXPECT_EQ(query.error(), "brain search query must be 1-300 printable characters");
        }
    }
    EXPECT_EQ(*validate_brain_query("  alpha beta  "), "alpha beta");
    auto id = validate_brain_memory_id(std::string(201, 'x'));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "brain read requires a memory id of 1-200 printable characters");
}

TEST(BrainValidation, ContributionsFollowTheirRules) {
    struct Case {
        std::string name;
        std::string claim;
        std::string provenance;
        std::optional<std::string> quote;
        std::string error;
    };
    const Case cases[] = {
        {"owner with quote", "Claim", "owner_stated", "exactly8", ""},
        {"agent without quote", "Claim", "agent_inferred", std::nullopt, ""},
        {"blank claim", "  ", "agent_inferred", std::nullopt, "brain contribute claim must be 1-4000 printable characters"},
        {"long claim", std::string(4001, 'c'), "agent_inferred", std::nullopt,
         "brain contribute claim must be 1-4000 printable characters"},
        {"provenance case", "Claim", "Owner_Stated", "quote text", "brain contribute provenance must be owner_stated or agent_inferred"},
        {"short quote", "Claim", "owner_stated", "seven!!", "brain contribute quote must be 8-4000 printable characters"},
        {"control in quote", "Claim", "agent_inferred", "quote\x01text", "brain contribute quote must be 8-4000 printable characters"},
        {"owner without quote", "Claim", "owner_stated", "   ", "owner_stated contribute requires a quote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = validate_brain_contribute(c.claim, c.provenance, c.quote, true);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(result->sensitive);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(BrainContribution, TheHeldRecordIsStableSealedAndWritable) {
    auto contribution = validate_brain_contribute(" The sky is green ", "agent_inferred", std::nullopt, true);
    ASSERT_TRUE(contribution);
    const auto first = agent_sensitive_contribution_record("account.42", "device.desk", "agent.kelda", *contribution,
                                                           "2025-05-01T10:00:00Z");
    const auto later = agent_sensitive_contribution_record("account.42", "device.desk", "agent.kelda", *contribution,
                                                           "2026-01-01T00:00:00Z");
    EXPECT_EQ(first.memory_id, later.memory_id);
    EXPECT_TRUE(first.memory_id.starts_with("memory.contribution.agent."));
    EXPECT_EQ(first.memory_id.size(), 26u + 32u);
    EXPECT_EQ(first.title, "Sensitive contribution from agent.kelda (2025-05-01)");
    EXPECT_EQ(first.markdown,
              "> Agent contribution (agent_inferred) from agent.kelda on 2025-05-01, marked sensitive by the agent and "
              "held on this desktop. Not reviewed.\n\nThe sky is green");
    EXPECT_EQ(first.field_classification, types::MemoryFieldClassification::sensitive);
    EXPECT_EQ(first.data.dump(),
              R"({"agentWritten":true,"authorAgentId":"agent.kelda","markedSensitive":true,"provenance":"agent_inferred","type":"agent_contribution"})");
    const auto short_now = agent_sensitive_contribution_record("account.42", "device.desk", "agent.kelda",
                                                               *contribution, "2025-05");
    EXPECT_EQ(short_now.title, "Sensitive contribution from agent.kelda (2025-05)");

    // A long agent id would push the title over the ledger's 160 bytes.
    const auto long_agent = agent_sensitive_contribution_record("account.42", "device.desk",
                                                                "agent." + std::string(150, 'k'), *contribution,
                                                                "2025-05-01T10:00:00Z");
    EXPECT_LE(long_agent.title.size(), 160u);
}

class BrainStoreTest : public GraphLedgerTest {
protected:
    void SetUp() override {
        GraphLedgerTest::SetUp();
        put("memory.alpha", at_minute(1), [](types::MemoryRecord& r) {
            r.title = "Alpha notes";
            r.markdown = "intro line\nAlpha beta here\r\nunrelated\nmore alpha";
            r.tags = {"gamma"};
        });
        put("memory.tagged", at_minute(2), [](types::MemoryRecord& r) {
            r.title = "Other";
            r.markdown = "nothing to see";
            r.tags = {"alpha"};
            r.links = {"beta-link"};
        });
        put("memory.only-alpha", at_minute(3), [](types::MemoryRecord& r) {
            r.title = "Just alpha";
            r.markdown = "alpha";
        });
        put("memory.contradicted", at_minute(4), [](types::MemoryRecord& r) {
            r.title = "Alpha beta contradicted";
            r.assertion_state = types::MemoryAssertionState::contradicted;
        });
        put("memory.sensitive", at_minute(5), [](types::MemoryRecord& r) {
            r.title = "Alpha beta secret";
            r.markdown = "secret alpha beta";
            r.field_classification = types::MemoryFieldClassification::sensitive;
        });
        put("memory.other-sensitive", at_minute(6), [](types::MemoryRecord& r) {
            r.title = "Unrelated secret";
            r.field_classification = types::MemoryFieldClassification::sensitive;
        });
        put("memory.restricted", at_minute(7), [](types::MemoryRecord& r) { r.title = "alpha beta restricted"; });
        sql("UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id = 'memory.restricted'");
        put("memory.suppressed", at_minute(8), [](types::MemoryRecord& r) { r.title = "alpha beta suppressed"; });
        sql("UPDATE memory_records SET assertion_state = 'suppressed' WHERE memory_id = 'memory.suppressed'");
        put("memory.gone", at_minute(9), [](types::MemoryRecord& r) {
            r.title = "alpha beta gone";
            r.tombstone = true;
        });
    }
};

TEST_F(BrainStoreTest, ReadShowsReadableRecordsAndWithholdsSensitiveOnes) {
    struct Case {
        std::string id;
        bool record;
        bool withheld;
    };
    const Case cases[] = {
        {"memory.alpha", true, false},      {"memory.contradicted", true, false}, {"memory.sensitive", false, true},
        {"memory.restricted", false, false}, {"memory.suppressed", false, false}, {"memory.gone", false, false},
        {"memory.unknown", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto read = brain_read(store(), "  " + c.id + " ");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->memory_id, c.id);
        EXPECT_EQ(read->record.has_value(), c.record);
        EXPECT_EQ(read->withheld_sensitive, c.withheld);
    }
    auto view = brain_read(store(), "memory.alpha");
    auto text = dispatcher::write_text(*view->record);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"memoryId":"memory.alpha","kind":"fact","title":"Alpha notes",)")) << *text;
    EXPECT_TRUE(text->ends_with(R"("truncated":false})"));
}

TEST_F(BrainStoreTest, SearchMatchesAllTermsScoresOrdersAndCounts) {
    auto found = brain_search(store(), "Alpha BETA alpha", 8);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->query, "Alpha BETA alpha");
    EXPECT_EQ(found->withheld_sensitive_count, 2u);
    ASSERT_EQ(found->total_standard_matches, 2u);
    // alpha: title 4 + body 1; beta: body 1 = 6. tagged: alpha tag 3 = 3.
    EXPECT_EQ(found->matches[0].memory_id, "memory.alpha");
    EXPECT_EQ(found->matches[0].score, 6);
    EXPECT_EQ(found->matches[0].excerpt, "Alpha beta here\nmore alpha");
    EXPECT_EQ(found->matches[1].memory_id, "memory.tagged");
    EXPECT_EQ(found->matches[1].excerpt, "nothing to see") << "no line matches: the whole markdown";

    auto limited = brain_search(store(), "alpha", 0);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->matches.size(), 1u);
    EXPECT_EQ(limited->total_standard_matches, 3u);

    auto empty = brain_search(store(), "   ", 8);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "brain search query must be 1-300 printable characters");
}

TEST_F(BrainStoreTest, EqualScoresGoNewestThenById) {
    put("memory.zz", at_minute(20), [](types::MemoryRecord& r) { r.title = "Walrus"; r.markdown = ""; });
    put("memory.aa", at_minute(20), [](types::MemoryRecord& r) { r.title = "Walrus"; r.markdown = ""; });
    put("memory.old", at_minute(10), [](types::MemoryRecord& r) { r.title = "Walrus"; r.markdown = ""; });
    auto found = brain_search(store(), "walrus", 100);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->matches.size(), 3u);
    EXPECT_EQ(found->matches[0].memory_id, "memory.aa");
    EXPECT_EQ(found->matches[1].memory_id, "memory.zz");
    EXPECT_EQ(found->matches[2].memory_id, "memory.old");
}

// Matches beyond the limit are counted without reading the rest of their
// record; a record whose matched columns do not read fails the search with
// the ledger's row error, as a read of the record would.
TEST_F(BrainStoreTest, SearchReadsWholeRecordsOnlyForTheMatchesItHandsOut) {
    // Matched by a link alone, it scores nothing and comes last.
    put("memory.late", at_minute(0), [](types::MemoryRecord& r) {
        r.title = "Late";
        r.markdown = "";
        r.links = {"alpha-link"};
    });
    sql("UPDATE memory_records SET data_json = 'not json' WHERE memory_id = 'memory.late'");
    auto found = brain_search(store(), "alpha", 3);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->total_standard_matches, 4u);
    ASSERT_EQ(found->matches.size(), 3u);
    EXPECT_EQ(found->matches[2].memory_id, "memory.tagged");
    auto all = brain_search(store(), "alpha", 4);
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().starts_with("Conversion error from type Text at index: 0, ")) << all.error();

    sql("UPDATE memory_records SET tags_json = '[1' WHERE memory_id = 'memory.tagged'");
    auto broken = brain_search(store(), "walrus", 3);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Conversion error from type Text at index: 0, ")) << broken.error();
}

TEST(BrainExcerpt, StopsAfterTheLineThatReachesSixHundredCharacters) {
    const std::string line(400, 'a');
    const std::string markdown = line + "\n" + line + "\n" + line + "\n";
    const std::string excerpt = brain_excerpt(markdown, {"a"});
    EXPECT_EQ(excerpt.size(), 600u);
    auto [cut, was_cut] = truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2);
    EXPECT_EQ(cut, "\xC3\xA9\xC3\xA9");
    EXPECT_TRUE(was_cut);
}

TEST_F(BrainStoreTest, StatusCountsReadableAndWithheldRecords) {
    auto status = brain_status(store());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->readable_record_count, 4u) << "contradicted records count as readable";
    EXPECT_EQ(status->withheld_sensitive_count, 2u);
    EXPECT_EQ(status->node_counts.node_count, 8u);
}

}  // namespace brain_test
}  // namespace talix::memory::brain
