// The conversation search on a real database file: a table of queries
// (whole words, prefixes, case, non-ASCII folding, several words, no match),
// the refusals of a bad query or limit, an index that follows a new message,
// a rename and a delete, rows written before the index existed found after
// the stepwise background indexing (also after the indexing process was
// killed at any step), a search that takes no step of it, the rows of the
// first index moved over in steps killed at each one, and no word of a
// title or message written in clear anywhere in the database file or its
// log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "open_store_fixture.h"
#include "sqlite3.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace search_test {

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The excerpt's marked words, joined by "|".
std::string marked(const RuvekSearchResult& result) {
    std::string out;
    for (const search::Segment& piece : result.excerpt) {
        if (!piece.marked) continue;
        if (!out.empty()) out += "|";
        out += piece.text;
    }
    return out;
}

class RuvekSearchTest : public testing_support::OpenRuvekStoreTest {
protected:
    // Tags of the conversations and messages the fixture wrote, by id.
    std::map<std::string, std::string> m_tags;

    std::string conversation(const std::string& tag, const std::string& title) {
        auto made = store().create_conversation(title);
        EXPECT_TRUE(made) << made.error();
        m_tags[made->conversation_id] = tag;
        return made->conversation_id;
    }
    std::string message(const std::string& conversation_id, const std::string& tag, const std::string& role,
                        const std::string& content) {
        auto written = store().insert_message(conversation_id, std::nullopt, std::nullopt, role, content, "completed",
                                              json::Value::object());
        EXPECT_TRUE(written) << written.error();
        m_tags[written->message_id] = tag;
        return written->message_id;
    }
    // "conversation/message:marked words" for each result, in order; a
    // title match has no message tag.
    std::string found(const std::string& query, std::optional<std::int64_t> limit = std::nullopt) {
        auto results = store().search_conversations(query, limit);
        if (!results) return "error: " + results.error();
        std::string out;
        for (const RuvekSearchResult& r : *results) {
            if (!out.empty()) out += " ";
            out += m_tags[r.conversation_id] + "/" + (r.message_id ? m_tags[*r.message_id] : "") + ":" + marked(r);
        }
        return out;
    }
    // Whether every older row is indexed: "yes", "no" or the error.
    std::string complete() {
        auto whole = store().search_index_complete();
        if (!whole) return "error: " + whole.error();
        return *whole ? "yes" : "no";
    }
    // The tags of the conversations found, sorted, each as often as it was found.
    std::vector<std::string> conversations_found(const std::string& query) {
        auto results = store().search_conversations(query);
        EXPECT_TRUE(results) << results.error();
        std::vector<std::string> out;
        if (results)
            for (const RuvekSearchResult& r : *results) out.push_back(m_tags[r.conversation_id]);
        std::sort(out.begin(), out.end());
        return out;
    }
    // As a database from before the index: its rows are there, the index is not.
    void forget_index() {
        ASSERT_TRUE(db().exec("DELETE FROM ruvek_search_terms;"
                              " INSERT INTO ruvek_search_index (ruvek_search_index) VALUES ('delete-all');"
                              " DELETE FROM ruvek_search_docs; DELETE FROM ruvek_search_accounts"));
    }
    // A restart (no key opened yet, a new store), then the background
    // slices until nothing is left to index.
    void restart_and_index_the_rest() {
        forget_opened_search_keys();
        auto reopened = open_store();
        ASSERT_TRUE(reopened) << reopened.error();
        m_ruvek.emplace(std::move(*reopened));
        for (int slice = 0; slice < 3 && complete() == "no"; ++slice) {
            auto whole = store().search_index_slice(std::chrono::seconds(10));
            ASSERT_TRUE(whole) << whole.error();
        }
        EXPECT_EQ(complete(), "yes");
    }
    void two_conversations() {
        const std::string trip = conversation("trip", "Trip to Zürich");
        message(trip, "ask", "user", "Where should we eat in ZÜRICH tonight?");
        message(trip, "tip", "assistant", "Try the fondue at Café Ñandú, near the lake.");
        message(trip, "system", "system", "tooling instructions");
        const std::string garden = conversation("garden", "Garden plans");
        message(garden, "plant", "user", "Plant tomatoes and basil this spring");
        message(garden, "street", "assistant", "The Straße was lined with TOMATO plants.");
    }
};

// Regression: the background indexing of an account with no conversation
// made its search key, so every start of a new account wrote to the database.
TEST_F(RuvekSearchTest, AnAccountWithNothingToIndexIsWholeWithNothingWritten) {
    forget_index();
    // Another connection's commit since the last look changes it.
    const std::int64_t before = count("PRAGMA data_version");
    auto whole = store().search_index_slice(std::chrono::seconds(10));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(*whole);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_accounts"), 0);
    EXPECT_EQ(count("PRAGMA data_version"), before);
    // Its first conversation makes the key and leaves nothing older to index.
    conversation("first", "First plans");
    EXPECT_EQ(complete(), "yes");
    EXPECT_EQ(found("plans"), "first/:plans");
}

