// A child killed right after a seal or an activity change commits, before
// the clean-up that follows it: the ledger keeps the committed change, the
// project journal is the old file (never a partial one, no temporary file
// left), and the repeated command completes the clean-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "memory/commands/activity.h"
#include "memory/commands/records.h"
#include "memory/commands/sealed.h"
#include "memory/ledger/reads.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "local_state.h"

namespace talix::memory::commands::test {
namespace views_crash_test {

namespace fs = std::filesystem;

constexpr std::string_view JOURNAL_ID = "memory.journal.supplier";
const std::string JOURNAL = "# Journal\n\n<!-- talix:memory.journal.supplier -->\n## 2026-01-01, Codex\n\n"
                            "Paid Acme 4,000 for the prototype.\n";
const std::string BLANKED = "# Journal\n\n<!-- talix:memory.journal.supplier -->\n\n"
                            "[held on the desktop as sensitive: marked sensitive by the owner]\n";

class ViewsCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-memory-views-crash");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_home = m_dir->path() / "home";
        fs::create_directories(m_root / "system");
        fs::create_directories(m_home / "TALIX OS" / "Projects" / "Acme");
        m_env.set("HOME", m_home.string());
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_root.string());
    }

    // A state bound to account 7 over the test's ledger, as the helper has it.
    std::shared_ptr<MemoryCommandState> open_state() {
        auto store = ledger::MemoryStore::open(ledger());
        if (!store) throw std::runtime_error(store.error());
        auto state = MemoryCommandState::make(std::move(*store),
                                              types::MemoryAuthenticatedPrincipal{.principal_id = "account.7",
                                                                                  .device_id = "device.desk",
                                                                                  .runtime_id = "runtime.desk",
                                                                                  .agent_id = "ruvek",
                                                                                  .is_agent = false},
                                              fixed_cipher());
        if (!state) throw std::runtime_error(state.error());
        return *state;
    }

    std::string ledger() const { return m_dir->file("talix.db"); }
    fs::path journal() const { return m_home / "TALIX OS" / "Projects" / "Acme" / "JOURNAL.md"; }

    std::string read(const fs::path& path) {
        auto text = talix::test::read_text_file(path);
        return text ? *text : "<" + text.error() + ">";
    }

    std::vector<std::string> project_entries() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(journal().parent_path()))
            out.push_back(entry.path().filename().string());
        return out;
    }

    types::MemoryWriteOutcome write(MemoryCommandState& state, types::MemoryRecordMutation mutation) {
        auto written = write_memory_record(state, mutation);
        if (!written) throw std::runtime_error(written.error());
        return *written;
    }

    std::optional<talix::test::TempDir> m_dir;
    talix::test::ScopedEnv m_env;
    fs::path m_root;
    fs::path m_home;
};

TEST_F(ViewsCrashTest, ASealKilledBeforeItsCleanUpIsCompletedByTheRepeatedMark) {
    {
        auto state = open_state();
        types::MemoryRecordMutation entry;
        entry.memory_id = std::string(JOURNAL_ID);
        entry.kind = types::MemoryKind::journal;
        entry.title = "Supplier payment";
        entry.markdown = "Paid Acme 4,000 for the prototype.";
        entry.data = json::Value{{"type", "session_journal"}, {"projectFolder", "Acme"}};
        entry.field_classification = types::MemoryFieldClassification::standard;
        entry.confidence = 0.9;
        write(*state, entry);
    }
    std::FILE* file = std::fopen(journal().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(JOURNAL.data(), 1, JOURNAL.size(), file);
    std::fclose(file);

    for (const auto action : {failpoint::Action::exit, failpoint::Action::abort}) {
        SCOPED_TRACE(action == failpoint::Action::exit ? "exit" : "abort");
        auto stopped = talix::test::run_to_failpoint(
            {talix::test::in_build_tree(TALIX_MEMORY_VIEWS_CRASH_HELPER), ledger(), "mark", std::string(JOURNAL_ID)},
            "memory_sealed.committed", action);
        ASSERT_TRUE(stopped) << stopped.error();
        // The seal is committed; the journal is the old file, whole.
        auto state = open_state();
        auto sealed = list_sealed_records(*state);
        ASSERT_TRUE(sealed) << sealed.error();
        ASSERT_EQ((*sealed)["records"].size(), 1u);
        EXPECT_EQ((*sealed)["records"][0]["sealedBy"], "owner");
        EXPECT_EQ(read(journal()), JOURNAL);
        EXPECT_EQ(project_entries(), (std::vector<std::string>{"JOURNAL.md"}));
    }

    // The repeated mark finds the seal and does the clean-up.
    auto state = open_state();
    auto again = mark_record_sensitive(*state, std::string(JOURNAL_ID));
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->applied);
    EXPECT_TRUE(again->idempotent);
    EXPECT_EQ(again->journal_redacted, std::optional<bool>(true));
    EXPECT_EQ(read(journal()), BLANKED);
    EXPECT_EQ(project_entries(), (std::vector<std::string>{"JOURNAL.md"}));
    // The brain file was written, without the sealed content.
    std::vector<fs::path> brain_files;
    for (const auto& entry : fs::recursive_directory_iterator(m_root / "system" / "brain-files")) {
        if (entry.is_regular_file()) brain_files.push_back(entry.path());
    }
    ASSERT_EQ(brain_files.size(), 1u);
    EXPECT_EQ(read(brain_files[0]).find("Paid Acme"), std::string::npos);
}

