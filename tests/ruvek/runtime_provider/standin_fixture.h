// A test folder with the stand-in codex and claude on PATH (and only the
// system folders besides), TMPDIR inside it so private folders of the code
// under test can be counted, and the stand-ins' mode and call files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifndef TALIX_STANDINS
#define TALIX_STANDINS ""
#endif

namespace talix::test {

// For the real tools: every proxied request goes to a dead loopback port,
// while loopback (the probe listener) is reached directly.
inline void point_proxies_at_a_dead_port(ScopedEnv& env) {
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
        env.set(name, "http://127.0.0.1:9");
    env.set("NO_PROXY", "127.0.0.1,localhost");
    env.set("no_proxy", "127.0.0.1,localhost");
}

template <class Base = ::testing::Test>
class StandinFixtureT : public Base {
protected:
    void SetUp() override {
        if (std::string_view(TALIX_STANDINS).empty()) GTEST_SKIP() << "stand-ins not configured";
        auto dir = TempDir::create("rp-standin");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(tmp());
        for (const char* tool : {"codex", "claude"}) {
            auto text = read_text_file(std::filesystem::path(TALIX_STANDINS) / tool);
            ASSERT_TRUE(text);
            ASSERT_TRUE(m_dir->write_file(std::string("bin/") + tool, *text, 0755));
        }
        m_env.set("PATH", bin().string() + ":/usr/bin:/bin");
        m_env.set("TMPDIR", tmp().string());
        m_env.set("HOME", (m_dir->path() / "home").string());
        m_env.unset("CODEX_HOME");
        m_env.unset("XDG_STATE_HOME");
    }
    std::filesystem::path bin() const { return m_dir->path() / "bin"; }
    std::filesystem::path tmp() const { return m_dir->path() / "tmp"; }
    void set_mode(const char* tool, std::string_view mode) {
        ASSERT_TRUE(m_dir->write_file(std::string("bin/") + tool + ".mode", mode));
        std::filesystem::remove(bin() / (std::string(tool) + ".calls"));
    }
    std::string calls(const char* tool) const {
        return read_text_file(bin() / (std::string(tool) + ".calls")).value_or("");
    }
    // Private folders left in the temporary folder.
    int leftovers() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(tmp()))
            if (entry.path().filename().string().starts_with("talix-inference-")) ++count;
        return count;
    }

    std::optional<TempDir> m_dir;
    ScopedEnv m_env;
};

using StandinFixture = StandinFixtureT<>;

}  // namespace talix::test
