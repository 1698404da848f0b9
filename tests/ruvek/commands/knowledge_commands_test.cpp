// The knowledge a conversation answers from, through the real dispatcher:
// set_ruvek_conversation_knowledge for a conversation and for the account's
// default (which a new conversation takes when it is made, and which stays
// off until turned on), kept across a new start of the program, refused
// with its sentences with nothing written, two accounts apart, a removed
// folder gone from every list; search_knowledge over the account's notes as
// its default gives them and all its folders; and the folders' list saying
// whether the default turns the notes on. The folders are real ones in the
// account's real folder index.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/commands/search_command.h"
#include "knowledge/folder_catalog.h"
#include "knowledge/folders/commands.h"
#include "knowledge/folders/folder_source.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "knowledge/retrieval/conversation_sources.h"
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

namespace fs = std::filesystem;

class KnowledgeCommands : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-knowledge-commands");
        if (HasFatalFailure()) return;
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
        m_docs = add_folder("account.7", "docs", "roof.md", "# Roof\n\nThe quote for the lake cabin's roof came to 9,000 euros.\n");
        m_code = add_folder("account.7", "code", "notes.txt", "Build with make and run the tests.\n");
        m_eight = add_folder("account.8", "eight", "eight.md", "Account eight's folder.\n");
        start();
    }

    // A folder of one file added to the account's index and indexed, as a
    // pass leaves it; its id.
    std::string add_folder(const std::string& account, const std::string& name, const std::string& file,
                           const std::string& text) {
        const fs::path root = m_dir->path() / "folders" / account / name;
        fs::create_directories(root);
        std::ofstream(root / file) << text;
        auto index = knowledge::folders::FolderStore::open(knowledge::folders::index_path(m_root, account));
        EXPECT_TRUE(index) << index.error();
        if (!index) return "";
        auto folder = index->add_folder(fs::canonical(root).string(), {},
                                        [](const std::vector<knowledge::folders::Folder>&) -> Result<void> { return {}; });
        EXPECT_TRUE(folder) << folder.error();
        if (!folder) return "";
        auto indexed = knowledge::folders::index_folder(*index, folder->folder_id, {});
        EXPECT_TRUE(indexed && *indexed == knowledge::folders::PassOutcome::finished);
        return folder->folder_id;
    }

    // The program's state and dispatcher, as a start of the program makes
    // them: the folder catalog reads the account's index, and the folders'
    // commands ask Ruvek's settings as the program wires them.
    void start() {
        auto state = integration::RuvekCommandState::production(m_root, m_memory);
        ASSERT_TRUE(state) << state.error();
        m_state = *state;
        m_states = std::make_shared<dispatcher::StateRegistry>();
        m_states->manage(m_state);
        m_states->manage(std::make_shared<knowledge::FolderCatalog>(
            [root = m_root](std::string_view owner) { return knowledge::retrieval::account_folder_ids(root, owner); }));
        auto ruvek = m_state;
        m_states->manage(std::make_shared<knowledge::folders::KnowledgeFolders>(knowledge::folders::KnowledgeFoldersBindings{
            .account_index = [memory = m_memory, root = m_root]() -> Result<knowledge::folders::AccountIndex> {
                std::string ref = TRY(memory->active_account_ref());
                auto file = knowledge::folders::index_path(root, ref);
                return knowledge::folders::AccountIndex{std::move(ref), std::move(file)};
            },
            .run_on_lane = [executor = m_executor](std::move_only_function<void()> task) {
                executor->run_in_lane(dispatcher::lanes::KNOWLEDGE, std::move(task));
            },
            .open_file = [](const fs::path&) -> Result<void> { return fail("not opened in this test"); },
            .home = []() -> std::optional<fs::path> { return std::nullopt; },
            .notes_default = [ruvek](std::string_view account) { return default_notes_knowledge(*ruvek, account); },
            .leave_conversations =
                [ruvek](std::string_view account, std::string_view folder, const std::function<Result<void>()>& remove) {
                    return remove_folder_from_knowledge(*ruvek, account, folder, remove);
                },
        }));
        start_dispatcher({command_table(), knowledge::commands::command_table(), knowledge::folders::command_table()});
    }

    std::string new_conversation() {
        auto created = call("create_ruvek_conversation", {{"input", {{"title", "Trip"}}}});
        EXPECT_TRUE(created.ok) << created.error();
        return created.ok ? created.value["conversationId"].get<std::string>() : "";
    }

    // The account's one note, on the lake cabin's roof.
    void write_lake_note() {
        memory::types::MemoryRecordMutation lake;
        lake.title = "Lake house";
        lake.markdown = "The cabin by the lake needs a new roof before winter.";
        lake.field_classification = memory::types::MemoryFieldClassification::standard;
        ASSERT_TRUE(memory::commands::write_memory_record(*m_memory, lake));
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

    // Waits for the run's thread to end it (without a provider it fails at
    // its gate), so nothing of it outlives the test.
    void settle(const std::string& run_id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto status = text("SELECT status FROM ruvek_runs WHERE run_id = '" + run_id + "'");
            if (status && *status != "queued" && *status != "running" && *status != "cancelling") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "run " << run_id << " never ended";
    }

    std::string knowledge_rows() {
        return std::to_string(count("SELECT COUNT(*) FROM ruvek_conversation_knowledge")) + "/" +
               text("SELECT knowledge_notes || knowledge_folder_ids || updated_at FROM ruvek_runtime_settings")
                   .value_or("-") +
               "/" + text("SELECT group_concat(notes || folder_ids || updated_at) FROM ruvek_conversation_knowledge")
                         .value_or("-");
    }

    std::string m_docs, m_code, m_eight;
    std::shared_ptr<memory::commands::MemoryCommandState> m_memory;
    std::shared_ptr<integration::RuvekCommandState> m_state;
};

