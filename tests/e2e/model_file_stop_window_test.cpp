// Stop on the progress line of "Add a model file…" in the real window at
// 1280×800, while the file's check hangs: the program runs as installed
// beside its helper programs, its model probe a stand-in that reports a
// first progress and then never answers (nor ends on SIGTERM). Stop ends
// the probe and all it started at once, the line says so, and nothing is
// added to the account's list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "e2e/file_dialog.h"
#include "e2e/standin_window_test.h"
#include "support/build_tree.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/two_accounts.h"

namespace talix::e2e {
namespace model_file_stop_window_test {

namespace fs = std::filesystem;

// Whether process `pid` still runs (a zombie nobody reaped has ended).
bool runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class ModelFileStopWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        auto started = start_with_standins({.account_service = true,
                                            .handle = std::string(talix::test::FIRST_PERSON.handle),
                                            .password = std::string(talix::test::FIRST_PERSON.password)});
        ASSERT_TRUE(started) << started.error();
        // The program's own layout (src/talix-os, lib/talix-os beside it)
        // with the build's helpers, but for the model probe.
        const fs::path tree = m_harness->root() / "program";
        fs::create_directories(tree / "src");
        fs::create_directories(tree / "lib" / "talix-os");
        fs::copy_file(talix::test::in_build_tree(TALIX_OS_BINARY), tree / "src" / "talix-os");
        for (const auto& entry : fs::directory_iterator(talix::test::in_build_tree("lib/talix-os")))
            if (entry.path().filename() != "talix-model-probe")
                fs::create_symlink(entry.path(), tree / "lib" / "talix-os" / entry.path().filename());
        m_pids = m_harness->root() / "probe-pids";
        const auto probe = tree / "lib" / "talix-os" / "talix-model-probe";
        std::ofstream(probe) << "#!/bin/sh\ntrap '' TERM\necho $$ > '" << m_pids.string() << "'\nsleep 600 &\necho $! >> '"
                             << m_pids.string() << "'\nprintf 'progress 0.1000\\n'\nwhile :; do wait; done\n";
        fs::permissions(probe, fs::perms::owner_all);
        m_binary = (tree / "src" / "talix-os").string();
        auto opened = open_window();
        ASSERT_TRUE(opened) << failure(opened.error());
    }

    fs::path m_pids;
};

TEST_F(ModelFileStopWindowTest, StopEndsTheHangingCheckAndAddsNothing) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    const fs::path file = m_harness->root() / "own-models" / "slow.gguf";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(talix::test::write_lfm2_gguf(file, {}).has_value());
    auto signed_in = sign_in_through_the_form(talix::test::FIRST_PERSON.handle, talix::test::FIRST_PERSON.password);
    ASSERT_TRUE(signed_in) << failure(signed_in.error());

    ASSERT_TRUE(click("#nav-providers"));
    ASSERT_TRUE(click("#local-model-add-file:not([disabled])"));
    auto chosen = choose_file_in_dialog(m_harness->environment(), "Add a model file", file);
    ASSERT_TRUE(chosen) << failure(chosen.error());
    auto checking = element("#local-model-load[data-kind=\"add\"][data-phase=\"loading\"] #local-model-add-stop");
    ASSERT_TRUE(checking) << failure(checking.error());
    screenshot("model-file-check-hangs");

    ASSERT_TRUE(click("#local-model-add-stop"));
    auto stopped = element("#local-model-load[data-kind=\"add\"][data-phase=\"stopped\"]");
    ASSERT_TRUE(stopped) << failure(stopped.error());
    auto said = wait_until("the add's sentence", [&]() -> Result<bool> {
        auto shown = TRY(texts("#local-model-choice-error"));
        return shown.size() == 1 && shown[0] == "Adding the model file was stopped; nothing was added.";
    });
    ASSERT_TRUE(said) << failure(said.error());
    screenshot("model-file-check-stopped");

    std::ifstream listed(m_pids);
    std::vector<pid_t> started;
    for (pid_t pid = 0; listed >> pid;) started.push_back(pid);
    ASSERT_EQ(started.size(), 2u) << "the probe and the child it started";
    for (const pid_t pid : started) EXPECT_FALSE(runs(pid)) << "process " << pid;
    const std::string id = "file-" + crypto::sha256_hex(file.string()).substr(0, 16);
    auto rows = texts("[data-model=\"" + id + "\"]");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty()) << "the stopped file is listed";
    auto status = invoke("local_model_status", json::object());
    ASSERT_TRUE(status) << status.error();
    for (const auto& model : status->at("models")) EXPECT_NE(model.value("id", ""), id);
    EXPECT_TRUE(status->at("activeModelId").is_null() || status->at("activeModelId") != id);
    auto again = element("#local-model-add-file:not([disabled])");
    EXPECT_TRUE(again) << failure(again.error());
}

}  // namespace model_file_stop_window_test
}  // namespace talix::e2e
