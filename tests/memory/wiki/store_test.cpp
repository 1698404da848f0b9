// The Default Wiki's reader, request hash, id rule, state transitions,
// idempotent replays and reads, on a real memory database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "dispatcher/record_codec.h"
#include "memory/wiki/types.h"
#include "wiki_fixture.h"

namespace talix::memory::wiki {
namespace store_test {

using testing_support::ACCOUNT;
using testing_support::remove;
using testing_support::save;
using testing_support::WikiFileTest;

TEST(WikiMutationReader, AcceptsBothFormsAndRefusesEverythingElse) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string full =
        R"("accountRef":"account.42","requestId":"r1","id":"a","expectedRevision":0,"action":"save","kind":"page",)"
        R"("title":"T","body":"B","sourceVersionIds":[])";
    const Case cases[] = {
        {"{" + full + "}", true},
        {R"(["account.42","r1","a",0,"save","page","T","B",[]])", true},
        {R"(["account.42","r1","a",0,{"delete":null},{"source":null},"T","B",["v"]])", true},
        {R"(["account.42","r1","a",0,"save","page","T","B"])", false},
        {R"(["account.42","r1","a",0,"save","page","T","B",[],1])", false},
        {"{" + full + R"(,"extra":1})", false},
        {"{" + full + R"(,"title":"again"})", false},
        {R"({"accountRef":"account.42","requestId":"r1","id":"a","expectedRevision":0,"action":"save",)"
         R"("kind":"page","title":"T","body":"B"})",
         false},
        {"{" + std::string(full).replace(full.find("\"save\""), 6, "\"erase\"") + "}", false},
        {"{" + std::string(full).replace(full.find("\"page\""), 6, R"({"page":null,"source":null})") + "}", false},
        {"\"save\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = dispatcher::read_text<WikiMutation>(c.text);
        EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error());
    }
    auto both = dispatcher::read_text<WikiMutation>(R"(["account.42","r1","a",7,{"delete":null},"source","T","B",["v"]])");
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->action, WikiAction::delete_);
    EXPECT_EQ(both->kind, WikiKind::source);
    EXPECT_EQ(both->expected_revision, 7);
}

// The hash is a stored format: these digests were computed independently
// from the byte form (python hashlib over the escaped text).
TEST(WikiRequestHash, MatchesGoldenVectors) {
    const WikiMutation first = save("req-1", "about-me", 0, "About me", "Hello");
    EXPECT_EQ(request_hash_text(first),
              R"({"accountRef":"account.42","requestId":"req-1","id":"about-me","expectedRevision":0,)"
              R"("action":"save","kind":"page","title":"About me","body":"Hello","sourceVersionIds":[]})");
    EXPECT_EQ(hash_request(first), "8a0a02e7375ff82e48523f8d0d40485755ccb6832cfd4b863afcf9ebd1600d85");

    WikiMutation second = remove("req-2", "notes", 3, WikiKind::source);
    second.title = " \xC3\x87" "a / \"q\" \\ ";
    second.body = std::string("line1\nline2\t\x01\x1f\x7f \xC3\xA9");
    second.source_version_ids = {"v-1", "v-2"};
    EXPECT_EQ(hash_request(second), "2c564ac0ebf0ae12d33a2fdc7b09619ef19a584d7bb7036dc709a6a08ce6a203");
    // Untrimmed and trimmed titles hash differently.
    second.title = "\xC3\x87" "a / \"q\" \\";
    EXPECT_NE(hash_request(second), "2c564ac0ebf0ae12d33a2fdc7b09619ef19a584d7bb7036dc709a6a08ce6a203");
}

TEST(WikiIdRule, AcceptsTheCharacterSetWithinOneHundredBytes) {
    const std::pair<std::string, bool> cases[] = {
        {"about-me", true}, {"A.b:c_d-9", true}, {std::string(100, 'x'), true}, {"...", true},
        {"", false},        {".", false},        {"..", false},                 {std::string(101, 'x'), false},
        {"a b", false},     {"a/b", false},      {"\xC3\xA9", false},
    };
    for (const auto& [id, ok] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(is_valid_wiki_id(id), ok);
    }
}

