// The conversation the chat keeps open, per account, through the real
// dispatcher: the snapshot names the one kept, an unknown or another
// account's id is refused with nothing kept, and a deleted one is still
// named (the chat then opens the newest, not none).
#include <gtest/gtest.h>

#include <string>

#include "ruvek/store/store.h"
#include "command_fixture.h"

namespace talix::ruvek::commands::test {
namespace open_conversation_commands_test {

class OpenConversation : public RuvekCommands {
protected:
    std::string created(const char* title) {
        auto made = call("create_ruvek_conversation", {{"input", {{"title", title}}}});
        EXPECT_TRUE(made.ok) << made.error();
        return made.ok ? made.value["conversationId"].get<std::string>() : std::string();
    }
    // The snapshot's open conversation: its id, or "null".
    std::string kept() {
        auto snapshot = call("read_ruvek_runtime_snapshot");
        EXPECT_TRUE(snapshot.ok) << snapshot.error();
        if (!snapshot.ok) return "(unread)";
        const auto& open = snapshot.value["openConversationId"];
        return open.is_null() ? "null" : open.get<std::string>();
    }
    Answer remember(const std::string& id) { return call("remember_ruvek_open_conversation", {{"conversationId", id}}); }
};

TEST_F(OpenConversation, TheSnapshotNamesTheOneKeptEvenOnceDeleted) {
    EXPECT_EQ(kept(), "null");
    const std::string older = created("Older");
    const std::string newer = created("Newer");
    const std::string settings_stamp = text("SELECT updated_at FROM ruvek_runtime_settings").value_or("-");

    auto remembered = remember(" " + older + " ");
    ASSERT_TRUE(remembered.ok) << remembered.error();
    EXPECT_TRUE(remembered.value.is_null());
    EXPECT_EQ(kept(), older);
    // Keeping what is open is not a settings change.
    EXPECT_EQ(text("SELECT updated_at FROM ruvek_runtime_settings").value_or("-"), settings_stamp);
    ASSERT_TRUE(remember(newer).ok);
    EXPECT_EQ(kept(), newer);

    // Deleted, it is still named beside a list without it: the chat tells
    // "deleted" (open the newest) from "none kept" (open none).
    auto deleted = call("delete_ruvek_conversation", {{"input", {{"conversationId", newer}}}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_EQ(kept(), newer);
    auto snapshot = call("read_ruvek_runtime_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    ASSERT_EQ(snapshot.value["conversations"].size(), 1u);
    EXPECT_EQ(snapshot.value["conversations"][0]["conversationId"], older);
}

TEST_F(OpenConversation, AnIdTheAccountDoesNotHoldIsRefusedWithNothingKept) {
    const std::string mine = created("Account 7's");
    ASSERT_TRUE(remember(mine).ok);

    sign_in(8);
    EXPECT_EQ(kept(), "null");
    const std::string theirs = created("Account 8's");
    const struct {
        const char* name;
        std::string id;
    } cases[] = {
        {"another account's conversation", mine},
        {"an id no conversation has", "ruvek-conversation-none"},
        {"an empty id", ""},
        {"an injection", "x' OR '1'='1"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto refused = remember(row.id);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), store::CONVERSATION_NOT_FOUND);
        EXPECT_EQ(kept(), "null");
    }
    ASSERT_TRUE(remember(theirs).ok);
    EXPECT_EQ(kept(), theirs);

    // Each account keeps its own.
    sign_in(7);
    EXPECT_EQ(kept(), mine);
}

}  // namespace open_conversation_commands_test
}  // namespace talix::ruvek::commands::test
