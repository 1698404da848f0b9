// The pinned Codex command-line tool (npm @openai/codex) as Velmarr finds
// and probes it: signed out in a fresh CODEX_HOME, signed in once a dummy
// API key was stored with its own `login --with-api-key`. Neither step
// reaches the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "velmarr/backends/discovery.h"

#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::velmarr {
namespace {

namespace fs = std::filesystem;

TEST(RealCodex, ProbeSeesTheToolSignedOutThenSignedInWithAKey) {
    const fs::path codex = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
    if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(codex))
        GTEST_SKIP() << "the pinned Codex tool is not installed under '" << TALIX_CODEX_CLI << "'; run scripts/setup";
    auto dir = test::TempDir::create("velmarr-real-codex");
    ASSERT_TRUE(dir) << dir.error();
    const fs::path home = dir->path() / "codex-home";
    fs::create_directories(home);
    test::ScopedEnv env;
    env.set("HOME", dir->path().string());
    env.set("CODEX_HOME", home.string());
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    env.set("TALIX_VELMARR_CODEX_BIN", codex.string());

    const RuntimeProbe signed_out = probe_runtime(RuntimeKind::Codex);
    EXPECT_TRUE(signed_out.installed) << signed_out.detail;
    EXPECT_FALSE(signed_out.authenticated) << signed_out.detail;

    auto stored = test::run_checked({"/bin/sh", "-c", "printf sk-test-dummy | node '" + codex.string() +
                                                          "' login --with-api-key"},
                                    std::chrono::seconds(60),
                                    std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin",
                                                             "HOME=" + dir->path().string(),
                                                             "CODEX_HOME=" + home.string()});
    ASSERT_TRUE(stored) << stored.error();
    const RuntimeProbe signed_in = probe_runtime(RuntimeKind::Codex);
    EXPECT_TRUE(signed_in.installed) << signed_in.detail;
    EXPECT_TRUE(signed_in.authenticated) << signed_in.detail;
}

}  // namespace
}  // namespace talix::velmarr
