// The output sanitiser and the Codex start-up advisory test.
#include "velmarr/backends/output.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talix::velmarr {
namespace output_test {

using namespace std::string_literals;

TEST(SanitizeOutput, CleansMasksAndCuts) {
    struct Case {
        std::string name;
        std::string input;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nul and spaces around", "\0\0  abc \0 "s, 100, "abc"},
        {"nul inside", "a\0b"s, 100, "ab"},
        {"bearer with its word", "auth: Bearer abc.def-123 rest", 100, "auth: [REDACTED] rest"},
        {"bearer over unicode space", "bearer\u00a0tok\u3000next", 100, "[REDACTED]\u3000next"},
        {"provider key of 16", "key sk-abcdefghijklmnop end", 100, "key [REDACTED] end"},
        {"provider key upper case", "SK-ABCDEFGHIJKLMNOPQ", 100, "[REDACTED]"},
        {"provider key of 15 kept", "sk-abcdefghijklmno", 100, "sk-abcdefghijklmno"},
        {"keyword with value", "api_key = hunter2 next", 100, "[REDACTED] next"},
        {"keyword glued to a word", "mytoken=abc", 100, "my[REDACTED]"},
        {"each keyword", "apikey:a api-key:b secret=c PASSWORD: d", 100,
         "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
        {"keyword without separator kept", "token count 5", 100, "token count 5"},
        {"keyword without value kept", "password:   ", 100, "password:"},
        {"limit counts scalars", "a\u00e9cdefg", 5, "a\u00e9cde"},
        {"limit zero", "abc", 0, ""},
        {"cut after masking", "bearer xyz tail", 12, "[REDACTED] t"},
        {"cut is not trimmed again", "ab   cd", 4, "ab  "},
        {"invalid utf-8 repaired", "a\xff" "b", 100, "a\ufffdb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_output(c.input, c.limit), c.expected);
    }
}

TEST(SanitizeOutput, LongAdversarialInputStaysLinear) {
    // Many near-misses of every alternative: a backtracking engine would
    // take quadratic time here; the test only checks the answer, the run
    // finishing at all under the ctest time-out is the point.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "sk-abc bearer token ";
    text += "bearer";
    const std::string out = sanitize_output(text, text.size());
    EXPECT_NE(out.find("[REDACTED]"), std::string::npos);
    EXPECT_EQ(out.substr(0, 7), "sk-abc ");
}

TEST(SanitizeOutput, FirstUseFromManyThreadsAgrees) {
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = sanitize_output("Bearer abc", 100); });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& r : results) EXPECT_EQ(r, "[REDACTED]");
}

TEST(CodexStartupAdvisory, RecognisesOnlyTheTwoNotices) {
    struct Case {
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"`--dangerously-bypass-hook-trust` is enabled. Hooks run without review.", true},
        {"   `--dangerously-bypass-hook-trust` is enabled.", true},
        {"Skill descriptions were shortened to fit the context budget.", true},
        {"skill descriptions were shortened to fit the", false},
        {"`--dangerously-bypass-hook-trust` is enabled", false},
        {"error: model not found", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_codex_startup_advisory(c.text), c.expected);
    }
}

}  // namespace output_test
}  // namespace talix::velmarr
