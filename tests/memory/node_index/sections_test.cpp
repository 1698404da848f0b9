// Brain sections and record surfacing: the section map, node type
// normalisation, surface states and fields, cluster keys, and the SQL
// expressions checked row by row against the in-memory rules.
#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "memory/node_index/sections.h"

namespace talix::memory::node_index {
namespace sections_test {

using graph_testing::at_minute;
using graph_testing::GraphLedgerTest;

TEST(BrainSections, SectionsAreValidatedAfterTrimming) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> accepted;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"", std::nullopt, ""},
        {" \t ", std::nullopt, ""},
        {"  projects ", "projects", ""},
        {"Projects", std::nullopt, "unknown brain section: Projects"},
        {" notes ", std::nullopt, "unknown brain section: notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("<none>"));
        auto result = validated_section(c.given);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, c.accepted);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(BrainSections, NodeTypesNormaliseToTheirSections) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Reference_Asset ", "sources"}, {"Wiki Page", "wiki"},   {"note", "conversations"},
        {"Work Order", "projects"},        {"WORK_ORDER", "projects"}, {"work-order", "projects"},
        {"Profile Fact", "context"},       {"skills", "conversations"}, {"skill", "skills"},
        {"\tskill", "skills"},             {"", "conversations"},   {"toolrun", "tools"},
    };
    for (const auto& [type, section] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(section_for_node_type(type), section);
    }
    EXPECT_EQ(normalize_node_type("  Reference_Asset "), "referenceasset");
    EXPECT_EQ(SECTION_MAP.size(), 33u);
}

TEST(BrainSections, PredicatesListTheMapInOrderWithoutParameters) {
    EXPECT_TRUE(section_predicate("wiki").ends_with(" IN ('wikipage')"));
    EXPECT_TRUE(section_predicate("tools").ends_with(" IN ('agent', 'runtime', 'toolrun', 'tool')"));
    const std::string conversations = section_predicate("conversations");
    EXPECT_NE(conversations.find(" NOT IN ('project', 'repo', "), std::string::npos);
    EXPECT_TRUE(conversations.ends_with("'journal')"));
    for (const auto section : SECTION_NAMES) EXPECT_EQ(section_predicate(section).find('?'), std::string::npos);
}

