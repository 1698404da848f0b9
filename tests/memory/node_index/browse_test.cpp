// Keyset pages of nodes and edges and the cluster summary over a real
// ledger: limits, cursors, totals, filters, hidden records and the indexes
// the page statements walk.
#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "memory/node_index/browse.h"

namespace talix::memory::node_index {
namespace browse_test {

using graph_testing::at_minute;
using graph_testing::GraphLedgerTest;

TEST(NodeIndexQueries, ReadStrictlyInBothForms) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"{}", true},
        {R"({"cursor":null,"limit":5,"section":"wiki"})", true},
        {R"(["t|a", 5])", true},
        {R"(["t|a", 5, "wiki", 1])", false},
        {R"({"limit":-1})", false},
        {R"({"limit":1,"limit":2})", false},
        {R"({"other":1})", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = dispatcher::read_text<NodeIndexQuery>(c.text);
        EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
    }
    auto wrong = dispatcher::read_text<NodeEdgeQuery>("true");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("NodeEdgeQuery"), std::string::npos) << wrong.error();
}

TEST(NodeIndexCursor, SplitsAtTheFirstBar) {
    const std::pair<std::string, std::optional<std::pair<std::string, std::string>>> cases[] = {
        {"abc", std::nullopt},
        {"|x", std::nullopt},
        {"x|", std::nullopt},
        {"t|a|b", std::make_pair(std::string("t"), std::string("a|b"))},
        {"2025|memory.a", std::make_pair(std::string("2025"), std::string("memory.a"))},
    };
    for (const auto& [cursor, expected] : cases) {
        SCOPED_TRACE(cursor);
        auto decoded = decode_cursor(cursor, "node edge");
        if (expected) {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, *expected);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), "invalid node edge cursor");
        }
    }
    EXPECT_EQ(encode_cursor("t", "a|b"), "t|a|b");
}

TEST(NodeClusters, CollapseSmallAndOverflowingClusters) {
    const std::map<std::string, std::uint64_t> counts = {{"k1", 10}, {"k2", 5}, {"k3", 3},
                                                         {"k4", 3},  {"k5", 2}, {"k6", 1}};
    struct Case {
        std::uint64_t limit;
        std::vector<NodeCluster> clusters;
        std::uint64_t collapsed;
        bool truncated;
    };
    const Case cases[] = {
        {3, {{"k1", 10}, {"k2", 5}, {"k3", 3}, {"other", 6}}, 3, true},
        {200, {{"k1", 10}, {"k2", 5}, {"k3", 3}, {"k4", 3}, {"other", 3}}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const auto summary = collapse_clusters("projects", counts, c.limit);
        EXPECT_EQ(summary.total, 24u);
        EXPECT_EQ(summary.clusters, c.clusters);
        EXPECT_EQ(summary.collapsed, c.collapsed);
        EXPECT_EQ(summary.truncated, c.truncated);
    }
}

TEST_F(GraphLedgerTest, AnEmptyLedgerGivesEmptyPagesAndSevenEmptySections) {
    auto index = browse_node_index(store(), {});
    ASSERT_TRUE(index) << index.error();
    EXPECT_TRUE(index->items.empty());
    EXPECT_FALSE(index->next_cursor);
    EXPECT_EQ(index->total, 0);
    EXPECT_EQ(index->limit, 1000u);
    auto edges = browse_node_edge_page(store(), {});
    ASSERT_TRUE(edges) << edges.error();
    EXPECT_EQ(edges->limit, 2000u);
    auto clusters = browse_node_clusters(store(), {});
    ASSERT_TRUE(clusters) << clusters.error();
    auto text = dispatcher::write_text(*clusters);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"sections":[{"section":"wiki","total":0,"clusters":[],"collapsed":0,)"
                                  R"("truncated":false},{"section":"context")"))
        << *text;
    EXPECT_TRUE(text->ends_with(R"("section":null,"limit":200,"minMembers":3})"));
}

TEST_F(GraphLedgerTest, PagesWalkTheKeysetWithATotalOfTheWholeSet) {
    put("memory.c", at_minute(3));
    put("memory.b", at_minute(2));
    put("memory.a", at_minute(2));
    put("memory.msg", at_minute(4), [](types::MemoryRecord& r) { r.data = {{"type", "Message"}}; });
    put("memory.legacy-msg", at_minute(5), [](types::MemoryRecord& r) { r.data = {{"type", "message"}}; });
    sql("UPDATE memory_records SET field_classification = 'restricted' WHERE memory_id = 'memory.legacy-msg'");

    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    for (int page = 0; page < 5; ++page) {
        auto result = browse_node_index(store(), NodeIndexQuery{.cursor = cursor, .limit = 2, .section = std::nullopt});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->total, 4);
        for (const auto& item : result->items) seen.push_back(item.node_id);
        cursor = result->next_cursor;
        if (!cursor) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"memory.legacy-msg", "memory.c", "memory.a", "memory.b"}));

    auto all = browse_node_index(store(), NodeIndexQuery{.cursor = "   ", .limit = 4, .section = std::nullopt});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->items.size(), 4u);
    EXPECT_FALSE(all->next_cursor) << "exactly limit rows: no next page";
    EXPECT_EQ(all->items.front().label, "Quarantined legacy memory");
    EXPECT_EQ(all->items.front().node_type, "fact");

    auto zero = browse_node_index(store(), NodeIndexQuery{.cursor = std::nullopt, .limit = 0, .section = std::nullopt});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->items.size(), 1u);
    auto huge = browse_node_index(store(), NodeIndexQuery{.cursor = std::nullopt, .limit = 50000, .section = std::nullopt});
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->limit, 20000u);

    auto both_bad = browse_node_index(store(), NodeIndexQuery{.cursor = "abc", .limit = 1, .section = "Wiki"});
    ASSERT_FALSE(both_bad);
    EXPECT_EQ(both_bad.error(), "unknown brain section: Wiki");
    auto bad_cursor = browse_node_index(store(), NodeIndexQuery{.cursor = "abc", .limit = 1, .section = std::nullopt});
    ASSERT_FALSE(bad_cursor);
    EXPECT_EQ(bad_cursor.error(), "invalid node index cursor");
}

