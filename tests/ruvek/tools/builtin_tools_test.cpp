// The built-in catalog as the provider sees it (every entry's fixed values
// and byte-stable schema text) and the shallow argument check: a table of
// schemas and arguments with the first failing sentence, plus the catalog's
// own schemas applied to the calls a provider is likely to send.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "ruvek/tools/argument_schema.h"
#include "ruvek/tools/builtin_tools.h"

namespace talix::ruvek::tools {
namespace builtin_tools_test {

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

TEST(BuiltinToolSpecs, CatalogHoldsTheNineEntriesInOrderWithStableSchemas) {
    struct Row {
        const char* id;
        const char* capability;
        const char* risk;
        bool requires_approval;
        bool enabled;
        const char* required;
    };
    const Row rows[] = {
        {"memory.read", "memory.read", "low", false, true, R"(["query"])"},
        {"fs.read", "filesystem.read", "low", false, true, R"(["path"])"},
        {"fs.list", "filesystem.list", "low", false, true, R"(["path"])"},
        {"fs.write", "filesystem.write", "high", true, true, R"(["path","content"])"},
        {"http.fetch", "network.http", "medium", true, true, R"(["url"])"},
        {"shell.exec", "shell.execute", "critical", true, true, R"(["command","cwd"])"},
        {"dizido.dispatch", "agent.dispatch", "high", true, false, "[]"},
        {"openclaw.dispatch", "agent.dispatch", "high", true, false, "[]"},
        {"codex.dispatch", "agent.dispatch", "high", true, false, "[]"},
    };
    const auto specs = builtin_tool_specs();
    ASSERT_EQ(specs.size(), std::size(rows));
    const auto again = builtin_tool_specs();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const Row& row = rows[i];
        const types::RuvekToolSpec& spec = specs[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(spec.tool_id, row.id);
        EXPECT_EQ(spec.source, "builtin");
        EXPECT_EQ(spec.capability, row.capability);
        EXPECT_EQ(spec.risk, row.risk);
        EXPECT_EQ(spec.requires_approval, row.requires_approval);
        EXPECT_EQ(spec.enabled, row.enabled);
        EXPECT_TRUE(spec.proof_required);
        EXPECT_TRUE(spec.registered_at.empty());
        EXPECT_TRUE(spec.updated_at.empty());
        EXPECT_EQ(spec.parameter_schema.size(), 4u);
        EXPECT_EQ(spec.parameter_schema.at("type"), "object");
        EXPECT_EQ(spec.parameter_schema.at("additionalProperties"), false);
        EXPECT_EQ(json::write_compact(spec.parameter_schema.at("required")).value(), row.required);
        EXPECT_EQ(json::write_compact(spec.parameter_schema).value(),
                  json::write_compact(again[i].parameter_schema).value());
    }
    EXPECT_EQ(json::write_compact(specs[1].parameter_schema).value(),
              R"({"additionalProperties":false,"properties":{"path":{"maxLength":4096,"minLength":1,"type":"string"}},)"
              R"("required":["path"],"type":"object"})");
    EXPECT_EQ(json::write_compact(specs[4].parameter_schema.at("properties")).value(),
              R"({"body":{"maxLength":262144,"type":"string"},"contentType":{"maxLength":120,"type":"string"},)"
              R"("maxBytes":{"maximum":524288,"minimum":1,"type":"integer"},"method":{"enum":["GET","POST"],)"
              R"("type":"string"},"timeoutMs":{"maximum":15000,"minimum":100,"type":"integer"},)"
              R"("url":{"maxLength":4096,"minLength":1,"type":"string"}})");
}

TEST(ToolArgumentsSchema, FirstFailingRuleNamesTheProperty) {
    struct Case {
        const char* label;
        const char* schema;
        const char* arguments;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"array arguments", R"({"type":"object"})", "[]", "Tool arguments must be a JSON object"},
        {"text arguments", R"({})", R"("x")", "Tool arguments must be a JSON object"},
        {"null arguments", "null", "null", "Tool arguments must be a JSON object"},
        {"schema not an object", "[1]", R"({"any":1})", ""},
        {"unsupported in byte order", R"({"additionalProperties":false,"properties":{"path":{}}})",
         R"({"zeta":1,"alpha":2})", "Tool arguments contain unsupported property 'alpha'"},
        {"closed without properties, empty", R"({"additionalProperties":false})", "{}", ""},
        {"closed without properties, one key", R"({"additionalProperties":false})", R"({"a":1})",
         "Tool arguments contain unsupported property 'a'"},
        {"additional true", R"({"additionalProperties":true,"properties":{}})", R"({"a":1})", ""},
        {"additional object", R"({"additionalProperties":{},"properties":{}})", R"({"a":1})", ""},
        {"unsupported before required", R"({"additionalProperties":false,"required":["path"]})", R"({"x":1})",
         "Tool arguments contain unsupported property 'x'"},
        {"required skips non-texts", R"({"required":["path",7,"content"]})", R"({"content":"x"})",
         "Tool arguments are missing required property 'path'"},
        {"required not an array", R"({"required":"path"})", "{}", ""},
        {"integer 3", R"({"properties":{"n":{"type":"integer"}}})", R"({"n":3})", ""},
        {"integer 3.0", R"({"properties":{"n":{"type":"integer"}}})", R"({"n":3.0})",
         "Tool property 'n' has the wrong JSON type"},
        {"integer 3.5", R"({"properties":{"n":{"type":"integer"}}})", R"({"n":3.5})",
         "Tool property 'n' has the wrong JSON type"},
        {"integer negative", R"({"properties":{"n":{"type":"integer"}}})", R"({"n":-4})", ""},
        {"number 3.0", R"({"properties":{"n":{"type":"number"}}})", R"({"n":3.0})", ""},
        {"number 3", R"({"properties":{"n":{"type":"number"}}})", R"({"n":3})", ""},
        {"null kind", R"({"properties":{"n":{"type":"null"}}})", R"({"n":false})",
         "Tool property 'n' has the wrong JSON type"},
        {"boolean kind", R"({"properties":{"n":{"type":"boolean"}}})", R"({"n":true})", ""},
        {"array kind", R"({"properties":{"n":{"type":"array"}}})", R"({"n":{}})",
         "Tool property 'n' has the wrong JSON type"},
        {"object kind", R"({"properties":{"n":{"type":"object"}}})", R"({"n":{"deep":[1]}})", ""},
        {"type list untested", R"({"properties":{"n":{"type":["string","null"]}}})", R"({"n":5})", ""},
        {"unknown type untested", R"({"properties":{"n":{"type":"bytes"}}})", R"({"n":5})", ""},
        {"enum outside", R"({"properties":{"m":{"enum":["a","b"]}}})", R"({"m":"c"})",
         "Tool property 'm' is outside its allowed values"},
        {"enum inside", R"({"properties":{"m":{"enum":["a","b"]}}})", R"({"m":"b"})", ""},
        {"type before enum", R"({"properties":{"m":{"type":"string","enum":["a","b"]}}})", R"({"m":1})",
         "Tool property 'm' has the wrong JSON type"},
        {"enum of objects", R"({"properties":{"m":{"enum":[{"k":[1,2]}]}}})", R"({"m":{"k":[1,2]}})", ""},
        {"enum not an array", R"({"properties":{"m":{"enum":"a"}}})", R"({"m":"z"})", ""},
        {"values in byte order", R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})",
         R"({"b":1,"a":2})", "Tool property 'a' has the wrong JSON type"},
        {"undeclared key passes open schema", R"({"properties":{"a":{"type":"string"}}})", R"({"other":[]})", ""},
        {"no nesting", R"({"properties":{"o":{"type":"object","properties":{"x":{"type":"string"}}}}})",
         R"({"o":{"x":1}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const json::Value schema = parse(c.schema);
        const json::Value arguments = parse(c.arguments);
        const auto result = validate_tool_arguments_schema(schema, arguments);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_EQ(schema, parse(c.schema));
        EXPECT_EQ(arguments, parse(c.arguments));
    }
}

