// Notices, the field picker, standard-error lines and the sign-in and
// permission tests of phone-run turns; tool-input summaries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode.h"
#include "runtime_agents/runner/notices.h"
#include "runtime_agents/runner/tool_input.h"

namespace talix::runtime_agents::runner {
namespace notices_test {

TEST(Notice, DetailOnlyWhenANonEmptyObject) {
    EXPECT_EQ(notice("task", "  first\nsecond"), json::Value::parse(R"({"type":"notice","kind":"task","text":"first"})"));
    for (const auto& detail : {json::Value::object(), json::Value("x"), json::Value()}) {
        SCOPED_TRACE(detail.dump());
        EXPECT_FALSE(notice("k", "t", detail).contains("detail"));
    }
    EXPECT_EQ(notice("k", "t", json::Value{{"a", 1}})["detail"], json::Value({{"a", 1}}));
    EXPECT_EQ(unicode::scalar_count(notice("k", std::string(900, 'n'))["text"].get<std::string>()), 500u);
}

TEST(Pick, StringsOneLinedNullsSkippedOthersCopied) {
    const json::Value line = json::Value::parse(
        R"({"model":" m1 \nx","empty":"","none":null,"attempt":2,"flags":[1],"again":"later"})");
    EXPECT_EQ(pick(line, {{"model", "model"}, {"empty", "empty"}, {"none", "none"}, {"attempt", "n"},
                          {"flags", "flags"}, {"missing", "missing"}}),
              json::Value::parse(R"({"model":"m1","n":2,"flags":[1]})"));
    EXPECT_EQ(pick(line, {{"model", "same"}, {"again", "same"}}), json::Value::parse(R"({"same":"later"})"));
    EXPECT_EQ(pick(json::Value("text"), {{"model", "model"}}), json::Value::object());
}

TEST(StderrNotice, ErrorWordsNeedWordBoundaries) {
    struct Case {
        const char* line;
        std::optional<std::string> kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, ""},
        {"  \t ", std::nullopt, ""},
        {"ERROR: it broke", "error", "Codex CLI: ERROR: it broke"},
        {"request timed out", "error", "Codex CLI: request timed out"},
        {"you can't do that", "error", "Codex CLI: you can't do that"},
        {"three timeouts later", "stderr", "Codex CLI: three timeouts later"},
        {"an errorless run", "stderr", "Codex CLI: an errorless run"},
        {"warming up\nfailed later", "stderr", "Codex CLI: warming up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = stderr_notice_for("Codex CLI", c.line);
        ASSERT_EQ(got.has_value(), c.kind.has_value());
        if (!got) continue;
        EXPECT_EQ((*got)["kind"], *c.kind);
        EXPECT_EQ((*got)["text"], c.text);
        EXPECT_FALSE(got->contains("detail"));
    }
}

TEST(SignInAndPermissionTests, PhrasesIgnoringAsciiCase) {
    EXPECT_TRUE(looks_signed_out("Please run /login"));
    EXPECT_TRUE(looks_signed_out("OAuth token revoked"));
    EXPECT_TRUE(looks_signed_out("NOT LOGGED IN"));
    EXPECT_FALSE(looks_signed_out("HTTP/1.1 401 Unauthorized"));
    EXPECT_TRUE(codex_looks_signed_out("HTTP/1.1 401 Unauthorized"));
    EXPECT_TRUE(codex_looks_signed_out("Your token has expired"));
    EXPECT_FALSE(codex_looks_signed_out("all good"));
    EXPECT_TRUE(is_permission_denial("Claude requested permissions to write, but you haven't granted it yet."));
    EXPECT_FALSE(is_permission_denial("No such file"));
}

TEST(ToolInput, DetailBoundedAndSummaryByTool) {
    EXPECT_FALSE(tool_input("Bash", json::Value()).has_value());
    // A detail of exactly 2000 characters stays whole; 2001 is cut to 1999 and "…".
    const std::string exact = std::string(R"({"x":")") + std::string(2000 - 8, 'a') + R"("})";
    ASSERT_EQ(exact.size(), 2000u);
    EXPECT_EQ((*tool_input("Other", json::Value::parse(exact)))["detail"], exact);
    const std::string over = std::string(R"({"x":")") + std::string(2001 - 8, 'a') + R"("})";
    const std::string detail = (*tool_input("Other", json::Value::parse(over)))["detail"];
    EXPECT_EQ(unicode::scalar_count(detail), 2000u);
    EXPECT_TRUE(detail.ends_with("\u2026"));

    struct Case {
        const char* tool;
        const char* input;
        std::optional<std::string> summary;
    };
    const std::vector<Case> cases = {
        {"Bash", R"({"description":"Run tests","command":"make \n  test\tall"})", "Run tests - make test all"},
        {"Bash", R"({"command":"ls -la"})", "ls -la"},
        {" bash ", R"({"command":"echo sk-abcdefghijklmnopqrst"})", "echo [REDACTED]"},
        {"Grep", R"({"pattern":"TODO","path":"src"})", "TODO in src"},
        {"Glob", R"({"path":"src"})", "src"},
        {"Read", R"({"path":"a.txt"})", "a.txt"},
        {"Edit", R"({"file_path":"b.txt","path":"a.txt"})", "b.txt"},
        {"Task", R"({"description":"Explore the repo"})", "Explore the repo"},
        {"WebFetch", R"({"url":"https://x"})", std::nullopt},
        {"Bash", R"(["not", "an object"])", std::nullopt},
        {"Bash", R"({"command":"curl -H 'Authorization: Bearer abc123'"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input);
        const auto got = tool_input(c.tool, json::Value::parse(c.input));
        ASSERT_TRUE(got.has_value());
        if (c.summary) {
            EXPECT_EQ((*got)["summary"], *c.summary);
        } else {
            EXPECT_FALSE(got->contains("summary"));
        }
    }
    // The detail is the redacted input in key order.
    EXPECT_EQ((*tool_input("X", json::Value::parse(R"({"token":"t","b":"Bearer abc123"})")))["detail"],
              R"({"b":"Bearer [REDACTED]","token":"[REDACTED]"})");
}

}  // namespace notices_test
}  // namespace talix::runtime_agents::runner
