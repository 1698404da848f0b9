// One requested call through the gates of execute_tool_call, in order, on
// the real store's registry and permissions, with and without a workspace
// environment and a memory provider; and the guard prompts and notices.
#include "ruvek/runtime/guards.h"
#include "ruvek/runtime/run_fixture.h"
#include "ruvek/runtime/test_memory.h"
#include "ruvek/tool_runtime/execution.h"
#include "ruvek/tools/memory_provider.h"

namespace talix::ruvek::runtime {
namespace tool_call_test {

using testing_support::TestMemory;

json::Value args(const char* text) { return json::parse_strict(text).value(); }

class ToolCallTest : public testing_support::RunLoopTest {
protected:
    // "@name" names a workspace file by its absolute path ("@name+" with
    // content "x"); anything else is JSON text.
    json::Value arguments(std::string_view text) const {
        if (!text.starts_with("@")) return args(std::string(text).c_str());
        std::string name(text.substr(1));
        json::Value extra = json::Value::object();
        if (name.ends_with("+")) {
            name.pop_back();
            extra["content"] = "x";
        }
        return at(name, extra);
    }
};

TEST_F(ToolCallTest, GatesApplyInOrderAndEveryRefusalIsARecord) {
    TestMemory memory;
    tools::ActiveAccountCanonicalMemoryService service(nullptr, "account.3");
    struct Case {
        std::string name;
        std::string tool;
        const char* arguments;
        std::function<void()> setup;
        bool environment;
        tools::CanonicalMemoryProvider* memory;
        bool allow_memory_read;
        std::string status;
        std::string code;
        std::string message;  // a prefix of the record's error
        std::optional<std::string> terminal;
    };
    auto permission = [this](const char* tool, const char* mode, bool enabled) {
        return [this, tool, mode, enabled] {
            ASSERT_TRUE(store().set_tool_permission({tool, mode, enabled}));
        };
    };
    const std::vector<Case> cases = {
        {"unregistered tool lists enabled tools only", "web.search", R"({})", nullptr, true, nullptr, true, "failed",
         "unknown_tool", "Provider requested unregistered tool 'web.search'. Valid tools: ", "failed"},
        {"disabled entry", "codex.dispatch", R"({})", nullptr, true, nullptr, true, "blocked", "tool_disabled",
         "The registered Ruvek tool is disabled", "failed"},
        {"schema before permission", "fs.read", R"({"path":5})", permission("fs.read", "deny", true), true, nullptr,
         true, "failed", "invalid_tool_arguments", "Tool property 'path' has the wrong JSON type", "failed"},
        {"permission denied", "fs.read", "@a.txt", permission("fs.read", "deny", true), true, nullptr,
         true, "blocked", "tool_permission_denied", "Tool permission is explicitly denied", "failed"},
        {"permission disabled", "fs.read", "@a.txt", permission("fs.read", "allow", false), true,
         nullptr, true, "blocked", "tool_permission_denied", "Tool is disabled by default or by the user", "failed"},
        {"ask without environment cannot stage", "fs.read", "@a.txt", permission("fs.read", "ask", true),
         false, nullptr, true, "failed", "invalid_tool_arguments",
         "Ruvek cannot stage this tool because its workspace environment is unavailable", "failed"},
        {"memory read under ask stages with the generic card", "memory.read", R"({"query":"tea"})",
         permission("memory.read", "ask", true), false, &memory, true, "blocked", "tool_approval_required",
         "Read TALIX memory is staged for review. No effect was committed.", "requires_action"},
        {"approval-gated tool stages under allow", "fs.write", "@n.txt+",
         permission("fs.write", "allow", true), true, nullptr, true, "blocked", "tool_approval_required",
         "Write workspace file is staged for review. No effect was committed.", "requires_action"},
        {"built-in without environment", "fs.read", "@a.txt", permission("fs.read", "allow", true),
         false, nullptr, true, "failed", "tool_environment_unavailable",
         "Ruvek workspace tool environment is unavailable", "failed"},
        // Regression: a wrong path ended the whole run; it is now a result the
        // model sees and may correct.
        {"file tool path outside is a result for the model", "fs.read", "@../outside.txt", nullptr, true, nullptr,
         true, "failed", "tool_execution_failed", "Ruvek workspace paths refuse parent traversal components",
         std::nullopt},
        {"file tool relative path is a result for the model", "fs.read", R"({"path":"a.txt"})", nullptr, true,
         nullptr, true, "failed", "tool_execution_failed",
         "Ruvek workspace scope refused the path: Folder shell actions require an absolute TALIX OS path.",
         std::nullopt},
        {"file tool missing file is a result for the model", "fs.list", "@missing", nullptr, true, nullptr, true,
         "failed", "tool_execution_failed", "Ruvek workspace scope refused the path: Unable to resolve folder path",
         std::nullopt},
        {"built-in success", "fs.read", "@a.txt", nullptr, true, nullptr, true, "completed", "", "",
         std::nullopt},
        {"wildcard memory query", "memory.read", R"({"query":"*"})", permission("memory.read", "allow", true), true,
         &memory, true, "failed", "invalid_memory_query", "memory.read wildcard or empty-term queries are not allowed",
         "failed"},
        {"memory fails closed without a provider", "memory.read", R"({"query":"tea"})", nullptr, true, nullptr, true,
         "failed", "canonical_memory_unavailable", "Canonical memory retrieval failed closed", "failed"},
        {"memory fails closed while memory has no session", "memory.read", R"({"query":"tea"})", nullptr, true,
         &service, true, "failed", "canonical_memory_unavailable", "Canonical memory retrieval failed closed",
         "failed"},
        {"memory read", "memory.read", R"({"query":"tea"})", nullptr, true, &memory, true, "completed", "", "",
         std::nullopt},
        {"memory read off for the run, before the registry and permission", "memory.read", R"({"query":"tea"})",
         permission("memory.read", "deny", false), true, &memory, false, "blocked",
         "memory_read_not_allowed", "Memory read was disabled for this accepted turn", "failed"},
    };
    auto run = running();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup();
        RuvekRuntime runtime(store(), *m_client);
        if (c.environment) runtime.set_tool_environment(&*m_environment);
        if (c.memory) runtime.set_memory_provider(c.memory);
        run.allow_memory_read = c.allow_memory_read;
        const types::ProviderToolCall call{"call-1", c.tool, arguments(c.arguments)};
        auto outcome = runtime.execute_tool_call(run, call, 4);
        ASSERT_TRUE(outcome) << outcome.error();
        const auto& exchange = outcome->exchange;
        EXPECT_EQ(exchange.call, call);
        EXPECT_EQ(exchange.status, c.status);
        EXPECT_EQ(outcome->terminal.has_value(), c.terminal.has_value());
        if (c.status == "completed") {
            EXPECT_FALSE(exchange.error_message);
            EXPECT_EQ(exchange.proof["phase"], 4);
        } else {
            EXPECT_EQ(exchange.provider_result["code"], c.code);
            EXPECT_EQ(exchange.proof["code"], c.code);
            ASSERT_TRUE(exchange.error_message);
            EXPECT_TRUE(exchange.error_message->starts_with(c.message)) << *exchange.error_message;
            if (c.terminal) {
                ASSERT_TRUE(outcome->terminal);
                EXPECT_EQ(outcome->terminal->status, *c.terminal);
                EXPECT_EQ(outcome->terminal->code, c.code);
                EXPECT_EQ(outcome->terminal->message, *exchange.error_message);
            } else {
                EXPECT_EQ(exchange.provider_result["ok"], false);
                EXPECT_EQ(exchange.provider_result["error"], *exchange.error_message);
            }
        }
        if (c.code == "tool_approval_required") {
            ASSERT_TRUE(exchange.approval_preview);
            EXPECT_EQ(exchange.provider_result["requiresApproval"], true);
            EXPECT_EQ(exchange.provider_result["argumentHash"], tool_runtime::argument_hash(call.arguments));
            EXPECT_EQ(exchange.proof["effectCommitted"], false);
        } else {
            EXPECT_FALSE(exchange.approval_preview);
        }
        if (c.name == "unregistered tool lists enabled tools only") {
            EXPECT_NE(exchange.error_message->find("fs.read, "), std::string::npos);
            EXPECT_EQ(exchange.error_message->find("dispatch"), std::string::npos);
        }
        if (c.name == "memory read") {
            EXPECT_EQ(exchange.summary, "Ruvek read canonical TALIX Node memory");
            EXPECT_FALSE(exchange.proof.contains("iteration"));
            EXPECT_EQ(exchange.proof["agentId"], "ruvek");
            EXPECT_EQ(exchange.proof["omittedMemoryIds"], args(R"(["memory.9"])"));
            EXPECT_EQ(exchange.output["omittedMemoryIds"], args(R"(["memory.9"])"));
            EXPECT_FALSE(exchange.provider_result.contains("receipt"));
        }
    }
}

TEST_F(ToolCallTest, MutatingPostureDenyBlocksApprovalGatedTools) {
    limits([](auto& u) { u.mutating_approval_mode = "deny"; });
    const auto run = running("req-deny");
    RuvekRuntime runtime(store(), *m_client);
    runtime.set_tool_environment(&*m_environment);
    auto outcome = runtime.execute_tool_call(run, {"w", "fs.write", arguments("@n.txt+")}, 1);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->exchange.status, "blocked");
    EXPECT_EQ(outcome->exchange.provider_result["code"], "mutating_tools_denied");
    EXPECT_EQ(*outcome->exchange.error_message, "Ruvek's run settings deny mutating and approval-gated tools");
}

