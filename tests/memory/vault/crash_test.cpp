// A save stopped at each of its steps in a child process, and one that runs
// past the file size limit: afterwards the note is wholly old or wholly new,
// the index is whole and the manifest parses.
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/failpoint_run.h"
#include "user_profiles/legacy_backup.h"
#include "vault_fixture.h"

#include "common/ids.h"

namespace talix::memory::vault::testing {
namespace crash_test {

class VaultCrashTest : public VaultCommandsTest {
protected:
    void SetUp() override {
        VaultCommandsTest::SetUp();
        for (int i = 0; i < 20; ++i) write_all(m_vault / ("n" + std::to_string(i) + ".md"), "[[n0]] #old");
        write_all(m_vault / "plan.md", OLD);
        configure_local(m_vault);
        ASSERT_EQ(text("SELECT COUNT(*) FROM memory_notes"), "22");
    }

    // What every interrupted save must leave: one of the two notes whole,
    // every row in place, a manifest that parses.
    void expect_whole(const std::string& new_content) {
        const std::string note = read_all(m_vault / "plan.md");
        EXPECT_TRUE(note == OLD || note == new_content) << "the note holds " << note.size() << " bytes";
        EXPECT_EQ(text("SELECT COUNT(*) FROM memory_notes"), "22");
        const std::string row_hash = text("SELECT hash FROM memory_notes WHERE relative_path = 'plan.md'");
        EXPECT_TRUE(row_hash == sha256_hex(OLD) || row_hash == sha256_hex(new_content));
        EXPECT_NO_THROW((void)manifest());
        // No temporary file is taken for a note by the next sync.
        ok("sync_memory_vault");
        EXPECT_EQ(text("SELECT COUNT(*) FROM memory_notes"), "22");
    }

    static constexpr std::string_view OLD = "# Plan\nold text\n";
};

TEST_F(VaultCrashTest, AStoppedSaveLeavesTheNoteAndIndexWhole) {
    const std::string new_content = "# Plan\n" + std::string(64 * 1024, 'n') + "\n[[n1]]\n";
    auto content_file = m_dir->write_file("content", new_content);
    ASSERT_TRUE(content_file) << content_file.error();
    struct Case {
        const char* failpoint;
        bool note_is_new;
        bool row_is_new;
    };
    const std::vector<Case> cases = {
        {"memory_vault.save.before_replace", false, false},
        {"memory_vault.save.replaced", true, false},
        {"memory_vault.index.rows_written", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failpoint);
        write_all(m_vault / "plan.md", OLD);
        ok("sync_memory_vault");
        auto stopped = test::run_to_failpoint({talix::test::in_build_tree(TALIX_VAULT_CRASH_HELPER),
                                               (m_vault / "plan.md").string(), content_file->string()},
                                              c.failpoint, failpoint::Action::exit);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(read_all(m_vault / "plan.md"), c.note_is_new ? new_content : std::string(OLD));
        EXPECT_EQ(text("SELECT hash FROM memory_notes WHERE relative_path = 'plan.md'"),
                  sha256_hex(c.row_is_new ? new_content : std::string(OLD)));
        expect_whole(new_content);
    }
}

TEST_F(VaultCrashTest, ASaveBeyondTheFileSizeLimitKeepsTheOldNote) {
    // Far larger than the limit, which the workspace's own small files stay under.
    const std::string new_content(4u << 20, 'x');
    auto content_file = m_dir->write_file("content", new_content);
    ASSERT_TRUE(content_file) << content_file.error();
    // The helper is the workspace's next start, which first copies the
    // database it finds; make that copy here, outside the file size limit.
    auto backed_up = legacy_backup::ensure_pre_migration_backup(m_root);
    ASSERT_TRUE(backed_up) << backed_up.error();
    auto ran = test::run_command({talix::test::in_build_tree(TALIX_VAULT_CRASH_HELPER), (m_vault / "plan.md").string(),
                                  content_file->string(), std::to_string(1u << 20)});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1) << ran->output;
    EXPECT_NE(ran->output.find("Unable to write local file at " + (m_vault / "plan.md").string()), std::string::npos)
        << ran->output;
    EXPECT_EQ(read_all(m_vault / "plan.md"), OLD);
    EXPECT_EQ(text("SELECT COUNT(*) FROM receipts WHERE action = 'Save Memory File'"), "0");
    expect_whole(new_content);
}

}  // namespace crash_test
}  // namespace talix::memory::vault::testing
