// Claude Code's settings.json: the strict load and its refusals, the view,
// applying a change and the encoding (layout, key order, line ends). Each
// edit fixture is checked against Python's json: the same document but for
// the permission keys.
#include <gtest/gtest.h>

#include "runtime_permissions/claude_settings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talix::runtime_permissions {
namespace claude_settings_test {

TEST(ClaudeSettings, LoadRefusesBadFilesWithTheirSentences) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"\xEF\xBB\xBF{}", "Claude Code settings were not valid JSON: byte order mark not allowed at line 1 column 1"},
        {"{\n  // note\n  \"a\": 1\n}", "Claude Code settings were not valid JSON: "},
        {"{\n  \"a\": [1,],\n}", "Claude Code settings were not valid JSON: "},
        {"{\"é\": x}", "Claude Code settings were not valid JSON: "},
        {"[]", "Claude Code settings must have a JSON object root."},
        {"{\"permissions\": \"all\"}", "Claude Code permissions must be a JSON object."},
        {"{\"permissions\": {\"defaultMode\": null}}", "Claude Code defaultMode must be a string."},
        {"{\"permissions\": {\"allow\": \"Bash\"}}", "Claude Code allow must be an array of strings."},
        {"{\"permissions\": {\"allow\": [\"Bash\", 1]}}", "Claude Code allow must contain only strings."},
        {"{\"permissions\": {\"deny\": [true]}}", "Claude Code deny must contain only strings."},
        {"{\"permissions\": {\"disableAutoMode\": 1}}", "Claude Code disableAutoMode must be a string."},
        {"{\"skipDangerousModePermissionPrompt\": \"true\"}",
         "Claude Code skipDangerousModePermissionPrompt must be a boolean."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_claude(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    }
    // Line and column of the fault, the column in characters.
    EXPECT_NE(parse_claude("{\n  // note\n}").error().find("line 2 column 3"), std::string::npos);
    EXPECT_NE(parse_claude("{\"é\": x}").error().find("line 1 column 7"), std::string::npos);
    EXPECT_NE(parse_claude("{\n  \"a\": [1,],\n}").error().find("line 2"), std::string::npos);
}

TEST(ClaudeSettings, ViewHasSevenKeysWithDefaults) {
    auto root = parse_claude(R"j({"permissions":{"allow":["Bash(ls)"],"disableAutoMode":"disable"},"x":1})j");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(claude_settings(*root).dump(),
              R"j({"allow":["Bash(ls)"],"ask":[],"defaultMode":null,"deny":[],"disableAutoMode":"disable",)j"
              R"("disableBypassPermissionsMode":null,"skipDangerousModePermissionPrompt":null})");
    EXPECT_EQ(claude_settings(json::Value::object()), claude_settings(*parse_claude("{\"permissions\":{}}")));
}

void expect_same_document_but_permissions(const std::string& before, const std::string& after) {
    auto dir = test::TempDir::create("claude-json");
    ASSERT_TRUE(dir) << dir.error();
    ASSERT_TRUE(dir->write_file("before.json", before.empty() ? "{}" : before));
    ASSERT_TRUE(dir->write_file("after.json", after));
    const std::string script =
        "import json, sys\n"
        "b = json.load(open(sys.argv[1]))\n"
        "a = json.load(open(sys.argv[2]))\n"
        "for d in (a, b):\n"
        "    d.pop('permissions', None); d.pop('skipDangerousModePermissionPrompt', None)\n"
        "sys.exit(0 if a == b else 1)\n";
    auto ran = test::run_checked({"python3", "-c", script, dir->file("before.json"), dir->file("after.json")});
    EXPECT_TRUE(ran) << ran.error();
}

TEST(ClaudeSettings, EditsKeepOtherKeysInTheTwoSpaceLayout) {
    const struct {
        const char* name;
        std::optional<std::string> before;
        ClaudeCodeChange change;
        std::string after;
    } cases[] = {
        {"no file", std::nullopt, {"plan", {}, {}, {}, {}}, "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}\n"},
        {"skip flag alone, no file", std::nullopt, {{}, {}, {}, {}, false},
         "{\n  \"permissions\": {},\n  \"skipDangerousModePermissionPrompt\": false\n}\n"},
        {"unrelated key and a replaced allow list",
         "{\"zeta\": {\"b\": [1, 2.5, \"s\"], \"a\": null}, \"permissions\": {\"allow\": [\"Read\"]}}",
         {{}, std::vector<std::string>{"Bash(ls)"}, {}, {}, {}},
         "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ]\n  },\n  \"zeta\": {\n    \"a\": null,\n"
         "    \"b\": [\n      1,\n      2.5,\n      \"s\"\n    ]\n  }\n}\n"},
        {"CRLF kept", "{\r\n  \"model\": \"x\"\r\n}\r\n", {"acceptEdits", {}, {}, {}, {}},
         "{\r\n  \"model\": \"x\",\r\n  \"permissions\": {\r\n    \"defaultMode\": \"acceptEdits\"\r\n  }\r\n}\r\n"},
        {"values with quotes and control characters", "{}", {{}, {}, {}, std::vector<std::string>{"a\"b\\\x01"}, {}},
         "{\n  \"permissions\": {\n    \"deny\": [\n      \"a\\\"b\\\\\\u0001\"\n    ]\n  }\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value root = json::Value::object();
        if (c.before) {
            auto parsed = parse_claude(*c.before);
            ASSERT_TRUE(parsed) << parsed.error();
            root = *parsed;
        }
        apply_claude_change(root, c.change);
        auto text = encode_claude(root, c.before);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.after);
        expect_same_document_but_permissions(c.before.value_or(""), *text);
        auto reread = parse_claude(*text);
        ASSERT_TRUE(reread) << reread.error();
        EXPECT_EQ(claude_settings(*reread), claude_settings(root));
    }
}

// Numbers the file holds come back with their digits: integers beyond 64
// bits, decimals a double would change, tiny exponents.
TEST(ClaudeSettings, UntouchedNumbersKeepTheirDigits) {
    const std::string before =
        "{\"big\": 123456789012345678901, \"price\": 1.10, \"tiny\": 1e-400, \"plain\": [2.5, -7, 1E3]}";
    auto root = parse_claude(before);
    ASSERT_TRUE(root) << root.error();
    apply_claude_change(*root, {"plan", {}, {}, {}, {}});
    auto text = encode_claude(*root, before);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "{\n  \"big\": 123456789012345678901,\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  },\n"
              "  \"plain\": [\n    2.5,\n    -7,\n    1E3\n  ],\n  \"price\": 1.10,\n  \"tiny\": 1e-400\n}\n");
    expect_same_document_but_permissions(before, *text);
}

}  // namespace claude_settings_test
}  // namespace talix::runtime_permissions
