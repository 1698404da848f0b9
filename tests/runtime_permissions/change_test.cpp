// The change record: runtime names, the decode of a change object, the check
// of its values with the exact sentences, and its JSON form.
#include <gtest/gtest.h>

#include "runtime_permissions/change.h"

namespace talix::runtime_permissions {
namespace change_test {

TEST(RuntimePermissionChange, RuntimeNamesNormaliseAsTheAgentsWriteThem) {
    const struct {
        const char* name;
        std::optional<std::string> expected;
    } cases[] = {
        {"codex", "codex"},           {" CODEX ", "codex"},         {"codex cli", "codex"},
        {"Codex_CLI", "codex"},       {"claude", "claude_code"},    {"Claude Code", "claude_code"},
        {"  claude_code\n", "claude_code"},
        {"claude-code", std::nullopt}, {"codex-cli", std::nullopt}, {"", std::nullopt},
        {"claude\tcode", std::nullopt}, {"gemini", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalize_runtime(c.name), c.expected);
    }
}

TEST(RuntimePermissionChange, DecodeTakesTheVariantOfTheTagAndRefusesWrongTypes) {
    const struct {
        const char* object;
        bool ok;
        const char* error_part;
    } cases[] = {
        {R"({"runtime":"claude_code","defaultMode":"plan","allow":["a","a",""],"sandboxMode":"x"})", true, ""},
        {R"({"runtime":"codex","sandboxMode":"read-only","defaultMode":5})", true, ""},
        {R"({"runtime":"claude_code","defaultMode":null})", true, ""},
        {R"({"runtime":"claude_code","defaultMode":5})", false, "defaultMode"},
        {R"({"runtime":"claude_code","allow":"Bash"})", false, "allow"},
        {R"({"runtime":"claude_code","deny":["ok",1]})", false, "deny"},
        {R"({"runtime":"claude_code","skipDangerousModePermissionPrompt":"true"})", false,
         "skipDangerousModePermissionPrompt"},
        {R"({"runtime":"codex","approvalPolicy":true})", false, "approvalPolicy"},
        {R"({"runtime":"gemini"})", false, "unknown variant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        auto decoded = decode_change(json::Value::parse(c.object));
        ASSERT_EQ(decoded.has_value(), c.ok) << (decoded ? "" : decoded.error());
        if (!c.ok) {
            EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << decoded.error();
        }
    }
    auto claude = decode_change(json::Value::parse(R"({"runtime":"claude_code","allow":["a","a",""]})"));
    ASSERT_TRUE(claude);
    EXPECT_EQ(std::get<ClaudeCodeChange>(*claude).allow, (std::vector<std::string>{"a", "a", ""}));
}

TEST(RuntimePermissionChange, ValueChecksRefuseWithTheirSentencesInOrder) {
    const struct {
        const char* object;
        std::optional<std::string> refusal;
    } cases[] = {
        {R"({"runtime":"claude_code"})", "The Claude Code permission change was empty."},
        {R"({"runtime":"claude_code","defaultMode":null})", "The Claude Code permission change was empty."},
        {R"({"runtime":"claude_code","sandboxMode":"read-only"})", "The Claude Code permission change was empty."},
        {R"({"runtime":"claude_code","allow":[]})", std::nullopt},
        {R"({"runtime":"claude_code","defaultMode":"plan"})", std::nullopt},
        {R"({"runtime":"claude_code","defaultMode":"Plan"})", R"(Claude Code permission mode "Plan" is not supported.)"},
        {R"({"runtime":"claude_code","defaultMode":"a\"b\\c\u0001"})",
         R"(Claude Code permission mode "a\"b\\c\u0001" is not supported.)"},
        {R"({"runtime":"codex"})", "The Codex permission change was empty."},
        {R"({"runtime":"codex","sandboxMode":"workspace-write"})", std::nullopt},
        {R"({"runtime":"codex","sandboxMode":"workspace_write"})",
         R"(Codex sandbox mode "workspace_write" is not supported.)"},
        {R"({"runtime":"codex","approvalPolicy":"Never","sandboxMode":"bad"})",
         R"(Codex approval policy "Never" is not supported.)"},
        {R"({"runtime":"codex","approvalsReviewer":"agent\n"})",
         R"(Codex approvals reviewer "agent\n" is not supported.)"},
        {R"({"runtime":"codex","approvalPolicy":"on-request","approvalsReviewer":"auto_review"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        auto decoded = decode_change(json::Value::parse(c.object));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(check_change_values(*decoded), c.refusal);
    }
}

TEST(RuntimePermissionChange, JsonFormNamesEveryFieldInByteOrder) {
    auto codex = decode_change(json::Value::parse(R"({"runtime":"codex","sandboxMode":"read-only"})"));
    ASSERT_TRUE(codex);
    EXPECT_EQ(change_json(*codex).dump(),
              R"({"approvalPolicy":null,"approvalsReviewer":null,"runtime":"codex","sandboxMode":"read-only"})");
    auto claude = decode_change(json::Value::parse(R"({"runtime":"claude_code","ask":[]})"));
    ASSERT_TRUE(claude);
    EXPECT_EQ(change_json(*claude).dump(),
              R"({"allow":null,"ask":[],"defaultMode":null,"deny":null,"runtime":"claude_code",)"
              R"("skipDangerousModePermissionPrompt":null})");
}

}  // namespace change_test
}  // namespace talix::runtime_permissions
