// Importing a conversation file with versions and attachments on a real
// database file: killed before its last commit it leaves nothing shown and
// the next openings take what it wrote away, and once it
// ends the conversation is whole: its shown line, its versions, its
// attachments sealed in their own rows and its words found by the search.
// A long file is written in steps: hidden until the last, removed whole
// when stopped or killed at any step.
#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>
#include <set>

#include "open_store_fixture.h"
#include "ruvek/store/conversation_files.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"

namespace talix::ruvek::store {
namespace conversation_import_test {

// A first question asked twice (the second wording shown), each carrying
// the same rota, and an answer to each.
constexpr std::string_view ROTA_FILE = R"({
  "format": "talix-os.ruvek-conversation", "version": 1,
  "conversation": {"conversationId": "c-old", "title": "Lighthouse rota",
                   "createdAt": "2026-03-01T09:00:00.000Z", "updatedAt": "2026-03-01T09:05:00.000Z"},
  "messageCount": 4,
  "messages": [
    {"messageId": "q1", "runId": null, "role": "user", "content": "Who keeps the lamp lit?",
     "status": "completed", "metadata": {}, "createdAt": "2026-03-01T09:00:00.000Z",
     "parentMessageId": null, "onPath": false, "shown": false,
     "attachments": [{"name": "rota.csv", "kind": "text", "mediaType": "text/csv", "size": 20,
                      "redactions": 0, "content": "day,keeper\nmon,ilse\n"}]},
    {"messageId": "a1", "runId": null, "role": "assistant", "content": "Ilse on Mondays.",
     "status": "completed", "metadata": {}, "createdAt": "2026-03-01T09:01:00.000Z",
     "parentMessageId": "q1", "onPath": false, "shown": true},
    {"messageId": "q2", "runId": null, "role": "user", "content": "Who sounds the foghorn?",
     "status": "completed", "metadata": {"editOf": "q1"}, "createdAt": "2026-03-01T09:02:00.000Z",
     "parentMessageId": null, "onPath": true, "shown": true,
     "attachments": [{"name": "rota.csv", "kind": "text", "mediaType": "text/csv", "size": 20,
                      "redactions": 0, "content": "day,keeper\nmon,ilse\n"}]},
    {"messageId": "a2", "runId": null, "role": "assistant", "content": "Tomas, at dusk.",
     "status": "completed", "metadata": {}, "createdAt": "2026-03-01T09:03:00.000Z",
     "parentMessageId": "q2", "onPath": true, "shown": true}
  ],
  "runs": [], "toolCalls": []
})";

class RuvekConversationImportTest : public testing_support::OpenRuvekStoreTest {
protected:
    std::filesystem::path rota_file() {
        const auto path = std::filesystem::path(db_path()).parent_path() / "rota.json";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << ROTA_FILE;
        return path;
    }
    // Every row an import writes, counted.
    std::string written() {
        std::string out = footprint();
        for (const char* table : {"ruvek_message_attachments", "ruvek_search_message_words_docsize",
                                  "ruvek_search_title_words_docsize", "ruvek_search_pending",
                                  "ruvek_conversation_imports"})
            out += std::string(table) + "=" + std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
        return out;
    }
};