TEST_F(GraphLedgerTest, IndexItemsCarrySectionClusterDegreeAndConfidence) {
    put("memory.wo", at_minute(1), [](types::MemoryRecord& r) {
        r.data = {{"type", "Work Order"}};
        r.project_id = "alpha";
        r.confidence = 0.8;
    });
    put("memory.tab", at_minute(2), [](types::MemoryRecord& r) {
        r.data = {{"type", "\tskill"}};
        r.tags = {};
        r.confidence = 0.49;
    });
    edge("x", "memory.wo", "memory.tab", at_minute(3));
    edge("y", "memory.tab", "memory.wo", at_minute(4));
    edge("self", "memory.wo", "memory.wo", at_minute(5));

    auto page = browse_node_index(store(), {});
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 2u);
    const auto& tab = page->items[0];
    const auto& wo = page->items[1];
    EXPECT_EQ(wo.section, "projects");
    EXPECT_EQ(wo.cluster_key, "project:alpha");
    EXPECT_EQ(wo.degree, 3) << "two edges out (one a self-loop), one in";
    EXPECT_EQ(wo.confidence, "high");
    EXPECT_EQ(tab.section, "skills");
    EXPECT_EQ(tab.confidence, "low");

    // The tab mismatch: the SQL predicate puts it in "conversations".
    auto conversations = browse_node_index(store(), NodeIndexQuery{.cursor = std::nullopt, .limit = std::nullopt,
                                                                   .section = "conversations"});
    ASSERT_TRUE(conversations);
    ASSERT_EQ(conversations->items.size(), 1u);
    EXPECT_EQ(conversations->items[0].node_id, "memory.tab");
    EXPECT_EQ(conversations->items[0].section, "skills");
    auto clusters = browse_node_clusters(store(), NodeClusterQuery{.section = "conversations", .limit = std::nullopt});
    ASSERT_TRUE(clusters);
    ASSERT_EQ(clusters->sections.size(), 1u);
    EXPECT_EQ(clusters->sections[0].total, 0u) << "counted under skills, which is not reported";
}

TEST_F(GraphLedgerTest, EdgePagesFilterByNodesAndSections) {
    put("memory.page", at_minute(1), [](types::MemoryRecord& r) { r.data = {{"type", "wiki_page"}}; });
    put("memory.fact", at_minute(2));
    edge("cites", "memory.page", "elsewhere", at_minute(3));
    edge("x", "memory.fact", "memory.other", at_minute(4));
    edge("y", "memory.other", "memory.third", at_minute(5));
    edge("z", "memory.third", "memory.fact", at_minute(5));

    struct Case {
        std::string name;
        NodeEdgeQuery query;
        std::vector<std::string> types;
    };
    const Case cases[] = {
        {"no filter", {}, {"y", "z", "x", "cites"}},
        {"empty id list", NodeEdgeQuery{.node_ids = std::vector<std::string>{}}, {"y", "z", "x", "cites"}},
        {"two ids", NodeEdgeQuery{.node_ids = std::vector<std::string>{"memory.fact", "elsewhere"}}, {"z", "x", "cites"}},
        {"wiki section", NodeEdgeQuery{.section = "wiki"}, {"cites"}},
        {"context section", NodeEdgeQuery{.section = "context"}, {"z", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> types;
        NodeEdgeQuery query = c.query;
        query.limit = 1;
        for (int page = 0; page < 6; ++page) {
            auto result = browse_node_edge_page(store(), query);
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->total, static_cast<std::int64_t>(c.types.size()));
            for (const auto& e : result->edges) types.push_back(e.edge_type);
            if (!result->next_cursor) break;
            query.cursor = result->next_cursor;
        }
        // Equal times go by edge id; compare as sets there.
        auto sorted_types = types;
        auto sorted_expected = c.types;
        std::ranges::sort(sorted_types);
        std::ranges::sort(sorted_expected);
        EXPECT_EQ(sorted_types, sorted_expected);
    }
}

TEST_F(GraphLedgerTest, PageStatementsWalkTheirIndexes) {
    const auto plan = [&](const std::string& statement) {
        std::string out;
        auto rows = db().query_all("EXPLAIN QUERY PLAN " + statement,
                                   [](const storage::Statement& s) { return s.column_text(3); });
        EXPECT_TRUE(rows) << rows.error();
        for (const auto& row : rows.value_or(std::vector<std::string>{})) out += row + "\n";
        return out;
    };
    const std::string index_plan =
        plan("SELECT r.memory_id FROM memory_records AS r WHERE " + node_index_where(std::nullopt, true) +
             " ORDER BY r.updated_at DESC, r.memory_id ASC LIMIT 5");
    EXPECT_NE(index_plan.find("idx_memory_records_graph_page"), std::string::npos) << index_plan;
    EXPECT_EQ(index_plan.find("TEMP B-TREE"), std::string::npos) << index_plan;
    const std::string edge_plan =
        plan("SELECT e.edge_id FROM memory_node_edges AS e WHERE " + node_edge_where(std::nullopt, false, true) +
             " ORDER BY e.updated_at DESC, e.edge_id ASC LIMIT 5");
    EXPECT_NE(edge_plan.find("idx_memory_node_edges_page"), std::string::npos) << edge_plan;
}

}  // namespace browse_test
}  // namespace talix::memory::node_index
