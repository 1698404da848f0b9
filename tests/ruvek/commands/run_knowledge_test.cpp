// What a run is given from the knowledge its conversation chose, through the
// real dispatcher: "My notes" from the account's production memory (a wiki
// page) and a folder indexed into the account's folder index, set with
// set_ruvek_conversation_knowledge, reach the provider as screened, marked
// excerpts, and read_ruvek_conversation answers the answer's sources, each
// opening its note or its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/folder_catalog.h"
#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"
#include "memory/commands/command_table.h"
#include "memory/commands/wiki_commands.h"
#include "memory/projection/projection.h"
#include "ruvek/commands/run_fixture.h"

namespace talix::ruvek::commands::test {
namespace run_knowledge_test {

namespace folders = talix::knowledge::folders;

const std::string TOKEN = "ghp_" + std::string(36, 'd');

class RunKnowledge : public RunCommands {
protected:
    std::shared_ptr<memory::commands::MemoryCommandState> make_memory() override { return production_memory(); }
    std::vector<dispatcher::CommandTable> tables() override {
        return {command_table(), memory::commands::command_table()};
    }
    void extra_states(dispatcher::StateRegistry& states) override {
        states.manage(std::make_shared<talix::knowledge::FolderCatalog>(
            [this](std::string_view) -> Result<std::vector<std::string>> { return m_folder_ids; }));
    }

    void SetUp() override {
        RunCommands::SetUp();
        if (HasFatalFailure()) return;
        memory::wiki::WikiMutation page;
        page.account_ref = "account.7";
        page.request_id = "req.lake";
        page.id = "page.lake";
        page.title = "Lake house";
        page.body = "The lake house dock was repaired in June by Henrik; the second dock still needs boards.";
        auto saved = memory::commands::mutate_default_wiki(*m_memory, page);
        ASSERT_TRUE(saved) << saved.error();

        const auto folder = m_root / "knowledge-folder";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "docks.md") << "# Docks\n\nThe lake house boat shed opens with the key " << TOKEN
                                           << " kept under the dock bench.\n";
        auto store = folders::FolderStore::open(folders::index_path(m_root, "account.7"));
        ASSERT_TRUE(store) << store.error();
        auto added = store->add_folder(folder.string(), {}, [](const std::vector<folders::Folder>&) -> Result<void> {
            return {};
        });
        ASSERT_TRUE(added) << added.error();
        m_folder_id = added->folder_id;
        m_folder_ids = {m_folder_id};
        auto indexed = folders::index_folder(*store, m_folder_id, {});
        ASSERT_TRUE(indexed) << indexed.error();
    }

    std::vector<std::string> m_folder_ids;
    std::string m_folder_id;
};

TEST_F(RunKnowledge, TheChosenNotesAndFolderReachTheRequestScreenedAndTheAnswerShowsThem) {
    const std::string failed = failed_turn("What did I write about the lake house dock?");
    const std::string conversation =
        text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + failed + "'").value_or("");
    auto chosen = call("set_ruvek_conversation_knowledge",
                       {{"input", {{"conversationId", conversation}, {"notes", true}, {"folderIds", m_folder_ids}}}});
    ASSERT_TRUE(chosen.ok) << chosen.error();

    m_provider->push(answer("Henrik repaired it in June."));
    auto retry = call("retry_ruvek_run", {{"runId", failed}});
    ASSERT_TRUE(retry.ok) << retry.error();
    const std::string run_id = retry.value["run"]["runId"].get<std::string>();
    settle(run_id);
    ASSERT_EQ(status_of(run_id), "completed") << last_error(run_id);

    const std::string asked = m_provider->requests().back().dump();
    EXPECT_NE(asked.find("[Knowledge: excerpts from the user's own notes and files]"), std::string::npos) << asked;
    EXPECT_NE(asked.find("note \\\"Lake house\\\""), std::string::npos);
    EXPECT_NE(asked.find("repaired in June by Henrik"), std::string::npos);
    EXPECT_NE(asked.find("file \\\"docks.md\\\""), std::string::npos);
    EXPECT_NE(asked.find("kept under the dock bench"), std::string::npos);
    EXPECT_EQ(asked.find(TOKEN), std::string::npos);

    auto read = call("read_ruvek_conversation", {{"conversationId", conversation}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["knowledge"], (json::Value{{"folderIds", m_folder_ids}, {"notes", true}}));
    const json::Value& sources = read.value["messages"].back()["sources"];
    ASSERT_EQ(sources.size(), 2u) << sources.dump();
    bool note = false, file = false;
    for (const auto& source : sources) {
        if (source["kind"] == "note") {
            note = true;
            EXPECT_EQ(source["title"], "Lake house");
            EXPECT_EQ(source["openTarget"], memory::projection::wiki_memory_id("account.7", "page.lake"));
        } else if (source["kind"] == "file") {
            file = true;
            EXPECT_EQ(source["title"], "docks.md");
            EXPECT_EQ(source["sourceId"], m_folder_id + "/docks.md");
            EXPECT_EQ(source["openTarget"], (m_root / "knowledge-folder" / "docks.md").string());
        }
        EXPECT_EQ(source["page"], nullptr);
        EXPECT_GT(source["characters"].get<std::int64_t>(), 0);
    }
    EXPECT_TRUE(note && file) << sources.dump();
}

TEST_F(RunKnowledge, AConversationWhoseKnowledgeIsOffSendsNone) {
    const std::string run_id = retried({answer("I cannot say.")}, "What did I write about the lake house dock?");
    settle(run_id);
    ASSERT_EQ(status_of(run_id), "completed") << last_error(run_id);
    const std::string asked = m_provider->requests().back().dump();
    EXPECT_EQ(asked.find("[Knowledge:"), std::string::npos);
    EXPECT_EQ(asked.find("Henrik"), std::string::npos);
    EXPECT_EQ(asked.find("dock bench"), std::string::npos);
    EXPECT_EQ(asked.find("knowledge__search"), std::string::npos);
    const std::string conversation =
        text("SELECT conversation_id FROM ruvek_runs WHERE run_id = '" + run_id + "'").value_or("");
    auto read = call("read_ruvek_conversation", {{"conversationId", conversation}, {"turns", 5}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["knowledge"], (json::Value{{"folderIds", json::Value::array()}, {"notes", false}}));
    EXPECT_EQ(read.value["messages"].back()["sources"], json::Value::array());
}

}  // namespace run_knowledge_test
}  // namespace talix::ruvek::commands::test