TEST_F(RuvekConversationImportTest, KilledBeforeItsLastCommitItLeavesNothingAndEndedItLeavesTheWhole) {
    const auto path = rota_file();
    const std::string before = written();
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "import", "account.3", path.string()},
        "ruvek_store.conversation_import_written", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    // What it wrote stays hidden, and the openings after take it away.
    auto reopened = open_store();
    ASSERT_TRUE(reopened) << reopened.error();
    for (int opening = 0; opening < 10 && count("SELECT COUNT(*) FROM ruvek_conversation_imports") > 0; ++opening) {
        EXPECT_EQ(reopened->conversations().value().size(), 0u);
        reopened = open_store();
        ASSERT_TRUE(reopened) << reopened.error();
    }
    EXPECT_EQ(written(), before);
    EXPECT_EQ(reopened->conversations().value().size(), 0u);

    auto imported = import_conversation(*reopened, path);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->title, "Lighthouse rota");
    const types::RuvekConversation view = reopened->conversation(imported->conversation_id).value();
    ASSERT_EQ(view.messages.size(), 2u);
    EXPECT_EQ(view.messages[0].content, "Who sounds the foghorn?");
    EXPECT_EQ(view.messages[1].content, "Tomas, at dusk.");
    // The shown question is the second of two; the earlier one is a step back.
    ASSERT_EQ(view.versions.size(), 1u);
    EXPECT_EQ(view.versions[0].message_id, view.messages[0].message_id);
    EXPECT_EQ(view.versions[0].index, 2);
    EXPECT_EQ(view.versions[0].count, 2);
    ASSERT_TRUE(view.versions[0].previous_message_id);
    // The metadata names the new records, never the file's.
    EXPECT_EQ(view.messages[0].metadata.at("editOf"), *view.versions[0].previous_message_id);
    const json::Value& listed = view.messages[0].metadata.at("attachments");
    ASSERT_EQ(listed.size(), 1u);
    const attachments::ReadAttachment rota =
        reopened->attachment(listed[0].at("attachmentId").get<std::string>()).value();
    EXPECT_EQ(rota.name, "rota.csv");
    EXPECT_EQ(rota.text, "day,keeper\nmon,ilse\n");
    EXPECT_EQ(rota.size, 20u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_message_attachments WHERE conversation_id = '" +
                    imported->conversation_id + "'"),
              2);

    // Shown again, the earlier version brings back its own answer.
    ASSERT_TRUE(reopened->show_message_version(imported->conversation_id, *view.versions[0].previous_message_id));
    const types::RuvekConversation earlier = reopened->conversation(imported->conversation_id).value();
    ASSERT_EQ(earlier.messages.size(), 2u);
    EXPECT_EQ(earlier.messages[0].content, "Who keeps the lamp lit?");
    EXPECT_EQ(earlier.messages[1].content, "Ilse on Mondays.");

    // The title is indexed with the import, the messages after it in the
    // background steps; until those are taken the search says so.
    EXPECT_FALSE(reopened->search_index_complete().value());
    EXPECT_EQ(reopened->search_conversations("lighthouse").value().size(), 1u);
    EXPECT_TRUE(reopened->search_conversations("foghorn").value().empty());
    for (int slice = 0; slice < 10 && !reopened->search_index_complete().value(); ++slice) {
        auto sliced = reopened->search_index_slice(std::chrono::milliseconds(50));
        ASSERT_TRUE(sliced) << sliced.error();
    }
    EXPECT_TRUE(reopened->search_index_complete().value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_search_pending"), 0);
    // Then the title and the words of every version.
    struct Query {
        const char* words;
        bool title;
    };
    for (const Query& q : {Query{"lighthouse", true}, Query{"foghorn", false}, Query{"lamp lit", false},
                           Query{"dusk", false}, Query{"ilse mondays", false}}) {
        SCOPED_TRACE(q.words);
        const auto results = reopened->search_conversations(q.words).value();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].conversation_id, imported->conversation_id);
        EXPECT_EQ(results[0].message_id.has_value(), !q.title);
    }
}