TEST_F(ToolCallTest, ConcurrentEligibilityNeedsAnAllowedLowRiskBuiltinRead) {
    struct Case {
        std::string name;
        std::string tool;
        const char* arguments;
        std::function<void()> setup;
        bool eligible;
    };
    const std::vector<Case> cases = {
        {"file read", "fs.read", "@a.txt", nullptr, true},
        {"folder list", "fs.list", "@", nullptr, true},
        {"memory read", "memory.read", R"({"query":"tea"})", nullptr, true},
        {"bad arguments", "fs.read", R"({"path":1})", nullptr, false},
        {"write", "fs.write", "@a.txt+", nullptr, false},
        {"unknown", "web.search", R"({})", nullptr, false},
        {"ask", "fs.list", "@", [this] { ASSERT_TRUE(store().set_tool_permission({"fs.list", "ask", true})); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup();
        EXPECT_EQ(concurrent_call_eligible(store(), {"x", c.tool, arguments(c.arguments)}), c.eligible);
    }
}

TEST(RunGuardsTest, PromisesAreAsciiPhrasesInAnyCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"I'll check the logs.", true},
        {"LET ME LOOK into it", true},
        {"I will take care of that", true},
        {"I\u2019ll check the logs.", false},
        {"Here is the answer.", false},
        {"", false},
    };
    for (const auto& [text, promise] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(has_unfulfilled_action_promise(text), promise);
    }
}

