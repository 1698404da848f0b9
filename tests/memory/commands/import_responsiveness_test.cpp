// A knowledge import of a large file holds no lock while it copies: the
// chat's poll and Stop (through the real dispatcher, with the production
// Ruvek state over the same workspace) and a sign-out answer while the copy
// is held at a known point, and the import is then committed whole or, when
// the account changed meanwhile, not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "memory/asset_import/asset_import.h"
#include "memory/commands/command_table.h"
#include "ruvek/commands/commands.h"
#include "ruvek/integration.h"
#include "ruvek/store/store.h"
#include "views_fixture.h"

namespace talix::memory::commands::test {
namespace import_responsiveness_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the import's copy of the large file waits until the test lets it go
// on. The bound only keeps a regression (a poll that waits for the import)
// from hanging the run; the assertions look at the order of events.
class CopyGate {
public:
    void hold(std::string_view pass, std::string_view relative_path) {
        if (pass != "upload" || relative_path != "big.mp4") return;
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, 120s, [&] { return m_released; });
        m_released = true;
    }
    void wait_until_entered() {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, 120s, [&] { return m_entered; })) << "the import never reached its copy";
    }
    bool released() {
        std::lock_guard lock(m_mutex);
        return m_released;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
};

class ImportResponsiveness : public MemoryViewsFixture {
protected:
    void SetUp() override {
        MemoryViewsFixture::SetUp();
        if (HasFatalFailure()) return;
        m_state->with_artifact_workspace_root(m_root);
        auto ruvek = ::talix::ruvek::integration::RuvekCommandState::production(m_root, m_state);
        ASSERT_TRUE(ruvek) << ruvek.error();
        m_ruvek = *ruvek;
        auto opened = m_ruvek->with_active_store(
            [](::talix::ruvek::store::RuvekStore&, const accounts::authority::ActiveAccountAuthority&) -> Result<void> {
                return {};
            });
        ASSERT_TRUE(opened) << opened.error();
        m_states->manage(m_ruvek);
        start_dispatcher({memory::commands::command_table(), ::talix::ruvek::commands::command_table()});

        m_vault = m_dir->path() / "vault";
        fs::create_directories(m_vault);
        std::ofstream(m_vault / "note.md") << "# Note\n\nShipped on Monday.\n";
        // A sparse file: made at once, copied in 64 chunks.
        std::ofstream(m_vault / "big.mp4").put('\x01');
        fs::resize_file(m_vault / "big.mp4", 256ull << 20);
        asset_import::testing::set_race_hook(
            [gate = m_gate](std::string_view pass, std::string_view path) { gate->hold(pass, path); });
    }
    void TearDown() override {
        m_gate->release();
        asset_import::testing::set_race_hook({});
        MemoryViewsFixture::TearDown();
    }

    // Starts the import through the dispatcher without waiting for it.
    std::shared_ptr<dispatcher::testing::AnswerLog> start_import() {
        auto sent = dispatcher::testing::make_call(
            "import_knowledge_folder", json::Value{{"accountRef", "account.7"}, {"path", m_vault.string()}}, m_app,
            [this] { m_main.wake(); });
        m_dispatcher->handle(std::move(sent.invocation));
        return sent.log;
    }

    Answer finish(const dispatcher::testing::AnswerLog& log) {
        m_gate->release();
        const auto answers = dispatcher::testing::wait_for_answers(m_main, log);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return {false, "<no answer>"};
        auto value = json::parse_strict(answers[0].value.dump());
        return {answers[0].status == dispatcher::ReplyStatus::resolved, value ? *value : json::Value()};
    }

    std::size_t blob_files() const {
        std::size_t n = 0;
        std::error_code error;
        const fs::path root = m_root / "files" / ".artifact-blobs";
        if (!fs::exists(root, error)) return 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) n += entry.is_regular_file() ? 1 : 0;
        return n;
    }

    std::shared_ptr<::talix::ruvek::integration::RuvekCommandState> m_ruvek;
    std::shared_ptr<CopyGate> m_gate = std::make_shared<CopyGate>();
    fs::path m_vault;
};

// Regression: the import copied and hashed inside the memory session, which
// holds the account transition lock, so the poll, Stop and sign-out waited
// for the whole copy.
TEST_F(ImportResponsiveness, PollAndStopAnswerDuringTheCopyAndTheImportLandsWhole) {
    const std::string before = footprint(7);
    auto import = start_import();
    m_gate->wait_until_entered();

    const auto poll = call("read_ruvek_runtime_snapshot");
    EXPECT_TRUE(poll.ok) << poll.error();
    EXPECT_FALSE(m_gate->released()) << "the poll answered only after the copy";
    const auto stop = call("cancel_ruvek_run", json::Value{{"runId", "run.none"}});
    EXPECT_FALSE(m_gate->released()) << "Stop answered only after the copy";
    EXPECT_FALSE(stop.ok);  // no such run; what matters is that it answered
    // Nothing of the import is visible while it copies.
    EXPECT_EQ(footprint(7), before);

    const auto answer = finish(*import);
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value["imported"], 1);
    EXPECT_EQ(answer.value["assetsImported"], 1);
    EXPECT_EQ(answer.value["assetBytes"], 256ull << 20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records WHERE artifact_id LIKE 'file.talix.asset.%' AND tombstone = 0"),
              1);
}

TEST_F(ImportResponsiveness, SignOutDuringTheCopyLeavesNoPartOfTheImport) {
    const std::string before = footprint(7);
    auto import = start_import();
    m_gate->wait_until_entered();

    sign_out();
    EXPECT_FALSE(m_gate->released()) << "sign-out finished only after the copy";

    const auto answer = finish(*import);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error(), "memory authorization denied: no active authenticated Corvantis account");
    EXPECT_EQ(footprint(7), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests"), 0);
    EXPECT_EQ(blob_files(), 0u);
}

}  // namespace import_responsiveness_test
}  // namespace talix::memory::commands::test
