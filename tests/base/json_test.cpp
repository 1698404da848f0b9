#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talix::json {
namespace json_test {

using nlohmann::detail::value_t;

// ------------------------------------------------------------ strict reader

TEST(JsonParseStrict, NumbersKeepTheirKind) {
    struct Case {
        std::string text;
        value_t type;       // binary: a number kept as its text
        double as_double;   // the value, for every kind
        bool negative_zero = false;
    };
    const std::vector<Case> cases = {
        {"0", value_t::number_unsigned, 0},
        {"7", value_t::number_unsigned, 7},
        {"18446744073709551615", value_t::number_unsigned, 18446744073709551615.0},
        // Past either 64-bit range an integer keeps its digits, never a
        // rounded double, an error or a wrap.
        {"18446744073709551616", value_t::binary, 18446744073709551616.0},
        {"184467440737095516151", value_t::binary, 184467440737095516151.0},
        {"-1", value_t::number_integer, -1},
        {"-9223372036854775808", value_t::number_integer, -9223372036854775808.0},
        {"-9223372036854775809", value_t::binary, -9223372036854775809.0},
        // "-0" is the double negative zero, not the integer 0.
        {"-0", value_t::number_float, 0, true},
        {"-0.0", value_t::number_float, 0, true},
        {"0.0", value_t::number_float, 0},
        // An integral value written with a fraction or exponent stays a double.
        {"1.0", value_t::number_float, 1},
        {"1e0", value_t::number_float, 1},
        {"1E21", value_t::number_float, 1e21},
        {"1.50", value_t::number_float, 1.5},
        {"0.1", value_t::number_float, 0.1},
        {"-2.5e-3", value_t::number_float, -0.0025},
        // Too small for a double: reads as zero.
        {"1e-400", value_t::number_float, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_strict(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->type(), c.type);
        const auto number = number_as_double(*parsed);
        ASSERT_TRUE(number.has_value());
        EXPECT_EQ(*number, c.as_double);
        EXPECT_EQ(std::signbit(*number), std::signbit(c.as_double) || c.negative_zero);
        if (c.type == value_t::binary) {
            EXPECT_EQ(number_text_of(*parsed), c.text);
            EXPECT_FALSE(parsed->is_number());
        }
        // Every literal here but the two written differently by the shortest
        // double writes back as it was read when it is not a double.
        if (c.type != value_t::number_float) EXPECT_EQ(write_compact(*parsed).value(), c.text);
    }
    // Exact integer values at both ends, which a double cannot hold.
    EXPECT_EQ(parse_strict("18446744073709551615")->get<std::uint64_t>(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(parse_strict("-9223372036854775808")->get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::min());
}

TEST(JsonParseStrict, DecimalTextIsKeptOnlyWhenAskedAndWhenTheDoubleWouldChangeIt) {
    struct Case {
        std::string text;
        bool kept;  // under keep_decimal_text
    };
    const std::vector<Case> cases = {
        {"1.50", true},
        {"1E3", true},
        {"1e+3", true},
        {"0.1000000000000000055511151231257827", true},
        {"1e-400", true},
        {"-0.0", false},
        {"1.5", false},
        {"1e16", false},
        {"0.30000000000000004", false},
        {"42", false},
    };
    const StrictOptions keep{.keep_decimal_text = true};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string document = "{\"v\":[" + c.text + "]}";
        const auto kept = parse_strict(document, keep);
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(number_text_of((*kept)["v"][0]).has_value(), c.kept);
        // Asked, every literal writes back with its own digits.
        EXPECT_EQ(write_compact(*kept).value(), document);
        // Not asked, only integers beyond 64 bits are kept.
        EXPECT_FALSE(number_text_of((*parse_strict(document))["v"][0]).has_value());
    }
    // A kept tiny literal still reads as its double, zero with its sign;
    // a kept huge one as infinity.
    EXPECT_EQ(number_as_double(*parse_strict("1e-400", keep)), 0.0);
    EXPECT_TRUE(std::signbit(*number_as_double(*parse_strict("-1e-400", keep))));
    EXPECT_EQ(number_as_double(*number_text("1e999")), HUGE_VAL);
    EXPECT_EQ(number_as_double(*number_text("-0.001e-999")), 0.0);
    EXPECT_EQ(number_as_double(Value("1")), std::nullopt);
}

TEST(JsonNumberText, AcceptsOnlyOneJsonNumber) {
    for (std::string_view good : {"0", "-0", "12", "-12.5", "1e5", "1E-5", "2.5e+10", "184467440737095516151"}) {
        SCOPED_TRACE(good);
        const auto value = number_text(good);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(write_compact(*value).value(), good);
    }
    for (std::string_view bad : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", " 1", "1 ", "0x10", "1,5", "NaN",
                                 "Infinity", "1.5.5", "\"1\""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(number_text(bad).has_value());
    }
    EXPECT_TRUE(is_integer_text("-184467440737095516151"));
    EXPECT_FALSE(is_integer_text("1e30"));
    // Binary data that is not a number text still has no JSON form.
    EXPECT_FALSE(number_text_of(Value::binary({'1', '2'})).has_value());
    EXPECT_FALSE(write_compact(Value::binary({'1', '2'})).has_value());
}

TEST(JsonParseStrict, ReadsNestedDocumentAndDecodesEscapes) {
    const auto parsed = parse_strict(
        " {\"b\": [1, -2, 3.5, true, false, null, {}, []],"
        " \"s\": \"\\u00e9\\ud83d\\ude00 \\\"\\\\\\/\\b\\f\\n\\r\\t\","
        " \"a\": {\"x\": [{\"y\": \"z\"}]}}\n\t");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    const Value expected = {
        {"a", {{"x", Value::array({Value{{"y", "z"}}})}}},
        {"b", Value::array({1u, -2, 3.5, true, false, nullptr, Value::object(), Value::array()})},
        {"s", "\xC3\xA9\xF0\x9F\x98\x80 \"\\/\b\f\n\r\t"},
    };
    EXPECT_EQ(*parsed, expected);
    // Members with the same name in different objects are not duplicates.
    const auto siblings = parse_strict(R"([{"a":1},{"a":2,"b":{"a":3}}])");
    ASSERT_TRUE(siblings.has_value()) << siblings.error();
    EXPECT_EQ((*siblings)[1]["b"]["a"], 3);
}

TEST(JsonParseStrict, RefusesMalformedInputWithKindAndOffset) {
    struct Case {
        std::string label;
        std::string text;
        ParseErrorKind kind;
        std::size_t offset;
    };
    const std::vector<Case> cases = {
        {"empty", "", ParseErrorKind::unexpected_end, 0},
        {"only white space", "  \n", ParseErrorKind::unexpected_end, 3},
        {"open array", "[1,", ParseErrorKind::unexpected_end, 3},
        {"open object", "{\"a\":", ParseErrorKind::unexpected_end, 5},
        {"open string", "\"abc", ParseErrorKind::unexpected_end, 4},
        {"second value", "1 2", ParseErrorKind::trailing_characters, 2},
        {"extra bracket", "[1]]", ParseErrorKind::trailing_characters, 3},
        {"garbage after object", "{} x", ParseErrorKind::trailing_characters, 3},
        // The parser underneath stops at a NUL as if the input ended there.
        {"NUL after value", std::string("[1]\0", 4), ParseErrorKind::trailing_characters, 3},
        {"NUL then more", std::string("{} \0{\"a\":1}", 11), ParseErrorKind::trailing_characters, 3},
        {"NUL inside array", std::string("[1,\0]", 5), ParseErrorKind::invalid_literal, 3},
        {"NUL alone", std::string("\0", 1), ParseErrorKind::invalid_literal, 0},
        {"leading zero", "01", ParseErrorKind::trailing_characters, 1},
        {"trailing comma", "[1,]", ParseErrorKind::syntax_error, 3},
        {"missing colon", "{\"a\" 1}", ParseErrorKind::syntax_error, 5},
        {"number as key", "{1:2}", ParseErrorKind::syntax_error, 1},
        {"bare word", "tru", ParseErrorKind::invalid_literal, 3},
        {"NaN", "NaN", ParseErrorKind::invalid_literal, 0},
        {"Infinity", "[Infinity]", ParseErrorKind::invalid_literal, 1},
        {"single quotes", "'a'", ParseErrorKind::invalid_literal, 0},
        {"comment", "/* c */ 1", ParseErrorKind::invalid_literal, 0},
        {"lone minus", "-", ParseErrorKind::invalid_number, 1},
        {"no fraction digits", "1.", ParseErrorKind::invalid_number, 2},
        {"no exponent digits", "[1e+]", ParseErrorKind::invalid_number, 4},
        {"double overflow", "[1e400]", ParseErrorKind::number_out_of_range, 5},
        {"negative overflow", "-1e400", ParseErrorKind::number_out_of_range, 5},
        {"invalid byte", "\"a\xFF\"", ParseErrorKind::invalid_utf8, 2},
        {"overlong slash", "\"\xC0\xAF\"", ParseErrorKind::invalid_utf8, 1},
        {"encoded surrogate", "\"\xED\xA0\x80\"", ParseErrorKind::invalid_utf8, 2},
        {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", ParseErrorKind::invalid_utf8, 2},
        {"truncated sequence", "\"\xE2\x82\"", ParseErrorKind::invalid_utf8, 3},
        {"invalid UTF-8 in key", "{\"\xFE\":1}", ParseErrorKind::invalid_utf8, 2},
        {"raw byte outside string", "\xC3\xA9", ParseErrorKind::invalid_literal, 0},
        {"raw tab in string", "\"a\tb\"", ParseErrorKind::control_character, 2},
        {"raw NUL in string", std::string("\"\0\"", 3), ParseErrorKind::control_character, 1},
        {"unknown escape", "\"\\x\"", ParseErrorKind::invalid_escape, 2},
        {"short unicode escape", "\"\\u12\"", ParseErrorKind::invalid_escape, 5},
        {"lone high surrogate", "\"\\ud800\"", ParseErrorKind::invalid_surrogate, 7},
        {"lone low surrogate", "\"\\udc00\"", ParseErrorKind::invalid_surrogate, 6},
        {"duplicate key", R"({"a":1,"a":2})", ParseErrorKind::duplicate_key, 9},
        {"duplicate nested key", R"({"x":{"k":1,"k":[]}})", ParseErrorKind::duplicate_key, 14},
        {"duplicate key in array element", R"([{"k":null,"j":0,"k":null}])", ParseErrorKind::duplicate_key, 19},
        {"duplicate after escapes", R"({"\u0061":1,"a":2})", ParseErrorKind::duplicate_key, 14},
        {"byte order mark", "\xEF\xBB\xBF{}", ParseErrorKind::byte_order_mark, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto parsed = parse_strict_detailed(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, c.kind) << describe(parsed.error().kind);
        EXPECT_EQ(parsed.error().offset, c.offset);
        EXPECT_EQ(parse_strict(c.text).error(), error_sentence(parsed.error()));
    }
}

TEST(JsonParseStrict, DepthLimit) {
    const auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // Default: 127 levels read, the 128th opening bracket is refused.
    EXPECT_TRUE(parse_strict(nested(127)).has_value());
    const auto too_deep = parse_strict_detailed(nested(128));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().kind, ParseErrorKind::depth_exceeded);
    EXPECT_EQ(too_deep.error().offset, 127U);
    EXPECT_EQ(parse_strict(nested(128)).error(), "invalid JSON: recursion limit exceeded at byte 127");

    // A hostile input far beyond the limit stops at the limit.
    EXPECT_EQ(parse_strict_detailed(std::string(1'000'000, '[')).error().kind, ParseErrorKind::depth_exceeded);

    // Arrays and objects count alike; scalars do not add a level.
    const StrictOptions two{.max_depth = 2};
    EXPECT_TRUE(parse_strict(R"({"a":[1,"x",null]})", two).has_value());
    EXPECT_TRUE(parse_strict("7", StrictOptions{.max_depth = 0}).has_value());
    const auto three = parse_strict_detailed(R"({"a":[{"b":1}]})", two);
    ASSERT_FALSE(three.has_value());
    EXPECT_EQ(three.error().kind, ParseErrorKind::depth_exceeded);
    EXPECT_EQ(three.error().offset, 6U);
    // Closing a level frees it again.
    EXPECT_TRUE(parse_strict(R"([[1],[2],{"a":3},[]])", two).has_value());
}

TEST(JsonParseStrict, LastWinsOptionKeepsTheLaterValue) {
    const StrictOptions last_wins{.duplicate_keys = DuplicateKeys::last_wins};
    const auto parsed = parse_strict(R"({"a":[1,2],"b":0,"a":{"c":true}})", last_wins);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, (Value{{"a", {{"c", true}}}, {"b", 0u}}));
    // The default refuses the same text.
    EXPECT_FALSE(parse_strict(R"({"a":[1,2],"b":0,"a":{"c":true}})").has_value());
}

TEST(JsonParseStrict, ErrorTextNeverContainsInputBytes) {
    const std::string secret = "sk-live-7f3a9c";
    const std::vector<std::string> inputs = {
        "{\"token\":\"" + secret,                            // unterminated string
        "{\"" + secret + "\":1,\"" + secret + "\":2}",       // duplicate key
        "\"" + secret + "\x01\"",                            // control character
        "\"" + secret + "\xFF\"",                            // invalid UTF-8
        "\"" + secret + "\\q\"",                             // bad escape
        secret,                                              // bare word
        "[1] " + secret,                                     // trailing garbage
        "{\"a\":" + secret + "}",                            // bad value
        "[" + secret.substr(3) + "]",                        // starts like a literal
        "1e9999" + secret,                                   // out of range
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        const auto parsed = parse_strict(input);
        ASSERT_FALSE(parsed.has_value());
        const std::string& sentence = parsed.error();
        EXPECT_TRUE(sentence.starts_with("invalid JSON: ")) << sentence;
        EXPECT_EQ(sentence.find("sk-"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("live"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("7f3a"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find('\''), std::string::npos) << sentence;  // no quoted token
    }
}

// ------------------------------------------------------------ writers

TEST(JsonWrite, PrettyMatchesSnapshotLayout) {
    Ordered record;
    record["name"] = "Ada \"the\" first";
    record["tags"] = Ordered::array();
    record["meta"] = Ordered::object();
    record["items"] = Ordered::array({1, Ordered{{"z", nullptr}, {"a", 2.5}}, Ordered::array({false})});
    record["text"] = "line\nnext\u0001/\xC3\xA9";
    const auto pretty = write_pretty(record);
    ASSERT_TRUE(pretty.has_value()) << pretty.error();
    EXPECT_EQ(*pretty,
              "{\n"
              "  \"name\": \"Ada \\\"the\\\" first\",\n"
              "  \"tags\": [],\n"
              "  \"meta\": {},\n"
              "  \"items\": [\n"
              "    1,\n"
              "    {\n"
              "      \"z\": null,\n"
              "      \"a\": 2.5\n"
              "    },\n"
              "    [\n"
              "      false\n"
              "    ]\n"
              "  ],\n"
              "  \"text\": \"line\\nnext\\u0001/\xC3\xA9\"\n"
              "}");

    // An empty list section is the two characters [] (the file adds "\n").
    EXPECT_EQ(write_pretty(Value::array()).value(), "[]");
    EXPECT_EQ(write_pretty(Value("x")).value(), "\"x\"");
}

TEST(JsonWrite, CompactKeepsTheValuesOwnMemberOrder) {
    Ordered record;
    record["zeta"] = 1;
    record["alpha"] = Ordered{{"y", 1}, {"b", 2}};
    EXPECT_EQ(write_compact(record).value(), R"({"zeta":1,"alpha":{"y":1,"b":2}})");
    // A Value's members are always in byte order, whatever the insertion order.
    Value generic;
    generic["zeta"] = 1;
    generic["alpha"] = {{"y", 1}, {"b", 2}};
    EXPECT_EQ(write_compact(generic).value(), R"({"alpha":{"b":2,"y":1},"zeta":1})");
}

TEST(JsonWrite, NumbersUseShortestRoundTripText) {
    // nlohmann's dump() gives 1e-05 and 1e+16 here and is not guaranteed to
    // pick the shortest digits; our writers share one number text, whose
    // positive exponent has no "+" (the record codec's spelling).
    const Value numbers = Value::array({0.00001, 1e16, 0.1, 100.0, -0.0, 3u, -3, 1.0 / 3.0});
    EXPECT_EQ(write_compact(numbers).value(),
              "[0.00001,1e16,0.1,100.0,-0.0,3,-3,0.3333333333333333]");
    EXPECT_EQ(write_compact(Value::array({std::nan(""), INFINITY, -INFINITY})).value(), "[null,null,null]");
}

TEST(JsonWrite, RefusesWhatHasNoFaithfulText) {
    struct Case {
        std::string label;
        Value value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"invalid byte in string", Value::array({"ok", "bad\xFF"}), "Unable to write JSON string: invalid UTF-8"},
        {"encoded surrogate", Value("\xED\xA0\x80"), "Unable to write JSON string: invalid UTF-8"},
        {"overlong", Value("\xC0\x80"), "Unable to write JSON string: invalid UTF-8"},
        {"truncated at end", Value("abc\xE2\x82"), "Unable to write JSON string: invalid UTF-8"},
        {"invalid key", Value{{"k\x80", 1}}, "Unable to write JSON object key: invalid UTF-8"},
        {"binary", Value::binary({1, 2, 3}), "Unable to write JSON value: binary data has no JSON form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto compact = write_compact(c.value);
        ASSERT_FALSE(compact.has_value());
        EXPECT_EQ(compact.error(), c.error);
        EXPECT_EQ(write_pretty(c.value).error(), c.error);
    }
    // Every well-formed sequence length passes.
    EXPECT_EQ(write_compact(Value("\x7F\xC2\x80\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")).value(),
              "\"\x7F\xC2\x80\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"");
}

// Plain runs are passed over eight bytes at a time: every byte that needs
// a look (a quote, a backslash, a control character, a byte of a UTF-8
// sequence, an invalid byte) must be found at every place in such a word
// and across the edge of two, and the bytes next to it that need none kept.
TEST(JsonWrite, FindsEveryByteThatNeedsALookWhereverItSitsInAWord) {
    struct Fragment {
        std::string label;
        std::string in;
        std::optional<std::string> out;  // none: refused as invalid UTF-8
    };
    const std::vector<Fragment> fragments = {
        {"quote", "\"", "\\\""},
        {"backslash", "\\", "\\\\"},
        {"nul", std::string(1, '\0'), "\\u0000"},
        {"newline", "\n", "\\n"},
        {"unit separator", "\x1f", "\\u001f"},
        {"space", " ", " "},
        {"delete", "\x7f", "\x7f"},
        {"slash", "/", "/"},
        {"two-byte sequence", "\xC3\xA9", "\xC3\xA9"},
        {"four-byte sequence", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"invalid byte", "\xFF", std::nullopt},
        {"lone continuation", "\x80", std::nullopt},
    };
    const std::string filler = "abcdefghijklmnopqrstuvwxyz0123";
    for (const auto& fragment : fragments) {
        for (std::size_t at = 0; at <= 20; ++at) {
            SCOPED_TRACE(fragment.label + " at " + std::to_string(at));
            const std::string in = filler.substr(0, at) + fragment.in + filler.substr(at);
            const auto written = write_compact(Value(in));
            if (!fragment.out) {
                EXPECT_FALSE(written.has_value());
                continue;
            }
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_EQ(*written, "\"" + filler.substr(0, at) + *fragment.out + filler.substr(at) + "\"");
        }
    }
}

TEST(JsonWrite, ByteArraysAreWrittenAsTheArraysTheyStandFor) {
    // Every byte value, and the edges of the digit widths, in both layouts
    // and nested, against the same values as an array of numbers.
    std::vector<std::uint8_t> all(256);
    for (unsigned i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
    const std::vector<std::vector<std::uint8_t>> cases = {all, {}, {0}, {9, 10, 99, 100, 255}};
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        Ordered numbers = Ordered::array();
        for (const auto byte : bytes) numbers.push_back(static_cast<unsigned>(byte));
        const Ordered held{{"audio", byte_array<Ordered>(bytes)}, {"after", {byte_array<Ordered>(bytes)}}};
        const Ordered plain{{"audio", numbers}, {"after", {numbers}}};
        EXPECT_EQ(write_compact(held).value(), write_compact(plain).value());
        EXPECT_EQ(write_pretty(held).value(), write_pretty(plain).value());
        std::string appended;
        append_byte_array(appended, bytes);
        EXPECT_EQ(appended, write_compact(numbers).value());
        EXPECT_TRUE(holds_byte_array(held));
        EXPECT_FALSE(holds_byte_array(plain));
        // A byte array is not an array to the code that reads values.
        EXPECT_FALSE(held.at("audio").is_array());
        ASSERT_NE(byte_array_of(held.at("audio")), nullptr);
        EXPECT_EQ(*byte_array_of(held.at("audio")), bytes);
    }
}

TEST(JsonWrite, WrittenTextsPassAsTheyStand) {
    const Ordered answer{{"z", 1}, {"bytes", byte_array<Ordered>(std::string_view("\x01\xff"))}, {"a", "b"}};
    const auto written = written_text(answer);
    ASSERT_TRUE(written);
    EXPECT_FALSE(holds_byte_array(*written));
    EXPECT_EQ(written_text_of(*written), std::optional<std::string_view>(R"({"z":1,"bytes":[1,255],"a":"b"})"));
    EXPECT_EQ(write_compact(*written).value(), R"({"z":1,"bytes":[1,255],"a":"b"})");
    EXPECT_EQ(written_text_of(answer), std::nullopt);
    // What cannot be written is not made into a text.
    EXPECT_EQ(written_text(Ordered("bad\xFF")).error(), "Unable to write JSON string: invalid UTF-8");
}

TEST(JsonWrite, DeeplyNestedValueIsWrittenWithoutRecursion) {
    // Values built in memory have no depth limit; writing one must not
    // exhaust the stack.
    constexpr std::size_t LEVELS = 200'000;
    Value root = Value::array();
    Value* innermost = &root;
    for (std::size_t i = 1; i < LEVELS; ++i) {
        innermost->push_back(Value::object());
        innermost = &innermost->back();
        (*innermost)["k"] = Value::array();
        innermost = &(*innermost)["k"];
    }
    const auto text = write_compact(root);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), 2 + (LEVELS - 1) * 8);
    EXPECT_TRUE(text->starts_with("[{\"k\":[{\"k\":["));
    EXPECT_TRUE(text->ends_with("]}]}]"));
}

TEST(JsonWrite, CompactTextReadsBackToTheSameValue) {
    const std::vector<std::string> documents = {
        R"({"a":[1,-1,1.5,-0.0,1e300,5e-324,"\u0000\u001f\"\\"],"b":{"":null,"é":true}})",
        R"([18446744073709551615,-9223372036854775808,1.8446744073709552e19,0.30000000000000004])",
        R"({"big":[184467440737095516151,-99999999999999999999999,{"n":18446744073709551616}]})",
        "\"\xE2\x80\xA8\xF0\x9F\x98\x80/\"",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document);
        const auto value = parse_strict(document);
        ASSERT_TRUE(value.has_value()) << value.error();
        const auto text = write_compact(*value);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, document);
        const auto again = parse_strict(*text);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *value);
        // Kinds survive too (== treats 1 and 1.0 as equal).
        EXPECT_EQ(write_compact(*again).value(), *text);
    }
}

}  // namespace json_test
}  // namespace talix::json
