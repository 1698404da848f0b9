// A control socket started in a private runtime folder with a test
// application, and the Python client that talks to it as the command-line
// client would. Main thread only; each test stops the listener it started.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/test_support.h"
#include "local_control/local_control.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::local_control::test {

namespace fs = std::filesystem;

// What the client saw: the reply bytes, or none when the connection was
// closed without a reply.
struct ClientOutcome {
    std::optional<std::string> reply;
};

inline std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

class ControlSocketFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = talix::test::TempDir::create("talix-control");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_runtime = m_dir->path() / "run";
        fs::create_directory(m_runtime);
        ::chmod(m_runtime.c_str(), 0700);
        m_env.set("XDG_RUNTIME_DIR", m_runtime.string());
        // An empty workspace for the application the socket serves.
        const auto workspace = m_dir->path() / "workspace";
        fs::create_directories(workspace / "system");
        m_env.set("TALIX_OS_WORKSPACE_ROOT", workspace.string());
    }

    void TearDown() override { stop(); }

    fs::path control_folder() const { return m_runtime / "talix-os"; }
    fs::path socket_file() const { return control_folder() / "control-v1.sock"; }

    // Runs the Python client with `input` on its standard input.
    ClientOutcome run_client(const std::string& input, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {"python3", talix::test::in_source_tree("tests/local_control/control_client.py"),
                                         socket_file().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto ran = talix::test::run_command(argv, std::chrono::seconds(60), std::nullopt, input);
        EXPECT_TRUE(ran) << ran.error();
        if (!ran) return {};
        EXPECT_EQ(ran->exit_code, 0) << ran->output;
        std::string out = ran->output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        if (out == "<closed without reply>") return {};
        return {from_hex(out)};
    }

    // The reply line to `request` (with its line feed), or "<none>".
    std::string reply_to(const std::string& request) {
        auto outcome = run_client(request);
        return outcome.reply.value_or("<none>");
    }

    mode_t mode_of(const fs::path& path) const {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return 0;
        return st.st_mode & 07777;
    }

    std::optional<talix::test::TempDir> m_dir;
    fs::path m_runtime;
    talix::test::ScopedEnv m_env;
    dispatcher::testing::TestApp m_app;
};

}  // namespace talix::local_control::test
