// The argument helpers the previews and built-in tools share: tables of
// argument values with their sentences, UTF-8 bounding of a cut buffer, and
// the argument hash's independence from key order and white space.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "ruvek/tool_runtime/arguments.h"
#include "ruvek/tool_runtime/execution.h"

namespace talix::ruvek::tool_runtime {
namespace arguments_test {

template <class T>
std::string error_of(const Result<T>& result) {
    return result.has_value() ? std::string("<accepted>") : result.error();
}

json::Value parse(const std::string& text) { return json::parse_strict(text).value(); }

TEST(ToolArgumentHelpers, TextReadersTrimBoundAndNameTheKey) {
    struct Case {
        const char* label;
        const char* arguments;
        std::string required;        // value or "!" + error
        std::string optional;        // value, "<none>" or "!" + error
        std::string allow_empty;     // value or "!" + error
    };
    const Case cases[] = {
        {"trimmed", R"({"k":" ab\t"})", "ab", "ab", " ab\t"},
        // The untrimmed text counts against the bound of the unchanged reader.
        {"unicode blanks", "{\"k\":\"\u3000abc\u00a0\"}", "abc", "abc", "!Tool argument k exceeds 5 bytes"},
        {"absent", "{}", "!Tool arguments require a non-empty k", "<none>", "!Tool arguments require string field k"},
        {"blank", R"({"k":"   "})", "!Tool arguments require a non-empty k", "", "   "},
        {"empty", R"({"k":""})", "!Tool arguments require a non-empty k", "", ""},
        {"null", R"({"k":null})", "!Tool arguments require a non-empty k", "!Tool argument k must be a string",
         "!Tool arguments require string field k"},
        {"number", R"({"k":5})", "!Tool arguments require a non-empty k", "!Tool argument k must be a string",
         "!Tool arguments require string field k"},
        {"not an object", R"(["k"])", "!Tool arguments require a non-empty k", "<none>",
         "!Tool arguments require string field k"},
        {"at the bound after trimming", R"({"k":" 12345 "})", "12345", "12345", "!Tool argument k exceeds 5 bytes"},
        {"over the bound", R"({"k":"123456"})", "!Tool argument k exceeds 5 bytes", "!Tool argument k exceeds 5 bytes",
         "!Tool argument k exceeds 5 bytes"},
        {"bound in bytes", "{\"k\":\"\u00e9\u00e9\u00e9\"}", "!Tool argument k exceeds 5 bytes",
         "!Tool argument k exceeds 5 bytes", "!Tool argument k exceeds 5 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const json::Value arguments = parse(c.arguments);
        const auto required = required_string(arguments, "k", 5);
        EXPECT_EQ(required ? *required : "!" + required.error(), c.required);
        const auto optional = optional_string(arguments, "k", 5);
        EXPECT_EQ(optional ? optional->value_or("<none>") : "!" + optional.error(), c.optional);
        const auto allow_empty = required_string_allow_empty(arguments, "k", 5);
        EXPECT_EQ(allow_empty ? *allow_empty : "!" + allow_empty.error(), c.allow_empty);
    }
}

TEST(ToolArgumentHelpers, OptionalUnsignedIgnoresEverythingButNonNegativeIntegers) {
    struct Case {
        const char* arguments;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {R"({"n":0})", 0u},
        {R"({"n":42})", 42u},
        {R"({"n":18446744073709551615})", 18446744073709551615u},
        {R"({"n":-1})", std::nullopt},
        {R"({"n":1.5})", std::nullopt},
        {R"({"n":2.0})", std::nullopt},
        {R"({"n":"7"})", std::nullopt},
        {R"({"n":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(optional_u64(parse(c.arguments), "n"), c.expected);
    }
}

TEST(ToolArgumentHelpers, BoundedUtf8DropsOnlyACharacterCutAtTheEnd) {
    struct Case {
        const char* label;
        std::string bytes;
        bool truncated;
        std::string expected;  // "!" for the refusal
    };
    const Case cases[] = {
        {"valid", "h\xc3\xa9llo", false, "h\xc3\xa9llo"},
        {"control bytes and NUL", std::string("a\0\x01z", 4), false, std::string("a\0\x01z", 4)},
        {"incomplete end, whole file", "ab\xe2\x82", false, "!"},
        {"incomplete two-byte end, cut", "ab\xc3", true, "ab"},
        {"incomplete three-byte end, cut", "ab\xe2\x82", true, "ab"},
        {"incomplete four-byte end, cut", "ab\xf0\x9f\x98", true, "ab"},
        {"incomplete E0 lead, cut", "ab\xe0", true, "ab"},
        {"invalid byte early, cut", "a\xff" "bc", true, "!"},
        {"stray continuation at end, cut", "ab\x80", true, "!"},
        {"impossible lead at end, cut", "ab\xf8", true, "!"},
        {"surrogate start at end, cut", "ab\xed\xa0", true, "!"},
        {"image header", "\x89PNG\r\n\x1a\n", false, "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto text = bounded_utf8(c.bytes, c.truncated, "fs.read");
        if (c.expected == "!") {
            EXPECT_EQ(error_of(text), "fs.read refused a non-UTF-8 or binary file");
        } else {
            EXPECT_EQ(text.value_or("<refused>"), c.expected);
        }
    }
    EXPECT_EQ(with_truncation_marker("abc", false), "abc");
    EXPECT_EQ(with_truncation_marker("abc", true), "abc\n[TALIX output truncated at the configured limit]");
    EXPECT_EQ(truncation_marker.size(), 49u);
}

TEST(ToolArgumentHelpers, ArgumentHashIgnoresKeyOrderAndSpacingButNotValues) {
    const std::string one = argument_hash(parse(R"({"b":{"y":[1,"x"],"x":true},"a":"\u00e9"})"));
    EXPECT_EQ(one.size(), 64u);
    EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(one, argument_hash(parse(" { \"a\" : \"\u00e9\",\n \"b\":{\"x\":true, \"y\":[1, \"x\"]}}")));
    EXPECT_NE(one, argument_hash(parse(R"({"b":{"y":[1,"x"],"x":false},"a":"\u00e9"})")));
    EXPECT_NE(one, argument_hash(parse(R"({"b":{"y":["x",1],"x":true},"a":"\u00e9"})")));
    // SHA-256 of "{}".
    EXPECT_EQ(argument_hash(json::Value::object()),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

}  // namespace arguments_test
}  // namespace talix::ruvek::tool_runtime
