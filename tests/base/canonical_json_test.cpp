#include "base/canonical_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256.h"

namespace talix::json {
namespace canonical_json_test {

std::string canonical_of_text(std::string_view text) {
    const auto value = parse_strict(text);
    EXPECT_TRUE(value.has_value()) << value.error();
    if (!value) return {};
    const auto canonical = canonical_json(*value);
    EXPECT_TRUE(canonical.has_value()) << canonical.error();
    return canonical.value_or("");
}

// ------------------------------------------------------------ worked vectors

TEST(CanonicalJson, ContinuityWorkedExampleHashes) {
    // Member order, whitespace, "1.50", "-0", "1E21" and the escapes of the
    // source text all collapse to one canonical form; its SHA-256 is the
    // reference value that the peer computes for the same text.
    const std::string text =
        R"({"tombstone": false, "b": [3, 1.50, "x\ty/\u001f"], "a": {"é": true, "Z": null}, "n": -0, "big": 1E21})";
    const std::string canonical = canonical_of_text(text);
    EXPECT_EQ(canonical,
              "{\"a\":{\"Z\":null,\"\xC3\xA9\":true},\"b\":[3,1.5,\"x\\ty/\\u001f\"],\"big\":1e+21,"
              "\"n\":-0.0,\"tombstone\":false}");
    EXPECT_EQ(crypto::sha256_hex(canonical), "6c1e139e56277d6c8d5227631b0e14a31ee7972f02cddcce0006455811528180");
}

TEST(CanonicalJson, MemoryLedgerWorkedExamplesHash) {
    struct Case {
        std::string label;
        Ordered value;  // built in the order the example states its members
        std::string canonical;
        std::string sha256;
    };
    Ordered example;
    example["b"] = Ordered::array({2, 1.0, true});
    example["a"] = Ordered{{"d", nullptr}, {"c", "x"}};
    const std::vector<Case> cases = {
        {"nested record", example, R"({"a":{"c":"x","d":null},"b":[2,1.0,true]})",
         "50a551f38694983592d6bb3817a4450f214cf9921d84f214b3b2511fda2cb058"},
        {"empty object", Ordered::object(), "{}",
         "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto from_ordered = canonical_json(c.value);
        ASSERT_TRUE(from_ordered.has_value());
        EXPECT_EQ(*from_ordered, c.canonical);
        EXPECT_EQ(crypto::sha256_hex(*from_ordered), c.sha256);
        // The same members in a generic value give the same bytes, and so
        // does the unsigned-exponent variant (no large doubles here).
        const Value generic = c.value;
        EXPECT_EQ(canonical_json(generic).value(), c.canonical);
        EXPECT_EQ(canonical_json_unsigned_exponent(generic).value(), c.canonical);
    }
}

// ------------------------------------------------------------ numbers

TEST(CanonicalJson, NumberTextTable) {
    struct Case {
        std::string text;         // as read by the strict reader
        std::string canonical;    // canonical_json
        std::string unsigned_exp; // canonical_json_unsigned_exponent
    };
    const std::vector<Case> cases = {
        // Integers: plain decimal, signed and unsigned alike.
        {"1", "1", "1"},
        {"0", "0", "0"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
        // Integral doubles keep ".0".
        {"1.0", "1.0", "1.0"},
        {"1e0", "1.0", "1.0"},
        {"100.0", "100.0", "100.0"},
        {"1e15", "1000000000000000.0", "1000000000000000.0"},
        {"123e13", "1230000000000000.0", "1230000000000000.0"},
        {"0.0", "0.0", "0.0"},
        {"-0", "-0.0", "-0.0"},
        {"-0.0", "-0.0", "-0.0"},
        // Positional with a fraction.
        {"0.1", "0.1", "0.1"},
        {"0.9", "0.9", "0.9"},
        {"2.5", "2.5", "2.5"},
        {"1.50", "1.5", "1.5"},
        {"123456.789", "123456.789", "123456.789"},
        {"-123456.789", "-123456.789", "-123456.789"},
        {"0.000123", "0.000123", "0.000123"},
        {"0.00001", "0.00001", "0.00001"},
        {"1e-5", "0.00001", "0.00001"},
        {"0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
        {"999999999999999.9", "999999999999999.9", "999999999999999.9"},
        {"9007199254740993", "9007199254740993", "9007199254740993"},  // an integer, exact
        {"9007199254740993.0", "9007199254740992.0", "9007199254740992.0"},  // nearest double
        // Exponent form: d <= -6 or d >= 16.
        {"0.000001", "1e-6", "1e-6"},
        {"1.25e-7", "1.25e-7", "1.25e-7"},
        {"1.5e-7", "1.5e-7", "1.5e-7"},
        {"-0.0000012", "-1.2e-6", "-1.2e-6"},
        {"1e16", "1e+16", "1e16"},
        {"1.5e16", "1.5e+16", "1.5e16"},
        {"1E21", "1e+21", "1e21"},
        {"1.2345e20", "1.2345e+20", "1.2345e20"},
        {"-1e100", "-1e+100", "-1e100"},
        {"5e-324", "5e-324", "5e-324"},
        {"2.2250738585072014e-308", "2.2250738585072014e-308", "2.2250738585072014e-308"},
        {"1.7976931348623157e308", "1.7976931348623157e+308", "1.7976931348623157e308"},
        // Integers beyond both 64-bit ranges are doubles under the
        // continuity peers' rule.
        {"18446744073709551616", "1.8446744073709552e+19", "1.8446744073709552e19"},
        {"-9223372036854775809", "-9.223372036854776e+18", "-9.223372036854776e18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = parse_strict(c.text, StrictOptions{.big_integers = BigIntegers::nearest_double});
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(canonical_json(*value).value(), c.canonical);
        EXPECT_EQ(canonical_json_unsigned_exponent(*value).value(), c.unsigned_exp);
    }
}

TEST(CanonicalJson, BigIntegersKeepTheirDigitsByDefault) {
    // The memory records' rule: an integer stays an integer, digits and all.
    for (std::string_view text : {"18446744073709551616", "-9223372036854775809", "184467440737095516151"}) {
        SCOPED_TRACE(text);
        const auto value = parse_strict(text);
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(canonical_json(*value).value(), text);
        EXPECT_EQ(canonical_json_unsigned_exponent(*value).value(), text);
    }
    const auto nested = parse_strict(R"({"b":[184467440737095516151],"a":1})");
    EXPECT_EQ(canonical_json(*nested).value(), R"({"a":1,"b":[184467440737095516151]})");
}

TEST(CanonicalJson, IntegerKindsAndNonFiniteDoubles) {
    // Integers the program itself puts into JSON: signed or unsigned, both plain.
    EXPECT_EQ(canonical_json(Value(5)).value(), "5");
    EXPECT_EQ(canonical_json(Value(5u)).value(), "5");
    EXPECT_EQ(canonical_json(Value(std::numeric_limits<std::int64_t>::min())).value(), "-9223372036854775808");
    EXPECT_EQ(canonical_json(Value(std::numeric_limits<std::uint64_t>::max())).value(), "18446744073709551615");
    // Integer 1 and double 1 differ, so do their hashes.
    EXPECT_NE(canonical_json(Value(1)).value(), canonical_json(Value(1.0)).value());
    // No JSON text holds a non-finite double; one built in memory is null.
    const Value odd = {{"nan", std::nan("")}, {"inf", INFINITY}, {"ninf", -INFINITY}};
    EXPECT_EQ(canonical_json(odd).value(), R"({"inf":null,"nan":null,"ninf":null})");
}

TEST(CanonicalJson, DoubleTextReadsBackBitForBit) {
    // Any finite double, written and read back, is the same double; the text
    // is the shortest such (no more digits than std::to_chars gives).
    std::mt19937_64 random(20240611);
    std::vector<double> samples = {std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::denorm_min(), 1e-5, 1e16, 9.999999999999999e15,
                                   0.1 + 0.2};
    for (int i = 0; i < 200'000; ++i) {
        const double d = std::bit_cast<double>(random());
        if (std::isfinite(d)) samples.push_back(d);
    }
    for (int i = 0; i < 20'000; ++i) samples.push_back(static_cast<double>(random() % 100'000'000) / 1000.0);
    // Significant digits of a number text: no sign, point, exponent, or
    // leading and trailing zeros.
    const auto significant = [](std::string_view text) {
        text = text.substr(0, text.find('e'));
        std::string digits;
        for (const char c : text) {
            if (c >= '0' && c <= '9') digits += c;
        }
        digits.erase(0, digits.find_first_not_of('0'));
        digits.erase(digits.find_last_not_of('0') + 1);
        return digits;
    };
    for (const double d : samples) {
        char reference[64];
        const auto written = std::to_chars(reference, reference + sizeof reference, d, std::chars_format::scientific);
        const std::string shortest = significant(std::string_view(reference, written.ptr));
        for (const auto sign : {ExponentSign::always, ExponentSign::negative_only}) {
            const std::string text = format_double(d, sign);
            ASSERT_EQ(significant(text), shortest) << text;
            double back = 0;
            const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
            ASSERT_EQ(parsed.ec, std::errc()) << text;
            ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
            // Never bare digits: a point, an exponent or both mark it a double.
            ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
            // Reading it as JSON gives a double, never an integer.
            const auto json_value = parse_strict(text);
            ASSERT_TRUE(json_value.has_value()) << text;
            ASSERT_TRUE(json_value->is_number_float()) << text;
        }
    }
}

// ------------------------------------------------------------ strings

TEST(CanonicalJson, StringEscapeTable) {
    struct Case {
        std::string label;
        std::string input;
        std::string canonical;
    };
    const std::vector<Case> cases = {
        {"NUL", std::string(1, '\0'), R"("\u0000")"},
        {"U+0001", "\x01", R"("\u0001")"},
        {"U+000B", "\x0B", R"("\u000b")"},
        {"U+001F", "\x1F", R"("\u001f")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"solidus", "a/b", R"("a/b")"},
        {"DEL", "\x7F", "\"\x7F\""},
        {"U+2028 and U+2029", "\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
        {"non-ASCII", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
        {"line feed, tab, U+0001", "\n\t\x01", R"("\n\t\u0001")"},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(canonical_json(Value(c.input)).value(), c.canonical);
        // Member names follow the same rule.
        EXPECT_EQ(canonical_json(Value{{c.input, 0}}).value(), "{" + c.canonical + ":0}");
        // And the text reads back to the same string.
        const auto back = parse_strict(c.canonical);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->get<std::string>(), c.input);
    }
}

TEST(CanonicalJson, RefusesStringsThatAreNotUtf8) {
    struct Case {
        std::string label;
        Value value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"string", Value::array({"\xC3"}), "Unable to canonicalize JSON string: invalid UTF-8"},
        {"nested string", Value{{"a", {{"b", "x\xF5y"}}}}, "Unable to canonicalize JSON string: invalid UTF-8"},
        {"member name", Value{{"\xE0\x80\x80", true}}, "Unable to canonicalize JSON object key: invalid UTF-8"},
        {"binary", Value{{"blob", Value::binary({0})}},
         "Unable to canonicalize JSON value: binary data has no JSON form"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto canonical = canonical_json(c.value);
        ASSERT_FALSE(canonical.has_value());
        EXPECT_EQ(canonical.error(), c.error);
        std::string out;
        EXPECT_EQ(append_canonical_json(out, c.value).error(), c.error);
    }
}

// ------------------------------------------------------------ structure

TEST(CanonicalJson, MembersSortByUnsignedBytes) {
    struct Case {
        std::string label;
        std::vector<std::string> names;  // in the expected canonical order
    };
    const std::vector<Case> cases = {
        {"ASCII and Latin", {"B", "_", "a", "b", "big", "\xC3\xA9"}},
        {"prefix sorts first", {"a", "ab", "abc", "b"}},
        {"wire names", {"entityId", "eventId", "streamId", "streamSequence"}},
        {"ASCII before non-ASCII", {"z", "\xC3\x80", "\xE2\x82\xAC"}},
        // Code point order, not UTF-16 order: U+FB01 before U+1F600.
        {"supplementary after BMP", {"\xEF\xAC\x81", "\xF0\x9F\x98\x80"}},
        {"empty name first", {"", "\x01", " ", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string expected = "{";
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            if (i != 0) expected += ',';
            expected += Value(c.names[i]).dump(-1, ' ', false) + ":" + std::to_string(i);
        }
        expected += "}";
        // Insert in reverse into a declaration-ordered record: it must be sorted.
        Ordered record;
        for (std::size_t i = c.names.size(); i-- > 0;) record[c.names[i]] = i;
        EXPECT_EQ(canonical_json(record).value(), expected);
        const Value generic = record;
        EXPECT_EQ(canonical_json(generic).value(), expected);
    }
}

TEST(CanonicalJson, ContinuityEnvelopeMemberOrder) {
    // An envelope record written in declaration order comes out in the byte
    // order of its member names, at every level; null members are kept.
    Ordered envelope;
    envelope["eventId"] = "evt";
    envelope["streamId"] = "stream";
    envelope["streamSequence"] = 1;
    envelope["hlc"] = Ordered{{"wallTime", "2024-01-01T00:00:00Z"}, {"counter", 0}, {"nodeId", "n"}};
    envelope["occurredAt"] = "2024-01-01T00:00:00Z";
    envelope["entityId"] = "e";
    envelope["revision"] = 3;
    envelope["tombstone"] = false;
    envelope["origin"] = Ordered{{"product", "talix"}, {"deviceId", "d"}, {"runtimeId", nullptr},
                                 {"accountRef", nullptr}};
    envelope["correlationId"] = nullptr;
    envelope["causationId"] = nullptr;
    envelope["payload"] = Ordered{{"domain", "memory"}, {"eventType", "upserted"}, {"entityId", "e"},
                                  {"data", Ordered{{"z", Ordered::array({Ordered{{"y", 1}, {"x", 2}}})}, {"a", 1}}}};
    envelope["integrity"] = Ordered{{"hashAlgorithm", "sha256"}, {"contentHash", "h"}, {"previousEventHash", nullptr}};
    envelope["signature"] = Ordered{{"value", "v"}, {"keyId", "k"}, {"algorithm", "Ed25519"}};
    EXPECT_EQ(canonical_json(envelope).value(),
              R"({"causationId":null,"correlationId":null,"entityId":"e","eventId":"evt",)"
              R"("hlc":{"counter":0,"nodeId":"n","wallTime":"2024-01-01T00:00:00Z"},)"
              R"("integrity":{"contentHash":"h","hashAlgorithm":"sha256","previousEventHash":null},)"
              R"("occurredAt":"2024-01-01T00:00:00Z",)"
              R"("origin":{"accountRef":null,"deviceId":"d","product":"talix","runtimeId":null},)"
              R"("payload":{"data":{"a":1,"z":[{"x":2,"y":1}]},"domain":"memory","entityId":"e","eventType":"upserted"},)"
              R"("revision":3,"signature":{"algorithm":"Ed25519","keyId":"k","value":"v"},)"
              R"("streamId":"stream","streamSequence":1,"tombstone":false})");
}

TEST(CanonicalJson, EquivalentTextsGiveIdenticalBytes) {
    struct Case {
        std::string label;
        std::string first;
        std::string second;
    };
    const std::vector<Case> same = {
        {"member order and white space", R"({"b":1,"a":{"y":[1,2],"x":null}})",
         " {\n  \"a\" : { \"x\" : null , \"y\" : [ 1 , 2 ] } ,\t\"b\" : 1 }\r\n"},
        {"escapes and raw text", R"(["\u00e9\/\u007f"])", "[\"\xC3\xA9/\x7F\"]"},
        {"number spellings of one double", "[1.0,1E0,10e-1,0.1e1]", "[1.0,1.0,1.0,1.0]"},
        {"objects inside arrays", R"([{"b":1,"a":2},[{"d":0,"c":0}]])", R"([{"a":2,"b":1},[{"c":0,"d":0}]])"},
    };
    for (const auto& c : same) {
        SCOPED_TRACE(c.label);
        const std::string canonical = canonical_of_text(c.first);
        EXPECT_EQ(canonical, canonical_of_text(c.second));
        // Canonical text is a fixed point.
        EXPECT_EQ(canonical_of_text(canonical), canonical);
    }
    const std::vector<Case> different = {
        {"array order is kept", "[1,2]", "[2,1]"},
        {"integer and double", "[1]", "[1.0]"},
        {"zero and negative zero", "[0.0]", "[-0.0]"},
        {"null member is kept", R"({"a":null})", "{}"},
    };
    for (const auto& c : different) {
        SCOPED_TRACE(c.label);
        EXPECT_NE(canonical_of_text(c.first), canonical_of_text(c.second));
    }
}

TEST(CanonicalJson, AppendsToExistingBuffer) {
    std::string out = "prefix:";
    ASSERT_TRUE(append_canonical_json(out, Value{{"b", 1.5e16}, {"a", Value::array()}}).has_value());
    EXPECT_EQ(out, R"(prefix:{"a":[],"b":1.5e+16})");
    // Top-level scalars are their own text.
    EXPECT_EQ(canonical_json(Value("x\"y")).value(), R"("x\"y")");
    EXPECT_EQ(canonical_json(Value(nullptr)).value(), "null");
    EXPECT_EQ(canonical_json(Value(true)).value(), "true");
    EXPECT_EQ(canonical_json(Value::array()).value(), "[]");
}

}  // namespace canonical_json_test
}  // namespace talix::json
