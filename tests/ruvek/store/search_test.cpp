// The conversation search on a real database file: a table of queries
// (whole words, prefixes, case, non-ASCII folding, several words, no match),
// the refusals of a bad query or limit, an index that follows a new message,
// a rename and a delete, rows written before the index existed found after
// the stepwise background indexing (also after the indexing process was
// killed at any step), a search that takes no step of it, the rows of the
// earlier form of the index indexed again in steps killed at several of
// them (searches answering from both meanwhile), rows holding every prefix
// (as written before three-letter prefixes were left out where their
// continuations find the word) answering as the leaner rows do, the
// candidate and step queries' plans, and no word of a title or message
// written in clear anywhere in the database file or its log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "base/unicode.h"
#include "open_store_fixture.h"
#include "ruvek/migrations/schema.h"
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
        ASSERT_TRUE(db().exec(
            "DELETE FROM ruvek_search_terms;"
            " INSERT INTO ruvek_search_index (ruvek_search_index) VALUES ('delete-all');"
            " INSERT INTO ruvek_search_message_words (ruvek_search_message_words) VALUES ('delete-all');"
            " INSERT INTO ruvek_search_title_words (ruvek_search_title_words) VALUES ('delete-all');"
            " DELETE FROM ruvek_search_docs; DELETE FROM ruvek_search_accounts"));
    }
    // Index rows that name no title or message of the database: none may be left.
    std::int64_t stray_rows() {
        return count("SELECT (SELECT COUNT(*) FROM ruvek_search_message_words_docsize"
                     " WHERE id NOT IN (SELECT rowid FROM ruvek_messages))"
                     " + (SELECT COUNT(*) FROM ruvek_search_title_words_docsize"
                     " WHERE id NOT IN (SELECT rowid FROM ruvek_conversations))");
    }
    std::int64_t indexed() {
        return count("SELECT (SELECT COUNT(*) FROM ruvek_search_message_words_docsize)"
                     " + (SELECT COUNT(*) FROM ruvek_search_title_words_docsize)");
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
    // Each indexed row is a title's or message's, and the deleted ones' are
    // gone (their rowids, which a later row may take, name nothing).
    EXPECT_EQ(stray_rows(), 0);
    EXPECT_EQ(indexed(), 3);  // the trip's title and its user and assistant messages
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_message_words_docsize s JOIN ruvek_messages m ON m.rowid = s.id"
                    " WHERE m.conversation_id = '" + trip_id + "'"),
              2);
    // A new conversation after the delete is found by its own words only.
    message(conversation("after", "Afterwards"), "fresh", "user", "Pumpkins");
    EXPECT_EQ(found("pumpkin"), "after/fresh:Pumpkins");
    EXPECT_EQ(found("harvest"), "");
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
        // Each title and message indexed once, every row naming one of them.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_title_words_docsize"), 4);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_message_words_docsize"), 8);
        EXPECT_EQ(stray_rows(), 0);
    }
}

// The account's search key, opened as the store opens it.
crypto::Bytes opened_search_key(storage::Connection& db, RuvekStore& store) {
    auto sealed = db.query_one("SELECT key_ciphertext FROM ruvek_search_accounts",
                               [](const storage::Statement& row) { return row.column_text(0); });
    EXPECT_TRUE(sealed && *sealed);
    if (!sealed || !*sealed) return {};
    const auto scope = store.field_cipher().operation_scope();
    auto hex = cipher::open_field(
        *scope, cipher::RuvekCipherContext::make("account.3", "search_index", "account.3", "key"), **sealed);
    EXPECT_TRUE(hex) << hex.error();
    auto key = crypto::hex_decode(hex.value_or(""));
    EXPECT_TRUE(key) << key.error();
    return key.value_or(crypto::Bytes{});
}

// Each title and each user or assistant message, opened, in the order they
// were written.
struct Document {
    std::string conversation_id;
    std::string message_id;  // empty for a title
    std::string text;
};
void opened_documents(storage::Connection& db, RuvekStore& store, std::vector<Document>& documents) {
    auto conversations = store.conversations();
    ASSERT_TRUE(conversations) << conversations.error();
    // Numbered oldest first, as they were written (the list is newest first).
    std::reverse(conversations->begin(), conversations->end());
    for (const auto& summary : *conversations) {
        documents.push_back({summary.conversation_id, "", summary.title});
        auto messages = db.query_all(
            "SELECT message_id FROM ruvek_messages WHERE conversation_id = ?1 AND role IN ('user', 'assistant')"
            " ORDER BY provider_order",
            [](const storage::Statement& row) { return row.column_text(0); }, summary.conversation_id);
        ASSERT_TRUE(messages) << messages.error();
        for (const std::string& id : *messages) {
            auto opened = store.message(id);
            ASSERT_TRUE(opened) << opened.error();
            documents.push_back({summary.conversation_id, id, opened->content});
        }
    }
}

