#include "ruvek/runtime_provider/codex_discovery.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "ruvek/runtime_provider/failure_words.h"
#include "ruvek/runtime_provider/standin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#ifndef TALIX_CODEX_CLI
#define TALIX_CODEX_CLI ""
#endif

namespace talix::ruvek::runtime_provider {
namespace codex_discovery_test {

namespace fs = std::filesystem;

const std::string INIT_OK = R"({"id":1,"result":{"userAgent":"x"}})";
const std::string CHATGPT = R"({"id":2,"result":{"account":{"type":"chatgpt","email":"a@example.test","planType":"plus"}}})";

// Feeds lines to a fresh conversation; the sentence of the first failure,
// "complete" at completion, or "" when the talk is still open.

std::string page(std::int64_t id, std::string_view data, std::optional<std::string> cursor = std::nullopt) {
    std::string out = R"({"id":)" + std::to_string(id) + R"(,"result":{"data":)" + std::string(data);
    if (cursor) out += R"(,"nextCursor":")" + *cursor + "\"";
    return out + "}}";
}

TEST(CodexDiscoveryConversationTest, MessagesAreCompactSortedLines) {
    CodexDiscoveryConversation c;
    EXPECT_EQ(c.start(), R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"talix-inference","version":"1"}}})" "\n");
    auto after_init = c.on_line(INIT_OK);
    ASSERT_TRUE(after_init);
    EXPECT_EQ(after_init->writes, (std::vector<std::string>{R"({"method":"initialized","params":{}})" "\n",
                                                             R"({"id":2,"method":"account/read","params":{"refreshToken":false}})" "\n"}));
    auto after_account = c.on_line(CHATGPT);
    ASSERT_TRUE(after_account);
    EXPECT_EQ(after_account->writes,
              std::vector<std::string>{R"({"id":3,"method":"model/list","params":{"includeHidden":false,"limit":100}})" "\n"});
    auto next = c.on_line(page(3, R"([{"model":"gpt-5.1-codex","id":"ignored","displayName":"GPT-5.1 Codex"}])", "c2"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->writes, std::vector<std::string>{
                                R"({"id":4,"method":"model/list","params":{"cursor":"c2","includeHidden":false,"limit":100}})" "\n"});
    auto done = c.on_line(page(4, R"([{"id":"o3"},{"displayName":"no id"},{"model":"-bad"},{"model":"gpt-5.1-codex"}])"));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->complete);
    auto result = c.take_result();
    EXPECT_EQ(result.account, (json::Value{{"type", "chatgpt"}, {"email", "a@example.test"}, {"planType", "plus"}}));
    std::vector<std::string> ids, labels;
    for (const auto& m : result.models) {
        ids.push_back(m.model_id);
        labels.push_back(m.label);
        EXPECT_EQ(m.supported_auth_modes, std::vector<std::string>{"runtime"});
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"gpt-5.1-codex", "o3", "gpt-5.1-codex"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"GPT-5.1 Codex", "o3", "gpt-5.1-codex"}));
}

TEST(CodexDiscoveryConversationTest, LineTable) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string outcome;
    };
    std::vector<std::string> eighteen{INIT_OK, CHATGPT};
    for (int id = 3; id < 20; ++id) eighteen.push_back(page(id, "[]", "next"));
    std::vector<std::string> over = eighteen;
    over.push_back(page(20, "[]", "more"));
    eighteen.push_back(page(20, R"([{"model":"m"}])"));
    const Case cases[] = {
        {"initialize error null", {R"({"id":1,"error":null})"}, "Runtime initialization failed"},
        {"string, negative and fractional ids ignored",
         {R"({"id":"1","error":{}})", R"({"id":-1,"error":{}})", R"({"id":1.0,"error":{}})", R"({"method":"note"})"}, ""},
        {"not JSON", {"codex starting..."}, "Malformed runtime discovery"},
        // The refusal names the sign-in TALIX Core needs and the one found.
        {"null account", {INIT_OK, R"({"id":2,"result":{"account":null}})"}, std::string(CODEX_NOT_SIGNED_IN)},
        {"api key account", {INIT_OK, R"({"id":2,"result":{"account":{"type":"apiKey"}}})"},
         std::string(CODEX_API_KEY_SIGN_IN)},
        {"account without a type", {INIT_OK, R"({"id":2,"result":{"account":{}}})"}, std::string(CODEX_NOT_SIGNED_IN)},
        {"page error", {INIT_OK, CHATGPT, R"({"id":3,"error":{"message":"x"}})"}, "Runtime model discovery failed"},
        {"page data not an array", {INIT_OK, CHATGPT, R"({"id":3,"result":{"data":{}}})"}, "Runtime catalog is malformed"},
        {"empty last page completes", {INIT_OK, CHATGPT, page(3, "[]")}, "complete"},
        {"a repeated earlier page is ignored", {INIT_OK, CHATGPT, page(3, "[]", "c"), page(3, "[]")}, ""},
        {"last page with no account known", {INIT_OK, page(3, "[]")}, "Missing runtime account"},
        {"18 pages succeed", eighteen, "complete"},
        {"page 20 with a cursor", over, "Runtime catalog exceeded page limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodexDiscoveryConversation conversation;
        std::string outcome;
        for (const std::string& line : c.lines) {
            auto step = conversation.on_line(line + "\n");
            if (!step) {
                outcome = step.error();
                break;
            }
            if (step->complete) {
                outcome = "complete";
                break;
            }
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    // A repeated account answer asks for the first page again, without a
    // cursor, under the page id outstanding.
    CodexDiscoveryConversation again;
    ASSERT_TRUE(again.on_line(INIT_OK));
    ASSERT_TRUE(again.on_line(CHATGPT));
    ASSERT_TRUE(again.on_line(page(3, "[]", "c")));
    auto repeated = again.on_line(CHATGPT);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->writes,
              std::vector<std::string>{R"({"id":4,"method":"model/list","params":{"includeHidden":false,"limit":100}})" "\n"});
}

// A stand-in application server speaking the real wire format; it records
// what it was sent and follows the mode file beside it.
constexpr std::string_view APP_SERVER = R"(mode=$(cat "$0.mode" 2>/dev/null)
log="$0.sent"
: > "$log"
read -r l; echo "$l" >> "$log"
if [ "$mode" = exit-early ]; then exit 0; fi
if [ "$mode" = flood ]; then head -c 4194305 /dev/zero | tr '\0' ' '; echo; sleep 30; fi
if [ "$mode" = silent ]; then echo '{"method":"x"}'; exec sleep 30; fi
echo '{"method":"remoteControl/status/changed","params":{}}'
echo '{"id":1,"result":{}}'
read -r l; echo "$l" >> "$log"
read -r l; echo "$l" >> "$log"
echo '{"id":2,"result":{"account":{"type":"chatgpt","email":"a@example.test"}}}'
read -r l; echo "$l" >> "$log"
echo '{"id":3,"result":{"data":[{"model":"gpt-5.1-codex","displayName":"GPT-5.1 Codex"}],"nextCursor":"p2"}}'
read -r l; echo "$l" >> "$log"
echo '{"id":4,"result":{"data":[{"id":"o3"}]}}'
exec sleep 30)";

class CodexDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::TempDir::create("rp-discovery");
        ASSERT_TRUE(dir);
        m_dir.emplace(std::move(*dir));
        m_server = test::write_script(*m_dir, "codex", APP_SERVER);
        fs::create_directory(m_dir->path() / "work");
    }
    Result<CodexDiscovery> discover(std::string_view mode, Guard guard = nullptr) {
        EXPECT_TRUE(m_dir->write_file("codex.mode", mode));
        return codex_discovery(m_server, m_dir->path() / "work", guard);
    }
    std::optional<test::TempDir> m_dir;
    fs::path m_server;
};

TEST_F(CodexDiscoveryTest, ConversationWithTheChild) {
    auto found = discover("");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->account, (json::Value{{"type", "chatgpt"}, {"email", "a@example.test"}}));
    ASSERT_EQ(found->models.size(), 2u);
    EXPECT_EQ(found->models[1].model_id, "o3");
    auto sent = test::read_text_file(m_dir->path() / "codex.sent");
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent,
              R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"talix-inference","version":"1"}}})" "\n"
              R"({"method":"initialized","params":{}})" "\n"
              R"({"id":2,"method":"account/read","params":{"refreshToken":false}})" "\n"
              R"({"id":3,"method":"model/list","params":{"includeHidden":false,"limit":100}})" "\n"
              R"({"id":4,"method":"model/list","params":{"cursor":"p2","includeHidden":false,"limit":100}})" "\n");
}

TEST_F(CodexDiscoveryTest, ChildFailures) {
    struct Case {
        const char* mode;
        std::string sentence;
    };
    const Case cases[] = {
        {"exit-early", "Runtime discovery ended before completion"},
        {"flood", "Runtime discovery ended before completion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto found = discover(c.mode);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), c.sentence);
    }
    int calls = 0;
    auto stopped = discover("silent", [&]() -> Result<void> {
        if (++calls > 3) return fail("Active account changed during runtime verification");
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Active account changed during runtime verification");
    auto refused_first = codex_discovery(m_server, m_dir->path(), [] { return Result<void>(fail("stop")); });
    EXPECT_EQ(refused_first.error(), "stop");
    auto missing = codex_discovery(m_dir->path() / "nothing-here", m_dir->path(), nullptr);
    EXPECT_EQ(missing.error(), "Codex is not installed");
}

TEST_F(CodexDiscoveryTest, PinnedCodexSignedOutHasNoAccount) {
    const fs::path codex = fs::path(TALIX_CODEX_CLI) / ".bin" / "codex";
    if (std::string_view(TALIX_CODEX_CLI).empty() || !fs::exists(codex)) GTEST_SKIP() << "the pinned Codex tool is not installed";
    test::ScopedEnv env;
    env.set("HOME", m_dir->path().string());
    env.set("CODEX_HOME", (m_dir->path() / "work").string());
    // Nothing leaves the machine: every proxied request goes to a dead port.
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
        env.set(name, "http://127.0.0.1:9");
    auto found = codex_discovery(codex, m_dir->path() / "work", nullptr);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), CODEX_NOT_SIGNED_IN);
}

}  // namespace codex_discovery_test
}  // namespace talix::ruvek::runtime_provider