TEST(ToolArgumentsSchema, CatalogSchemasCheckOnlyShapeNotBounds) {
    const auto specs = builtin_tool_specs();
    const auto schema_of = [&](const std::string& id) {
        for (const auto& spec : specs)
            if (spec.tool_id == id) return spec.parameter_schema;
        ADD_FAILURE() << id;
        return json::Value();
    };
    struct Case {
        const char* tool;
        std::string arguments;
        const char* error;
    };
    const Case cases[] = {
        {"memory.read", R"({"query":")" + std::string(601, 'q') + R"("})", ""},
        {"memory.read", R"({"query":"x","limit":3})", "Tool arguments contain unsupported property 'limit'"},
        {"fs.write", R"({"path":"/w/a","content":""})", ""},
        {"fs.write", R"({"path":"/w/a"})", "Tool arguments are missing required property 'content'"},
        {"http.fetch", R"({"url":"http://x","method":"PUT"})", "Tool property 'method' is outside its allowed values"},
        {"http.fetch", R"({"url":"http://x","timeoutMs":"100"})", "Tool property 'timeoutMs' has the wrong JSON type"},
        {"codex.dispatch", "{}", ""},
        {"codex.dispatch", R"({"task":"x"})", "Tool arguments contain unsupported property 'task'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.substr(0, 60));
        const auto result = validate_tool_arguments_schema(schema_of(c.tool), parse(c.arguments));
        if (std::string(c.error).empty())
            EXPECT_TRUE(result.has_value()) << result.error();
        else
            EXPECT_EQ(result.has_value() ? std::string() : result.error(), c.error);
    }
}

}  // namespace builtin_tools_test
}  // namespace talix::ruvek::tools