// The earlier form of the index as the store wrote it: every title and
// message a numbered document, its tokens the kind's letter and 16 bytes of
// the same digests in hex, in a contentless table of their own; the lean
// rows gone, and the schema's step that starts the accounts' indexing over
// applied again (it only adds what is missing).
void write_earlier_form(storage::Connection& db, RuvekStore& store) {
    const crypto::Bytes key = opened_search_key(db, store);
    ASSERT_FALSE(key.empty());
    crypto::HmacSha256Keyed mac{crypto::ByteView(key)};
    const auto tokens = [&](char kind, const std::string& text) {
        std::string out;
        for (const std::string& prefix : search::index_prefixes(text)) {
            const crypto::HmacSha256 digest = mac.digest(prefix);
            if (!out.empty()) out += ' ';
            out += kind + crypto::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
        }
        return out;
    };
    std::vector<Document> documents;
    opened_documents(db, store, documents);
    ASSERT_TRUE(db.exec("INSERT INTO ruvek_search_message_words (ruvek_search_message_words) VALUES ('delete-all');"
                        " INSERT INTO ruvek_search_title_words (ruvek_search_title_words) VALUES ('delete-all');"
                        " INSERT INTO ruvek_search_index (ruvek_search_index) VALUES ('delete-all');"
                        " DELETE FROM ruvek_search_docs; UPDATE ruvek_search_accounts SET backfill_phase = 'done'"));
    for (const Document& d : documents) {
        ASSERT_TRUE(db.execute("INSERT INTO ruvek_search_docs (owner_account_ref, conversation_id, message_id)"
                               " VALUES ('account.3', ?1, ?2)",
                               d.conversation_id, d.message_id));
        ASSERT_TRUE(db.execute("INSERT INTO ruvek_search_index (rowid, tokens) VALUES (?1, ?2)",
                               db.last_insert_rowid(), tokens(d.message_id.empty() ? 't' : 'm', d.text)));
    }
    ASSERT_TRUE(db.exec(std::string(migrations::schema_text(25))));
}

// A database of the earlier index is indexed again in the background steps
// (one row a step here), each taking its documents' earlier rows away in
// its own transaction; killed at any step, it resumes from there. Searches
// meanwhile answer from both forms, each conversation once.
TEST_F(RuvekSearchTest, TheEarlierIndexIsIndexedAgainInStepsKilledAtAnyStepAndResumed) {
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        const std::string id = conversation("c" + n, "Harbour " + n);
        message(id, "q" + n, "user", "lantern keeper" + n + " question");
        message(id, "a" + n, "assistant", "lantern answer" + n);
    }
    const std::vector<std::string> queries = {"harbour", "lantern", "keeper1", "answer2", "lant ques", "harb 0", "lante"};
    std::map<std::string, std::string> expected;
    for (const std::string& q : queries) expected[q] = found(q);
    ASSERT_EQ(expected["lantern"], "c2/a2:lantern c1/a1:lantern c0/a0:lantern");
    ASSERT_EQ(expected["lante"], expected["lantern"]);
    const std::string helper = talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER);
    // Three titles and the step that finds no more, then six messages and
    // the step that ends the indexing.
    const struct {
        int committed;
        std::int64_t earlier_left;
    } cases[] = {{0, 9}, {1, 8}, {4, 6}, {8, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("killed after " + std::to_string(c.committed) + " steps");
        write_earlier_form(db(), store());
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_docs"), 9);
        EXPECT_EQ(text("SELECT backfill_phase FROM ruvek_search_accounts"), "titles");
        EXPECT_EQ(complete(), "no");
        // Before any step, the earlier form answers alone.
        for (const std::string& q : queries) {
            SCOPED_TRACE(q);
            EXPECT_EQ(found(q), expected[q]);
        }
        if (c.committed > 0) {
            auto ran = talix::test::run_command({helper, db_path(), "index", "account.3", std::to_string(c.committed)},
                                                std::chrono::seconds(60));
            ASSERT_TRUE(ran) << ran.error();
            ASSERT_EQ(ran->exit_code, 0) << ran->output;
        }
        auto stopped = talix::test::run_to_failpoint({helper, db_path(), "index", "account.3", "100"},
                                                     "ruvek_store.search_index_step_written", failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        // The steps before the kill stand, each document in one form only;
        // the one it stopped is not there.
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_docs"), c.earlier_left);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_index_docsize"), c.earlier_left);
        EXPECT_EQ(indexed() + c.earlier_left, 9);
        // Meanwhile a search finds every conversation once, from both forms.
        forget_opened_search_keys();
        EXPECT_EQ(conversations_found("lantern"), (std::vector<std::string>{"c0", "c1", "c2"}));
        EXPECT_EQ(conversations_found("harbour"), (std::vector<std::string>{"c0", "c1", "c2"}));
        EXPECT_EQ(found("keeper1"), expected["keeper1"]);
        EXPECT_EQ(complete(), "no");

        restart_and_index_the_rest();
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_docs"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_index_docsize"), 0);
        EXPECT_EQ(indexed(), 9);
        EXPECT_EQ(stray_rows(), 0);
        for (const std::string& q : queries) {
            SCOPED_TRACE(q);
            EXPECT_EQ(found(q), expected[q]);
        }
    }
}