TEST_F(KnowledgeCommands, AConversationsKnowledgeIsKeptAndNewOnesTakeTheDefault) {
    // Off until the user turns it on.
    const std::string first = new_conversation();
    EXPECT_EQ(stored(first), store::KnowledgeSettings{});
    EXPECT_EQ(stored(std::nullopt), store::KnowledgeSettings{});

    auto own = set({{"conversationId", " " + first + " "}, {"notes", true}, {"folderIds", {m_code, m_docs, m_code}}});
    ASSERT_TRUE(own.ok) << own.error();
    EXPECT_EQ(own.value, (json::Value{{"conversationId", first}, {"notes", true}, {"folderIds", {m_code, m_docs}}}));
    // A conversation's own choice leaves the default and the others alone.
    const std::string second = new_conversation();
    EXPECT_EQ(stored(second), store::KnowledgeSettings{});
    EXPECT_EQ(stored(std::nullopt), store::KnowledgeSettings{});

    // The default, set with no conversation (absent or null), is what a
    // conversation made or imported afterwards takes.
    auto defaulted = set({{"conversationId", nullptr}, {"notes", true}, {"folderIds", {m_docs}}});
    ASSERT_TRUE(defaulted.ok) << defaulted.error();
    EXPECT_EQ(defaulted.value, (json::Value{{"conversationId", nullptr}, {"notes", true}, {"folderIds", {m_docs}}}));
    const store::KnowledgeSettings expected{.notes = true, .folder_ids = {m_docs}};
    EXPECT_EQ(stored(std::nullopt), expected);
    EXPECT_EQ(stored(new_conversation()), expected);
    EXPECT_EQ(stored(second), store::KnowledgeSettings{});  // made before: unchanged
    const fs::path file = m_dir->path() / "second.json";
    auto exported = call("export_ruvek_conversation",
                         {{"input", {{"conversationId", second}, {"format", "json"}, {"path", file.string()}}}});
    ASSERT_TRUE(exported.ok) << exported.error();
    auto imported = call("import_ruvek_conversation", {{"input", {{"path", file.string()}}}});
    ASSERT_TRUE(imported.ok) << imported.error();
    EXPECT_EQ(stored(imported.value["conversationId"].get<std::string>()), expected);
    // A first message without a conversation makes one, which takes it too.
    auto sent = call("execute_ruvek_turn", {{"input", {{"content", "hello there"}, {"requestId", "req-knowledge"}}}});
    ASSERT_TRUE(sent.ok) << sent.error();
    EXPECT_EQ(stored(sent.value["userMessage"]["conversationId"].get<std::string>()), expected);
    settle(sent.value["run"]["runId"].get<std::string>());
    auto off = set({{"notes", false}, {"folderIds", json::Value::array()}});
    ASSERT_TRUE(off.ok) << off.error();
    EXPECT_EQ(stored(new_conversation()), store::KnowledgeSettings{});

    // A new start of the program reads what was kept.
    start();
    EXPECT_EQ(stored(first), (store::KnowledgeSettings{.notes = true, .folder_ids = {m_code, m_docs}}));
    EXPECT_EQ(stored(std::nullopt), store::KnowledgeSettings{});

    // A removed folder leaves every list it was in, and can no longer be
    // chosen; the others keep theirs.
    ASSERT_TRUE(set({{"notes", false}, {"folderIds", {m_code, m_docs}}}).ok);
    auto removed = call("remove_knowledge_folder", {{"input", {{"folderId", m_code}}}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_EQ(stored(first), (store::KnowledgeSettings{.notes = true, .folder_ids = {m_docs}}));
    EXPECT_EQ(stored(std::nullopt), (store::KnowledgeSettings{.folder_ids = {m_docs}}));
    auto gone = set({{"conversationId", first}, {"notes", true}, {"folderIds", {m_code}}});
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.error(), KNOWLEDGE_FOLDER_NOT_OWN);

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

    ASSERT_TRUE(set({{"conversationId", id}, {"notes", true}, {"folderIds", {m_code}}}).ok);
    ASSERT_TRUE(set({{"notes", false}, {"folderIds", {m_docs}}}).ok);
    for (const auto& read : reads) {
        SCOPED_TRACE(read.name);
        auto shown = call("read_ruvek_conversation", read.args);
        ASSERT_TRUE(shown.ok) << shown.error();
        EXPECT_EQ(shown.value["knowledge"], (json::Value{{"notes", true}, {"folderIds", {m_code}}}));
    }
    snapshot = call("read_ruvek_runtime_snapshot", json::Value::object());
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    EXPECT_EQ(snapshot.value["knowledge"], (json::Value{{"notes", false}, {"folderIds", {m_docs}}}));
}

TEST_F(KnowledgeCommands, RefusalsSayWhyAndWriteNothing) {
    const std::string id = new_conversation();
    ASSERT_TRUE(set({{"conversationId", id}, {"notes", true}, {"folderIds", {m_docs}}}).ok);
    std::vector<std::string> too_many;
    for (int i = 0; i < 65; ++i) too_many.push_back("folder." + std::to_string(i));
    const struct {
        const char* name;
        json::Value input;
        std::string sentence;
    } cases[] = {
        {"unknown conversation", {{"conversationId", "ruvek.conversation.none"}, {"notes", true}, {"folderIds", json::Value::array()}},
         std::string(store::CONVERSATION_NOT_FOUND)},
        {"another account's folder", {{"conversationId", id}, {"notes", true}, {"folderIds", {m_eight}}},
         std::string(KNOWLEDGE_FOLDER_NOT_OWN)},
        {"a folder no one added", {{"notes", true}, {"folderIds", {m_docs, "folder.gone"}}},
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
    ASSERT_TRUE(set({{"notes", true}, {"folderIds", {m_docs}}}).ok);
    const std::string sevens = new_conversation();
    sign_out();
    sign_in(8);
    // Account 8 starts off, its own folders are its choice, and 7's
    // conversation is not one of its own.
    EXPECT_EQ(stored(std::nullopt), store::KnowledgeSettings{});
    auto refused = set({{"conversationId", sevens}, {"notes", false}, {"folderIds", json::Value::array()}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), store::CONVERSATION_NOT_FOUND);
    EXPECT_FALSE(set({{"notes", true}, {"folderIds", {m_docs}}}).ok);
    ASSERT_TRUE(set({{"notes", false}, {"folderIds", {m_eight}}}).ok);
    sign_out();
    sign_in(7);
    EXPECT_EQ(stored(std::nullopt), (store::KnowledgeSettings{.notes = true, .folder_ids = {m_docs}}));
    EXPECT_EQ(stored(sevens), (store::KnowledgeSettings{.notes = true, .folder_ids = {m_docs}}));
}

TEST_F(KnowledgeCommands, SearchKnowledgeAnswersFromTheNotesWhenOnAndEveryFolder) {
    ASSERT_NO_FATAL_FAILURE(write_lake_note());
    const std::string question = "what did I write about the lake cabin roof?";

    // Notes off: the folders alone, every one of the account's.
    auto off = call("search_knowledge", {{"input", {{"query", question}}}});
    ASSERT_TRUE(off.ok) << off.error();
    ASSERT_EQ(off.value["passages"].size(), 1u);
    EXPECT_EQ(off.value["passages"][0]["kind"], "file");
    EXPECT_EQ(off.value["passages"][0]["sourceId"], m_docs + "/roof.md");
    EXPECT_EQ(off.value["passages"][0]["heading"], "Roof");
    auto listed = call("list_knowledge_sources", {{"input", json::Value::object()}});
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value["notes"], false);
    EXPECT_EQ(listed.value["folders"].size(), 2u);

    // On in the default: the note and the file, fused, each list's best first.
    ASSERT_TRUE(set({{"notes", true}, {"folderIds", json::Value::array()}}).ok);
    listed = call("list_knowledge_sources", {{"input", json::Value::object()}});
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_EQ(listed.value["notes"], true);
    auto on = call_as_page("search_knowledge", {{"input", {{"query", question}, {"limit", 3}}}});
    ASSERT_TRUE(on.ok) << on.error();
    ASSERT_EQ(on.value["passages"].size(), 2u);
    const json::Value& p = on.value["passages"][0];
    EXPECT_EQ(p["kind"], "note");
    EXPECT_EQ(p["title"], "Lake house");
    EXPECT_EQ(p["sourceId"], p["openTarget"]);
    EXPECT_EQ(p["page"], nullptr);
    EXPECT_EQ(p["heading"], "");
    EXPECT_EQ(p["text"], "The cabin by the lake needs a new roof before winter.");
    EXPECT_TRUE(p["score"].is_number());
    EXPECT_EQ(on.value["passages"][1]["kind"], "file");
    EXPECT_EQ(on.value["passages"][1]["title"], "roof.md");
    EXPECT_EQ(on.value["passages"][0]["score"], on.value["passages"][1]["score"]);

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
    // notes of account 7 are not searched for it, and its own folder still
    // answers.
    ASSERT_TRUE(set({{"notes", true}, {"folderIds", json::Value::array()}}).ok);
    sign_out();
    sign_in(8);
    ASSERT_TRUE(set({{"notes", true}, {"folderIds", json::Value::array()}}).ok);
    auto other = call("search_knowledge", {{"input", {{"query", "lake cabin roof account eight folder"}}}});
    ASSERT_TRUE(other.ok) << other.error();
    ASSERT_EQ(other.value["passages"].size(), 1u);
    EXPECT_EQ(other.value["passages"][0]["sourceId"], m_eight + "/eight.md");
    // With the notes off, account 8's own folder and nothing of account 7's.
    ASSERT_TRUE(set({{"notes", false}, {"folderIds", json::Value::array()}}).ok);
    auto own = call("search_knowledge", {{"input", {{"query", "lake cabin roof account eight folder"}}}});
    ASSERT_TRUE(own.ok) << own.error();
    ASSERT_EQ(own.value["passages"].size(), 1u);
    EXPECT_EQ(own.value["passages"][0]["sourceId"], m_eight + "/eight.md");
}

// A folder index that is no database (damaged, or another file under its
// name) costs the folders alone: the notes still answer, and the answer
// names what was left out in the sentence the user acts on, never as an
// empty search. With the notes off the folders' sentence is all there is;
// nothing of the damaged file is changed by a search.
TEST_F(KnowledgeCommands, SearchKnowledgeNamesTheFoldersItCouldNotSearchBesideTheNotes) {
    ASSERT_NO_FATAL_FAILURE(write_lake_note());
    const std::string question = "what did I write about the lake cabin roof?";

    auto whole = call("search_knowledge", {{"input", {{"query", question}}}});
    ASSERT_TRUE(whole.ok) << whole.error();
    EXPECT_EQ(whole.value["leftOut"], json::Value::array());

    const fs::path index = knowledge::folders::index_path(m_root, "account.7");
    // A new file under the name, and no log beside it to read pages from.
    const std::string garbled(8192, 'x');
    std::ofstream(index.string() + ".garbled", std::ios::binary) << garbled;
    fs::rename(index.string() + ".garbled", index);
    for (const char* beside : {"-wal", "-shm"}) fs::remove(index.string() + beside);
    const std::vector<std::string> folders_sentence{std::string(knowledge::folders::FOLDERS_INDEX_UNREADABLE)};

    const struct {
        const char* name;
        bool notes;
        std::vector<std::string> titles;
    } cases[] = {
        {"notes on", true, {"Lake house"}},
        {"notes off", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(set({{"notes", c.notes}, {"folderIds", json::Value::array()}}).ok);
        auto found = call_as_page("search_knowledge", {{"input", {{"query", question}}}});
        ASSERT_TRUE(found.ok) << found.error();
        std::vector<std::string> titles;
        for (const auto& p : found.value["passages"]) titles.push_back(p["title"].get<std::string>());
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(found.value["leftOut"], json::Value(folders_sentence));
    }
    std::ifstream kept(index, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbled);
}

}  // namespace knowledge_commands_test
}  // namespace talix::ruvek::commands::test
