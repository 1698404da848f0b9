#include "memory/node/embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "crypto/sha256.h"

namespace talix::memory::node {
namespace embedding_test {

TEST(LexicalTokens, AsciiWordsOfTwoOrMoreCharacters) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases{
        {"I like tea", {"like", "tea"}},
        {"caf\u00e9 au lait", {"caf", "au", "lait"}},
        {"Coffee", {"coffee"}},
        {"a b c", {}},
        {"!!! ...", {}},
        {"", {}},
        {"my password hunter2", {"my", "password", "redacted"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lexical_tokens(c.text), c.tokens);
    }
}

TEST(LexicalEmbedding, UnitVectorsAndNoVectorCases) {
    EXPECT_EQ(lexical_embedding("Coffee"), lexical_embedding("coffee"));
    EXPECT_FALSE(lexical_embedding("a b c"));
    EXPECT_FALSE(lexical_embedding(""));

    const auto single = lexical_embedding("coffee");
    ASSERT_TRUE(single);
    int nonzero = 0;
    for (const double c : *single) {
        if (c != 0.0) {
            ++nonzero;
            EXPECT_EQ(std::abs(c), 1.0);
        }
    }
    EXPECT_EQ(nonzero, 1);
    const std::string json = lexical_vector_json(*single);
    std::size_t zeros = 0;
    for (std::size_t pos = json.find("0.0"); pos != std::string::npos; pos = json.find("0.0", pos + 1)) ++zeros;
    EXPECT_EQ(zeros, 63u);
    EXPECT_TRUE(json.find("1.0") != std::string::npos);

    const auto many = lexical_embedding("the quick brown fox jumps over the lazy dog");
    ASSERT_TRUE(many);
    double sum = 0.0;
    for (const double c : *many) sum += c * c;
    EXPECT_NEAR(sum, 1.0, 1e-12);

    // Only the first 128 tokens count.
    std::string base;
    for (int i = 0; i < 128; ++i) base += "w" + std::to_string(i) + " ";
    EXPECT_EQ(lexical_embedding(base + "tail one"), lexical_embedding(base + "other end"));
}

TEST(LexicalEmbedding, OppositeSignsInOneBucketCancelToNoVector) {
    // Find two tokens with the same bucket and opposite signs.
    struct Slot {
        std::string token;
        bool even;
    };
    std::vector<std::vector<Slot>> buckets(64);
    std::string first;
    std::string second;
    for (int i = 0; i < 10000 && first.empty(); ++i) {
        const std::string token = "t" + std::to_string(i);
        const auto digest = crypto::sha256(token);
        const bool even = digest[4] % 2 == 0;
        for (const auto& slot : buckets[digest[3] % 64]) {
            if (slot.even != even) {
                first = slot.token;
                second = token;
            }
        }
        buckets[digest[3] % 64].push_back({token, even});
    }
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(lexical_embedding(first + " " + second));
    EXPECT_TRUE(lexical_embedding(first));
}

// The stored vector's reader answers as the strict JSON reader does for every
// text: the written form read number by number, anything else (white space,
// other values, malformed or out-of-range numbers) decided by the JSON rules.
TEST(ParseLexicalVector, AgreesWithTheStrictJsonReader) {
    const auto strict = [](std::string_view text) -> std::optional<std::vector<double>> {
        auto parsed = json::parse_strict_detailed(text);
        if (!parsed || !parsed->is_array()) return std::nullopt;
        std::vector<double> out;
        for (const auto& e : *parsed) {
            if (!e.is_number()) return std::nullopt;
            out.push_back(e.get<double>());
        }
        return out;
    };
    const auto written = lexical_embedding("tea with lemon and honey every morning");
    ASSERT_TRUE(written);
    const std::vector<std::string> cases{
        lexical_vector_json(*written), "[]", "[0]", "[-0]", "[-0.0]", "[1,2,3]", "[0.5,-0.25,1e-3,2E+2,-3e2]",
        "[9007199254740993]", "[18446744073709551616]", "[1e400]", "[-1e-400]", "[ 1, 2 ]", "[1 ,2]", "[01]",
        "[1.]", "[.5]", "[+1]", "[1,]", "[,1]", "[1,,2]", "[-]", "[1e]", "[1e+]", "[\"a\"]", "[null]", "[[1]]",
        "{}", "1", "[1", "1]", "", "[inf]", "[nan]", "[0x10]",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const auto expected = strict(text);
        const auto got = parse_lexical_vector(text);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (!expected) continue;
        ASSERT_EQ(got->size(), expected->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i], (*expected)[i]);
            EXPECT_EQ(std::signbit((*got)[i]), std::signbit((*expected)[i]));
        }
    }
    EXPECT_EQ(parse_lexical_vector(lexical_vector_json(*written)),
              std::optional(std::vector<double>(written->begin(), written->end())));
}

}  // namespace embedding_test
}  // namespace talix::memory::node
