#include "ruvek/runtime_provider/guarded_codex.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "ruvek/runtime_provider/agent_args.h"
#include "ruvek/runtime_provider/private_dirs.h"
#include "ruvek/runtime_provider/refusals.h"
#include "ruvek/runtime_provider/standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::ruvek::runtime_provider {
namespace guarded_codex_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// A stand-in codex: "mcp list --json" prints an empty list, "exec" reads its
// prompt and answers with one agent message; the mode file next to it (the
// environment does not reach it) changes that. Every call's first argument is
// appended to <script>.calls.
constexpr std::string_view CODEX_STANDIN = R"(mode=$(cat "$0.mode" 2>/dev/null)
echo "$1" >> "$0.calls"
if [ "$1" = mcp ]; then
  case "$mode" in
    mcp-servers) echo '[{"name":"talix_canary","transport":"stdio"}]' ;;
    mcp-silent) ;;
    mcp-fails) exit 2 ;;
    mcp-slow) exec sleep 30 ;;
    *) echo '[]' ;;
  esac
  exit 0
fi
cat > /dev/null
if [ "$mode" = replace-link ]; then
  rm -f "$CODEX_HOME/auth.json"
  printf '{"tokens":"refreshed"}' > "$CODEX_HOME/auth.json"
fi
if [ "$mode" = retarget-link ]; then
  ln -sf /etc/hostname "$CODEX_HOME/auth.json"
fi
echo '{"type":"thread.started"}'
echo '{"type":"item.completed","item":{"type":"agent_message","text":"{\"content\":\"ok\",\"toolCalls\":[]}"}}'
echo '{"type":"turn.completed","usage":null}')";

class GuardedCodexTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = TempDir::create("rp-guarded");
        ASSERT_TRUE(dir) << dir.error();
        m_dir.emplace(std::move(*dir));
        m_env.set("XDG_STATE_HOME", (root() / "state").string());
        auto auth = m_dir->write_file("user-codex/auth.json", "{\"tokens\":\"user\"}");
        ASSERT_TRUE(auth);
        m_expected = fs::canonical(*auth);
        fs::create_directories(root() / "private" / "cwd");
        auto home = isolated_codex_home(root() / "private", root() / "user-codex");
        ASSERT_TRUE(home) << home.error();
        m_home = *home;
        m_codex = test::write_script(*m_dir, "codex", CODEX_STANDIN);
    }
    const fs::path& root() const { return m_dir->path(); }
    void set_mode(std::string_view mode) { ASSERT_TRUE(m_dir->write_file("codex.mode", mode)); }
    std::string calls() const { return test::read_text_file(root() / "codex.calls").value_or(""); }
    BoundedRun inference() const {
        BoundedRun run;
        run.program = m_codex;
        run.args = codex_args("gpt-5.1-codex", root() / "private" / "response-schema.json");
        run.input = "prompt";
        run.working_dir = root() / "private" / "cwd";
        run.time_limit = 20s;
        return run;
    }
    void expect_user_sign_in_intact() const {
        auto text = test::read_text_file(m_expected);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "{\"tokens\":\"user\"}");
    }

    std::optional<TempDir> m_dir;
    test::ScopedEnv m_env;
    fs::path m_expected;
    fs::path m_home;
    fs::path m_codex;
};

TEST_F(GuardedCodexTest, PreflightArgumentsAreTheOverridePairsInOrder) {
    auto args = mcp_preflight_args(codex_args("m", "/schema.json"));
    ASSERT_EQ(args.size(), 3u + 2 * CODEX_OVERRIDES.size());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3), (std::vector<std::string>{"mcp", "list", "--json"}));
    for (std::size_t i = 0; i < CODEX_OVERRIDES.size(); ++i) {
        EXPECT_EQ(args[3 + 2 * i], "-c");
        EXPECT_EQ(args[4 + 2 * i], CODEX_OVERRIDES[i]);
    }
}

