// The sessions routes through the real listener: transcripts written by
// the test in the layouts the account's session index reads, indexed into
// the account's memory database, then listed, searched and read back by a
// node key; a credential in a title, an excerpt or a turn is masked before
// it leaves;
// the lenient body takes defaults for wrong types; sealed and missing
// sessions; source attach and detach; scopes and the loopback rule.
#include <iostream>

#include "../../../sessions/fixture.h"
#include "node_fixture.h"
#include "ondova/listener/node/node_bodies.h"
#include "ondova/listener/node/sessions_routes.h"
#include "sessions/indexer.h"
#include "sessions/owner.h"
#include "sessions/reading.h"
#include "sessions/schema.h"
#include "sessions/sources.h"
#include "support/credential_fresh_samples.h"

namespace talix::ondova::listener::node {
namespace sessions_routes_test {

namespace fs = std::filesystem;
using testing::AgentReply;
using namespace sessions_fixture;

constexpr const char* FAKE_TOKEN = "sk-live9f8e7d6c5b4a39281706fedcba98765432";
// Pasted into the prompt, so it is the start of the session's title.
constexpr const char* PASTED_TOKEN = "ghp_Q7wE2rT9yU4iO1pA6sD3fG8hJ5kL0zX2cV7b";

class SessionsRoutes : public testing::NodeApiTest {
protected:
    void SetUp() override {
        NodeApiTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_home = fs::canonical(m_root.parent_path()) / "home";
        fs::create_directories(m_home / ".claude" / "projects");
        fs::create_directories(m_home / ".codex" / "sessions");
        m_env.set("HOME", m_home.string());
        auto index = index_db();
        ASSERT_TRUE(sessions::migrate(index));
        for (const char* runtime : {"claude", "codex"}) {
            const fs::path root = *sessions::known_root(m_home, runtime);
            fs::create_directories(root);
            ASSERT_TRUE(sessions::attach(index, runtime, fs::canonical(root), "owner"));
        }
        m_claude = fs::canonical(*sessions::known_root(m_home, "claude")) / "app" / (std::string(UUID_A) + ".jsonl");
        std::string lines;
        lines += claude_line("user", "deploy the harbor service with " + std::string(PASTED_TOKEN),
                             "2026-01-01T00:00:00Z");
        lines += R"({"type":"user","timestamp":"2026-01-01T00:00:01Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"export API_TOKEN=)" +
                 std::string(FAKE_TOKEN) + R"("}]}})" "\n";
        lines += claude_line("assistant", "harbor deployed with key " + std::string(FAKE_TOKEN), "2026-01-01T00:00:02Z");
        write_file(m_claude, lines);
        ASSERT_TRUE(sessions::index_file(index, "claude", m_claude, 1 << 20));
        m_key = sessions::session_key("claude", m_claude);
    }

    storage::Connection index_db() {
        fs::create_directories(ledger_path().parent_path());
        auto opened = storage::Connection::open(ledger_path().string());
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }

    AgentReply post(const std::string& path, const std::string& secret, const std::string& body) {
        return raw("POST", path, "Bearer " + secret, body);
    }

    fs::path m_home;
    fs::path m_claude;
    std::string m_key;
};