TEST(BrainSurface, StatesLabelsFieldsAndClusterKeys) {
    EXPECT_EQ(resolve_surface_state("standard", "x", false), SurfaceState::normal);
    EXPECT_EQ(resolve_surface_state("sensitive", "Protected memory", true), SurfaceState::protected_);
    EXPECT_EQ(resolve_surface_state("sensitive", "Protected memory", false), SurfaceState::quarantined);
    EXPECT_EQ(resolve_surface_state("sensitive", "Other", true), SurfaceState::quarantined);
    EXPECT_EQ(resolve_surface_state("restricted", "x", true), SurfaceState::quarantined);
    EXPECT_EQ(resolve_surface_state("weird", "x", true), SurfaceState::quarantined);

    const auto hidden = surface_fields(SurfaceState::quarantined, "fact", "Secret Type", std::string("import"),
                                       R"(["alpha"])", std::string("p"), std::string("t"));
    EXPECT_EQ(hidden.node_type, "fact");
    EXPECT_EQ(hidden.provenance, "memory_quarantined");
    EXPECT_TRUE(hidden.tags.empty());
    EXPECT_FALSE(hidden.project_id);
    EXPECT_EQ(cluster_key_for_record(hidden.project_id, hidden.thread_id, hidden.tags, hidden.provenance,
                                     hidden.node_type),
              "source:memory_quarantined");
    EXPECT_EQ(surface_label(SurfaceState::protected_, "x"), "Protected memory");
    EXPECT_EQ(surface_label(SurfaceState::quarantined, "x"), "Quarantined legacy memory");

    struct Case {
        std::string name;
        std::optional<std::string> project;
        std::optional<std::string> thread;
        std::string tags_json;
        std::string provenance;
        std::string node_type;
        std::string key;
    };
    const Case cases[] = {
        {"project", std::string(" alpha "), std::string("t"), "[]", "p", "x", "project:alpha"},
        {"blank project, thread", std::string("  "), std::string("t1"), "[]", "p", "x", "thread:t1"},
        {"first non-blank tag", std::nullopt, std::nullopt, R"(["", "  ", "alpha"])", "p", "x", "tag:alpha"},
        {"non-string tag drops all", std::nullopt, std::nullopt, R"([1, "alpha"])", "", "Work-Order", "type:Work-Order"},
        {"malformed tags", std::nullopt, std::nullopt, "not json", "src", "x", "source:src"},
        {"all blank", std::nullopt, std::nullopt, "[]", " ", "  ", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fields = surface_fields(SurfaceState::normal, "fact", c.node_type, c.provenance, c.tags_json,
                                           c.project, c.thread);
        EXPECT_EQ(cluster_key_for_record(fields.project_id, fields.thread_id, fields.tags, fields.provenance,
                                         fields.node_type),
                  c.key);
    }
}

// Every record is selected by exactly the section predicate its in-memory
// section names, except a surfaced type with a leading tab: the in-memory
// rule trims it, SQLite's does not (a known mismatch kept on purpose).
TEST_F(GraphLedgerTest, SqlSurfaceExpressionsAgreeWithTheInMemoryRules) {
    struct Case {
        std::string id;
        json::Value data;
        std::string classification;
        std::string expected_section;
        std::string sql_section;
    };
    const Case cases[] = {
        {"memory.a", {{"type", "Work-Order"}}, "standard", "projects", "projects"},
        {"memory.b", {{"type", "wiki_page"}}, "standard", "wiki", "wiki"},
        {"memory.c", {{"type", "   "}}, "standard", "context", "context"},
        {"memory.d", {{"type", "note"}}, "standard", "conversations", "conversations"},
        {"memory.e", {{"type", "skill"}, {"sealed", true}}, "restricted", "context", "context"},
        {"memory.f", {{"type", "Reference Asset"}}, "standard", "sources", "sources"},
        {"memory.g", {{"type", "\tskill"}}, "standard", "skills", "conversations"},
        {"memory.h", {{"type", 7}}, "standard", "context", "context"},
    };
    int minute = 0;
    for (const auto& c : cases) {
        put(c.id, at_minute(minute++), [&](types::MemoryRecord& r) { r.data = c.data; });
        sql("UPDATE memory_records SET field_classification = '" + c.classification + "' WHERE memory_id = '" + c.id + "'");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto row = db().query_one(
            "SELECT r.kind, r.title, r.field_classification, " + std::string(SURFACE_NODE_TYPE_SQL) + ", " +
                std::string(SURFACE_PROVENANCE_SQL) + ", " + std::string(SEALED_SQL) +
                ", r.tags_json FROM memory_records AS r WHERE r.memory_id = ?1",
            [](const storage::Statement& s) {
                const auto state = resolve_surface_state(s.column_text(2), s.column_text(1), s.column_int64(5) == 1);
                return surface_fields(state, s.column_text(0), s.column_text(3), s.column_optional_text(4),
                                      s.column_text(6), std::nullopt, std::nullopt);
            },
            c.id);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(section_for_node_type((*row)->node_type), c.expected_section);
        std::vector<std::string> matched;
        for (const auto section : SECTION_NAMES) {
            auto hit = db().query_one("SELECT COUNT(*) FROM memory_records AS r WHERE r.memory_id = ?1 AND " +
                                          section_predicate(section),
                                      [](const storage::Statement& s) { return s.column_int64(0); }, c.id);
            ASSERT_TRUE(hit && *hit);
            if (**hit == 1) matched.emplace_back(section);
        }
        EXPECT_EQ(matched, std::vector<std::string>{c.sql_section});
    }
    // The provenance expression: the data's text member, else sourceKind.
    auto provenance = db().query_one("SELECT " + std::string(SURFACE_PROVENANCE_SQL) +
                                         " FROM memory_records AS r WHERE r.memory_id = 'memory.a'",
                                     [](const storage::Statement& s) { return s.column_text(0); });
    ASSERT_TRUE(provenance && *provenance);
    EXPECT_EQ(**provenance, "talix_desktop_operator");
}

}  // namespace sections_test
}  // namespace talix::memory::node_index
