// Importing a conversation file with versions and attachments on a real
// database file: killed before its commit it leaves nothing, and once it
// ends the conversation is whole: its shown line, its versions, its
// attachments sealed in their own rows and its words found by the search.
#include <gtest/gtest.h>

#include <chrono>

#include <filesystem>
#include <fstream>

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
        for (const char* table : {"ruvek_message_attachments", "ruvek_search_docs", "ruvek_search_terms"})
            out += std::string(table) + "=" + std::to_string(count(std::string("SELECT COUNT(*) FROM ") + table)) + " ";
        return out;
    }
};

TEST_F(RuvekConversationImportTest, KilledBeforeItsCommitItLeavesNothingAndEndedItLeavesTheWhole) {
    const auto path = rota_file();
    const std::string before = written();
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUVEK_STORE_CRASH_HELPER), db_path(), "import", "account.3", path.string()},
        "ruvek_store.conversation_import_written", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    auto reopened = open_store();
    ASSERT_TRUE(reopened) << reopened.error();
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

}  // namespace conversation_import_test
}  // namespace talix::ruvek::store