TEST_F(RuvekSearchTest, QueriesFindTheConversationsWhoseWordsStartWithEveryQueryWord) {
    two_conversations();
    struct Case {
        const char* query;
        const char* expected;
    };
    const Case cases[] = {
        {"fondue", "trip/tip:fondue"},
        {"fond", "trip/tip:fondue"},
        {"FONDUE", "trip/tip:fondue"},
        {"zürich", "trip/:Zürich"},                 // the title comes before its messages
        {"ZÜRICH tonight", "trip/ask:ZÜRICH|tonight"},  // both words in one message, not the title
        {"café ñandú", "trip/tip:Café|Ñandú"},
        {"CAFÉ", "trip/tip:Café"},
        {"strasse", "garden/street:Straße"},         // ß folds to ss
        {"tomato", "garden/street:TOMATO"},          // the newest matching message of the conversation
        {"tomato basil", "garden/plant:tomatoes|basil"},
        {"plan", "garden/:plans"},
        {"tomatoes lake", ""},                       // no one message holds both
        {"tooling", ""},                             // only user and assistant messages are searched
        {"nothing", ""},
        {"t", ""},                                   // one letter alone looks nothing up
        {"'; DROP TABLE ruvek_messages; --", ""},
        {"the", "garden/street:The trip/tip:the|the"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(found(c.query), c.expected);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages"), 5);
}

TEST_F(RuvekSearchTest, ABadQueryOrLimitIsRefusedWithItsSentence) {
    two_conversations();
    struct Case {
        std::string query;
        std::optional<std::int64_t> limit;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"", std::nullopt, search::QUERY_EMPTY},
        {" \t\n", std::nullopt, search::QUERY_EMPTY},
        {std::string(201, 'a'), std::nullopt, search::QUERY_TOO_LONG},
        {"fondue\xff", std::nullopt, search::QUERY_INVALID},
        {"fondue", 0, search::LIMIT_INVALID},
        {"fondue", 51, search::LIMIT_INVALID},
        {"fondue", -3, search::LIMIT_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 20));
        auto results = store().search_conversations(c.query, c.limit);
        ASSERT_FALSE(results);
        EXPECT_EQ(results.error(), c.sentence);
    }
    EXPECT_EQ(found(std::string(200, 'a')), "");
    EXPECT_EQ(found("fondue", 50), "trip/tip:fondue");
}

TEST_F(RuvekSearchTest, TheLimitKeepsTheNewestConversations) {
    for (const char* tag : {"one", "two", "three"}) message(conversation(tag, tag), tag, "user", "shared topic");
    EXPECT_EQ(found("shared", 2), "three/three:shared two/two:shared");
    EXPECT_EQ(found("topic"), "three/three:topic two/two:topic one/one:topic");
}

TEST_F(RuvekSearchTest, TheIndexFollowsNewMessagesRenamesAndDeletes) {
    two_conversations();
    std::string trip_id, garden_id;
    for (const auto& [id, tag] : m_tags) {
        if (tag == "trip") trip_id = id;
        if (tag == "garden") garden_id = id;
    }
    message(garden_id, "later", "user", "Harvest schedule please");
    EXPECT_EQ(found("harvest"), "garden/later:Harvest");

    ASSERT_TRUE(store().rename_conversation(trip_id, "Holiday in Bern"));
    EXPECT_EQ(found("zürich"), "trip/ask:ZÜRICH");  // the message still says it; the title no longer does
    EXPECT_EQ(found("bern"), "trip/:Bern");
    EXPECT_EQ(found("holi"), "trip/:Holiday");

    ASSERT_TRUE(store().delete_conversation(garden_id));
    EXPECT_EQ(found("harvest"), "");
    EXPECT_EQ(found("the"), "trip/tip:the|the");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_docs WHERE conversation_id = '" + garden_id + "'"), 0);
    // Each indexed row is a document's, and the deleted ones' are gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_index_docsize WHERE id NOT IN (SELECT doc FROM ruvek_search_docs)"),
              0);
    EXPECT_GT(count("SELECT COUNT(*) FROM ruvek_search_index_docsize s JOIN ruvek_search_docs d ON d.doc = s.id"
                    " WHERE d.conversation_id = '" + trip_id + "'"),
              0);
}

