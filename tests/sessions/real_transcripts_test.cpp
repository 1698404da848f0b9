// Transcripts written by the real, pinned Claude Code and Codex, run
// offline with HOME in a temporary folder against loopback stand-ins of
// their model services (Codex in a network namespace of its own), then
// attached, ticked into the index and found by their first user message.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "sessions/indexer.h"
#include "sessions/reading.h"
#include "sessions/tick.h"
#include "fixture.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/model_api_standins.h"
#include "support/private_network.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif
#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::real_transcripts_test {

namespace fs = std::filesystem;
using namespace sessions_fixture;

// Pasted into each prompt: a GitHub token and a Google access token of 94
// characters. What is shown of a session keeps the words and not the keys.
const std::string PASTED = " with ghp_Hq7Wm2Xc9Lp4Tz6Rb1Nd8Kv3Fs5Jy0Ga2UeX and ya29.a0AfH6SMBx7Lq2Wm9Zp4Rt6Yk1Nc8Vd3Fs5Jh0Gb2Ue7Xo4Ti9Pl6Qa1Sw8Er3Dy5Cu2Mk7Bn0Hv4ZqW8e3R5t7Y9";
const std::string SHOWN = " with [redacted] and [redacted]";

// A 1×1 PNG, for Codex to attach.
constexpr char PNG_1X1[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87"
    "\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

class RealTranscripts : public SessionIndexFixture {
protected:
    void TearDown() override {
        if (m_server) m_server->stop();
    }

    // Ticks until every transcript under the attached roots is indexed.
    json::Value tick_to_end() {
        json::Value last;
        for (int i = 0; i < 50; ++i) {
            auto result = sessions::tick(*m_db, 2097152, 200);
            EXPECT_TRUE(result) << result.error();
            if (!result) break;
            last = *result;
            if (last["discoveryComplete"] == true && last["filesPending"] == 0 && last["filesDiscovered"] != 0) break;
        }
        return last;
    }

    std::vector<fs::path> files_under(const fs::path& root) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && it->path().extension() == ".jsonl") out.push_back(it->path());
        return out;
    }

    // Claude Code pointed at a loopback stand-in of its model service.
    void serve_claude_offline() {
        auto server = test::HttpServer::start_http(test::messages_api(m_script));
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
        test::dead_proxies(m_env);
        m_env.set("IS_SANDBOX", "1");
        m_env.set("ANTHROPIC_BASE_URL", m_server->url(""));
        m_env.set("ANTHROPIC_API_KEY", "sk-ant-offline-test-key");
        m_env.unset("CLAUDE_CONFIG_DIR");
    }

    std::shared_ptr<test::ModelApiScript> m_script = [] {
        auto script = std::make_shared<test::ModelApiScript>();
        script->holding.store(false);
        return script;
    }();
    std::unique_ptr<test::HttpServer> m_server;
};

TEST_F(RealTranscripts, ClaudeCodeSessionIsIndexedAndTitled) {
    const fs::path tool = fs::path(TALIX_CLAUDE_CLI) / "claude";
    if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(tool))
        GTEST_SKIP() << "the pinned Claude Code is not installed; run scripts/setup";
    ASSERT_NO_FATAL_FAILURE(serve_claude_offline());
    const fs::path project = m_home / "work" / "billing";
    fs::create_directories(project);
    const std::string prompt = "Summarise the billing module" + PASTED;
    auto ran = test::run_command({"sh", "-c", "cd '" + project.string() + "' && exec '" + tool.string() +
                                                  "' -p '" + prompt + "' --output-format text"},
                                 std::chrono::seconds(180));
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->output;
    const auto written = files_under(root("claude"));
    ASSERT_EQ(written.size(), 1u) << "Claude Code wrote no transcript: " << ran->output;
    attach_root("claude");
    const json::Value last = tick_to_end();
    EXPECT_EQ(last["filesDiscovered"], 1);
    auto listed = sessions::list_filtered(*m_db, std::string("claude"), std::nullopt, std::nullopt, 25);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["sessions"].size(), 1u);
    const auto& row = (*listed)["sessions"][0];
    EXPECT_EQ(row["title"], "Summarise the billing module" + SHOWN);
    EXPECT_EQ(row["cwd"], fs::canonical(project).string());
    EXPECT_EQ(row["sessionId"], written[0].stem().string());
    // The transcript is Claude Code's own and keeps what was typed.
    EXPECT_NE(read_file(written[0]).find(PASTED), std::string::npos);
    EXPECT_GE(row["turnCount"].get<std::int64_t>(), 2);
    auto found = sessions::search_filtered(*m_db, "loopback", std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE((*found)["matches"].empty()) << "the stand-in's reply is not searchable";
}

