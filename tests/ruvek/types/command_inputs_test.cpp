// The readers of the Ruvek commands' input records: object and array forms,
// absent against null, defaults that refuse null, repeated keys and the
// array lengths, one table per record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "ruvek/types/command_inputs.h"

namespace talix::ruvek::types {
namespace command_inputs_test {

// A case reads `text` and either succeeds (no error) or fails with exactly
// the reader's sentence `error` (followed by its place in the text).
struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
};

template <class T>
void run_cases(const std::vector<Case>& cases, void (*check)(const T&, const char*) = nullptr) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = dispatcher::read_text<T>(c.text);
        if (c.error) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().substr(0, read.error().rfind(" at line ")), *c.error) << read.error();
        } else {
            ASSERT_TRUE(read.has_value()) << read.error();
            if (check) check(*read, c.name);
        }
    }
}

TEST(RuvekCommandInputs, TurnInput) {
    run_cases<RuvekTurnInput>({
        {"content only", R"({"content":"hi"})", std::nullopt},
        {"all four, nulls for the optional ones", R"({"conversationId":null,"content":"hi","requestId":null,"allowMemoryRead":null})",
         std::nullopt},
        {"array form", R"([null,"hi","req-1",false])", std::nullopt},
        {"array one short", R"([null,"hi","req-1"])",
         "invalid length 3, expected struct RuvekTurnInput with 6 elements"},
        {"attachments by path and by bytes",
         R"({"content":"hi","attachments":[{"path":"/home/me/a.md"},{"name":"b.png","data":"iVBO"}]})", std::nullopt},
        {"attachments not a list", R"({"content":"hi","attachments":{"path":"/a"}})",
         "invalid type: an object, expected a sequence"},
        {"attachment path a number", R"({"content":"hi","attachments":[{"path":7}]})",
         "invalid type: an integer, expected a string"},
        {"content missing", R"({"requestId":"r"})", "missing field `content`"},
        {"content a number", R"({"content":5})", "invalid type: an integer, expected a string"},
        {"content twice", R"({"content":"a","content":"a"})", "duplicate field `content`"},
        {"flag as text", R"({"content":"a","allowMemoryRead":"yes"})",
         "invalid type: a string, expected a boolean"},
    });
    auto read = dispatcher::read_text<RuvekTurnInput>(R"({"content":"hi","extra":{"x":[1]}})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->content, "hi");
    EXPECT_FALSE(read->conversation_id || read->request_id || read->allow_memory_read);
}

TEST(RuvekCommandInputs, SettingsInput) {
    const std::string twelve = R"("m",24,200,64,8,120,300,7200,3,3,3,24,16000,"ask")";
    run_cases<RuvekRuntimeSettingsCommandInput>({
        {"array without the flag", "[" + twelve + "]", std::nullopt},
        {"array with the flag", "[" + twelve + ",true]", std::nullopt},
        {"array two short", R"(["m",24,200,64,8,120,300,7200,3,3,3,24,16000])",
         "invalid length 13, expected struct RuvekRuntimeSettingsCommandInput with 18 elements"},
        {"array with the sampling values", "[" + twelve + ",true,0.5,null,100]", std::nullopt},
        {"array one too long", "[" + twelve + ",true,0.5,null,100,1]", "trailing characters"},
        {"flag null", "[" + twelve + ",null]", "invalid type: null, expected a boolean"},
    });
    auto read = dispatcher::read_text<RuvekRuntimeSettingsCommandInput>("[" + twelve + "]");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->allow_custom_model);
    EXPECT_EQ(read->context_tool_output_chars, 16000);
}

TEST(RuvekCommandInputs, DecisionConversationAndPermission) {
    run_cases<RuvekToolApprovalDecisionInput>({
        {"object", R"({"approvalId":"a","approve":true})", std::nullopt},
        {"array", R"(["a",false])", std::nullopt},
        {"approve missing", R"({"approvalId":"a"})", "missing field `approve`"},
        {"approve null", R"({"approvalId":"a","approve":null})",
         "invalid type: null, expected a boolean"},
    });
    run_cases<RuvekCreateConversationInput>({
        {"empty object", "{}", std::nullopt},
        {"title null", R"({"title":null})", std::nullopt},
        {"array of one null", "[null]", std::nullopt},
        {"empty array", "[]", "invalid length 0, expected struct RuvekCreateConversationInput with 1 elements"},
    });
    // The permission's array form follows its declared order: tool, flag, mode.
    auto permission = dispatcher::read_text<RuvekToolPermissionUpdate>(R"(["fs.read",true,"ask"])");
    ASSERT_TRUE(permission.has_value()) << permission.error();
    EXPECT_EQ(permission->approval_mode, "ask");
    EXPECT_TRUE(permission->enabled);
}

TEST(RuvekCommandInputs, McpServerInput) {
    run_cases<RuvekMcpServerInput>({
        {"lists and map absent", R"({"name":"n","transport":"stdio","command":null,"url":null,"enabled":true})",
         std::nullopt},
        {"env null", R"({"name":"n","transport":"stdio","env":null,"enabled":true})",
         "invalid type: null, expected a map"},
        {"env value a number", R"({"name":"n","transport":"stdio","env":{"K":1},"enabled":true})",
         "invalid type: an integer, expected a string"},
        {"array with every field", R"([null,"n","stdio","py",["a"],{"K":"v"},["P"],null,true])", std::nullopt},
        {"array missing enabled", R"([null,"n","stdio","py",[],{},[],null])",
         "invalid length 8, expected struct RuvekMcpServerInput with 9 elements"},
    });
    auto read = dispatcher::read_text<RuvekMcpServerInput>(R"({"name":"n","transport":"stdio","enabled":true})");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->args.empty() && read->env.empty() && read->preserve_env_keys.empty());
}

}  // namespace command_inputs_test
}  // namespace talix::ruvek::types
