#include "dispatcher/record_codec.h"

#include <gtest/gtest.h>

namespace talix::dispatcher {
namespace record_codec_test {

using json::Value;

struct Inner {
    std::string name;
    std::vector<std::int64_t> items;
    friend bool operator==(const Inner&, const Inner&) = default;
};

const RecordTable& record_table(const Inner*) {
    static constexpr FieldRow FIELDS[] = {field<&Inner::name>("name", Presence::required),
                                           field<&Inner::items>("items", Presence::defaulted)};
    static constexpr RecordTable TABLE{"Inner", FIELDS, UnknownKeys::skip};
    return TABLE;
}

struct Outer {
    std::string id;
    std::optional<std::string> note;
    Inner inner;
    bool flag = false;
    friend bool operator==(const Outer&, const Outer&) = default;
};

const RecordTable& record_table(const Outer*) {
    static constexpr FieldRow FIELDS[] = {
        field<&Outer::id>("id", Presence::required), field<&Outer::note>("note", Presence::optional),
        field<&Outer::inner>("inner", Presence::required), field<&Outer::flag>("flag", Presence::defaulted)};
    static constexpr RecordTable TABLE{"Outer", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

TEST(RecordCodec, TextErrorsCarryTheLineAndColumnOfTheFailure) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {"missing key at the closing brace", "{\n  \"id\": \"a\"\n}", "missing field `inner` at line 3 column 1"},
        {"nested element on the second line", "{\"id\":\"a\",\n \"inner\":{\"name\":\"n\",\"items\":[1, \"two\"]}}",
         "invalid type: a string, expected a 64-bit signed integer at line 2 column 38"},
        {"missing key of a nested record", "{\"id\":\"a\",\"inner\":{\"items\":[]}}",
         "missing field `name` at line 1 column 30"},
        {"unknown key at its name", "{\"id\":\"a\",\n\"colour\":1}",
         "unknown field `colour`, expected one of `id`, `note`, `inner`, `flag` at line 2 column 8"},
        {"unknown key of a skipping record passes", "{\"id\":\"a\",\"inner\":{\"name\":\"n\",\"x\":[{}]}}", ""},
        {"repeated key with an escaped quote", "{\"a\\\"b\":1,\"a\\\"b\":2}", "duplicate field `a\"b` at line 1 column 16"},
        {"repeated key inside a nested value", "{\"id\":\"a\",\"inner\":{\"name\":\"n\",\"name\":\"m\"}}",
         "duplicate field `name` at line 1 column 36"},
        {"text ends early", "{\"id\":", "unexpected end of input at line 1 column 7"},
        {"text after the record", "{\"id\":\"a\",\"inner\":{\"name\":\"n\"}} {}", "trailing characters at line 1 column 33"},
        {"array one short", "[\"a\", null]", "invalid length 2, expected struct Outer with 4 elements at line 1 column 11"},
        {"optional value needed in the array form", "[\"a\"]",
         "invalid length 1, expected struct Outer with 4 elements at line 1 column 5"},
        {"defaulted last element may be left out", "[\"a\", null, [\"n\"]]", ""},
        {"extra element", "[\"a\", null, [\"n\"], true,\n  7]", "trailing characters at line 2 column 3"},
        {"null for a required text", "{\"id\":null}", "invalid type: null, expected a string at line 1 column 10"},
        {"wrong root", "  true", "invalid type: a boolean, expected struct Outer at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_text<Outer>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read.has_value()) << read.error();
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(RecordCodec, ValueErrorsNameTheFieldPath) {
    struct Case {
        std::string_view name;
        Value value;
        std::string_view error;
    };
    const Case cases[] = {
        {"nested element", Value{{"id", "a"}, {"inner", {{"name", "n"}, {"items", {1, "x"}}}}},
         "field `inner.items[1]`: invalid type: a string, expected a 64-bit signed integer"},
        {"element of the array form", Value::array({"a", nullptr, Value::array({5})}),
         "field `[2][0]`: invalid type: an integer, expected a string"},
        {"missing key of a nested record", Value{{"id", "a"}, {"inner", Value::object()}},
         "field `inner`: missing field `name`"},
        {"unknown key names itself once", Value{{"id", "a"}, {"zz", 1}},
         "unknown field `zz`, expected one of `id`, `note`, `inner`, `flag`"},
        {"extra element", Value::array({"a", nullptr, Value::array({"n"}), true, 1}),
         "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_value<Outer>(c.value);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(RecordCodec, WritersAgreeAndReadBack) {
    const Outer outer{.id = "a", .note = std::nullopt, .inner = {.name = "n\u00e9\"", .items = {1, -2}}, .flag = true};
    const std::string text = write_text(outer).value();
    EXPECT_EQ(text, R"({"id":"a","note":null,"inner":{"name":"né\"","items":[1,-2]},"flag":true})");
    EXPECT_EQ(json::write_compact(to_ordered(outer)).value(), text);
    EXPECT_EQ(json::write_compact(to_plain(outer)).value(),
              R"({"flag":true,"id":"a","inner":{"items":[1,-2],"name":"né\""},"note":null})");
    EXPECT_EQ(read_text<Outer>(text).value(), outer);
    EXPECT_EQ(read_value<Outer>(to_plain(outer)).value(), outer);
}

struct Sparse {
    std::string id;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::optional<std::string> kept;
    friend bool operator==(const Sparse&, const Sparse&) = default;
};

const RecordTable& record_table(const Sparse*) {
    static constexpr FieldRow FIELDS[] = {field<&Sparse::id>("id", Presence::required),
                                           field<&Sparse::note>("note", Presence::omitted_when_absent),
                                           field<&Sparse::tags>("tags", Presence::omitted_when_absent),
                                           field<&Sparse::kept>("kept", Presence::optional)};
    static constexpr RecordTable TABLE{"Sparse", FIELDS, UnknownKeys::skip};
    return TABLE;
}

TEST(RecordCodec, OmittedKeysAreLeftOutWhileAbsent) {
    struct Case {
        std::string_view name;
        Sparse record;
        std::string_view text;
        std::string_view plain;
    };
    const Case cases[] = {
        {"absent values", Sparse{.id = "a"}, R"({"id":"a","kept":null})", R"({"id":"a","kept":null})"},
        {"present values", Sparse{.id = "a", .note = "n", .tags = {"t"}, .kept = "k"},
         R"({"id":"a","note":"n","tags":["t"],"kept":"k"})", R"({"id":"a","kept":"k","note":"n","tags":["t"]})"},
        {"an empty text is present", Sparse{.id = "a", .note = ""}, R"({"id":"a","note":"","kept":null})",
         R"({"id":"a","kept":null,"note":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_text(c.record).value(), c.text);
        EXPECT_EQ(json::write_compact(to_ordered(c.record)).value(), c.text);
        EXPECT_EQ(json::write_compact(to_plain(c.record)).value(), c.plain);
        EXPECT_EQ(read_text<Sparse>(c.text).value(), c.record);
    }
    // Null reads as absent, like an optional key; the array form still
    // names every value.
    EXPECT_EQ(read_text<Sparse>(R"({"id":"a","note":null})").value(), Sparse{.id = "a"});
    EXPECT_EQ(read_text<Sparse>(R"(["a"])").error(),
              "invalid length 1, expected struct Sparse with 4 elements at line 1 column 5");
}

TEST(RecordCodec, RefusedTextsAreCutShort) {
    const std::string a24 = "aaaaaaaaaaaaaaaaaaaaaaaa";
    EXPECT_EQ(refused_text_prefix("short"), "short");
    EXPECT_EQ(refused_text_prefix(a24), a24);
    EXPECT_EQ(refused_text_prefix("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "aaaaaaaaaaaaaaaaaaaaaaaa…");
    // A cut never splits a character: "é" would straddle the 24th byte.
    EXPECT_EQ(refused_text_prefix("aaaaaaaaaaaaaaaaaaaaaaaé"), "aaaaaaaaaaaaaaaaaaaaaaa…");
    EXPECT_EQ(refused_text_prefix("a\nb\x7f"), "a?b?");
}

}  // namespace record_codec_test
}  // namespace talix::dispatcher