// Five bits a letter of 8 bytes, as the index writes its tokens.
std::string token_base32(const std::uint8_t* bytes) {
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < 8; ++i) {
        acc = (acc << 8) | bytes[i];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(ALPHABET[(acc >> bits) & 31]);
        }
    }
    out.push_back(ALPHABET[(acc << (5 - bits)) & 31]);
    return out;
}

// Rows of the index as written before the three-letter prefix was left out
// where its continuation finds the word: each word's prefixes of every kept
// length. The documents' rows go whole and come again in that form.
void write_every_prefix(storage::Connection& db, RuvekStore& store) {
    const crypto::Bytes key = opened_search_key(db, store);
    ASSERT_FALSE(key.empty());
    crypto::HmacSha256Keyed mac{crypto::ByteView(key)};
    const auto tokens = [&](const std::string& text) {
        std::set<std::string> out;
        for (const search::Word& word : search::split_words(text)) {
            for (const std::size_t length : search::INDEXED_PREFIX_LENGTHS) {
                if (unicode::scalar_count(word.folded) < length) break;
                const crypto::HmacSha256 digest = mac.digest(unicode::first_scalars(word.folded, length));
                out.insert(token_base32(digest.data()));
            }
        }
        std::string joined;
        for (const std::string& t : out) joined += (joined.empty() ? "" : " ") + t;
        return joined;
    };
    ASSERT_TRUE(db.exec("INSERT INTO ruvek_search_message_words (ruvek_search_message_words) VALUES ('delete-all');"
                        " INSERT INTO ruvek_search_title_words (ruvek_search_title_words) VALUES ('delete-all')"));
    std::vector<Document> documents;
    opened_documents(db, store, documents);
    for (const Document& d : documents) {
        ASSERT_TRUE(db.execute(d.message_id.empty()
                                   ? "INSERT INTO ruvek_search_title_words (rowid, tokens) SELECT rowid, ?2"
                                     " FROM ruvek_conversations WHERE conversation_id = ?1"
                                   : "INSERT INTO ruvek_search_message_words (rowid, tokens) SELECT rowid, ?2"
                                     " FROM ruvek_messages WHERE message_id = ?1",
                               d.message_id.empty() ? d.conversation_id : d.message_id, tokens(d.text)));
    }
}