// Regression: a Claude Code session whose first message carried the
// editor's context block was titled "<ide_opened_file>The user opened the
// file … in the IDE…", the file's path in the title. Claude Code is given
// the message as its editor integration sends it (the block as a text part
// before the prompt) and writes the transcript itself.
TEST_F(RealTranscripts, ClaudeCodeEditorContextIsNoPartOfTheTitle) {
    const fs::path tool = fs::path(TALIX_CLAUDE_CLI) / "claude";
    if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(tool))
        GTEST_SKIP() << "the pinned Claude Code is not installed; run scripts/setup";
    ASSERT_NO_FATAL_FAILURE(serve_claude_offline());
    const fs::path project = m_home / "work" / "invoices";
    fs::create_directories(project);
    const std::string opened = (project / "secret-plans" / "totals.rs").string();
    const json::Value message = {
        {"type", "user"},
        {"message",
         {{"role", "user"},
          {"content", json::Value::array(
                          {{{"type", "text"},
                            {"text", "<ide_opened_file>The user opened the file " + opened +
                                         " in the IDE. This may or may not be related to the current "
                                         "task.</ide_opened_file>"}},
                           {{"type", "text"}, {"text", "Why do the invoice totals drift"}}})}}}};
    auto ran = test::run_command({"sh", "-c", "cd '" + project.string() + "' && exec '" + tool.string() +
                                                  "' -p --input-format stream-json --output-format stream-json "
                                                  "--verbose"},
                                 std::chrono::seconds(180), std::nullopt, message.dump() + "\n");
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->output;
    const auto written = files_under(root("claude"));
    ASSERT_EQ(written.size(), 1u) << "Claude Code wrote no transcript: " << ran->output;
    ASSERT_NE(read_file(written[0]).find("<ide_opened_file>"), std::string::npos)
        << "Claude Code did not keep the editor's block: " << read_file(written[0]);
    attach_root("claude");
    tick_to_end();
    auto listed = sessions::list_filtered(*m_db, std::string("claude"), std::nullopt, std::nullopt, 25);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["sessions"].size(), 1u);
    const auto& row = (*listed)["sessions"][0];
    EXPECT_EQ(row["title"], "Why do the invoice totals drift");
    auto found = sessions::search_filtered(*m_db, "plans", std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["matches"].size(), 0u) << found->dump();
}