// `exchanges` questions each answered by a run, with a file on every third
// question; first of all a long answer whose run was asked by the sixth
// message, so the first step must reach that far (a hand-made order).
std::string long_file(int exchanges) {
    json::Value messages = json::Value::array();
    json::Value runs = json::Value::array();
    const auto run = [](const std::string& id, const std::string& requester) {
        return json::Value{{"runId", id},         {"requesterMessageId", requester}, {"attempt", 1},
                           {"provider", "openai"}, {"providerMethod", "api_key"},     {"model", "m"},
                           {"status", "completed"}, {"createdAt", "2026-03-01T09:00:00.000Z"},
                           {"updatedAt", "2026-03-01T09:00:00.000Z"}};
    };
    const auto message = [](const std::string& id, const std::string& role, const std::string& content,
                            const std::optional<std::string>& run_id) {
        json::Value m{{"messageId", id}, {"role", role},         {"content", content},
                      {"status", "completed"}, {"metadata", json::Value::object()},
                      {"createdAt", "2026-03-01T09:00:00.000Z"}};
        m["runId"] = run_id ? json::Value(*run_id) : json::Value(nullptr);
        return m;
    };
    // Long enough that taking it away empties its sealed payload first.
    messages.push_back(message("early", "assistant", "An early word about the tides. " + std::string(4000, 'w'),
                               "r-early"));
    runs.push_back(run("r-early", "q2"));
    for (int i = 0; i < exchanges; ++i) {
        const std::string n = std::to_string(i);
        json::Value q = message("q" + n, "user", "Harbour question " + n + " about the tides?", std::nullopt);
        if (i % 3 == 0)
            q["attachments"] = json::Value::array({json::Value{{"name", "tide-" + n + ".txt"},
                                                               {"kind", "text"},
                                                               {"mediaType", "text/plain"},
                                                               {"size", 9},
                                                               {"redactions", 0},
                                                               {"content", "high tide"}}});
        messages.push_back(std::move(q));
        messages.push_back(message("a" + n, "assistant", "Harbour answer " + n + ": at dawn.", "r" + n));
        runs.push_back(run("r" + n, "q" + n));
    }
    json::Value file{{"format", "talix-os.ruvek-conversation"},
                     {"version", 1},
                     {"conversation",
                      {{"conversationId", "c-long"}, {"title", "Harbour tides"},
                       {"createdAt", "2026-03-01T09:00:00.000Z"}}},
                     {"messageCount", messages.size()},
                     {"runs", runs},
                     {"toolCalls", json::Value::array()}};
    file["messages"] = std::move(messages);
    return *json::write_compact(file);
}

class SteppedImportTest : public RuvekConversationImportTest {
protected:
    static constexpr int EXCHANGES = 9;
    static constexpr std::size_t STEP_MESSAGES = 3;

    std::filesystem::path long_path() {
        const auto path = std::filesystem::path(db_path()).parent_path() / "long.json";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << long_file(EXCHANGES);
        return path;
    }
    // Nothing of the import is shown: not listed, not found.
    void expect_hidden(RuvekStore& s) {
        EXPECT_TRUE(s.conversations().value().empty());
        EXPECT_TRUE(s.search_conversations("harbour").value().empty());
    }
};

TEST_F(SteppedImportTest, StepsWriteTheFileHiddenUntilTheLastShowsItWhole) {
    const auto path = long_path();
    std::vector<std::int64_t> seen;
    std::string hidden_id;
    auto imported = import_conversation(
        store(), path,
        [&](std::int64_t done, std::int64_t total) {
            EXPECT_EQ(total, 2 * EXCHANGES + 1);
            seen.push_back(done);
            // Between two steps the record says how far it came, the rows are
            // there, and nothing reads them.
            if (done == 0) return;
            hidden_id = text("SELECT conversation_id FROM ruvek_conversation_imports");
            EXPECT_EQ(count("SELECT written FROM ruvek_conversation_imports"), done);
            EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_messages"), done);
            expect_hidden(store());
            EXPECT_FALSE(store().conversation(hidden_id));
            EXPECT_FALSE(store().rename_conversation(hidden_id, "Renamed"));
        },
        {}, {.messages = STEP_MESSAGES});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->conversation_id, hidden_id);
    // The first step reaches the question the early answer's run was asked
    // by (q2, the sixth message); the others take three messages at most.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], 0);
    EXPECT_EQ(seen[1], 6);
    for (std::size_t i = 2; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(seen[i], seen[i - 1]);
        EXPECT_LE(seen[i] - seen[i - 1], static_cast<std::int64_t>(STEP_MESSAGES));
    }
    EXPECT_EQ(seen.back(), 2 * EXCHANGES + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_imports"), 0);
    ASSERT_EQ(store().conversations().value().size(), 1u);
    const types::RuvekConversation view = store().conversation(imported->conversation_id).value();
    EXPECT_EQ(view.messages.size(), static_cast<std::size_t>(2 * EXCHANGES + 1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_runs"), EXCHANGES + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_message_attachments"), 3);
    EXPECT_EQ(store().search_conversations("tides").value().size(), 1u);
}