// A database whose rows hold every prefix (as written before) answers as
// one written now, three-letter queries among them, and so does a mix of
// both while a walk begun in the order of the rows' ids starts over from
// its reset mark.
TEST_F(RuvekSearchTest, RowsWithEveryPrefixAnswerAsTheLeanerRowsDo) {
    two_conversations();
    const std::string shed = conversation("shed", "Tomé's shed");
    message(shed, "paint", "user", "Paint the shed in tom2000 green, then café au lait");
    const char* queries[] = {"tom", "tomé", "tom2", "caf", "café", "zür", "zürich", "fon", "the", "tho", "bas", "th",
                             "str", "gre tom", "shed"};
    std::map<std::string, std::string> now;
    for (const char* q : queries) now[q] = found(q);
    // Three letters find the longer words through their continuations, and
    // the words whose fourth letter is none of them through their own.
    const std::map<std::string, std::string> three = {
        {"tom", "shed/:Tomé garden/street:TOMATO"}, {"tom2", "shed/paint:tom2000"},
        {"caf", "shed/paint:café trip/tip:Café"},   {"zür", "trip/:Zürich"},
        {"fon", "trip/tip:fondue"},                 {"str", "garden/street:Straße"},
        {"gre tom", "shed/paint:tom2000|green"},    {"tho", ""},
    };
    for (const auto& [q, expected] : three) {
        SCOPED_TRACE(q);
        EXPECT_EQ(now[q], expected);
    }

    write_every_prefix(db(), store());
    for (const char* q : queries) {
        SCOPED_TRACE(q);
        EXPECT_EQ(found(q), now[q]);
    }
    // A walk of the messages stopped at a row's id: the new step starts the
    // kind over and leaves every document in the new form.
    ASSERT_TRUE(db().exec("UPDATE ruvek_search_accounts SET backfill_phase = 'messages',"
                          " backfill_cursor = (SELECT MIN(message_id) FROM ruvek_messages)"));
    ASSERT_TRUE(db().exec(std::string(migrations::schema_text(27))));
    EXPECT_EQ(text("SELECT backfill_cursor FROM ruvek_search_accounts"), "");
    auto step = store().index_older_rows(2);
    ASSERT_TRUE(step) << step.error();
    EXPECT_FALSE(*step);
    for (const char* q : queries) {
        SCOPED_TRACE(q);
        EXPECT_EQ(found(q), now[q]);
    }
    restart_and_index_the_rest();
    EXPECT_EQ(stray_rows(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_message_words_docsize"), 5);
    for (const char* q : queries) {
        SCOPED_TRACE(q);
        EXPECT_EQ(found(q), now[q]);
    }
}

// The candidates of each kind are read from the full-text table and their
// rows by rowid, never by a scan of the account's messages; the background
// steps read their window of rows by rowid, never sorting the account's
// rows.
TEST_F(RuvekSearchTest, TheCandidateAndStepQueriesReadTheirRowsByRowid) {
    two_conversations();
    const struct {
        std::string sql;
        std::vector<std::string> plan;
    } steps[] = {
        {"SELECT " + std::string(MESSAGE_COLUMNS) +
             ", rowid FROM ruvek_messages WHERE rowid > ?2 AND rowid <= ?2 + ?4 AND +owner_account_ref = ?1"
             " AND role IN ('user', 'assistant') ORDER BY rowid LIMIT ?3",
         {"SEARCH ruvek_messages USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"}},
        {"SELECT " + std::string(CONVERSATION_COLUMNS) +
             ", rowid FROM ruvek_conversations WHERE rowid > ?2 AND rowid <= ?2 + ?4 AND +owner_account_ref = ?1"
             " ORDER BY rowid LIMIT ?3",
         {"SEARCH ruvek_conversations USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"}},
    };
    for (const auto& c : steps) {
        SCOPED_TRACE(c.sql);
        auto plan = db().query_all("EXPLAIN QUERY PLAN " + c.sql,
                                   [](const storage::Statement& row) { return row.column_text(3); });
        ASSERT_TRUE(plan) << plan.error();
        EXPECT_EQ(*plan, c.plan);
    }
    const struct {
        const char* sql;
        const char* table;
    } cases[] = {
        {"SELECT f.rowid, m.conversation_id, m.message_id FROM ruvek_search_message_words f"
         " JOIN ruvek_messages m ON m.rowid = f.rowid"
         " WHERE ruvek_search_message_words MATCH 'x' AND f.rowid < 9 AND m.owner_account_ref = 'account.3'"
         " ORDER BY f.rowid DESC LIMIT 64",
         "m"},
        {"SELECT f.rowid, c.conversation_id, '' FROM ruvek_search_title_words f"
         " JOIN ruvek_conversations c ON c.rowid = f.rowid"
         " WHERE ruvek_search_title_words MATCH 'x' AND f.rowid < 9 AND c.owner_account_ref = 'account.3'"
         " ORDER BY f.rowid DESC LIMIT 64",
         "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        auto plan = db().query_all("EXPLAIN QUERY PLAN " + std::string(c.sql),
                                   [](const storage::Statement& row) { return row.column_text(3); });
        ASSERT_TRUE(plan) << plan.error();
        ASSERT_EQ(plan->size(), 2u);
        EXPECT_TRUE((*plan)[0].starts_with("SCAN f VIRTUAL TABLE")) << (*plan)[0];
        EXPECT_EQ((*plan)[1], "SEARCH " + std::string(c.table) + " USING INTEGER PRIMARY KEY (rowid=?)");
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
