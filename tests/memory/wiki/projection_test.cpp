// The wiki's mirror in the ledger: record ids, the projected record and its
// cut body and title, citation edges, sealing, imported source origins, the
// all-or-nothing mutation and the idempotent backfill.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "memory/ledger/reads.h"
#include "memory/projection/projection.h"
#include "wiki_fixture.h"

namespace talix::memory::projection {
namespace projection_test {

using wiki::WikiItem;
using wiki::WikiKind;
using wiki::testing_support::ACCOUNT;
using wiki::testing_support::NOW;
using wiki::testing_support::remove;
using wiki::testing_support::save;
using wiki::testing_support::WikiFileTest;

TEST(WikiMemoryId, PlainWhenLowerCaseAndShortElseHashed) {
    EXPECT_EQ(wiki_memory_id("account.42", "about-me"), "wiki:account.42:about-me");
    const std::string hashed = wiki_memory_id("account.42", "About-Me");
    EXPECT_EQ(hashed, "wiki:h.5dff8f7a8bfaaf1c6f7e91e416c9a0358cda8d32c1b033e1");
    const std::pair<std::string, bool> cases[] = {
        {"about-me", true},
        {"About-Me", false},
        {"a b", false},
        {std::string(128 - 16, 'x'), true},  // "wiki:account.42:" is 16 bytes
        {std::string(128 - 15, 'x'), false},
    };
    for (const auto& [item, plain] : cases) {
        SCOPED_TRACE(item);
        const std::string id = wiki_memory_id("account.42", item);
        EXPECT_EQ(id == "wiki:account.42:" + item, plain);
        if (!plain) {
            EXPECT_EQ(id.size(), 55u);
            EXPECT_TRUE(id.starts_with("wiki:h."));
        }
    }
    // A raw id starting with "h." is always hashed, so plain ids never collide.
    EXPECT_TRUE(wiki_memory_id("h.x", "a").starts_with("wiki:h."));
}

TEST_F(WikiFileTest, TheBodyIsCutOnACharacterBoundaryWithTheMarker) {
    struct Case {
        std::string name;
        std::string body;
        bool truncated;
        std::size_t markdown_bytes;
    };
    // Byte 19924 falls inside the 3-byte character that starts at 19923.
    std::string straddling(19923, 'a');
    straddling += "\xE2\x82\xAC";
    straddling += std::string(200, 'b');
    const Case cases[] = {
        {"exactly 20000 bytes", std::string(20000, 'x'), false, 20000},
        {"20001 bytes", std::string(20001, 'x'), true, 19924 + 76},
        {"character at the cut", straddling, true, 19923 + 76},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "body" + std::to_string(n++);
        ASSERT_TRUE(mutate(save("r" + id, id, 0, "Long", c.body)));
        auto record = ledger::read_raw(db(), wiki_memory_id(ACCOUNT, id));
        ASSERT_TRUE(record && *record);
        const auto& stored = **record;
        EXPECT_EQ(stored.markdown.size(), c.markdown_bytes);
        EXPECT_EQ(stored.markdown.ends_with(TRUNCATION_MARKER), c.truncated);
        EXPECT_EQ(stored.data["projection"]["bodyTruncated"], c.truncated);
        EXPECT_EQ(stored.data["projection"]["bodyBytes"], c.body.size());
    }
}

TEST_F(WikiFileTest, TheProjectedRecordMirrorsTheItem) {
    const WikiItem page = saved(save("r1", "about-me", 0, "  About me  ", "Hello"));
    auto record = ledger::read_raw(db(), "wiki:account.42:about-me");
    ASSERT_TRUE(record && *record);
    const auto& r = **record;
    EXPECT_EQ(r.title, "About me");
    EXPECT_EQ(r.markdown, "Hello");
    EXPECT_EQ(r.kind, types::MemoryKind::fact);
    EXPECT_EQ(r.field_classification, types::MemoryFieldClassification::standard);
    // The ledger stores tags normalized (sorted).
    EXPECT_EQ(r.tags, (std::vector<std::string>{"talix-node", "wiki-page", "wiki-projection"}));
    EXPECT_EQ(r.provenance.source_kind, "default_wiki");
    EXPECT_EQ(r.provenance.origin_agent_id, "ruvek");
    EXPECT_EQ(r.provenance.evidence_refs, (std::vector<std::string>{"wiki.version." + page.version_id}));
    EXPECT_EQ(r.revision, 1);
    EXPECT_EQ(r.hlc.counter, 1);
    EXPECT_TRUE(r.event_id.starts_with("event.wiki."));
    EXPECT_EQ(r.event_id.size(), 11u + 32u);
    EXPECT_EQ(r.data["type"], "wiki_page");
    EXPECT_EQ(r.data["authorship"], "owner_authored");
    EXPECT_EQ(r.data["projection"]["wikiVersionId"], page.version_id);
    EXPECT_EQ(r.data["projection"]["wikiRevision"], 1);
    EXPECT_FALSE(r.data["projection"].contains("relativePath"));

    ASSERT_TRUE(mutate(remove("r2", "about-me", 1)));
    auto tombstoned = ledger::read_raw(db(), "wiki:account.42:about-me");
    ASSERT_TRUE(tombstoned && *tombstoned);
    EXPECT_TRUE((*tombstoned)->tombstone);
    EXPECT_EQ((*tombstoned)->revision, 2);
    EXPECT_EQ((*tombstoned)->created_at, r.created_at);
}

// The wiki allows 160 characters, the ledger 160 bytes: the mirror's title is
// cut on a character so a long non-ASCII title does not fail the save.
TEST_F(WikiFileTest, ALongNonAsciiTitleSavesWithTheMirrorTitleCutToTheLedgerBound) {
    std::string title;
    for (int i = 0; i < 81; ++i) title += "\xC3\xA9";
    ASSERT_TRUE(mutate(save("r1", "accents", 0, title)));
    EXPECT_EQ((*wiki::load_current(db(), ACCOUNT, "accents"))->title, title);
    auto record = ledger::read_raw(db(), "wiki:account.42:accents");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->title, title.substr(0, 160));

