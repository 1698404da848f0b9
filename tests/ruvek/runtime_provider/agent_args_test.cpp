#include "ruvek/runtime_provider/agent_args.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talix::ruvek::runtime_provider {
namespace agent_args_test {

namespace fs = std::filesystem;

constexpr std::string_view SCHEMA_TEXT =
    R"({"additionalProperties":false,"properties":{"content":{"type":["string","null"]},"toolCalls":{"items":{"additionalProperties":false,"properties":{"argumentsJson":{"type":"string"},"id":{"type":"string"},"name":{"type":"string"}},"required":["id","name","argumentsJson"],"type":"object"},"type":"array"}},"required":["content","toolCalls"],"type":"object"})";

TEST(EnvelopeSchemaTest, TextIsExactAndStable) {
    EXPECT_EQ(envelope_schema_text(), SCHEMA_TEXT);
    EXPECT_EQ(envelope_schema_text(), envelope_schema_text());
}

TEST(AgentArgsTest, CodexListWithAndWithoutThePrivateCatalog) {
    auto dir = test::TempDir::create("rp-args");
    ASSERT_TRUE(dir);
    // A folder name with a double quote and a backslash: the override must
    // carry it JSON-escaped.
    const fs::path folder = dir->path() / "odd\"name\\x";
    fs::create_directory(folder);
    const fs::path schema = folder / "response-schema.json";

    auto plain = codex_args("gpt-5.1-codex", schema);
    ASSERT_EQ(plain.size(), 75u);
    const std::vector<std::string> head{"exec", "--ignore-user-config", "--ignore-rules", "--ephemeral",
                                        "--skip-git-repo-check", "--sandbox", "read-only", "--json",
                                        "--model", "gpt-5.1-codex", "--output-schema", schema.string()};
    EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 12), head);
    for (std::size_t i = 0; i < CODEX_OVERRIDES.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plain[12 + 2 * i], "-c");
        EXPECT_EQ(plain[13 + 2 * i], CODEX_OVERRIDES[i]);
    }
    EXPECT_EQ(plain[13], R"(approval_policy="never")");
    EXPECT_EQ(plain[73], "features.goals=false");
    EXPECT_EQ(plain.back(), "-");

    ASSERT_TRUE(dir->write_file("odd\"name\\x/runtime-model.json", "{\"models\":[]}"));
    auto with_catalog = codex_args("gpt-5.1-codex", schema);
    ASSERT_EQ(with_catalog.size(), 77u);
    EXPECT_EQ(with_catalog[74], "-c");
    const std::string escaped = (dir->path() / "odd\\\"name\\\\x" / "runtime-model.json").string();
    EXPECT_EQ(with_catalog[75], "model_catalog_json=\"" + escaped + "\"");
    EXPECT_EQ(with_catalog.back(), "-");

    // A bare schema name has no folder to look in.
    EXPECT_EQ(codex_args("m", "schema.json").size(), 75u);
}

TEST(AgentArgsTest, ClaudeListKeepsTheEmptyToolsArgument) {
    const std::vector<std::string> base{"--print", "--safe-mode", "--disable-slash-commands", "--tools", "",
                                        "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
                                        "--disallowedTools", "mcp__*", "--no-session-persistence"};
    EXPECT_EQ(claude_args(), base);
    auto inference = claude_inference_args("claude-sonnet-4-5[1m]");
    ASSERT_EQ(inference.size(), 17u);
    EXPECT_EQ(std::vector<std::string>(inference.begin(), inference.begin() + 11), base);
    EXPECT_EQ(std::vector<std::string>(inference.begin() + 11, inference.end()),
              (std::vector<std::string>{"--output-format", "json", "--model", "claude-sonnet-4-5[1m]", "--json-schema",
                                        std::string(SCHEMA_TEXT)}));
}

}  // namespace agent_args_test
}  // namespace talix::ruvek::runtime_provider
