// Secret redaction of phone-run turn texts and tool inputs: each of the six
// rules on the shapes it exists for and on the near misses it must leave,
// one case per published token prefix, and the JSON walk.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime_agents/runner/redaction.h"

namespace talix::runtime_agents::runner {
namespace redaction_test {

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(RedactSecrets, RulesKeepWhatTheyMustAndDropTheSecret) {
    const std::vector<Case> cases = {
        {"bearer header", "Authorization: Bearer abc.def-123", "Authorization: Bearer [REDACTED]"},
        {"basic header", "authorization=Basic dXNlcjpwYXNz", "authorization=Basic [REDACTED]"},
        {"proxy header", "Proxy-Authorization: Basic Zm9vOmJhcg==, next", "Proxy-Authorization: Basic [REDACTED], next"},
        {"quoted header JSON", R"({"authorization": "token ghx123"})", R"({"authorization": "token [REDACTED]"})"},
        {"header without scheme", "Authorization: s3cr3tvalue;x", "Authorization: [REDACTED];x"},
        {"bearer in prose", "then use bearer  xyz~+/= to call", "then use bearer  [REDACTED] to call"},
        {"bearer already redacted", "Authorization: Bearer [REDACTED]", "Authorization: Bearer [REDACTED]"},
        {"URL password", "git clone https://ana:hunter2@example.org/r.git", "git clone https://ana:[REDACTED]@example.org/r.git"},
        {"URL user only", "https://ana@example.org/", "https://ana@example.org/"},
        {"curl -u", "curl -u ana:pw1 https://x", "curl -u ana:[REDACTED] https://x"},
        {"curl --user= quoted", "curl --user='ana:pw1' x", "curl --user='ana:[REDACTED]' x"},
        {"curl -u at start, closing quote kept", "-u \"ana:pw\" y", "-u \"ana:[REDACTED]\" y"},
        {"-u glued to a word is not a flag", "x-u ana:pw", "x-u ana:pw"},
        {"named quoted", R"(password = "p4ss word")", R"(password = "[REDACTED]")"},
        {"named single-quoted", "api_key: 'abc123'", "api_key: '[REDACTED]'"},
        {"named bare", "DB_PASSWORD=abc123 next", "DB_PASSWORD=[REDACTED] next"},
        {"named JSON key", R"({"client_secret":"v"})", R"({"client_secret":"[REDACTED]"})"},
        {"max_tokens kept", "max_tokens=512", "max_tokens=512"},
        {"max_tokens colon kept", "max_tokens: 4096", "max_tokens: 4096"},
        {"already redacted value", "token=[REDACTED]", "token=[REDACTED]"},
        {"already redacted quoted", R"(secret: "[REDACTED]")", R"(secret: "[REDACTED]")"},
        {"JWT with parts of 8", "id eyJhbGciOiJ.eyJzdWIi.abcdefgh end", "id [REDACTED] end"},
        {"JWT with a part of 7", "id eyJhbGciOiJ.eyJzdWI.abcdefgh end", "id eyJhbGciOiJ.eyJzdWI.abcdefgh end"},
        {"shape inside a longer word", "xsk-abcdefghijklmnopqrst", "xsk-abcdefghijklmnopqrst"},
        {"shape after a non-ASCII letter is inside a word", "\u00e9sk-abcdefghijklmnopqrst", "\u00e9sk-abcdefghijklmnopqrst"},
        {"shape after non-breaking space", "key\u00a0sk-abcdefghijklmnopqrst", "key\u00a0[REDACTED]"},
        {"authorization after a non-ASCII letter", "\u00e9authorization: abc", "\u00e9authorization: abc"},
        {"user flag after a Unicode space", "curl\u2003-u ana:pw", "curl\u2003-u ana:[REDACTED]"},
        {"two shapes side by side", "sk-aaaaaaaaaaaaaaaa sk-bbbbbbbbbbbbbbbb", "[REDACTED] [REDACTED]"},
        {"nothing to do", "plain words only", "plain words only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secrets(c.input), c.expected);
    }
}

// One case per published prefix of the shape rule, with the shortest body it
// takes and one character less.
TEST(RedactSecrets, EveryTokenShapeByItsPrefix) {
    struct Shape {
        const char* prefix;
        std::string body;       // the shortest accepted body
        std::string too_short;  // one character short
    };
    const std::string s16(16, 'a'), s20(20, 'B'), s10(10, 'c'), s35(35, 'd');
    const std::vector<Shape> shapes = {
        {"sk-", s16, s16.substr(1)},
        {"ghp_", s20, s20.substr(1)},
        {"gho_", s20, s20.substr(1)},
        {"ghu_", s20, s20.substr(1)},
        {"ghs_", s20, s20.substr(1)},
        {"ghr_", s20, s20.substr(1)},
        {"github_pat_", s20, s20.substr(1)},
        {"AKIA", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"},
        {"ASIA", "0123456789ABCDEF", "0123456789ABCDE"},
        {"xoxa-", s10, s10.substr(1)},
        {"xoxb-", s10, s10.substr(1)},
        {"xoxp-", s10, s10.substr(1)},
        {"xoxo-", s10, s10.substr(1)},
        {"xoxs-", s10, s10.substr(1)},
        {"xoxr-", s10, s10.substr(1)},
        {"eyJ", "abcdefgh.abcdefgh.abcdefgh", "abcdefgh.abcdefgh.abcdefg"},
        {"glpat-", s20, s20.substr(1)},
        {"AIza", s35, s35.substr(1)},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.prefix);
        EXPECT_EQ(redact_secrets(std::string("key ") + shape.prefix + shape.body + " end"), "key [REDACTED] end");
        const std::string short_text = std::string("key ") + shape.prefix + shape.too_short + " end";
        EXPECT_EQ(redact_secrets(short_text), short_text);
    }
    // The table covers every shape the rule is built from.
    std::size_t prefixes = 0;
    for (const auto& shape : TOKEN_SHAPES)
        for (auto prefix : shape.prefixes) prefixes += prefix.empty() ? 0 : 1;
    EXPECT_EQ(prefixes, shapes.size());
}

TEST(RedactSecrets, ExactShapesTakeNoMoreThanTheirLength) {
    // An AWS key id is exactly 16 characters; the next one stays.
    EXPECT_EQ(redact_secrets("AKIAABCDEFGHIJKLMNOPQ"), "[REDACTED]Q");
    // Open counts take every following character of their class.
    EXPECT_EQ(redact_secrets("sk-" + std::string(40, 'z') + "!"), "[REDACTED]!");
}

// Regression: one pass of the shape rule left a token glued to the one it
// replaced (no word boundary before it in the original text, one after the
// replacement), so the second of two concatenated AWS key ids stayed in clear.
TEST(RedactSecrets, AGluedSecondTokenIsReplacedToo) {
    EXPECT_EQ(redact_secrets("AKIAABCDEFGHIJKLMNOPAKIAQRSTUVWXYZ012345"), "[REDACTED][REDACTED]");
    EXPECT_EQ(redact_secrets("AIza" + std::string(35, 'x') + "AKIAQRSTUVWXYZ012345!"), "[REDACTED][REDACTED]!");
    EXPECT_FALSE(contains_token_shape(redact_secrets("x AKIAABCDEFGHIJKLMNOPASIAQRSTUVWXYZ012345AKIA0000000000000000")));
}

TEST(RedactSecrets, RulesAreSharedByThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            for (int n = 0; n < 200; ++n) results[i] = redact_secrets("Authorization: Bearer t" + std::to_string(n));
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "Authorization: Bearer [REDACTED]");
}

TEST(RedactInput, MasksSensitiveKeysAndRedactsTexts) {
    const json::Value input = json::Value::parse(R"({
        "Cookie": {"a": 1},
        "max_tokens": 512,
        "note": "send with Bearer abc123",
        "nested": [{"API_KEY": [1, 2]}, "ok", 3, null, true],
        "zeta": "plain"
    })");
    const json::Value expected = json::Value::parse(R"({
        "Cookie": "[REDACTED]",
        "max_tokens": "[REDACTED]",
        "note": "send with Bearer [REDACTED]",
        "nested": [{"API_KEY": "[REDACTED]"}, "ok", 3, null, true],
        "zeta": "plain"
    })");
    EXPECT_EQ(redact_input(input), expected);
    // Key-ordered output, keys unchanged.
    EXPECT_EQ(redact_input(json::Value::parse(R"({"b":1,"a":2})")).dump(), R"({"a":2,"b":1})");
    EXPECT_EQ(redact_input(json::Value(7)), json::Value(7));
}

}  // namespace redaction_test
}  // namespace talix::runtime_agents::runner