TEST_F(WikiFileTest, TransitionsFollowTheItemStateTable) {
    struct Step {
        WikiMutation mutation;
        std::string error;  // empty: succeeds
    };
    const Step steps[] = {
        {save("r1", "p", 1, "Page"), "wiki item does not exist"},
        {remove("r2", "p", 0), "wiki item does not exist"},
        {save("r3", "p", 0, "Page"), ""},
        {save("r4", "p", 0, "Page"), "wiki expected revision is stale"},
        {save("r5", "p", 1, "Page", "Body", WikiKind::source), "wiki item kind cannot change"},
        {remove("r6", "p", 1, WikiKind::source), "wiki item kind cannot change"},
        {save("r7", "p", 1, "Page two"), ""},
        {remove("r8", "p", 2), ""},
        {save("r9", "p", 3, "Again"), "wiki item is deleted"},
        {remove("r10", "p", 3), "wiki item is deleted"},
        {save("r11", "p", 0, "Again"), "wiki item is deleted"},
        // Content errors come before state errors.
        {save("r12", "p", 99, "   "), "wiki title is invalid"},
        {save("bad id", "q", 0, "Page"), "wiki id is invalid"},
        {save("r13", "..", 0, "Page"), "wiki id is invalid"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.mutation.request_id);
        auto result = mutate(step.mutation);
        if (step.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), step.error);
        }
    }
    auto item = load_current(db(), ACCOUNT, "p");
    ASSERT_TRUE(item && *item);
    EXPECT_TRUE((*item)->deleted);
    EXPECT_EQ((*item)->revision, 3);
    // The delete keeps the previous title and body.
    EXPECT_EQ((*item)->title, "Page two");
    EXPECT_EQ((*item)->body, "Body");
    EXPECT_EQ(count("SELECT COUNT(*) FROM wiki_requests"), 3);
}

TEST_F(WikiFileTest, ReplayReturnsTheCurrentWikiAndAnyChangeConflicts) {
    const auto first = save("req", "a", 0, "Alpha");
    ASSERT_TRUE(mutate(first));
    ASSERT_TRUE(mutate(save("other", "b", 0, "Beta")));
    const auto before = table_counts();

    auto replay = mutate(first);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(replay->items.size(), 2u) << "the wiki as it is now, not as it was";
    EXPECT_EQ(table_counts(), before);

    auto changed = first;
    changed.title = "Alpha ";
    auto conflict = mutate(changed);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), "wiki request payload conflicts");
    EXPECT_EQ(table_counts(), before);
}

