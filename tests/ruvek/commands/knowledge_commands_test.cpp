// The knowledge a conversation answers from, through the real dispatcher:
// set_ruvek_conversation_knowledge for a conversation and for the account's
// default (which a new conversation takes when it is made, and which stays
// off until turned on), kept across a new start of the program, refused
// with its sentences with nothing written, two accounts apart, a removed
// folder gone from every list; and search_knowledge over the account's
// notes as its default gives them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/commands/search_command.h"
#include "knowledge/folder_catalog.h"
#include "memory/commands/local_state.h"
#include "memory/commands/records.h"
#include "memory/commands/state.h"
#include "memory/ledger/store.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "support/signed_in_commands.h"

namespace talix::ruvek::commands::test {
namespace knowledge_commands_test {

using Answer = talix::test::CommandAnswer;

// The folders each account added, as the folder index would answer them.
struct AddedFolders {
    std::map<std::string, std::vector<std::string>, std::less<>> by_account;
};

class KnowledgeCommands : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-knowledge-commands");
        if (HasFatalFailure()) return;
        m_folders->by_account["account.7"] = {"folder.docs", "folder.code"};
        m_folders->by_account["account.8"] = {"folder.eight"};
        auto store = memory::ledger::MemoryStore::open((m_dir->path() / "memory.db").string());
        ASSERT_TRUE(store) << store.error();
        auto memory = memory::commands::MemoryCommandState::make(
            std::move(*store),
            memory::types::MemoryAuthenticatedPrincipal{.principal_id = "account.7", .device_id = "device.desk",
                                                        .runtime_id = "runtime.desk", .agent_id = "ruvek",
                                                        .is_agent = false},
            memory::commands::test::fixed_cipher());
        ASSERT_TRUE(memory) << memory.error();
        m_memory = *memory;
        start();
    }

    // The program's state and dispatcher, as a start of the program makes them.
    void start() {
        auto state = integration::RuvekCommandState::production(m_root, m_memory);
        ASSERT_TRUE(state) << state.error();
        m_state = *state;
        m_states = std::make_shared<dispatcher::StateRegistry>();
        m_states->manage(m_state);
        auto folders = m_folders;
        m_states->manage(std::make_shared<knowledge::FolderCatalog>(
            [folders](std::string_view owner) -> Result<std::vector<std::string>> {
                const auto found = folders->by_account.find(owner);
                return found == folders->by_account.end() ? std::vector<std::string>() : found->second;
            }));
        start_dispatcher({command_table(), knowledge::commands::command_table()});
    }

    std::string new_conversation() {
        auto created = call("create_ruvek_conversation", {{"input", {{"title", "Trip"}}}});
        EXPECT_TRUE(created.ok) << created.error();
        return created.ok ? created.value["conversationId"].get<std::string>() : "";
    }

    Answer set(json::Value input) { return call("set_ruvek_conversation_knowledge", {{"input", std::move(input)}}); }

    // The stored settings, read as a run would read them.
    store::KnowledgeSettings stored(const std::optional<std::string>& conversation) {
        auto read = m_state->with_active_store(
            [&](store::RuvekStore& s, const ActiveAccountAuthority&) -> Result<store::KnowledgeSettings> {
                return conversation ? s.conversation_knowledge(*conversation) : s.default_knowledge();
            });
        EXPECT_TRUE(read) << read.error();
        return read ? *read : store::KnowledgeSettings{};
    }

    std::string knowledge_rows() {
        return std::to_string(count("SELECT COUNT(*) FROM ruvek_conversation_knowledge")) + "/" +
               text("SELECT knowledge_notes || knowledge_folder_ids || updated_at FROM ruvek_runtime_settings")
                   .value_or("-") +
               "/" + text("SELECT group_concat(notes || folder_ids || updated_at) FROM ruvek_conversation_knowledge")
                         .value_or("-");
    }

    std::shared_ptr<AddedFolders> m_folders = std::make_shared<AddedFolders>();
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::shared_ptr<integration::RuvekCommandState> m_state;
};