TEST_F(RuvekSearchTest, RowsWrittenBeforeTheIndexAreIndexedInStepsThatResume) {
    two_conversations();
    // An account whose rows were all indexed as they were written has
    // nothing older to take in.
    EXPECT_EQ(text("SELECT backfill_phase FROM ruvek_search_accounts"), "done");
    auto nothing = store().index_older_rows(1);
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_TRUE(*nothing);
    forget_index();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_index_docsize"), 0);
    // Two conversations, then four user and assistant messages, one a step;
    // each step records where the next begins.
    std::vector<std::string> phases;
    for (int step = 0; step < 12; ++step) {
        auto done = store().index_older_rows(1);
        ASSERT_TRUE(done) << done.error();
        phases.push_back(text("SELECT backfill_phase FROM ruvek_search_accounts"));
        if (*done) break;
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"titles", "titles", "messages", "messages", "messages", "messages",
                                                "messages", "done"}));
    EXPECT_EQ(found("fondue"), "trip/tip:fondue");
    EXPECT_EQ(found("zürich"), "trip/:Zürich");

    // A search takes no step (the fault this guards against: every search
    // during the indexing waited for a step of it): it answers from what is
    // indexed, writes nothing and says the index is not whole; the
    // background slices index the rest.
    forget_index();
    EXPECT_EQ(complete(), "no");
    const auto own_changes = [&] { return sqlite3_total_changes64(store().connection().handle()); };
    const std::int64_t before = own_changes();
    for (const char* query : {"tomato basil", "garden", "fondue"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(found(query), "");
        EXPECT_EQ(complete(), "no");
    }
    EXPECT_EQ(own_changes(), before);
    std::vector<bool> slices;
    for (int slice = 0; slice < 10 && complete() == "no"; ++slice) {
        auto whole = store().search_index_slice(std::chrono::milliseconds(0));
        ASSERT_TRUE(whole) << whole.error();
        slices.push_back(*whole);
    }
    // A slice without time takes one step that leaves work: the titles
    // (nothing of the first index to move), then the messages (nothing
    // imported to index).
    EXPECT_EQ(slices, (std::vector<bool>{false, true}));
    EXPECT_EQ(complete(), "yes");
    EXPECT_TRUE(search_index_known_whole(db_path(), "account.3"));
    EXPECT_EQ(found("garden"), "garden/:Garden");
    EXPECT_EQ(found("tomato basil"), "garden/plant:tomatoes|basil");
}

TEST_F(RuvekSearchTest, IndexingOlderRowsKilledAtAnyStepResumesAndFindsEveryConversationOnce) {
    // Four conversations of a user and an assistant message each (and a
    // system message, never indexed): four titles, then eight messages.
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        ids.push_back(conversation("c" + n, "Voyage " + n));
        message(ids.back(), "q" + n, "user", "shared marker" + n + " question");
        message(ids.back(), "a" + n, "assistant", "shared answer" + n);
        message(ids.back(), "s" + n, "system", "shared hidden" + n);
    }
    // With one row a step: four title steps and one that finds no more, then
    // eight message steps and the one that ends the indexing.
    const struct {
        int committed;
        const char* phase_left;
    } cases[] = {{0, "<none>"}, {3, "titles"}, {4, "titles"}, {9, "messages"}, {13, "messages"}};
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER);
    for (const auto& c : cases) {
        SCOPED_TRACE("killed after " + std::to_string(c.committed) + " steps");
        forget_index();
        if (c.committed > 0) {
            auto ran = talix::test::run_command({helper, db_path(), "index", "account.3", std::to_string(c.committed)},
                                                std::chrono::seconds(60));
            ASSERT_TRUE(ran) << ran.error();
            ASSERT_EQ(ran->exit_code, 0) << ran->output;
        }
        auto stopped = talix::test::run_to_failpoint({helper, db_path(), "index", "account.3", "100"},
                                                     "ruvek_store.search_index_step_written", failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        // The steps before the kill stand; the one it stopped is not there.
        EXPECT_EQ(text("SELECT backfill_phase FROM ruvek_search_accounts"), c.phase_left);

        // The background indexing takes what is left: the titles, then the messages.
        restart_and_index_the_rest();
        // Every conversation, none twice (the rows were indexed in the order
        // of their ids, not as they were written).
        const std::vector<std::string> all = {"c0", "c1", "c2", "c3"};
        EXPECT_EQ(conversations_found("voyage"), all);
        EXPECT_EQ(conversations_found("shared"), all);
        for (int i = 0; i < 4; ++i) {
            const std::string n = std::to_string(i);
            EXPECT_EQ(found("marker" + n), "c" + n + "/q" + n + ":marker" + n);
            EXPECT_EQ(found("answer" + n), "c" + n + "/a" + n + ":answer" + n);
            EXPECT_EQ(found("hidden" + n), "");
        }
        EXPECT_EQ(text("SELECT backfill_phase FROM ruvek_search_accounts"), "done");
        // Each title and message numbered once, every word row naming one of them.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_docs"), 12);
        EXPECT_EQ(count("SELECT COUNT(DISTINCT conversation_id || '/' || message_id) FROM ruvek_search_docs"), 12);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_index_docsize"), 12);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_index_docsize WHERE id NOT IN"
                        " (SELECT doc FROM ruvek_search_docs)"),
                  0);
    }
}

