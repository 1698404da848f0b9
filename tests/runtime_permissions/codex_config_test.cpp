// Codex's config.toml: the root scanner, the load's refusals, the view and
// the format-preserving edit. Each edit fixture checks the exact bytes, that
// Python's tomllib reads the same document but for the changed keys, and the
// view read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime_permissions/codex_config.h"
#include "runtime_permissions/toml_root.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talix::runtime_permissions {
namespace codex_config_test {

// tomllib reads `after` as `before` with `changes` (a JSON object of root
// keys) set.
void expect_same_document_but(const std::string& before, const std::string& after, const json::Value& changes) {
    auto dir = test::TempDir::create("codex-toml");
    ASSERT_TRUE(dir) << dir.error();
    ASSERT_TRUE(dir->write_file("before.toml", before));
    ASSERT_TRUE(dir->write_file("after.toml", after));
    const std::string script =
        "import json, sys, tomllib\n"
        "b = tomllib.load(open(sys.argv[1], 'rb'))\n"
        "a = tomllib.load(open(sys.argv[2], 'rb'))\n"
        "b.update(json.loads(sys.argv[3]))\n"
        "sys.exit(0 if a == b else 1)\n";
    auto ran = test::run_checked({"python3", "-c", script, dir->file("before.toml"), dir->file("after.toml"),
                                  changes.dump()});
    EXPECT_TRUE(ran) << ran.error();
}

TEST(TomlRootScanner, RecordsRootLinesAndStopsAtTheFirstRealHeader) {
    const std::string text =
        "# head\n"
        "model = \"o3\"   # trailing\r\n"
        "notes = \"\"\"\n[not_a_table]\n\"\"\"\"\"\n"
        "list = [\n  \"a\", # [also_not]\n  [\"b\"],\n]\n"
        "\"quoted.key\" = { a = [1, 2], b = 'x' }\n"
        "a . b = 1979-05-27 07:32:00Z\n"
        "[table]\n"
        "x = 1\n";
    auto root = scan_toml_root(text);
    ASSERT_TRUE(root) << root.error();
    ASSERT_EQ(root->entries.size(), 5u);
    EXPECT_EQ(root->root_end, text.find("[table]"));
    const auto& model = root->entries[0];
    EXPECT_EQ(model.key, std::vector<std::string>{"model"});
    EXPECT_EQ(text.substr(model.value_begin, model.value_end - model.value_begin), "\"o3\"");
    EXPECT_EQ(text.substr(model.comment_begin, model.comment_end - model.comment_begin), "# trailing");
    EXPECT_EQ(model.line_ending, "\r\n");
    const auto& notes = root->entries[1];
    EXPECT_EQ(text.substr(notes.value_begin, notes.value_end - notes.value_begin), "\"\"\"\n[not_a_table]\n\"\"\"\"\"");
    EXPECT_EQ(root->entries[3].key, std::vector<std::string>{"quoted.key"});
    EXPECT_EQ(root->entries[4].key, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(text.substr(root->entries[4].value_begin, root->entries[4].value_end - root->entries[4].value_begin),
              "1979-05-27 07:32:00Z");
    EXPECT_NE(find_root_key(*root, "quoted.key"), nullptr);
    EXPECT_EQ(find_root_key(*root, "a"), nullptr);
}

TEST(TomlRootScanner, RefusesWhatItCannotFollowWithoutReadingPastTheEnd) {
    for (const std::string& text : std::vector<std::string>{"a = \"open", "a = [1, 2", "a = \"\"\"never closed", "= 1", "a = 1 = 2",
                                   std::string(200, '[').insert(0, "a = ")}) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_FALSE(scan_toml_root(text));
    }
}

TEST(CodexConfig, LoadRefusesBadFilesWithTheirSentences) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"model = \"\xff\"\n", "Codex configuration was not UTF-8: invalid UTF-8 sequence at byte 9"},
        {"model = \"o3\"\n\xc3\xa9t\xc3\xa9 = = 1\n", "Codex configuration was not valid TOML: "},
        {"sandbox_mode = 1\n", "Codex sandbox_mode must be a string."},
        {"approvals_reviewer = [\"user\"]\n", "Codex approvals_reviewer must be a string."},
        {"default_permissions = true\n", "Codex default_permissions must be a string."},
        {"[approval_policy]\ngranular = true\n", "Codex approval_policy must be a string or granular inline table."},
        {"approval_policy.granular = true\n", "Codex approval_policy must be a string or granular inline table."},
        {"approval_policy = 3\n", "Codex approval_policy must be a string or granular inline table."},
        {"default_permissions = \"p\"\nsandbox_mode = \"read-only\"\n",
         "Codex configuration mixes default_permissions with legacy sandbox_mode; the runtime does not permit both "
         "permission systems in one session."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_codex(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
    }
    // The parser's position counts characters: "été" is three, not five bytes.
    auto bad = parse_codex("model = \"o3\"\na = \"\xc3\xa9t\xc3\xa9\" x\n");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("line 2 column 11"), std::string::npos) << bad.error();
}