TEST_F(KnowledgeCommands, AConversationsKnowledgeIsKeptAndNewOnesTakeTheDefault) {
    // Off until the user turns it on.
    const std::string first = new_conversation();
    EXPECT_EQ(stored(first), store::KnowledgeSettings{});
    EXPECT_EQ(stored(std::nullopt), store::KnowledgeSettings{});

    auto own = set({{"conversationId", " " + first + " "}, {"notes", true}, {"folderIds", {"folder.code", "folder.docs", "folder.code"}}});
    ASSERT_TRUE(own.ok) << own.error();
    EXPECT_EQ(own.value, (json::Value{{"conversationId", first}, {"notes", true}, {"folderIds", {"folder.code", "folder.docs"}}}));
    // A conversation's own choice leaves the default and the others alone.
    const std::string second = new_conversation();
    EXPECT_EQ(stored(second), store::KnowledgeSettings{});
    EXPECT_EQ(stored(std::nullopt), store::KnowledgeSettings{});

    // The default, set with no conversation (absent or null), is what a
    // conversation made afterwards takes, by either way of making one.
    auto defaulted = set({{"conversationId", nullptr}, {"notes", true}, {"folderIds", {"folder.docs"}}});
    ASSERT_TRUE(defaulted.ok) << defaulted.error();
    EXPECT_EQ(defaulted.value, (json::Value{{"conversationId", nullptr}, {"notes", true}, {"folderIds", {"folder.docs"}}}));
    const store::KnowledgeSettings expected{.notes = true, .folder_ids = {"folder.docs"}};
    EXPECT_EQ(stored(std::nullopt), expected);
    EXPECT_EQ(stored(new_conversation()), expected);
    EXPECT_EQ(stored(second), store::KnowledgeSettings{});  // made before: unchanged
    auto off = set({{"notes", false}, {"folderIds", json::Value::array()}});
    ASSERT_TRUE(off.ok) << off.error();
    EXPECT_EQ(stored(new_conversation()), store::KnowledgeSettings{});

    // A new start of the program reads what was kept.
    start();
    EXPECT_EQ(stored(first), (store::KnowledgeSettings{.notes = true, .folder_ids = {"folder.code", "folder.docs"}}));
    EXPECT_EQ(stored(std::nullopt), store::KnowledgeSettings{});

    // A removed folder leaves every list it was in.
    ASSERT_TRUE(set({{"notes", false}, {"folderIds", {"folder.code", "folder.docs"}}}).ok);
    auto forgot = m_state->with_active_store([](store::RuvekStore& s, const ActiveAccountAuthority&) {
        return s.forget_knowledge_folder("folder.code");
    });
    ASSERT_TRUE(forgot) << forgot.error();
    EXPECT_EQ(*forgot, 1);
    EXPECT_EQ(stored(first), (store::KnowledgeSettings{.notes = true, .folder_ids = {"folder.docs"}}));
    EXPECT_EQ(stored(std::nullopt), (store::KnowledgeSettings{.folder_ids = {"folder.docs"}}));

    // A deleted conversation takes its knowledge with it.
    ASSERT_TRUE(call("delete_ruvek_conversation", {{"input", {{"conversationId", first}}}}).ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ruvek_conversation_knowledge WHERE conversation_id = '" + first + "'"), 0);
}

// The window shows the choice it changes: a conversation's with the
// conversation (whole or a page of it), the account's default with the
// runtime snapshot.
TEST_F(KnowledgeCommands, TheReadsTheWindowMakesAnswerTheChoice) {
    const std::string id = new_conversation();
    const json::Value off = {{"notes", false}, {"folderIds", json::Value::array()}};
    const struct {
        const char* name;
        json::Value args;
    } reads[] = {{"whole", {{"conversationId", id}}}, {"a page", {{"conversationId", id}, {"turns", 5}}}};
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        auto shown = call("read_ruvek_conversation", read.args);
        ASSERT_TRUE(shown.ok) << shown.error();
        EXPECT_EQ(shown.value["knowledge"], off);
    }
    auto snapshot = call("read_ruvek_runtime_snapshot", json::Value::object());
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["knowledge"], off);

    ASSERT_TRUE(set({{"conversationId", id}, {"notes", true}, {"folderIds", {"folder.code"}}}).ok);
    ASSERT_TRUE(set({{"notes", false}, {"folderIds", {"folder.docs"}}}).ok);
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        auto shown = call("read_ruvek_conversation", read.args);
        ASSERT_TRUE(shown.ok) << shown.error();
        EXPECT_EQ(shown.value["knowledge"], (json::Value{{"notes", true}, {"folderIds", {"folder.code"}}}));
    }
    snapshot = call("read_ruvek_runtime_snapshot", json::Value::object());
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["knowledge"], (json::Value{{"notes", false}, {"folderIds", {"folder.docs"}}}));
}

TEST_F(KnowledgeCommands, RefusalsSayWhyAndWriteNothing) {
    const std::string id = new_conversation();
    ASSERT_TRUE(set({{"conversationId", id}, {"notes", true}, {"folderIds", {"folder.docs"}}}).ok);
    std::vector<std::string> too_many;
    for (int i = 0; i < 65; ++i) too_many.push_back("folder." + std::to_string(i));
    const struct {
        const char* name;
        json::Value input;
        std::string sentence;
    } cases[] = {
        {"unknown conversation", {{"conversationId", "ruvek.conversation.none"}, {"notes", true}, {"folderIds", json::Value::array()}},
         std::string(store::CONVERSATION_NOT_FOUND)},
        {"another account's folder", {{"conversationId", id}, {"notes", true}, {"folderIds", {"folder.eight"}}},
         std::string(KNOWLEDGE_FOLDER_NOT_OWN)},
        {"a folder no one added", {{"notes", true}, {"folderIds", {"folder.docs", "folder.gone"}}},
         std::string(KNOWLEDGE_FOLDER_NOT_OWN)},
        {"blank folder id", {{"conversationId", id}, {"notes", true}, {"folderIds", {"  "}}},
         std::string(store::KNOWLEDGE_FOLDER_ID_INVALID)},
        {"control in folder id", {{"conversationId", id}, {"notes", true}, {"folderIds", {"folder.\ndocs"}}},
         std::string(store::KNOWLEDGE_FOLDER_ID_INVALID)},
        {"too many folders", {{"notes", false}, {"folderIds", too_many}}, std::string(store::KNOWLEDGE_TOO_MANY_FOLDERS)},
        {"notes missing", {{"conversationId", id}, {"folderIds", json::Value::array()}},
         "invalid args `input` for command `set_ruvek_conversation_knowledge`: missing field `notes`"},
        {"misspelt key", {{"conversationId", id}, {"notes", true}, {"folderIds", json::Value::array()}, {"folderId", "x"}},
         "invalid args `input` for command `set_ruvek_conversation_knowledge`: unknown field `folderId`, expected one of "
         "`conversationId`, `notes`, `folderIds`"},
    };
    const std::string before = knowledge_rows();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = set(c.input);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), c.sentence);
    }
    EXPECT_EQ(knowledge_rows(), before);
}

