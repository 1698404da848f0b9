// The Default Wiki and memory graph commands over the bound account's
// ledger: the wiki created on first read, changes with their versions and
// their projection into the ledger, and the graph snapshot and pages with
// the graph index's bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/commands/records.h"
#include "memory/commands/wiki_commands.h"
#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace wiki_graph_test {

json::Value wiki_change(std::string_view request_id, std::int64_t expected_revision, std::string_view action,
                        std::string_view title) {
    return json::Value{{"request",
                        {{"accountRef", "account.7"}, {"requestId", request_id}, {"id", "page.suppliers"},
                         {"expectedRevision", expected_revision}, {"action", action}, {"kind", "page"},
                         {"title", title}, {"body", "Blue supplier ships on Mondays."},
                         {"sourceVersionIds", json::Value::array()}}}};
}

using WikiAndGraphCommands = MemoryViewsFixture;

TEST_F(WikiAndGraphCommands, TheWikiIsCreatedOnFirstReadAndChangesKeepTheirVersions) {
    auto empty = call("read_default_wiki");
    ASSERT_TRUE(empty.ok) << empty.error();
    EXPECT_EQ(empty.value, parse_json_text(R"({"accountRef":"account.7","id":"wiki.default","name":"Default Wiki",)"
                                           R"("items":[]})"));

    auto saved = call("mutate_default_wiki", wiki_change("req.1", 0, "save", "Suppliers"));
    ASSERT_TRUE(saved.ok) << saved.error();
    ASSERT_EQ(saved.value["items"].size(), 1u);
    EXPECT_EQ(saved.value["items"][0]["revision"], 1);
    // The same request again answers from what was stored and writes nothing.
    const std::string before = footprint(7);
    auto repeated = call("mutate_default_wiki", wiki_change("req.1", 0, "save", "Suppliers"));
    ASSERT_TRUE(repeated.ok) << repeated.error();
    EXPECT_EQ(repeated.value, saved.value);
    EXPECT_EQ(footprint(7), before);
    // The change is projected into the ledger as a record of its own.
    auto records = call("read_memory_records");
    ASSERT_TRUE(records.ok) << records.error();
    ASSERT_EQ(records.value.size(), 1u);
    EXPECT_EQ(records.value[0]["title"], "Suppliers");

    struct Refusal {
        std::string name;
        json::Value arguments;
        std::string sentence;
    };
    const std::vector<Refusal> refusals = {
        {"stale revision", wiki_change("req.2", 0, "save", "Again"), "wiki expected revision is stale"},
        {"blank title", wiki_change("req.3", 1, "save", "   "), "wiki title is invalid"},
        {"request id reused for another change", wiki_change("req.1", 1, "save", "Other"),
         "wiki request payload conflicts"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        auto answer = call("mutate_default_wiki", r.arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), r.sentence);
        EXPECT_EQ(footprint(7), before);
    }

    // 104 more versions: the history lists the 100 highest, highest first.
    for (int revision = 1; revision <= 104; ++revision) {
        auto next = call("mutate_default_wiki",
                         wiki_change("req.v" + std::to_string(revision), revision, "save",
                                     "Suppliers " + std::to_string(revision)));
        ASSERT_TRUE(next.ok) << next.error();
    }
    auto versions = call("read_wiki_versions", json::Value{{"accountRef", "account.7"}, {"itemId", "page.suppliers"}});
    ASSERT_TRUE(versions.ok) << versions.error();
    ASSERT_EQ(versions.value.size(), 100u);
    EXPECT_EQ(versions.value[0]["revision"], 105);
    EXPECT_EQ(versions.value[99]["revision"], 6);
    auto none = call("read_wiki_versions", json::Value{{"accountRef", "account.7"}, {"itemId", "page.unknown"}});
    ASSERT_TRUE(none.ok) << none.error();
    EXPECT_EQ(none.value.size(), 0u);

    auto deleted = call("mutate_default_wiki", wiki_change("req.delete", 105, "delete", "Suppliers"));
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_EQ(deleted.value["items"][0]["deleted"], true);
}