TEST_F(ViewsCrashTest, ASealKilledBetweenItsVersionAndItsProvenanceLeavesTheRecordStandard) {
    // The seal's new version and its provenance row commit as one: a seal
    // stopped between them leaves nothing, not a sealed record that would
    // be listed as sealed by "legacy-automatic".
    {
        auto state = open_state();
        types::MemoryRecordMutation fact;
        fact.memory_id = "memory.fact.salary";
        fact.kind = types::MemoryKind::fact;
        fact.title = "Salary";
        fact.markdown = "120k";
        fact.field_classification = types::MemoryFieldClassification::standard;
        fact.confidence = 0.9;
        write(*state, fact);
    }
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_MEMORY_VIEWS_CRASH_HELPER), ledger(), "mark", "memory.fact.salary"},
        "memory_sealed.before_provenance", failpoint::Action::exit);
    ASSERT_TRUE(stopped) << stopped.error();
    auto state = open_state();
    auto sealed = list_sealed_records(*state);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ((*sealed)["records"].size(), 0u);
    auto records = read_memory_records(*state, false);
    ASSERT_TRUE(records) << records.error();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].revision, 1);
    EXPECT_EQ((*records)[0].markdown, "120k");

    auto marked = mark_record_sensitive(*state, "memory.fact.salary");
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_TRUE(marked->applied);
    sealed = list_sealed_records(*state);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_EQ((*sealed)["records"].size(), 1u);
    EXPECT_EQ((*sealed)["records"][0]["sealedBy"], "owner");
}

TEST_F(ViewsCrashTest, AnActivityChangeKilledAfterItsCommitStaysCommitted) {
    {
        auto state = open_state();
        types::MemoryRecordMutation asset;
        asset.memory_id = "memory.asset.0f";
        asset.kind = types::MemoryKind::asset;
        asset.title = "scan.pdf";
        asset.markdown = "Asset filed into the brain.";
        asset.data = json::Value{{"type", "asset"}};
        asset.field_classification = types::MemoryFieldClassification::standard;
        asset.confidence = 0.9;
        write(*state, asset);
    }
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_MEMORY_VIEWS_CRASH_HELPER), ledger(), "delete", "memory.asset.0f", "1"},
        "memory_activity.committed", failpoint::Action::abort);
    ASSERT_TRUE(stopped) << stopped.error();

    auto state = open_state();
    auto view = read_memory_activity(*state);
    ASSERT_TRUE(view) << view.error();
    ASSERT_EQ(view->records.size(), 1u);
    EXPECT_EQ(view->records[0].revision, 2);
    EXPECT_TRUE(view->records[0].tombstone);
    // The change the view asked for is done: the same request is out of date,
    // and one against the refreshed revision completes.
    MemoryActivityMutation request;
    request.account_ref = "account.7";
    request.memory_id = "memory.asset.0f";
    request.expected_revision = 1;
    request.action = MemoryActivityAction::delete_;
    auto stale = mutate_memory_activity(*state, request);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), ACTIVITY_OUT_OF_DATE);
    request.expected_revision = 2;
    auto repeated = mutate_memory_activity(*state, request);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->records[0].revision, 3);
    EXPECT_TRUE(repeated->records[0].tombstone);
}

}  // namespace views_crash_test
}  // namespace talix::memory::commands::test
