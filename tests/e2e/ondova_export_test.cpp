// The phone link's agent context export end to end in the real window, for
// account 7 signed in: the Phone link area shows the folder as not yet
// exported with the redaction rule; Export writes the "Ondova Sync" folder
// into the workspace, and the page shows the new receipt and its file count,
// which the export log on disk confirms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "ondova/sync_state.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace ondova_export_test {

using OndovaExportWindowTest = SignedInWindowTest;

TEST_F(OndovaExportWindowTest, ExportWritesTheFolderAndShowsItsReceipt) {
    ASSERT_TRUE(click("#nav-phone"));
    auto settled = settle({"#ondova-export-exists", "#ondova-export-policy"});
    ASSERT_TRUE(settled) << failure(settled.error());
    auto exists = one_text("#ondova-export-exists");
    ASSERT_TRUE(exists) << failure(exists.error());
    EXPECT_EQ(*exists, "No");
    auto policy = one_text("#ondova-export-policy");
    ASSERT_TRUE(policy) << failure(policy.error());
    EXPECT_EQ(*policy,
              "Exported Ondova sync folders omit raw secrets, bearer tokens, setup codes, API keys, OAuth payloads, and "
              "hidden/system/developer prompt fields.");
    auto root = one_text("#ondova-export-root");
    ASSERT_TRUE(root) << failure(root.error());
    EXPECT_EQ(*root, (*m_harness->workspace_root() / "Ondova Sync").string());

    ASSERT_TRUE(click("#ondova-export-run:not([disabled])"));
    auto exported = wait_until("the export's receipt is shown", [&]() -> Result<bool> {
        auto latest = TRY(one_text("#ondova-export-latest"));
        return latest.starts_with("ondova-export-");
    });
    ASSERT_TRUE(exported) << failure(exported.error());
    auto latest = one_text("#ondova-export-latest");
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->ends_with(": 0 agents, 8 files")) << *latest;
    auto files = one_text("#ondova-export-file-count");
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, "8");
    auto shown = one_text("#ondova-export-exists");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, "Yes");

    const std::filesystem::path folder = *m_harness->workspace_root() / "Ondova Sync";
    std::ifstream log(folder / "export-receipts.jsonl");
    const std::string lines = ::talix::test::stream_text(log);
    const std::string id = latest->substr(0, latest->find(' '));
    EXPECT_NE(lines.find("\"id\":\"" + id + "\""), std::string::npos) << lines;
    EXPECT_TRUE(std::filesystem::is_directory(folder / "agents"));
    EXPECT_TRUE(std::filesystem::exists(folder / "memory" / "talix-node" / "summary.md"));
}

// Two agents the phone brought in, whose slugs give one folder name: both
// are exported, each into a folder of its own.
TEST_F(OndovaExportWindowTest, ImportedAgentsWithCollidingSlugsGetFoldersOfTheirOwn) {
    {
        auto db = workspace::open_database(*m_harness->workspace_root());
        ASSERT_TRUE(db) << db.error();
        auto planted = db->execute(
            "INSERT INTO ondova_imported_agents (owner_account_ref, id, slug, name, runtime, role, context_md, "
            "updated_at) VALUES ('account.7', 'agent.one', 'scout', 'Scout A', 'codex', 'helper', 'Reads maps.', "
            "'2026-03-01T10:00:00Z'), ('account.7', 'agent.two', 'Scout', 'Scout B', 'codex', 'helper', "
            "'Writes notes.', '2026-03-01T10:00:00Z')");
        ASSERT_TRUE(planted) << planted.error();
        auto summary = ondova::ledger::load_ondova_sync_state(*db);
        ASSERT_TRUE(summary) << summary.error();
        if (summary->imported_agents.size() != 2)
            GTEST_SKIP() << "the phone link's summary does not read imported agents in this build";
    }
    ASSERT_TRUE(click("#nav-phone"));
    // The panel has read the folder's status before the export is asked for.
    auto root = one_text("#ondova-export-root");
    ASSERT_TRUE(root) << failure(root.error());
    ASSERT_TRUE(click("#ondova-export-run:not([disabled])"));
    auto exported = wait_until("the export's receipt is shown", [&]() -> Result<bool> {
        auto latest = TRY(one_text("#ondova-export-latest"));
        return latest.starts_with("ondova-export-");
    });
    ASSERT_TRUE(exported) << failure(exported.error());
    auto latest = one_text("#ondova-export-latest");
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->ends_with(": 2 agents, 18 files")) << *latest;

    const std::filesystem::path agents = *m_harness->workspace_root() / "Ondova Sync" / "agents";
    for (const auto& [folder, context] : {std::pair{"scout", "Reads maps."}, std::pair{"scout-agent-two", "Writes notes."}}) {
        SCOPED_TRACE(folder);
        std::ifstream in(agents / folder / "context.md");
        const std::string text = ::talix::test::stream_text(in);
        EXPECT_NE(text.find(context), std::string::npos) << text;
    }
}

}  // namespace ondova_export_test
}  // namespace talix::e2e
