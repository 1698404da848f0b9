#include "memory/node/embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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

}  // namespace embedding_test
}  // namespace talix::memory::node
