// Work-event redaction: texts through the three patterns and the credential
// screen with their counts, sensitive member names, JSON values redacted in
// key order, and the patterns' matches compared with ripgrep's (whose engine
// has Unicode word boundaries, white space and case folding) over a corpus.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/child_process.h"
#include "zurirorer/redaction.h"

namespace redaction_test {

using namespace talix;
using namespace talix::zurirorer;

TEST(WorkEventTextRedaction, ExamplesGiveTheirTextAndCount) {
    struct Case {
        std::string text;
        std::string expected;
        std::uint64_t count;
    };
    const std::string hex_digest(64, 'a');
    const Case cases[] = {
        {"", "", 0},
        {"deployed to staging at noon", "deployed to staging at noon", 0},
        // Pattern 1, then the screen still sees "authorization:".
        {"Authorization: Bearer abc.def-123", "[REDACTED]", 2},
        // Pattern 1, then pattern 3 takes the key word with the marker.
        {"token: Bearer abc123", "[REDACTED]", 2},
        {"password=hunter2, next", "[REDACTED], next", 1},
        {"deployed; password=hunter2", "deployed; [REDACTED]", 1},
        {"PASSWORD = hunter2; Secret:x", "[REDACTED]; [REDACTED]", 2},
        {"use sk-abcdefgh12 here", "use [REDACTED] here", 1},
        {"use SK-ABCDEFGH12 here", "use [REDACTED] here", 1},
        {"BEARER xyz and bearer abc", "[REDACTED] and [REDACTED]", 2},
        {"api-key: 1 apikey=2 api_key:3", "[REDACTED] [REDACTED] [REDACTED]", 3},
        // No word boundary between "_" and "token": the screen catches it.
        {"access_token=abc", "[REDACTED]", 1},
        // Too short for pattern 2, but the screen's "sk-" marker.
        {"sk-abc", "[REDACTED]", 1},
        {"a risk-free plan", "[REDACTED]", 1},
        {"remember the password", "[REDACTED]", 1},
        {"digest " + hex_digest, "[REDACTED]", 1},
        // Unicode white space between the key word and its value.
        {"token:\u3000abc", "[REDACTED]", 1},
        {"bearer\u00a0abc", "[REDACTED]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t count = 0;
        EXPECT_EQ(sanitize_text(c.text, count), c.expected);
        EXPECT_EQ(count, c.count);
    }
}

TEST(WorkEventTextRedaction, TheCounterOnlyGrows) {
    std::uint64_t count = 5;
    EXPECT_EQ(sanitize_text("password=x", count), "[REDACTED]");
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(sanitize_text("plain", count), "plain");
    EXPECT_EQ(count, 6u);
}

TEST(WorkEventKeyRedaction, NamesAreSensitiveBySubstringOfTheirLettersAndDigits) {
    struct Case {
        const char* key;
        bool sensitive;
    };
    const Case cases[] = {
        {"X-Api-Key", true}, {"api_key", true},        {"apiKey", true},    {"session_key", true},
        {"tokens_used", true}, {"passwordless", true}, {"client_secret_hint", true}, {"Cookie", true},
        {"private.key", true}, {"CREDENTIALS", true},  {"pass phrase", true}, {"auth", false},
        {"api", false},        {"key", false},         {"sessions", false}, {"t\u00f6ken", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(sensitive_key(c.key), c.sensitive);
    }
}

TEST(WorkEventValueRedaction, SensitiveMembersAreDroppedWholeAndStringsRedactedAtAnyDepth) {
    json::Value ten = json::Value::object();
    for (int i = 0; i < 10; ++i) ten["m" + std::to_string(i)] = "password=" + std::to_string(i);
    const json::Value input = {
        {"apiKey", ten},
        {"X-Api-Key", nullptr},
        {"tokens_used", 12},
        {"notes", json::Value::array({"ok", "password=x", json::Value{{"deep", "Bearer abc"}, {"n", 1.5}}, true})},
        {"count", 3},
        {"flag", false},
        {"nothing", nullptr},
    };
    std::uint64_t count = 0;
    const json::Value out = sanitize_value(input, count);
    const json::Value expected = {
        {"apiKey", "[REDACTED]"},
        {"X-Api-Key", "[REDACTED]"},
        {"tokens_used", "[REDACTED]"},
        {"notes", json::Value::array({"ok", "[REDACTED]", json::Value{{"deep", "[REDACTED]"}, {"n", 1.5}}, true})},
        {"count", 3},
        {"flag", false},
        {"nothing", nullptr},
    };
    EXPECT_EQ(out, expected);
    EXPECT_EQ(count, 5u);  // three members, two strings
    // The copy's members stand in ascending byte order of their names.
    auto text = json::write_compact(out);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"X-Api-Key":"[REDACTED]","apiKey":)")) << *text;
    std::uint64_t untouched = 0;
    EXPECT_EQ(sanitize_value(json::Value(nullptr), untouched), json::Value(nullptr));
    EXPECT_EQ(sanitize_value(json::Value(""), untouched), json::Value(""));
    EXPECT_EQ(untouched, 0u);
}

TEST(WorkEventValueRedaction, ValuesBuiltDeeperThanTheReadersAllowAreDroppedNotWalked) {
    json::Value deep = "password=x";
    for (std::size_t i = 0; i < MAX_PROOF_DEPTH + 10; ++i) deep = json::Value::array({deep});
    std::uint64_t count = 0;
    json::Value out = sanitize_value(deep, count);
    EXPECT_EQ(count, 1u);
    std::size_t depth = 0;
    while (out.is_array()) {
        out = json::Value(out[0]);
        ++depth;
    }
    EXPECT_EQ(depth, MAX_PROOF_DEPTH);
    EXPECT_EQ(out, json::Value("[REDACTED]"));
}

// The pattern texts in the common Perl-like syntax, as ripgrep reads them.
constexpr const char* ORACLE_PATTERNS[] = {
    R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)",
    R"((?i)\bsk-[A-Za-z0-9_-]{8,}\b)",
    R"((?i)\b(api[_-]?key|token|password|secret)\s*[:=]\s*[^\s,;]+)",
};

TEST(WorkEventTextRedaction, EachPatternMatchesWhatRipgrepMatches) {
    const std::vector<std::string> corpus = {
        "Authorization: Bearer abc.def~123+/= tail",
        "xbearer abc",
        "\u00e9bearer abc",
        "bearer\u0085abc bearer\vdef bearer\u2028ghi",
        "BeArEr   zzz,yyy",
        "sk-abcdefgh sk-abcdefg sk-abcd_efgh-ij",
        "sk-abcdefgh\u00e9 and sk-abcdefgh- and sk-abcdefgh_",
        "risk-abcdefghij xsk-abcdefghij _sk-abcdefghij",
        "\u017fk-abcdefghij and \u212aey",
        "api-key: v1; apikey=v2, api_key :\tv3 API_KEY=v4",
        "token=abc password : \u00a0 hunter2 secret=s;ecret",
        "mytoken=abc my_token=def token\u00e9=x \u00e9token=y",
        "token: Bearer abc123 password=[REDACTED]",
        "passwords=x tokens:y secret\u0085=z",
        "nothing to see here at all",
    };
    std::string input;
    for (const auto& line : corpus) input += line + "\n";
    for (std::size_t index = 0; index < REDACTION_PATTERN_COUNT; ++index) {
        SCOPED_TRACE(ORACLE_PATTERNS[index]);
        auto rg = talix::test::run_command({"rg", "--no-config", "-a", "--passthru", "-r", "[REDACTED]", "-e",
                                            ORACLE_PATTERNS[index], "-"},
                                           std::chrono::seconds(30), std::nullopt, input);
        ASSERT_TRUE(rg.has_value()) << rg.error();
        std::string ours;
        std::uint64_t ours_count = 0;
        for (const auto& line : corpus) ours += replace_redaction_pattern(index, line, ours_count) + "\n";
        EXPECT_EQ(ours, rg->output);
        auto counted = talix::test::run_command({"rg", "--no-config", "-a", "-o", "-e", ORACLE_PATTERNS[index], "-"},
                                                std::chrono::seconds(30), std::nullopt, input);
        ASSERT_TRUE(counted.has_value()) << counted.error();
        std::uint64_t rg_count = 0;
        for (const char c : counted->output) rg_count += c == '\n' ? 1 : 0;
        EXPECT_EQ(ours_count, rg_count);
        EXPECT_GT(ours_count, 0u);
    }
}

}  // namespace redaction_test