TEST_F(KnowledgeCommands, TwoAccountsKeepTheirOwnKnowledge) {
    ASSERT_TRUE(set({{"notes", true}, {"folderIds", {"folder.docs"}}}).ok);
    const std::string sevens = new_conversation();
    sign_out();
    sign_in(8);
    // Account 8 starts off, its own folders are its choice, and 7's
    // conversation is not one of its own.
    EXPECT_EQ(stored(std::nullopt), store::KnowledgeSettings{});
    auto refused = set({{"conversationId", sevens}, {"notes", false}, {"folderIds", json::Value::array()}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), store::CONVERSATION_NOT_FOUND);
    EXPECT_FALSE(set({{"notes", true}, {"folderIds", {"folder.docs"}}}).ok);
    ASSERT_TRUE(set({{"notes", false}, {"folderIds", {"folder.eight"}}}).ok);
    sign_out();
    sign_in(7);
    EXPECT_EQ(stored(std::nullopt), (store::KnowledgeSettings{.notes = true, .folder_ids = {"folder.docs"}}));
    EXPECT_EQ(stored(sevens), (store::KnowledgeSettings{.notes = true, .folder_ids = {"folder.docs"}}));
}

TEST_F(KnowledgeCommands, SearchKnowledgeAnswersFromTheNotesWhenTheDefaultTurnsThemOn) {
    memory::types::MemoryRecordMutation lake;
    lake.title = "Lake house";
    lake.markdown = "The cabin by the lake needs a new roof before winter.";
    lake.field_classification = memory::types::MemoryFieldClassification::standard;
    ASSERT_TRUE(memory::commands::write_memory_record(*m_memory, lake));

    // Off: nothing is searched.
    auto off = call("search_knowledge", {{"input", {{"query", "what did I write about the lake house?"}}}});
    ASSERT_TRUE(off.ok) << off.error();
    EXPECT_EQ(off.value, (json::Value{{"passages", json::Value::array()}}));

    ASSERT_TRUE(set({{"notes", true}, {"folderIds", json::Value::array()}}).ok);
    auto on = call_as_page("search_knowledge", {{"input", {{"query", "what did I write about the lake house?"}, {"limit", 3}}}});
    ASSERT_TRUE(on.ok) << on.error();
    ASSERT_EQ(on.value["passages"].size(), 1u);
    const json::Value& p = on.value["passages"][0];
    EXPECT_EQ(p["kind"], "note");
    EXPECT_EQ(p["title"], "Lake house");
    EXPECT_EQ(p["sourceId"], p["openTarget"]);
    EXPECT_EQ(p["page"], nullptr);
    EXPECT_EQ(p["heading"], "");
    EXPECT_EQ(p["text"], "The cabin by the lake needs a new roof before winter.");
    EXPECT_TRUE(p["score"].is_number());

    const struct {
        const char* name;
        json::Value input;
        std::string sentence;
    } cases[] = {
        {"blank", {{"query", "  "}}, std::string(knowledge::commands::SEARCH_QUERY_EMPTY)},
        {"too long", {{"query", std::string(1001, 'a')}}, std::string(knowledge::commands::SEARCH_QUERY_TOO_LONG)},
        {"limit 0", {{"query", "lake"}, {"limit", 0}}, std::string(knowledge::commands::SEARCH_LIMIT_INVALID)},
        {"limit 26", {{"query", "lake"}, {"limit", 26}}, std::string(knowledge::commands::SEARCH_LIMIT_INVALID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = call("search_knowledge", {{"input", c.input}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error(), c.sentence);
    }

    // Signed in as another account, whose memory is not the one bound: the
    // notes of account 7 are not searched for it.
    ASSERT_TRUE(set({{"notes", true}, {"folderIds", json::Value::array()}}).ok);
    sign_out();
    sign_in(8);
    ASSERT_TRUE(set({{"notes", true}, {"folderIds", json::Value::array()}}).ok);
    auto other = call("search_knowledge", {{"input", {{"query", "lake house"}}}});
    ASSERT_FALSE(other.ok);
    EXPECT_EQ(other.error(), memory::commands::CAPTURED_ACCOUNT_MISMATCH);
}

}  // namespace knowledge_commands_test
}  // namespace talix::ruvek::commands::test