TEST_F(WikiAndGraphCommands, TheGraphSnapshotAndPagesKeepTheIndexBounds) {
    for (int i = 0; i < 5; ++i) write_fact("fact_" + std::to_string(i), "value " + std::to_string(i));

    auto snapshot = call("read_memory_node_graph");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["nodes"].size(), 5u);
    EXPECT_TRUE(snapshot.value["edges"].is_array());
    EXPECT_TRUE(snapshot.value["counts"].is_object());
    EXPECT_TRUE(snapshot.value["latestInjectionTrace"].is_null());
    const std::string text = reply_text("read_memory_node_graph");
    EXPECT_TRUE(text.starts_with(R"({"nodes":[)")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with(R"(,"latestInjectionTrace":null})")) << text.substr(text.size() - 40);

    struct Page {
        std::string name;
        json::Value arguments;
        std::uint64_t limit;
        std::size_t items;
    };
    const std::vector<Page> pages = {
        {"no query", json::Value::object(), 1000, 5},
        {"null query", json::Value{{"query", nullptr}}, 1000, 5},
        {"limit 0", parse_json_text(R"({"query":{"limit":0}})"), 1, 1},
        {"limit 2", parse_json_text(R"({"query":{"limit":2}})"), 2, 2},
        {"limit 50000", parse_json_text(R"({"query":{"limit":50000}})"), 20000, 5},
        {"blank cursor", parse_json_text(R"({"query":{"cursor":"  ","limit":3}})"), 3, 3},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.name);
        auto page = call("read_memory_node_graph_page", p.arguments);
        ASSERT_TRUE(page.ok) << page.error();
        EXPECT_EQ(page.value["limit"], p.limit);
        EXPECT_EQ(page.value["items"].size(), p.items);
        EXPECT_EQ(page.value["total"], 5);
        EXPECT_EQ(page.value["nextCursor"].is_null(), p.items == 5);
    }
    // Following the cursor reaches every node once.
    std::vector<std::string> seen;
    json::Value query = parse_json_text(R"({"limit":2})");
    for (int guard = 0; guard < 10; ++guard) {
        auto page = call("read_memory_node_graph_page", json::Value{{"query", query}});
        ASSERT_TRUE(page.ok) << page.error();
        for (const auto& item : page.value["items"]) seen.push_back(item["nodeId"].get<std::string>());
        if (page.value["nextCursor"].is_null()) break;
        query["cursor"] = page.value["nextCursor"];
    }
    EXPECT_EQ(seen.size(), 5u);

    auto edges = call("read_memory_node_edges_page", parse_json_text(R"({"query":{"limit":0}})"));
    ASSERT_TRUE(edges.ok) << edges.error();
    EXPECT_EQ(edges.value["limit"], 1);
    auto default_edges = call("read_memory_node_edges_page");
    ASSERT_TRUE(default_edges.ok) << default_edges.error();
    EXPECT_EQ(default_edges.value["limit"], 2000);
    auto clusters = call("read_memory_node_clusters", parse_json_text(R"({"query":{"limit":9000}})"));
    ASSERT_TRUE(clusters.ok) << clusters.error();
    EXPECT_EQ(clusters.value["limit"], 2000);
    auto default_clusters = call("read_memory_node_clusters");
    ASSERT_TRUE(default_clusters.ok) << default_clusters.error();
    EXPECT_EQ(default_clusters.value["limit"], 200);
    auto bad_cursor = call("read_memory_node_graph_page", parse_json_text(R"({"query":{"cursor":"nobar"}})"));
    ASSERT_FALSE(bad_cursor.ok);
}

TEST_F(WikiAndGraphCommands, TheGraphSnapshotStopsAtFiveHundredNodes) {
    const std::string clock = now();
    auto written = m_state->with_active_session([&](MemoryCommandSession& session) -> Result<void> {
        return session.store.with_immediate_transaction([&](storage::Connection&) -> Result<void> {
            for (int i = 0; i < 520; ++i) {
                types::MemoryRecordMutation fact;
                fact.kind = types::MemoryKind::fact;
                fact.title = "Fact " + std::to_string(i);
                fact.markdown = "value " + std::to_string(i);
                fact.field_classification = types::MemoryFieldClassification::standard;
                fact.confidence = 0.9;
                TRY(write_record_for_session(session, fact, clock));
            }
            return {};
        });
    });
    ASSERT_TRUE(written) << written.error();
    auto snapshot = call("read_memory_node_graph");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["nodes"].size(), 500u);
    EXPECT_LE(snapshot.value["edges"].size(), 500u);
    auto page = call("read_memory_node_graph_page");
    ASSERT_TRUE(page.ok) << page.error();
    EXPECT_EQ(page.value["items"].size(), 520u);
    EXPECT_EQ(page.value["total"], 520);
}

TEST_F(WikiAndGraphCommands, TheProjectionContextIsTheOwnersDeviceAndTheSessionsCipher) {
    auto projection = m_state->with_active_session([](MemoryCommandSession& session) -> Result<bool> {
        const auto context = wiki_projection_for_session(session);
        return context.device_id == session.owner.device_id && context.agent_id == "ruvek" &&
               context.field_cipher.get() == session.cipher.get() && context.field_cipher != nullptr;
    });
    ASSERT_TRUE(projection) << projection.error();
    EXPECT_TRUE(*projection);
}

}  // namespace wiki_graph_test
}  // namespace talix::memory::commands::test
