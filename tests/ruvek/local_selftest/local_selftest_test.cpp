#include "ruvek/local_selftest/local_selftest.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <sstream>
#include <string>
#include <vector>

#include "ruvek/local_engine/local_engine.h"
#include "support/lfm2/lfm2_gguf.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::local_selftest {
namespace local_selftest_test {

using test::TempDir;

std::vector<std::pair<std::string, std::string>> report_lines(const std::string& report) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        EXPECT_TRUE(line.starts_with("tumbler-selftest ")) << line;
        const auto colon = line.find(": ");
        out.emplace_back(line.substr(17, colon - 17), line.substr(colon + 2));
    }
    return out;
}

class SelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(talix::test::keep_engine_on_two_cpus());
        m_env.set(local_engine::BACKENDS_DIR_VARIABLE, TALIX_GGML_BACKENDS_DIR);
        m_dir.emplace(TempDir::create("selftest").value());
        m_env.set("TALIX_OS_WORKSPACE_ROOT", m_dir->path().string());
    }
    test::ScopedEnv m_env;
    std::optional<TempDir> m_dir;
};

TEST_F(SelfTest, InstalledFixturePassesWithEveryLineInOrder) {
    ASSERT_TRUE(test::install_lfm2_workspace(m_dir->path()).has_value());
    m_env.set(PROMPT_VARIABLE, "hello there");
    std::ostringstream out;
    EXPECT_EQ(run(out), 0) << out.str();
    const auto lines = report_lines(out.str());
    std::vector<std::string> keys;
    for (const auto& [k, v] : lines) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"selftest", "product-name", "backends-dir-name", "local-llm-feature",
                                              "executable", "workspace-root", "model-directory", "download-phase",
                                              "model-id", "model-file", "model-sha256", "engine-load-ms",
                                              "backends-loaded-from", "streamed-chars", "first-token-ms", "total-ms",
                                              "prompt-tokens", "completion-tokens", "generation", "result"}));
    const auto value = [&](const std::string& key) {
        for (const auto& [k, v] : lines)
            if (k == key) return v;
        return std::string("<missing>");
    };
    EXPECT_TRUE(value("download-phase").starts_with("complete ")) << "a verified model is not fetched again";
    EXPECT_EQ(value("model-id"), "tumbler");
    EXPECT_EQ(value("backends-loaded-from"), TALIX_GGML_BACKENDS_DIR);
    EXPECT_EQ(value("result"), "pass");
    EXPECT_LE(std::stoul(value("completion-tokens")), 64u);
    EXPECT_EQ(value("generation").find('\n'), std::string::npos);
}

TEST_F(SelfTest, OfflineWithoutAModelFailsWithTheDownloadSentence) {
    // The hub is a loopback port nobody listens on.
    m_env.set("TALIX_MODEL_HUB_URL", "https://127.0.0.1:" + std::to_string(test::free_loopback_port().value()));
    std::ostringstream out;
    EXPECT_EQ(run(out), 1);
    const auto lines = report_lines(out.str());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], (std::pair<std::string, std::string>{"result", "fail"}));
    EXPECT_EQ(lines.back(), (std::pair<std::string, std::string>{
                                "error", "The local model download failed. The model host could not be reached: "
                                         "check your network connection, or the model hub address if you set one, "
                                         "then try again."}));
}

TEST(SelfTestRequest, OnlyEmptyOrZeroLetTheApplicationStart) {
    struct Case {
        std::optional<std::string> value;
        bool runs;
    };
    test::ScopedEnv env;
    for (const auto& c : {Case{std::nullopt, false}, Case{"", false}, Case{"0", false}, Case{"1", true},
                          Case{"00", true}, Case{"false", true}}) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        if (c.value)
            env.set(SELFTEST_VARIABLE, *c.value);
        else
            env.unset(SELFTEST_VARIABLE);
        EXPECT_EQ(requested(), c.runs);
    }
}

}  // namespace local_selftest_test
}  // namespace talix::ruvek::local_selftest