TEST_F(SessionsRoutes, ListsSearchesAndReadsWithEveryTurnTextScreened) {
    const auto key = mint("codex", {"brain:read", "brain:search"});
    const AgentReply listed = agent("POST", "/v1/sessions/list", key.secret, "{}");
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    EXPECT_EQ(listed.body["ok"], true);
    EXPECT_TRUE(listed.body["receiptId"].is_string());
    ASSERT_EQ(listed.body["result"]["sessions"].size(), 1u);
    EXPECT_EQ(listed.body["result"]["sessions"][0]["sessionId"], UUID_A);
    // Regression: the title and the excerpts were the transcript's words as
    // they stood, so a token pasted into the prompt reached every agent
    // holding a brain key.
    EXPECT_EQ(listed.body["result"]["sessions"][0]["title"], "deploy the harbor service with [redacted]");

    const AgentReply found = agent("POST", "/v1/sessions/search", key.secret, R"({"query":"harbor"})");
    ASSERT_EQ(found.status, 200) << found.body.dump();
    ASSERT_FALSE(found.body["result"]["matches"].empty());
    for (const auto& match : found.body["result"]["matches"]) {
        EXPECT_NE(match["excerpt"].get<std::string>().find("harbor"), std::string::npos) << match.dump();
        EXPECT_EQ(match.dump().find(PASTED_TOKEN), std::string::npos) << match.dump();
        EXPECT_EQ(match.dump().find(FAKE_TOKEN), std::string::npos) << match.dump();
    }

    const AgentReply read =
        agent("POST", "/v1/sessions/read", key.secret, R"({"id":")" + m_key + R"(","includeTools":true})");
    ASSERT_EQ(read.status, 200) << read.body.dump();
    const json::Value& turns = read.body["result"]["turns"];
    ASSERT_EQ(turns.size(), 3u) << read.body.dump();
    EXPECT_EQ(turns[1]["role"], "tool_result");
    // The token in the tool output and the one in the reply are masked.
    EXPECT_EQ(read.body.dump().find(FAKE_TOKEN), std::string::npos) << read.body.dump();
    EXPECT_EQ(read.body.dump().find(PASTED_TOKEN), std::string::npos) << read.body.dump();
    EXPECT_NE(turns[1]["text"].get<std::string>().find("export API_TOKEN=[redacted]"), std::string::npos);
    EXPECT_NE(turns[2]["text"].get<std::string>().find("harbor deployed"), std::string::npos);

    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action = 'sessions.read' AND "
                              "result = 'read' AND detail_code = 'session_request_completed'"),
              1);
}

// Fresh samples each run, each a prompt of one Claude Code and one Codex
// session: what an agent reads back keeps at most 3 in 100 of the
// credentials in clear and every ordinary text as it was.
TEST_F(SessionsRoutes, FreshCredentialsAreMaskedAndOrdinaryTextIsReadAsItIs) {
    namespace fresh = talix::test::fresh_samples;
    const fresh::FreshSet set = fresh::fresh_set(fresh::run_seed());
    SCOPED_TRACE("TALIX_SAMPLE_SEED=" + std::to_string(set.seed));
    std::vector<std::string> prompts;
    for (const auto& s : set.secrets) prompts.push_back(s.text);
    for (const auto& s : set.ordinary) prompts.push_back(s.text);
    const fs::path codex = fs::canonical(*sessions::known_root(m_home, "codex")) / "2026" / "01" / "01" /
                           ("rollout-2026-01-01T00-00-00-" + std::string(UUID_B) + ".jsonl");
    const fs::path claude = m_claude.parent_path() / "0c5f4e2d-9a6f-4e8b-a011-234567890abd.jsonl";
    std::string claude_lines, codex_lines = codex_meta(UUID_B, "/work/app");
    for (const auto& prompt : prompts) {
        claude_lines += claude_line("user", prompt, "2026-01-02T00:00:00Z");
        codex_lines += codex_message("user", prompt, "2026-01-02T00:00:00Z");
    }
    write_file(claude, claude_lines);
    write_file(codex, codex_lines);
    {
        auto index = index_db();
        ASSERT_TRUE(sessions::index_file(index, "claude", claude, 1 << 22));
        ASSERT_TRUE(sessions::index_file(index, "codex", codex, 1 << 22));
    }
    const auto key = mint("codex", {"brain:read", "brain:search"});
    for (const auto& [runtime, file] : {std::pair{"claude", claude}, std::pair{"codex", codex}}) {
        SCOPED_TRACE(runtime);
        std::vector<std::string> shown;
        while (shown.size() < prompts.size()) {
            const json::Value body = {{"id", sessions::session_key(runtime, file)},
                                      {"fromTurn", shown.size() + 1},
                                      {"maxTurns", 100},
                                      {"maxChars", 40000}};
            const AgentReply read = agent("POST", "/v1/sessions/read", key.secret, body.dump());
            ASSERT_EQ(read.status, 200) << read.body.dump();
            const json::Value& turns = read.body["result"]["turns"];
            ASSERT_FALSE(turns.empty()) << read.body.dump();
            for (const auto& turn : turns) shown.push_back(turn["text"].get<std::string>());
        }
        ASSERT_EQ(shown.size(), prompts.size());
        fresh::StoreTally tally{std::string(runtime) + " node read"};
        for (std::size_t i = 0; i < set.secrets.size(); ++i) tally.secret(set.secrets[i], shown[i]);
        for (std::size_t i = 0; i < set.ordinary.size(); ++i)
            tally.plain(set.ordinary[i], set.ordinary[i].text, shown[set.secrets.size() + i]);
        std::cout << tally.report() << "\n";
        EXPECT_TRUE(tally.within_target()) << tally.report();
    }
}