TEST_F(GuardedCodexTest, CleanRunAnswersAndRemovesTheHome) {
    auto out = run_guarded_codex(m_home, m_expected, inference());
    ASSERT_TRUE(out) << out.error();
    EXPECT_NE(out->find("agent_message"), std::string::npos);
    EXPECT_EQ(calls(), "mcp\nexec\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_home)));
    expect_user_sign_in_intact();
    EXPECT_FALSE(codex_auth_storage_compromised().load());
}

TEST_F(GuardedCodexTest, RefusedRunsNeverStartTheInference) {
    const std::string refused = "TALIX couldn't confirm Codex runs isolated; use Provider sign-in for now";
    struct Case {
        const char* name;
        const char* mode;
        bool file_in_cwd;
        const char* line;
    };
    const Case cases[] = {
        {"preflight lists a server", "mcp-servers", false,
         "TALIX isolation probe refused codex: authenticated MCP configuration is nonempty or invalid\n"},
        {"preflight prints nothing", "mcp-silent", false,
         "TALIX isolation probe refused codex: authenticated MCP configuration is nonempty or invalid\n"},
        {"preflight fails", "mcp-fails", false,
         "TALIX isolation probe refused codex: authenticated MCP preflight: process or setup failure\n"},
        {"working folder not empty", "", true,
         "TALIX isolation probe refused codex: inference working directory is nonempty\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root() / "codex.calls");
        set_mode(c.mode);
        if (!fs::exists(m_home)) {
            auto home = isolated_codex_home(root() / "private", root() / "user-codex");
            ASSERT_TRUE(home);
            m_home = *home;
        }
        if (c.file_in_cwd) ASSERT_TRUE(m_dir->write_file("private/cwd/stray.txt", "x"));
        ::testing::internal::CaptureStderr();
        auto out = run_guarded_codex(m_home, m_expected, inference());
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), refused);
        EXPECT_EQ(err, c.line);
        EXPECT_EQ(calls(), "mcp\n");
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_home)));
        expect_user_sign_in_intact();
    }
    EXPECT_FALSE(codex_auth_storage_compromised().load());
}

TEST_F(GuardedCodexTest, SlowPreflightIsRefusedAsTimeout) {
    set_mode("mcp-slow");
    ::testing::internal::CaptureStderr();
    auto out = run_guarded_codex(m_home, m_expected, inference());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out);
    EXPECT_EQ(err, "TALIX isolation probe refused codex: authenticated MCP preflight: timeout\n");
    EXPECT_EQ(calls(), "mcp\n");
}

// The latch lasts for the life of the process, so these run in a child.
TEST_F(GuardedCodexTest, ReplacedSignInIsKeptAndLatchesEveryLaterRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves through _Exit, so it removes the test folder itself.
    auto scenario = [&]() -> int {
            set_mode("replace-link");
            auto out = run_guarded_codex(m_home, m_expected, inference());
            if (out || out.error() != CODEX_PAUSED) return 10;
            if (!codex_auth_storage_compromised().load()) return 11;
            if (fs::exists(fs::symlink_status(m_home))) return 12;
            // The tool's own sign-in is kept, private, in the state folder.
            const fs::path kept_folder = root() / "state" / "TALIX OS" / "codex-sign-in";
            int kept = 0;
            for (const auto& entry : fs::directory_iterator(kept_folder)) {
                struct stat st {};
                ::lstat(entry.path().c_str(), &st);
                if ((st.st_mode & 0777) != 0600) return 13;
                if (test::read_text_file(entry.path()).value_or("") != "{\"tokens\":\"refreshed\"}") return 14;
                ++kept;
            }
            if (kept != 1) return 15;
            if (test::read_text_file(m_expected).value_or("") != "{\"tokens\":\"user\"}") return 16;
            // A healthy home later is still refused, without starting codex.
            fs::remove(root() / "codex.calls");
            set_mode("");
            auto home = isolated_codex_home(root() / "private", root() / "user-codex");
            if (!home) return 17;
            auto again = run_guarded_codex(*home, m_expected, inference());
            if (again || again.error() != CODEX_PAUSED) return 18;
            if (fs::exists(root() / "codex.calls")) return 19;
            if (fs::exists(fs::symlink_status(*home))) return 20;
            return 0;
    };
    EXPECT_EXIT(
        {
            const int code = scenario();
            m_dir->remove();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0),
        "auth symlink integrity; the sign-in file Codex wrote in its place is kept at .*/state/TALIX OS/codex-sign-in/"
        "auth-[0-9a-f-]+\\.json\n"
        "Codex changed its sign-in storage; TALIX paused Codex to protect your sign-in\n"
        "TALIX isolation probe refused codex: auth symlink integrity latch\n");
}

TEST_F(GuardedCodexTest, RetargetedLinkLatchesWithThePlainLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child leaves through _Exit, so it removes the test folder itself.
    auto scenario = [&]() -> int {
            set_mode("retarget-link");
            auto out = run_guarded_codex(m_home, m_expected, inference());
            if (out || out.error() != CODEX_PAUSED) return 10;
            if (!codex_auth_storage_compromised().load()) return 11;
            if (fs::exists(root() / "state")) return 12;
            return 0;
    };
    EXPECT_EXIT(
        {
            const int code = scenario();
            m_dir->remove();
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "refused codex: auth symlink integrity\nCodex changed its sign-in storage");
}

}  // namespace guarded_codex_test
}  // namespace talix::ruvek::runtime_provider