TEST_F(SteppedImportTest, StoppedOrFailedBetweenStepsItTakesAwayWhatItWrote) {
    const auto path = long_path();
    const std::string before = written();
    struct Case {
        const char* name;
        int steps_before;  // steps written when it ends
        bool stop;         // Stop pressed, else a step's store cannot be had
    };
    for (const Case& c : {Case{"stopped after one step", 1, true}, Case{"stopped after three", 3, true},
                          Case{"failed after two", 2, false}}) {
        SCOPED_TRACE(c.name);
        int steps = 0;
        const ImportStoreRunner runner = [&](const ImportStep& step) -> Result<void> {
            if (!c.stop && steps > c.steps_before) return fail("The store could not be opened");
            return step(store());
        };
        const auto file = read_import_file(path).value();
        auto imported = import_conversation_in_steps(
            runner, file,
            [&](std::int64_t done, std::int64_t) {
                if (done > 0) ++steps;
            },
            [&] { return c.stop && steps >= c.steps_before; }, {.messages = STEP_MESSAGES});
        ASSERT_FALSE(imported);
        if (c.stop) {
            EXPECT_EQ(imported.error(), IMPORT_STOPPED);
            EXPECT_EQ(steps, c.steps_before);
            EXPECT_EQ(written(), before);
            continue;
        }
        EXPECT_EQ(imported.error(), "The store could not be opened");
        // The removal could not have the store either: the rows stay hidden
        // until a later opening takes them away, a bounded step each.
        expect_hidden(store());
        EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_imports"), 1);
        for (int opening = 0; opening < 50 && count("SELECT COUNT(*) FROM ruvek_conversation_imports") > 0;
             ++opening) {
            auto reopened = open_store();
            ASSERT_TRUE(reopened) << reopened.error();
            expect_hidden(*reopened);
        }
        EXPECT_EQ(written(), before);
    }
}

// A process killed at every step of an import (before and after each
// commit, and in the removal after a Stop) leaves a hidden half-import or
// nothing; the openings that follow take it away, and nothing of it is
// ever shown meanwhile.
TEST_F(SteppedImportTest, KilledAtEveryStepTheNextOpeningsTakeTheHalfImportAway) {
    const auto path = long_path();
    // How many steps the file takes, from an import run here and deleted.
    int steps = 0;
    {
        auto whole = import_conversation(
            store(), path, [&](std::int64_t done, std::int64_t) { steps += done > 0 ? 1 : 0; }, {},
            {.messages = STEP_MESSAGES});
        ASSERT_TRUE(whole) << whole.error();
        ASSERT_TRUE(store().delete_conversation(whole->conversation_id));
    }
    ASSERT_GE(steps, 4);
    const std::string before = written();
    struct Case {
        std::string failpoint;
        int arm_after;
        const char* mode;
    };
    std::vector<Case> cases = {{"ruvek_store.conversation_import_begun", 0, "import"},
                               {"ruvek_store.conversation_import_written", 0, "import"},
                               {"ruvek_store.conversation_import_removal_step", 2, "import-stopped"}};
    for (int k = 0; k < steps; ++k) {
        cases.push_back({"ruvek_store.conversation_import_step_written", k, "import"});
        cases.push_back({"ruvek_store.conversation_import_step_committed", k, "import"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failpoint + " after " + std::to_string(c.arm_after) + " steps");
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), c.mode, "account.3",
             path.string()},
            c.failpoint, failpoint::Action::exit,
            {{"TALIX_TEST_IMPORT_STEP_MESSAGES", std::to_string(STEP_MESSAGES)},
             {"TALIX_TEST_ARM_AFTER_STEPS", std::to_string(c.arm_after)}});
        ASSERT_TRUE(stopped) << stopped.error();
        int openings = 0;
        while (count("SELECT COUNT(*) FROM ruvek_conversation_imports") > 0 && openings < 100) {
            auto reopened = open_store();
            ASSERT_TRUE(reopened) << reopened.error();
            expect_hidden(*reopened);
            ++openings;
        }
        EXPECT_EQ(written(), before);
    }
}

}  // namespace conversation_import_test
}  // namespace talix::ruvek::store