// A database of the first index (a row per document and word-prefix
// digest) moves to the compact one in steps of whole documents, each
// recording the first document left; killed at any step, it resumes from
// there, and every query finds what it found before, each document once.
TEST_F(RuvekSearchTest, TheFirstIndexMovesInStepsKilledAtAnyStepAndResumed) {
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        const std::string id = conversation("c" + n, "Harbour " + n);
        message(id, "q" + n, "user", "lantern keeper" + n + " question");
        message(id, "a" + n, "assistant", "lantern answer" + n);
    }
    const std::vector<std::string> queries = {"harbour", "lantern", "keeper1", "answer2", "lant ques", "harb 0"};
    std::map<std::string, std::string> expected;
    for (const std::string& q : queries) expected[q] = found(q);
    ASSERT_EQ(expected["lantern"], "c2/a2:lantern c1/a1:lantern c0/a0:lantern");
    // The first index's rows as that version wrote them: the digest of each
    // token, its kind and its document, under the account.
    ASSERT_TRUE(db().exec(
        "CREATE VIRTUAL TABLE temp.first_rows USING fts5vocab(main, ruvek_search_index, 'instance');"
        " CREATE TEMP TABLE first_index AS SELECT d.owner_account_ref AS owner, unhex(substr(v.term, 2)) AS term,"
        " CASE substr(v.term, 1, 1) WHEN 't' THEN 0 ELSE 1 END AS kind, v.doc AS doc"
        " FROM temp.first_rows v JOIN ruvek_search_docs d ON d.doc = v.doc;"
        " DROP TABLE temp.first_rows"));
    const std::int64_t rows = count("SELECT COUNT(*) FROM temp.first_index");
    ASSERT_GT(rows, 40);
    const std::int64_t documents = count("SELECT COUNT(*) FROM ruvek_search_docs");
    ASSERT_EQ(documents, 9);
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER);
    for (const int committed : {0, 1, 4, 8}) {
        SCOPED_TRACE("killed after " + std::to_string(committed) + " steps");
        ASSERT_TRUE(db().exec(
            "INSERT INTO ruvek_search_index (ruvek_search_index) VALUES ('delete-all'); DELETE FROM ruvek_search_terms;"
            " INSERT INTO ruvek_search_terms SELECT owner, term, kind, doc FROM temp.first_index;"
            " UPDATE ruvek_search_conversion SET next_doc = 0"));
        EXPECT_EQ(complete(), "no");
        if (committed > 0) {
            auto ran = talix::test::run_command(
                {helper, db_path(), "convert", "account.3", std::to_string(committed)}, std::chrono::seconds(60));
            ASSERT_TRUE(ran) << ran.error();
            ASSERT_EQ(ran->exit_code, 0) << ran->output;
        }
        const std::int64_t next = count("SELECT next_doc FROM ruvek_search_conversion");
        auto stopped = talix::test::run_to_failpoint({helper, db_path(), "convert", "account.3", "100"},
                                                     "ruvek_store.search_conversion_step_written",
                                                     failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        // The steps before the kill stand, each a whole document; the one it
        // stopped is not there.
        EXPECT_EQ(count("SELECT next_doc FROM ruvek_search_conversion"), next);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_index_docsize"), committed);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_terms WHERE doc < " + std::to_string(next)), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_terms WHERE doc >= " + std::to_string(next)),
                  count("SELECT COUNT(*) FROM temp.first_index WHERE doc >= " + std::to_string(next)));

        restart_and_index_the_rest();
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_terms"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_index_docsize"), documents);
        for (const std::string& q : queries) {
            SCOPED_TRACE(q);
            EXPECT_EQ(found(q), expected[q]);
        }
    }
}

TEST_F(RuvekSearchTest, NoWordOfATitleOrMessageIsWrittenInClear) {
    const std::string id = conversation("secret", "Quixotically zephyrous title");
    message(id, "m", "user", "The xylophonist jabberwocked vociferously");
    ASSERT_EQ(found("xylophonist jabber"), "secret/m:xylophonist|jabberwocked");
    ASSERT_EQ(found("zephyr"), "secret/:zephyrous");
    const std::string files = file_bytes(db_path()) + file_bytes(db_path() + "-wal");
    ASSERT_FALSE(files.empty());
    for (const char* word : {"xylophon", "xylophonist", "jabberwo", "vocifero", "quixotic", "zephyrou", "zephyr"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(files.find(word), std::string::npos);
        std::string upper = word;
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        EXPECT_EQ(files.find(upper), std::string::npos);
    }
}

}  // namespace search_test
}  // namespace talix::ruvek::store