TEST(RunGuardsTest, ForcedFinalContentKeepsANoticeItAlreadyHas) {
    const std::string notice = forced_final_notice(5);
    EXPECT_EQ(notice, "I reached the configured 5-iteration limit.");
    EXPECT_EQ(forced_final_content(std::string("  Done.  "), notice), "Done.\n\n" + notice);
    EXPECT_EQ(forced_final_content(std::string("Done. " + notice), notice), "Done. " + notice);
    EXPECT_EQ(forced_final_content(std::string(" "), notice),
              notice + " I did not run the remaining tool work, and I am not claiming it completed.");
    EXPECT_EQ(forced_final_content(std::nullopt, "  "),
              "I stopped at Ruvek's bounded tool limit for this turn. I did not run the remaining tool work, and I "
              "am not claiming it completed.");
    const std::string prompt = unfulfilled_promise_prompt("  hi  ", std::string(3000, 'x'));
    EXPECT_NE(prompt.find("Current user message:\nhi\n\n"), std::string::npos);
    EXPECT_NE(prompt.find(std::string(2400, 'x') + "\n\nReturn either"), std::string::npos);
    EXPECT_EQ(prompt.find(std::string(2401, 'x')), std::string::npos);
}

TEST(RunGuardsTest, NoProgressCountsOnlyIdenticalResults) {
    NoProgressMap map;
    EXPECT_EQ(map.observe("fs.read:{}", "a"), 1u);
    EXPECT_EQ(map.observe("fs.read:{}", "a"), 2u);
    EXPECT_EQ(map.observe("fs.read:{}", "b"), 1u);
    EXPECT_EQ(map.observe("fs.read:{}", "a"), 1u);
    NoProgressMap seeded;
    seeded.seed("k", "x");
    seeded.seed("k", "x");
    seeded.seed("k", "y");  // a different stored text leaves the count alone
    EXPECT_EQ(seeded.observe("k", "x"), 3u);
}

}  // namespace tool_call_test
}  // namespace talix::ruvek::runtime