TEST_F(SessionsRoutes, WrongTypesTakeTheDefaultsInsteadOfBeingRefused) {
    // Twelve more turns so the defaults (30 turns, tools left out) show.
    auto index = index_db();
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += claude_line(i % 2 ? "assistant" : "user", "turn " + std::to_string(i), "2026-01-02T00:00:00Z");
    const fs::path second = m_claude.parent_path() / (std::string(UUID_B) + ".jsonl");
    write_file(second, lines);
    ASSERT_TRUE(sessions::index_file(index, "claude", second, 1 << 20));
    const std::string second_key = sessions::session_key("claude", second);
    const auto key = mint("codex", {"brain:read", "brain:search"});

    struct Case {
        std::string path;
        std::string body;
        std::size_t rows;  // sessions, matches or turns
    };
    const std::vector<Case> cases = {
        {"/v1/sessions/list", "", 2},
        {"/v1/sessions/list", R"({"limit":-1})", 2},
        {"/v1/sessions/list", R"({"limit":2.5,"runtime":7})", 2},
        {"/v1/sessions/list", R"({"limit":"5"})", 2},
        {"/v1/sessions/list", R"([1,2,3])", 2},
        {"/v1/sessions/list", R"({"limit":0})", 1},
        {"/v1/sessions/list", R"({"runtime":"codex"})", 0},
        {"/v1/sessions/search", R"({"query":"turn","limit":"1"})", 10},
        {"/v1/sessions/read", R"({"id":")" + second_key + R"(","fromTurn":-4,"maxTurns":"9"})", 30},
        {"/v1/sessions/read", R"({"id":")" + second_key + R"(","fromTurn":1.5,"maxTurns":3})", 3},
        {"/v1/sessions/read", R"({"id":")" + m_key + R"(","includeTools":"true"})", 2},
        {"/v1/sessions/read", R"({"id":")" + m_key + R"(","includeTools":true})", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const AgentReply reply = post(c.path, key.secret, c.body);
        ASSERT_EQ(reply.status, 200) << reply.body.dump();
        const json::Value& result = reply.body["result"];
        const char* rows = c.path.ends_with("list") ? "sessions" : c.path.ends_with("search") ? "matches" : "turns";
        EXPECT_EQ(result[rows].size(), c.rows) << result.dump();
        if (c.path.ends_with("read") && c.rows == 30) {
            EXPECT_EQ(result["turns"][0]["ordinal"], 1);
        }
    }
}

TEST_F(SessionsRoutes, RefusalsCarryTheIndexAndRouteTexts) {
    const auto key = mint("codex", {"brain:read", "brain:search", "brain:propose"});
    {
        auto index = index_db();
        const std::string codex_file =
            (fs::canonical(*sessions::known_root(m_home, "codex")) / "2026" / "01" / "01" /
             ("rollout-2026-01-01T00-00-00-" + std::string(UUID_B) + ".jsonl"))
                .string();
        write_file(codex_file, codex_meta(UUID_B, "/work/app") + codex_message("user", "sealed words", "2026-01-01T00:00:00Z"));
        ASSERT_TRUE(sessions::index_file(index, "codex", codex_file, 1 << 20));
        ASSERT_TRUE(sessions::seal(index, sessions::session_key("codex", codex_file), true));
    }
    const std::string sealed_key = sessions::session_key(
        "codex", fs::canonical(*sessions::known_root(m_home, "codex")) / "2026" / "01" / "01" /
                     ("rollout-2026-01-01T00-00-00-" + std::string(UUID_B) + ".jsonl"));
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/v1/sessions/read", "{}", 400, "session not found"},
        {"/v1/sessions/read", R"({"id":")" + sealed_key + R"("})", 400, "session held by owner seal"},
        {"/v1/sessions/search", "{}", 400, "invalid session query"},
        {"/v1/sessions/list", "{not json", 400, ""},
        {"/v1/sessions/list", std::string(8193, ' '), 422, "invalid_brain_request: request body exceeds 8 KiB"},
        {"/v1/sessions/sources", "{}", 400, "unknown runtime"},
        {"/v1/sessions/sources", R"({"runtime":"claude","action":"Attach"})", 400, "unknown source action"},
        {"/v1/sessions/sources", R"({"runtime":"claude"})", 400, "unknown source action"},
        {"/v1/sessions/sources", R"({"runtime":"claude","rootPath":"/tmp","action":"attach"})", 400,
         "agents may attach only the known runtime root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
        const AgentReply reply = post(c.path, key.secret, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body.dump();
        EXPECT_EQ(reply.body["ok"], false);
        if (!c.error.empty()) {
            EXPECT_EQ(reply.body["error"], c.error);
        }
    }

    // A transcript deleted after indexing reads as missing, never as text.
    fs::remove(m_claude);
    const AgentReply missing = post("/v1/sessions/read", key.secret, R"({"id":")" + m_key + R"("})");
    ASSERT_EQ(missing.status, 200) << missing.body.dump();
    EXPECT_EQ(missing.body.dump().find("harbor"), std::string::npos) << missing.body.dump();
    EXPECT_EQ(missing.body["result"]["turns"][0]["sourceState"], "source unavailable") << missing.body.dump();
    const AgentReply marked = post("/v1/sessions/read", key.secret, R"({"id":")" + m_key + R"("})");
    EXPECT_EQ(marked.body["result"]["sourceState"], "source unavailable") << marked.body.dump();
    EXPECT_EQ(marked.body["result"]["turns"], json::Value::array());

    // Other methods of the sessions paths are unknown routes.
    EXPECT_EQ(raw("GET", "/v1/sessions/list", "Bearer " + key.secret).status, 404);
    EXPECT_EQ(raw("DELETE", "/v1/sessions/sources", "Bearer " + key.secret).status, 404);
}

TEST_F(SessionsRoutes, SourcesAreListedAndAttachNeedsProposeScope) {
    const auto reader = mint("reader", {"brain:read"});
    const auto writer = mint("writer", {"brain:propose"});

    // GET ignores its body entirely, even one past the POST limit.
    const AgentReply listed = raw("GET", "/v1/sessions/sources", "Bearer " + reader.secret, std::string(9000, 'x'));
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    EXPECT_EQ(listed.body["result"].size(), 2u);

    EXPECT_EQ(post("/v1/sessions/search", reader.secret, R"({"query":"harbor"})").status, 403);
    EXPECT_EQ(post("/v1/sessions/sources", reader.secret, R"({"runtime":"claude","action":"detach"})").status, 403);

    const AgentReply detached = post("/v1/sessions/sources", writer.secret, R"({"runtime":"claude","action":"detach"})");
    ASSERT_EQ(detached.status, 200) << detached.body.dump();
    const AgentReply attached = post("/v1/sessions/sources", writer.secret, R"({"runtime":"claude","action":"attach"})");
    ASSERT_EQ(attached.status, 200) << attached.body.dump();
    EXPECT_EQ(attached.body["result"]["runtime"], "claude");
    auto index = index_db();
    EXPECT_EQ(test::sql_count(index, "SELECT COUNT(*) FROM session_sources WHERE runtime = 'claude' AND attached_by = "
                                     "'agent:writer'"),
              1);
    EXPECT_EQ(workspace_count("SELECT COUNT(*) FROM vault_agent_key_receipts WHERE action = 'sessions.sources' AND "
                              "result = 'write'"),
              2);
}

}  // namespace sessions_routes_test
}  // namespace talix::ondova::listener::node