TEST(CodexConfig, ViewShowsStringsAndAGranularPolicyAsItsText) {
    auto parsed = parse_codex(
        "approval_policy = { granular = true }  # g\nsandbox_mode = 'read-only'\n[profiles.p]\napproval_policy = "
        "\"never\"\n");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->view.dump(),
              R"({"approvalPolicy":"{ granular = true }","approvalsReviewer":null,"defaultPermissions":null,)"
              R"("sandboxMode":"read-only"})");
}

TEST(CodexConfig, EditsKeepEveryUntouchedByte) {
    const struct {
        const char* name;
        std::string before;
        CodexChange change;
        std::string after;
    } cases[] = {
        {"absent", "", {std::nullopt, "workspace-write", std::nullopt}, "sandbox_mode = \"workspace-write\"\n"},
        {"comments only", "# mine\n# end", {"never", std::nullopt, std::nullopt},
         "# mine\n# end\napproval_policy = \"never\"\n"},
        {"header first", "[profiles.x]\napproval_policy = \"never\"\n", {"on-request", std::nullopt, std::nullopt},
         "approval_policy = \"on-request\"\n[profiles.x]\napproval_policy = \"never\"\n"},
        {"root inline table", "approval_policy = { granular = true } # granular\nmodel = \"o3\"\n",
         {"on-request", std::nullopt, std::nullopt},
         "approval_policy = \"on-request\" # granular\nmodel = \"o3\"\n"},
        {"quoted and escaped keys", "\"sandbox_mode\" = \"read-only\"\n'model' = 1\n\"approval\\u005Fpolicy\" = 'never'\n",
         {"untrusted", "workspace-write", std::nullopt},
         "\"sandbox_mode\" = \"workspace-write\"\n'model' = 1\n\"approval\\u005Fpolicy\" = \"untrusted\"\n"},
        {"multi-line values with header-like lines",
         "model = \"o3\"\nnotes = \"\"\"\n[not_a_table]\n\"\"\"\nlist = [\n  \"a\",\n  # [also_not]\n  \"b\",\n]\n\n"
         "# servers\n[mcp_servers.fixture]\ncommand = \"echo\"\n",
         {std::nullopt, std::nullopt, "auto_review"},
         "model = \"o3\"\nnotes = \"\"\"\n[not_a_table]\n\"\"\"\nlist = [\n  \"a\",\n  # [also_not]\n  \"b\",\n]\n"
         "approvals_reviewer = \"auto_review\"\n\n# servers\n[mcp_servers.fixture]\ncommand = \"echo\"\n"},
        {"CRLF", "model = \"o3\"\r\n[tui]\r\nx = 1\r\n", {"never", "read-only", std::nullopt},
         "model = \"o3\"\r\napproval_policy = \"never\"\r\nsandbox_mode = \"read-only\"\r\n[tui]\r\nx = 1\r\n"},
        {"no final newline", "model = \"o3\"", {"never", std::nullopt, std::nullopt},
         "model = \"o3\"\napproval_policy = \"never\"\n"},
        {"trailing comment", "sandbox_mode = \"read-only\"   # keep me\n", {std::nullopt, "danger-full-access", std::nullopt},
         "sandbox_mode = \"danger-full-access\"   # keep me\n"},
        {"value with quotes and control characters", "", {"a\"b\\\x01", std::nullopt, std::nullopt},
         "approval_policy = \"a\\\"b\\\\\\u0001\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_codex(c.before);
        ASSERT_TRUE(parsed) << parsed.error();
        auto edited = edit_codex(*parsed, c.change);
        ASSERT_TRUE(edited) << edited.error();
        EXPECT_EQ(*edited, c.after);
        json::Value changes = json::Value::object();
        if (c.change.approval_policy) changes["approval_policy"] = *c.change.approval_policy;
        if (c.change.sandbox_mode) changes["sandbox_mode"] = *c.change.sandbox_mode;
        if (c.change.approvals_reviewer) changes["approvals_reviewer"] = *c.change.approvals_reviewer;
        expect_same_document_but(c.before, *edited, changes);
        auto reread = parse_codex(*edited);
        ASSERT_TRUE(reread) << reread.error();
        EXPECT_EQ(reread->view["approvalPolicy"], changes.value("approval_policy", parsed->view["approvalPolicy"]));
        EXPECT_EQ(reread->view["sandboxMode"], changes.value("sandbox_mode", parsed->view["sandboxMode"]));
        EXPECT_EQ(reread->view["approvalsReviewer"],
                  changes.value("approvals_reviewer", parsed->view["approvalsReviewer"]));
    }
}

}  // namespace codex_config_test
}  // namespace talix::runtime_permissions