    // A blank title (never saved through the wiki, but possible in a direct
    // projection) falls back to the id.
    WikiItem blank = *(*wiki::load_current(db(), ACCOUNT, "accents"));
    blank.title = "   ";
    ASSERT_TRUE(wiki::with_immediate(db(), [&] {
        return project_wiki_item(store(), m_projection, ACCOUNT, blank, std::nullopt, NOW, false);
    }));
    EXPECT_EQ((*ledger::read_raw(db(), "wiki:account.42:accents"))->title, "Wiki item accents");
}

TEST_F(WikiFileTest, CitationsBecomeOneEdgePerSourceAndGoWithTheDelete) {
    const WikiItem v1 = saved(save("s1", "src", 0, "Source", "one", WikiKind::source));
    const WikiItem v2 = saved(save("s2", "src", 1, "Source", "two", WikiKind::source));
    const WikiItem other = saved(save("o1", "other", 0, "Other", "x", WikiKind::source));
    ASSERT_TRUE(mutate(save("p1", "page", 0, "Page", "b", WikiKind::page,
                            {v1.version_id, other.version_id, v2.version_id})));
    auto payload = db().query_all(
        "SELECT to_node_id, json_extract(payload_json, '$.wikiSourceVersionId') FROM memory_node_edges"
        " WHERE from_node_id = 'wiki:account.42:page' AND edge_type = 'cites' ORDER BY to_node_id",
        [](const storage::Statement& s) { return std::make_pair(s.column_text(0), s.column_text(1)); });
    ASSERT_TRUE(payload) << payload.error();
    ASSERT_EQ(payload->size(), 2u);
    EXPECT_EQ((*payload)[0], std::make_pair(std::string("wiki:account.42:other"), other.version_id));
    EXPECT_EQ((*payload)[1], std::make_pair(std::string("wiki:account.42:src"), v2.version_id));

    ASSERT_TRUE(mutate(remove("p2", "page", 1)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_node_edges"), 0);
}

// A projection that fails after the record write takes the version, the item
// and the request row with it.
TEST_F(WikiFileTest, AFailedProjectionLeavesNoTrace) {
    const WikiItem source = saved(save("s1", "src", 0, "Source", "x", WikiKind::source));
    ASSERT_TRUE(db().exec(
        "CREATE TRIGGER refuse_edges BEFORE INSERT ON memory_node_edges BEGIN SELECT RAISE(ABORT, 'edge refused'); END"));
    const auto before = table_counts();
    auto result = mutate(save("p1", "page", 0, "Page", "b", WikiKind::page, {source.version_id}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "edge refused");
    EXPECT_EQ(table_counts(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_events"), 1);
    ASSERT_TRUE(db().exec("DROP TRIGGER refuse_edges"));
    ASSERT_TRUE(mutate(save("p1", "page", 0, "Page", "b", WikiKind::page, {source.version_id})));
}

TEST_F(WikiFileTest, BackfillProjectsStaleItemsOnceAndRollsBackWhole) {
    // Items written without their projection, as an older desktop left them.
    ASSERT_TRUE(wiki::with_immediate(db(), [&]() -> Result<void> {
        TRY(wiki::apply_mutation(db(), ACCOUNT, save("r1", "a", 0, "A"), NOW));
        TRY(wiki::apply_mutation(db(), ACCOUNT, save("r2", "b", 0, "B", "x", WikiKind::source), NOW));
        return {};
    }));
    ASSERT_TRUE(mutate(save("r3", "c", 0, "C")));
    auto first = backfill_wiki_projection(store(), m_projection, ACCOUNT, NOW);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->projected_item_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(first->projected, 2u);
    EXPECT_EQ(first->unchanged, 1u);

    const auto before = table_counts();
    const auto events = count("SELECT COUNT(*) FROM memory_events");
    auto second = backfill_wiki_projection(store(), m_projection, ACCOUNT, NOW);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->projected, 0u);
    EXPECT_EQ(second->unchanged, 3u);
    EXPECT_EQ(table_counts(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_events"), events);

    // A page whose cited version has no row fails the whole backfill.
    ASSERT_TRUE(db().exec(
        "UPDATE wiki_items SET version_id = 'fresh', source_version_ids_json = '[\"missing\"]' WHERE item_id = 'a'"));
    ASSERT_TRUE(db().exec("UPDATE wiki_items SET version_id = 'fresh-b' WHERE item_id = 'b'"));
    auto failed = backfill_wiki_projection(store(), m_projection, ACCOUNT, NOW);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "wiki source version missing has no item to project an edge to");
    EXPECT_EQ(table_counts(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_events"), events);

    ledger::MemoryStore& s = store();
    auto empty = backfill_wiki_projection(s, m_projection, "account.9", NOW);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->projected + empty->unchanged, 0u);
}

TEST_F(WikiFileTest, SealingOnlyGrows) {
    ASSERT_TRUE(mutate(save("r1", "secret", 0, "Secret", "body")));
    ASSERT_TRUE(store().mark_sensitive("wiki:account.42:secret", "owner", *m_projection.field_cipher));
    ASSERT_TRUE(mutate(save("r2", "secret", 1, "Secret", "body two")));
    auto record = ledger::read_raw(db(), "wiki:account.42:secret");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->field_classification, types::MemoryFieldClassification::sensitive);
    EXPECT_EQ((*record)->markdown.find("body two"), std::string::npos);

    ASSERT_TRUE(mutate(save("r3", "kept", 0, "Kept", "open")));
    ASSERT_TRUE(db().exec("UPDATE wiki_items SET version_id = 'moved' WHERE item_id = 'kept'"));
    auto report = backfill_wiki_projection_keeping_sealed(store(), m_projection, ACCOUNT, NOW, {"kept"});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*ledger::read_raw(db(), "wiki:account.42:kept"))->field_classification,
              types::MemoryFieldClassification::sensitive);
    auto again = backfill_wiki_projection(store(), m_projection, ACCOUNT, NOW);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->projected_item_ids, std::vector<std::string>{}) << "sealed mirrors count as up to date";
}

TEST_F(WikiFileTest, ImportedSourcesRememberTheirOrigin) {
    const std::string hash(64, 'A');
    const std::string body = "Source file: notes/a.md\r\nContent SHA-256: " + hash + "\n\ntext";
    ASSERT_TRUE(mutate(save("r1", "imported", 0, "notes/a.md", body, WikiKind::source)));
    auto item = *(*wiki::load_current(db(), ACCOUNT, "imported"));
    ASSERT_TRUE(wiki::with_immediate(db(), [&] {
        return project_current_wiki_item(store(), m_projection, ACCOUNT, "imported", std::string(" /srv/root "), NOW);
    }));
    auto origin = (*ledger::read_raw(db(), "wiki:account.42:imported"))->data["projection"];
    EXPECT_EQ(origin["relativePath"], "notes/a.md");
    EXPECT_EQ(origin["contentSha256"], std::string(64, 'a'));
    EXPECT_EQ(origin["sourceRoot"], "/srv/root");

    // Re-projected without a root, the record keeps the one it had.
    ASSERT_TRUE(mutate(save("r2", "imported", 1, "notes/a.md", body, WikiKind::source)));
    origin = (*ledger::read_raw(db(), "wiki:account.42:imported"))->data["projection"];
    EXPECT_EQ(origin["sourceRoot"], "/srv/root");

    struct Case {
        std::string name;
        std::string body;
    };
    const Case refused[] = {
        {"no header", "just text"},
        {"short hash", "Source file: a.md\nContent SHA-256: abc\n"},
        {"blank path", "Source file:    \nContent SHA-256: " + hash + "\n"},
        {"non-hex", "Source file: a.md\nContent SHA-256: " + std::string(64, 'g') + "\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        WikiItem source = item;
        source.body = c.body;
        json::Value object = {{"projection", json::Value::object()}};
        record_imported_source_origin(object, source, std::string("/root"), std::nullopt);
        EXPECT_TRUE(object["projection"].empty());
    }
}

}  // namespace projection_test
}  // namespace talix::memory::projection
