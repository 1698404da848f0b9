// The composer's drafts through the real dispatcher: one per conversation
// and one for the conversation the next message starts, sealed at rest,
// kept across a new opening of the store (a restart), per account, dropped
// by blank content and gone with their conversation's delete.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ruvek/store/store.h"
#include "command_fixture.h"
#include "support/file_text.h"

namespace talix::ruvek::commands::test {
namespace draft_commands_test {

class Drafts : public RuvekCommands {
protected:
    std::string created(const char* title) {
        auto made = call("create_ruvek_conversation", {{"input", {{"title", title}}}});
        EXPECT_TRUE(made.ok) << made.error();
        return made.ok ? made.value["conversationId"].get<std::string>() : std::string();
    }
    Answer save(const std::optional<std::string>& conversation, const std::string& content) {
        json::Value input{{"content", content}};
        if (conversation) input["conversationId"] = *conversation;
        return call("save_ruvek_draft", {{"input", input}});
    }
    // The draft's content as read back, or "(unread: <error>)".
    std::string read(const std::optional<std::string>& conversation) {
        json::Value args = json::Value::object();
        if (conversation) args["conversationId"] = *conversation;
        auto answer = call("read_ruvek_draft", args);
        if (!answer.ok) return "(unread: " + answer.error() + ")";
        return answer.value["content"].get<std::string>();
    }
    // Every byte the workspace holds on disk, the database's log included.
    std::string workspace_bytes() {
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root))
            if (entry.is_regular_file()) all += talix::test::file_text(entry.path());
        return all;
    }
};

TEST_F(Drafts, EachConversationKeepsItsOwnDraftSealedAndAfterARestart) {
    const std::string trip = created("Trip");
    const std::string garden = created("Garden");
    const std::string trip_words = "Remind me to book the ferry to Qwertzuiop island";
    const std::string garden_words = "Which tomatoes grow near Plonkavista lake";
    const std::string new_words = "A question for Zyxwvutsr that starts a new conversation";

    auto kept = save(trip, trip_words);
    ASSERT_TRUE(kept.ok) << kept.error();
    EXPECT_EQ(kept.value["conversationId"], trip);
    EXPECT_EQ(kept.value["content"], trip_words);
    EXPECT_TRUE(kept.value["updatedAt"].is_string());
    ASSERT_TRUE(save(garden, garden_words).ok);
    ASSERT_TRUE(save(std::nullopt, new_words).ok);

    EXPECT_EQ(read(trip), trip_words);
    EXPECT_EQ(read(garden), garden_words);
    EXPECT_EQ(read(std::nullopt), new_words);

    // No word of a draft is on disk in clear.
    const std::string bytes = workspace_bytes();
    for (const char* word : {"Qwertzuiop", "Plonkavista", "Zyxwvutsr"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(bytes.find(word), std::string::npos);
    }

    // A new opening of the store, as after a restart, reads them back.
    auto reopened = integration::RuvekCommandState::production(m_root, nullptr);
    ASSERT_TRUE(reopened) << reopened.error();
    auto after = (*reopened)->with_active_store([&](store::RuvekStore& store, const ActiveAccountAuthority&) {
        return store.draft(trip);
    });
    ASSERT_TRUE(after) << after.error();
    ASSERT_TRUE(after->has_value());
    EXPECT_EQ((*after)->content, trip_words);

    // Typed again, the draft is replaced; blank content drops it.
    ASSERT_TRUE(save(trip, trip_words + " at nine").ok);
    EXPECT_EQ(read(trip), trip_words + " at nine");
    auto dropped = save(trip, " \n\t ");
    ASSERT_TRUE(dropped.ok) << dropped.error();
    EXPECT_EQ(dropped.value["content"], "");
    EXPECT_TRUE(dropped.value["updatedAt"].is_null());
    EXPECT_EQ(read(trip), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_drafts"), 2);
}

TEST_F(Drafts, ADeletedConversationTakesItsDraftAndOtherAccountsSeeNone) {
    const std::string mine = created("Account 7's");
    ASSERT_TRUE(save(mine, "half a thought").ok);
    ASSERT_TRUE(save(std::nullopt, "a new one").ok);

    sign_in(8);
    EXPECT_EQ(read(std::nullopt), "");
    const struct {
        const char* name;
        std::string id;
    } refused[] = {
        {"another account's conversation", mine},
        {"an id no conversation has", "ruvek-conversation-none"},
        {"an injection", "x' OR '1'='1"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        auto answer = save(row.id, "words");
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), store::CONVERSATION_NOT_FOUND);
        EXPECT_EQ(read(row.id), "");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_drafts"), 2);

    sign_in(7);
    EXPECT_EQ(read(mine), "half a thought");
    auto deleted = call("delete_ruvek_conversation", {{"input", {{"conversationId", mine}}}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_drafts WHERE conversation_id <> ''"), 0);
    // The draft of the conversation not started yet is no conversation's.
    EXPECT_EQ(read(std::nullopt), "a new one");
}

TEST_F(Drafts, ADraftLongerThanIsKeptIsRefusedAndTheOneBeforeStays) {
    const std::string id = created("Long");
    ASSERT_TRUE(save(id, "the draft before").ok);
    auto refused = save(id, std::string(store::DRAFT_LIMIT + 1, 'a'));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), store::DRAFT_TOO_LONG);
    EXPECT_EQ(read(id), "the draft before");
    // At the limit it is kept whole.
    const std::string longest(store::DRAFT_LIMIT, 'b');
    ASSERT_TRUE(save(id, longest).ok);
    EXPECT_EQ(read(id), longest);
}

}  // namespace draft_commands_test
}  // namespace talix::ruvek::commands::test
