#include "ruvek/runtime_provider/records.h"

#include <gtest/gtest.h>

namespace talix::ruvek::runtime_provider {
namespace records_test {

TEST(RuntimeRecordsTest, ValidModelRule) {
    const std::string two_byte_100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // U+00E9
        return s;
    }();
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"", false},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
        {"-gpt", false},
        {"gpt-5.1-codex", true},
        {"claude-sonnet-4-5[1m]", true},
        {"openai/gpt-oss-120b", true},
        {"gpt 5", false},
        {"gpt\t5", false},
        {"gpt\xC2\xA0" "5", false},      // U+00A0
        {"gpt\xE3\x80\x80" "5", false},  // U+3000
        {"gpt\xE2\x80\xA8" "5", false},  // U+2028
        {"gpt\xC2\x85" "5", false},      // U+0085
        {"gpt\x7F", false},
        {"gpt\xC2\x9F", false},  // U+009F
        {std::string("gpt\0x", 5), false},
        {two_byte_100, true},
        {two_byte_100 + "\xC3\xA9", false},
        {"\xFF\xFE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.id));
        EXPECT_EQ(valid_model(c.id), c.valid);
    }
}

TEST(RuntimeRecordsTest, IdentifiersMapExactly) {
    EXPECT_EQ(provider_id("codex").value_or(""), "codex-runtime");
    EXPECT_EQ(provider_id("claude-code").value_or(""), "claude-code-runtime");
    for (const char* other : {"Codex", "claude", "", "codex-runtime"}) {
        SCOPED_TRACE(other);
        auto id = provider_id(other);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), "Unsupported inference runtime");
    }
    EXPECT_EQ(runtime_id_of("codex-runtime"), "codex");
    EXPECT_EQ(runtime_id_of("claude-code-runtime"), "claude-code");
    EXPECT_FALSE(runtime_id_of("codex"));
    EXPECT_FALSE(runtime_id_of("Codex-runtime"));
}

CoreRuntimeProviderOption sample_option() {
    CoreRuntimeProviderOption o;
    o.runtime_id = "codex";
    o.provider_id = "codex-runtime";
    o.label = "Codex";
    o.installed = true;
    o.authenticated = true;
    o.status = "available";
    o.message = "Runtime account and catalog found. A successful inference is required before activation.";
    auto model = model_catalog::ProviderModel::discovered("gpt-5.1-codex", "GPT-5.1 Codex", "runtime");
    o.models.push_back(model);
    o.model_source = "runtime";
    o.checked_at = "2026-12-18T08:00:00.000Z";
    o.principal = std::string(64, 'a');
    return o;
}

TEST(RuntimeRecordsTest, OptionAndBindingTexts) {
    const auto option = sample_option();
    const std::string text = to_text(to_json(option));
    EXPECT_EQ(text.find("principal"), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"runtimeId":"codex","providerId":"codex-runtime","label":"Codex","installed":true,)"));
    auto back = read_option(text);
    ASSERT_TRUE(back) << back.error();
    auto expected = option;
    expected.principal.clear();
    EXPECT_EQ(*back, expected);
    // Every key is required; unknown keys are skipped.
    for (const char* key : {"runtimeId", "providerId", "label", "installed", "authenticated", "status", "message", "models",
                            "modelSource", "checkedAt"}) {
        SCOPED_TRACE(key);
        auto value = json::parse_strict(text).value();
        value.erase(key);
        value["extra"] = 1;
        EXPECT_FALSE(read_option(value.dump()));
    }

    CoreRuntimeProviderBinding binding{"codex", "gpt-5.1-codex", "unverified", false, std::nullopt,
                                       "2026-12-18T08:00:00.000Z"};
    const std::string binding_text = to_text(to_json(binding));
    EXPECT_EQ(binding_text,
              R"({"runtimeId":"codex","modelId":"gpt-5.1-codex","status":"unverified","verified":false,"observedModel":null,"checkedAt":"2026-12-18T08:00:00.000Z"})");
    EXPECT_EQ(read_binding(binding_text).value(), binding);
    auto no_observed = read_binding(R"({"runtimeId":"codex","modelId":"m","status":"verified","verified":true,"checkedAt":"t"})");
    ASSERT_TRUE(no_observed);
    EXPECT_FALSE(no_observed->observed_model);
    EXPECT_FALSE(read_binding(R"({"runtimeId":"codex","modelId":"m","status":"verified","verified":true})"));
    EXPECT_FALSE(read_binding("not json"));
}

TEST(RuntimeRecordsTest, SnapshotForms) {
    RuntimeSnapshot core{"account.1", 7, "codex", std::string(64, 'b'), "rev-1", true, std::nullopt};
    const std::string text = to_text(to_json(core));
    EXPECT_EQ(text, R"({"account_ref":"account.1","authority_revision":7,"runtime_id":"codex","principal":")" +
                        std::string(64, 'b') + R"(","binding_revision":"rev-1","selection_required":true,"native_lane":null})");
    struct Case {
        const char* name;
        std::string text;
        std::optional<RuntimeSnapshot> expected;
    };
    RuntimeSnapshot lane = core;
    lane.selection_required = false;
    lane.native_lane = std::array<std::string, 3>{"node", "inherit", ""};
    const Case cases[] = {
        {"written form", text, core},
        {"no native_lane key", R"({"selection_required":true,"binding_revision":"rev-1","principal":")" + std::string(64, 'b') +
                                   R"(","runtime_id":"codex","authority_revision":7,"account_ref":"account.1","x":1})",
         core},
        {"lane following the core", R"(["account.1",7,"codex",")" + std::string(64, 'b') + R"(","rev-1",false,["node","inherit",""]])",
         lane},
        {"repeated key", R"({"account_ref":"a","account_ref":"b","authority_revision":7,"runtime_id":"codex","principal":"p","binding_revision":"r","selection_required":true})",
         std::nullopt},
        {"text after the value", text + "x", std::nullopt},
        {"missing revision", R"({"account_ref":"a","runtime_id":"codex","principal":"p","binding_revision":"r","selection_required":true})",
         std::nullopt},
        {"fractional revision", R"({"account_ref":"a","authority_revision":1.5,"runtime_id":"codex","principal":"p","binding_revision":"r","selection_required":true})",
         std::nullopt},
        {"lane of two", R"(["a",1,"codex","p","r",false,["node","inherit"]])", std::nullopt},
        {"array too short", R"(["a",1,"codex","p","r"])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_snapshot(c.text);
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << (read ? "" : read.error());
        if (read) EXPECT_EQ(*read, *c.expected);
    }
}

}  // namespace records_test
}  // namespace talix::ruvek::runtime_provider