TEST_F(WikiFileTest, AFailedRequestLeavesNoTraceAndMayBeSentAgain) {
    ASSERT_TRUE(mutate(save("r1", "a", 0, "Alpha")));
    const auto before = table_counts();
    auto stale = mutate(save("retry", "a", 5, "Alpha two"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(table_counts(), before);
    auto corrected = mutate(save("retry", "a", 1, "Alpha two"));
    ASSERT_TRUE(corrected) << corrected.error();
}

TEST_F(WikiFileTest, AnotherAccountsMutationIsRefusedBeforeAnythingIsRead) {
    auto foreign = save("r1", "a", 0, "Alpha");
    foreign.account_ref = "account.7";
    auto result = mutate(foreign);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "wiki mutation account does not match");
}

TEST_F(WikiFileTest, TitleAndBodyLimits) {
    const std::string two_byte = "\xC3\xA9";
    std::string title160;
    for (int i = 0; i < 160; ++i) title160 += two_byte;
    struct Case {
        std::string name;
        std::string title;
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {"160 two-byte letters", title160, "b", ""},
        {"161 characters", title160 + "x", "b", "wiki title is invalid"},
        {"nul in title", std::string("a\0b", 3), "b", "wiki title is invalid"},
        {"body at the limit", "t", std::string(MAX_BODY_BYTES, 'x'), ""},
        {"body over the limit", "t", std::string(MAX_BODY_BYTES + 1, 'x'), "wiki body is invalid"},
        {"empty body", "t", "", ""},
        {"nul in body", "t", std::string("a\0b", 3), "wiki body is invalid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "item" + std::to_string(n++);
        auto result = mutate(save("req-" + id, id, 0, c.title, c.body));
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
    auto padded = mutate(save("padded", "padded", 0, "  Spaced title \t"));
    ASSERT_TRUE(padded);
    EXPECT_EQ((*load_current(db(), ACCOUNT, "padded"))->title, "Spaced title");
}

TEST_F(WikiFileTest, CitationsMustNameLiveSourceVersions) {
    const WikiItem source_v1 = saved(save("s1", "src", 0, "Source", "v1", WikiKind::source));
    const WikiItem source_v2 = saved(save("s2", "src", 1, "Source", "v2", WikiKind::source));
    const WikiItem page = saved(save("p1", "page", 0, "Page"));
    const WikiItem gone_v1 = saved(save("g1", "gone", 0, "Gone", "x", WikiKind::source));
    ASSERT_TRUE(mutate(remove("g2", "gone", 1, WikiKind::source)));
    auto gone_versions = read_wiki_versions(store(), ACCOUNT, "gone");
    ASSERT_TRUE(gone_versions && gone_versions->size() == 2u);
    const std::string deleting_version = gone_versions->front().version_id;

    std::vector<std::string> too_many(101, source_v1.version_id);
    struct Case {
        std::string name;
        WikiKind kind;
        std::vector<std::string> refs;
        std::string error;
    };
    const Case cases[] = {
        {"older version of a live source", WikiKind::page, {source_v1.version_id}, ""},
        {"duplicates kept", WikiKind::page, {source_v2.version_id, source_v2.version_id}, ""},
        {"a source citing", WikiKind::source, {source_v1.version_id}, "wiki sources cannot reference sources"},
        {"101 citations", WikiKind::page, too_many, "wiki source references exceed the limit"},
        {"a page's version", WikiKind::page, {page.version_id}, "wiki source reference is invalid"},
        {"a deleted source", WikiKind::page, {gone_v1.version_id}, "wiki source reference is invalid"},
        {"a deleting version", WikiKind::page, {deleting_version}, "wiki source reference is invalid"},
        {"unknown", WikiKind::page, {"no-such-version"}, "wiki source reference is invalid"},
        {"bad id", WikiKind::page, {"a/b"}, "wiki source reference is invalid"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "cite" + std::to_string(n++);
        auto result = mutate(save("req-" + id, id, 0, "Citing", "b", c.kind, c.refs));
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ((*load_current(db(), ACCOUNT, id))->source_version_ids, c.refs);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST_F(WikiFileTest, VersionsAreListedNewestFirstUpToOneHundred) {
    for (int revision = 0; revision < 150; ++revision) {
        ASSERT_TRUE(mutate(save("r" + std::to_string(revision), "busy", revision, "T" + std::to_string(revision))));
    }
    auto versions = read_wiki_versions(store(), ACCOUNT, "busy");
    ASSERT_TRUE(versions) << versions.error();
    ASSERT_EQ(versions->size(), 100u);
    EXPECT_EQ(versions->front().revision, 150);
    EXPECT_EQ(versions->back().revision, 51);
    auto unknown = read_wiki_versions(store(), ACCOUNT, "unknown");
    ASSERT_TRUE(unknown);
    EXPECT_TRUE(unknown->empty());
    auto bad = read_wiki_versions(store(), ACCOUNT, "a b");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "wiki id is invalid");
}

TEST_F(WikiFileTest, SnapshotListsItemsInByteOrderWithDeletedOnes) {
    ASSERT_TRUE(mutate(save("r1", "beta", 0, "b")));
    ASSERT_TRUE(mutate(save("r2", "Alpha", 0, "a")));
    ASSERT_TRUE(mutate(save("r3", "alpha", 0, "a")));
    ASSERT_TRUE(mutate(remove("r4", "beta", 1)));
    auto snapshot = read_default_wiki(store(), ACCOUNT);
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_EQ(snapshot->items.size(), 3u);
    EXPECT_EQ(snapshot->items[0].id, "Alpha");
    EXPECT_EQ(snapshot->items[1].id, "alpha");
    EXPECT_TRUE(snapshot->items[2].deleted);
    auto text = dispatcher::write_text(*snapshot);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"accountRef":"account.42","id":"wiki.default","name":"Default Wiki","items":[)"))
        << *text;
}

TEST_F(WikiFileTest, StoredRowsThatCannotConvertFailTheRead) {
    ASSERT_TRUE(mutate(save("r1", "a", 0, "A")));
    ASSERT_TRUE(db().exec("UPDATE wiki_items SET kind = 'note'"));
    auto bad_kind = read_default_wiki(store(), ACCOUNT);
    ASSERT_FALSE(bad_kind);
    EXPECT_EQ(bad_kind.error(), "wiki kind is invalid");
    ASSERT_TRUE(db().exec("UPDATE wiki_items SET kind = 'page', source_version_ids_json = '[1]'"));
    auto bad_refs = read_default_wiki(store(), ACCOUNT);
    ASSERT_FALSE(bad_refs);
    EXPECT_EQ(bad_refs.error(), "wiki source references are invalid");
}

}  // namespace store_test
}  // namespace talix::memory::wiki
