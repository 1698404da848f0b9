// A temporary workspace for the runtime object, with helpers that write a
// state document before start-up and read it back after. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "velmarr/runtime.h"
#include "velmarr/state/persistence.h"
#include "velmarr/state/state_store.h"
#include "velmarr/state/store.h"

namespace talix::velmarr::test {

class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-velmarr-runtime");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_root = m_dir->path() / "workspace";
        m_paths = StatePaths::under_workspace(m_root);
    }

    static SessionRecord session(std::string id, std::string owner, std::string status) {
        SessionRecord record;
        record.owner_account_ref = std::move(owner);
        record.session.id = std::move(id);
        record.session.title = "Thread";
        record.session.project_path = "/p";
        record.session.runtime = "codex";
        record.session.model_id = "gpt-5.6-ziz";
        record.session.status = std::move(status);
        record.session.created_at = 1;
        record.session.updated_at = 2;
        return record;
    }

    static QueuedTurn turn(std::string id, std::optional<std::string> work_order = std::nullopt) {
        QueuedTurn t;
        t.request_id = std::move(id);
        t.text = "do " + t.request_id;
        t.queued_at = 5;
        t.work_order_id = std::move(work_order);
        return t;
    }

    void write_store(const VelmarrStore& store) {
        std::filesystem::create_directories(m_paths.state_dir);
        auto written = persist_store(m_paths.state_file, store);
        ASSERT_TRUE(written) << written.error();
    }

    // A runtime whose owner acknowledged this computer unless the options
    // give another consent probe.
    std::shared_ptr<VelmarrRuntime> start(RuntimeOptions options = {}) {
        if (!options.consent) options.consent = []() -> Result<bool> { return true; };
        auto runtime = VelmarrRuntime::create(m_root, nullptr, std::move(options));
        EXPECT_TRUE(runtime) << runtime.error();
        return runtime ? *runtime : nullptr;
    }

    // Session "s-1" as the runtime holds it now.
    static SessionRecord snapshot(VelmarrRuntime& runtime) {
        SessionRecord out;
        (void)runtime.state().with_locked([&](VelmarrStore& store) { out = store.sessions.at("s-1"); });
        return out;
    }

    // The store as the file holds it now.
    VelmarrStore stored() {
        std::ifstream in(m_paths.state_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        auto store = read_store_text(text.str());
        EXPECT_TRUE(store) << store.error();
        return store ? *store : VelmarrStore{};
    }

    void write_file(const std::filesystem::path& path, std::string_view bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::optional<std::string> read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::optional<talix::test::TempDir> m_dir;
    std::filesystem::path m_root;
    StatePaths m_paths;
};

}  // namespace talix::velmarr::test