TEST_F(RealTranscripts, CodexRolloutIsIndexedInItsOwnNetwork) {
    const fs::path tool = fs::path(TALIX_CODEX_CLI) / "@openai" / "codex" / "bin" / "codex.js";
    if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(tool))
        GTEST_SKIP() << "the pinned Codex is not installed; run scripts/setup";
    auto network = test::PrivateNetwork::enter();
    ASSERT_TRUE(network) << network.error();
    auto server = test::HttpServer::start_http(test::responses_api(m_script));
    ASSERT_TRUE(server) << server.error();
    m_server = std::move(*server);
    test::dead_proxies(m_env);
    const fs::path codex_home = m_home / ".codex";
    write_file(codex_home / "config.toml",
               "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\nbase_url = \"" +
                   m_server->url("/v1") + "\"\nwire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\n");
    m_env.set("CODEX_HOME", codex_home.string());
    m_env.set("OPENAI_API_KEY", "sk-offline-test-key");
    const fs::path project = m_home / "work" / "ledger";
    fs::create_directories(project);
    // The instructions file connecting the brain writes into, and a picture
    // attached to the prompt: Codex sends both ahead of the user's words.
    write_file(project / "AGENTS.md",
               "<!-- talix-brain:begin -->\n## TALIX brain (KELDA)\nUse the brain.\n<!-- talix-brain:end -->\n");
    write_file(project / "pic.png", std::string(PNG_1X1, sizeof PNG_1X1 - 1));
    const std::string prompt = "Explain the ledger rounding rule" + PASTED;
    auto ran = test::run_command({"sh", "-c", "cd '" + project.string() + "' && exec node '" + tool.string() +
                                                  "' exec --skip-git-repo-check '" + prompt + "' -i pic.png"},
                                 std::chrono::seconds(180));
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->output;
    const auto written = files_under(root("codex"));
    ASSERT_EQ(written.size(), 1u) << "Codex wrote no rollout: " << ran->output;
    attach_root("codex");
    const json::Value last = tick_to_end();
    EXPECT_EQ(last["filesDiscovered"], 1);
    auto listed = sessions::list_filtered(*m_db, std::string("codex"), std::nullopt, std::nullopt, 25);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["sessions"].size(), 1u);
    const auto& row = (*listed)["sessions"][0];
    const std::string rollout = read_file(written[0]);
    ASSERT_NE(rollout.find("AGENTS.md instructions"), std::string::npos) << rollout;
    ASSERT_NE(rollout.find("<image name="), std::string::npos) << rollout;
    // Regression: Codex writes the AGENTS.md text and its
    // <environment_context> as two parts of one user message before the
    // prompt, and the image's label as parts of the prompt's message; every
    // session was titled by the instructions, with a turn too many. The
    // title is the prompt alone, and the injected blocks are no turn.
    EXPECT_EQ(row["title"], "Explain the ledger rounding rule" + SHOWN);
    // One prompt, one reply.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runtime_session_turns WHERE role='user'"), 1);
    EXPECT_EQ(row["turnCount"], 2);
    auto instructions = sessions::search_filtered(*m_db, "KELDA", std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(instructions) << instructions.error();
    EXPECT_EQ((*instructions)["matches"].size(), 0u);
    auto picture = sessions::search_filtered(*m_db, "pic", std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ((*picture)["matches"].size(), 0u);
    EXPECT_EQ(row["cwd"], fs::canonical(project).string());
    // The session id comes from the rollout's session_meta line, not the
    // file name.
    EXPECT_FALSE(row["sessionId"].get<std::string>().starts_with("rollout-")) << row.dump();
    auto found = sessions::search_filtered(*m_db, "rounding", std::nullopt, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(found) << found.error();
    ASSERT_FALSE((*found)["matches"].empty());
    EXPECT_NE((*found)["matches"][0]["excerpt"].get<std::string>().find("Explain the ledger rounding rule" + SHOWN),
              std::string::npos);
    auto read = sessions::read_with_tools(*m_db, row["id"].get<std::string>(), 1, 30, 12000, true);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->dump().find("ghp_Hq7"), std::string::npos);
    EXPECT_EQ(read->dump().find("ya29.a0"), std::string::npos);
}

TEST_F(RealTranscripts, GeneratedGrokAndCursorLayouts) {
    attach_root("grok");
    attach_root("cursor");
    write_file(root("grok") / "proj" / UUID_A / "chat_history.jsonl",
               grok_line("user", "Grok first question") + grok_line("assistant", "Grok answer"));
    write_file(root("cursor") / "proj" / "agent-transcripts" / "t1" / "t1.jsonl",
               cursor_line("user", "Cursor first question") + cursor_line("assistant", "Cursor answer"));
    tick_to_end();
    auto listed = sessions::list_filtered(*m_db, std::nullopt, std::nullopt, std::nullopt, 25);
    ASSERT_TRUE(listed);
    std::set<std::string> titles;
    for (const auto& s : (*listed)["sessions"]) titles.insert(s["title"].get<std::string>());
    EXPECT_EQ(titles, (std::set<std::string>{"Grok first question", "Cursor first question"}));
}

}  // namespace talix::real_transcripts_test
