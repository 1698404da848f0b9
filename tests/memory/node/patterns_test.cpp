// The pattern table against its sample texts and non-ASCII neighbours, each
// row checked against ripgrep (whose regex engine has the Unicode rules the
// table is written for) as a differential oracle.
#include "memory/node/patterns.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace talix::memory::node {
namespace patterns_test {

enum class Op { test, capture, replace };

struct Row {
    std::string_view pattern;
    std::string text;
    Op op;
    bool matches;             // test and capture
    std::string expected;     // capture: group 1; replace: the result
    std::string replacement;  // replace
};

const Pattern& by_name(std::string_view name) {
    static const std::vector<std::pair<std::string_view, std::function<const Pattern&()>>> table{
        {"jwt_pattern", jwt_pattern},
        {"bearer_pattern", bearer_pattern},
        {"bearer_token_pattern", bearer_token_pattern},
        {"sk_key_pattern", sk_key_pattern},
        {"secret_pattern", secret_pattern},
        {"assignment_pattern", assignment_pattern},
        {"credential_phrase_pattern", credential_phrase_pattern},
        {"sensitive_url_parameter_pattern", sensitive_url_parameter_pattern},
        {"signed_url_pattern", signed_url_pattern},
        {"credential_label_pattern", credential_label_pattern},
        {"credential_assignment_pattern", credential_assignment_pattern},
        {"entropy_token_pattern", entropy_token_pattern},
        {"sensitive_category_pattern", sensitive_category_pattern},
        {"whitespace_pattern", whitespace_pattern},
        {"inline_whitespace_pattern", inline_whitespace_pattern},
        {"key_pattern", key_pattern},
        {"analyzer_key_pattern", analyzer_key_pattern},
        {"non_identity_chars_pattern", non_identity_chars_pattern},
        {"name_cleanup_pattern", name_cleanup_pattern},
        {"direct_address_pattern", direct_address_pattern},
        {"goal_pattern", goal_pattern},
        {"task_pattern", task_pattern},
        {"issue_goal_pattern", issue_goal_pattern},
        {"self_email_pattern", self_email_pattern},
        {"friend_name_pattern", friend_name_pattern},
        {"family_relationship_pattern", family_relationship_pattern},
        {"tier2_identity_claim_pattern", tier2_identity_claim_pattern},
        {"external_identity_claim_pattern", external_identity_claim_pattern},
        {"operational_noise_pattern", operational_noise_pattern},
        {"operational_subject_pattern", operational_subject_pattern},
        {"echo_marker_pattern", echo_marker_pattern},
        {"report_marker_pattern", report_marker_pattern},
    };
    for (const auto& [n, accessor] : table) {
        if (n == name) return accessor();
    }
    throw std::runtime_error("unknown pattern");
}

std::string_view text_of(std::string_view name) {
    for (const auto& entry : single_pattern_texts()) {
        if (entry.name == name) return entry.text;
    }
    return {};
}

// The replace passes use the engine's ASCII word boundary; ripgrep is told
// the same with (?-u:\b).
std::string ascii_boundaries(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == R"(\b)" && (i == 0 || text[i - 1] != '\\')) {
            out += R"((?-u:\b))";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

const std::string NBSP = "\u00a0";
const std::string IDEOGRAPHIC_SPACE = "\u3000";
const std::string E_ACUTE = "\u00e9";
const std::string COMBINING_ACUTE = "\u0301";
const std::string KELVIN = "\u212a";
const std::string LONG_S = "\u017f";

std::vector<Row> rows() {
    return {
        // direct address
        {"direct_address_pattern", "Hey ruvek, remind me to stretch", Op::capture, true, "remind me to stretch", ""},
        {"direct_address_pattern", "Hi ruvek", Op::capture, true, "ruvek", ""},
        {"direct_address_pattern", "ruvekson, hello", Op::capture, true, "son, hello", ""},
        {"direct_address_pattern", "Hey ruvek, remind me\nto stretch", Op::capture, false, "", ""},
        {"direct_address_pattern", "Hey ruvek, stretch\n", Op::capture, false, "", ""},
        // goals and tasks
        {"goal_pattern", "My goal is to ship it. Later", Op::capture, true, "to ship it", ""},
        {"goal_pattern", "My goal is " + std::string(121, 'a') + ".", Op::capture, false, "", ""},
        {"goal_pattern", "Amy goal is to ship it.", Op::capture, false, "", ""},
        {"goal_pattern", E_ACUTE + "my goal is to ship it.", Op::capture, false, "", ""},
        {"goal_pattern", NBSP + "my goal is to ship it.", Op::capture, true, "to ship it", ""},
        {"goal_pattern", "my" + IDEOGRAPHIC_SPACE + "goal is to ship", Op::capture, true, "to ship", ""},
        {"task_pattern", "My next task is write docs!", Op::capture, true, "write docs", ""},
        {"issue_goal_pattern", "I really need to fix the build.", Op::capture, true, "fix the build", ""},
        {"self_email_pattern", "my email is sam@example.com", Op::capture, true, "sam@example.com", ""},
        {"self_email_pattern", "my email is " + LONG_S + "am@example.com", Op::capture, true,
         LONG_S + "am@example.com", ""},
        {"self_email_pattern", "my email is sam@example.co" + E_ACUTE, Op::capture, false, "", ""},
        {"friend_name_pattern", "My friend's name is Jo Ann.", Op::capture, true, "Jo Ann.", ""},
        {"family_relationship_pattern", "my sister's name is Ann", Op::capture, true, "sister", ""},
        // word boundaries with non-ASCII neighbours
        {"secret_pattern", "the token expired", Op::test, true, "", ""},
        {"secret_pattern", "a tokenizer", Op::test, false, "", ""},
        {"secret_pattern", E_ACUTE + "token", Op::test, false, "", ""},
        {"secret_pattern", "token" + E_ACUTE, Op::test, false, "", ""},
        {"secret_pattern", "e" + COMBINING_ACUTE + "token", Op::test, false, "", ""},
        {"secret_pattern", KELVIN + "token", Op::test, false, "", ""},
        {"secret_pattern", NBSP + "token" + NBSP, Op::test, true, "", ""},
        {"secret_pattern", IDEOGRAPHIC_SPACE + "password", Op::test, true, "", ""},
        {"secret_pattern", LONG_S + "ecret", Op::test, true, "", ""},
        {"secret_pattern", "SK-abcdefgh12", Op::test, true, "", ""},
        {"sk_key_pattern", "sk-abcdefgh1234", Op::test, true, "", ""},
        {"sk_key_pattern", "SK-abcdefgh1234", Op::test, false, "", ""},
        {"sk_key_pattern", "sk-abcdefg-", Op::test, false, "", ""},
        {"sk_key_pattern", "sk-abcdefgh-" + E_ACUTE, Op::test, true, "", ""},
        {"sk_key_pattern", "xsk-abcdefgh12", Op::test, false, "", ""},
        {"sk_key_pattern", E_ACUTE + "sk-abcdefgh12", Op::test, false, "", ""},
        {"sk_key_pattern", NBSP + "sk-proj-abcdefgh12", Op::test, true, "", ""},
        {"sk_key_pattern", "sk-abcdefgh12" + E_ACUTE, Op::test, false, "", ""},
        {"credential_label_pattern", "my api key", Op::test, true, "", ""},
        {"credential_label_pattern", "api-key", Op::test, true, "", ""},
        {"credential_label_pattern", "api_key", Op::test, true, "", ""},
        {"credential_label_pattern", "apikey", Op::test, true, "", ""},
        {"credential_label_pattern", "apikeys", Op::test, false, "", ""},
        {"credential_assignment_pattern", "password: hunter22", Op::test, true, "", ""},
        {"credential_assignment_pattern", "password:abc", Op::test, false, "", ""},
        {"bearer_token_pattern", "Bearer abcdefgh123", Op::test, true, "", ""},
        {"bearer_token_pattern", E_ACUTE + "bearer abcdefgh123", Op::test, false, "", ""},
        {"entropy_token_pattern", "abc+_=-XYZ", Op::test, true, "", ""},
        {"entropy_token_pattern", "ab/c", Op::test, false, "", ""},
        {"sensitive_category_pattern", "I live at the end of the road", Op::test, true, "", ""},
        {"sensitive_category_pattern", "religiously", Op::test, false, "", ""},
        {"sensitive_category_pattern", "health" + E_ACUTE, Op::test, false, "", ""},
        {"tier2_identity_claim_pattern", "the user's name is Sam", Op::test, true, "", ""},
        {"tier2_identity_claim_pattern", "call meSam", Op::test, false, "", ""},
        {"external_identity_claim_pattern", "the user's name is Sam", Op::test, false, "", ""},
        {"operational_noise_pattern", "the tool_call failed", Op::test, true, "", ""},
        {"operational_noise_pattern", "runtime tool" + NBSP + "send", Op::test, true, "", ""},
        {"operational_subject_pattern", "the seats are full", Op::test, true, "", ""},
        {"operational_subject_pattern", "theseats", Op::test, false, "", ""},
        {"echo_marker_pattern", "likes tea (from ruvek", Op::test, true, "", ""},
        {"report_marker_pattern", "see https://x.test", Op::test, true, "", ""},
        {"report_marker_pattern", "r=\u0665", Op::test, true, "", ""},
        {"report_marker_pattern", "bar=5", Op::test, false, "", ""},
        {"report_marker_pattern", "## Heading", Op::test, true, "", ""},
        {"name_cleanup_pattern", "S" + E_ACUTE + "an", Op::test, true, "", ""},
        {"name_cleanup_pattern", "Jo-Ann O'Neil", Op::test, false, "", ""},
        {"signed_url_pattern", "https://x.test/a?b=c", Op::test, true, "", ""},
        {"signed_url_pattern", "https://x.test/a" + NBSP + "?b=c", Op::test, false, "", ""},
        {"sensitive_url_parameter_pattern", "https://x.test/a?token=abc&page=2", Op::capture, true, "?token=", ""},
        // replace passes
        {"sensitive_url_parameter_pattern", "https://x.test/a?token=abc&page=2", Op::replace, true,
         "https://x.test/a?token=[REDACTED]&page=2", "$1[REDACTED]"},
        {"bearer_pattern", "use Bearer abc123== now", Op::replace, true, "use Bearer [REDACTED] now",
         "Bearer [REDACTED]"},
        {"assignment_pattern", R"(password: "hunter2")", Op::replace, true, R"(password: [REDACTED]")",
         "$1$2[REDACTED]"},
        {"credential_phrase_pattern", "my password hunter2", Op::replace, true, "my password [REDACTED]",
         "$1$2[REDACTED]"},
        {"credential_phrase_pattern", "secret santa", Op::replace, true, "secret [REDACTED]", "$1$2[REDACTED]"},
        {"sk_key_pattern", "key sk-proj-abcdefgh12 end", Op::replace, true, "key [REDACTED] end", "[REDACTED]"},
        {"jwt_pattern", "t=aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc", Op::replace, true, "t=[REDACTED]",
         "[REDACTED]"},
        // Pinned: the replace passes take the engine's ASCII boundary, so a
        // non-ASCII letter before a token does not shield it.
        {"jwt_pattern", E_ACUTE + "aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc", Op::replace, true,
         E_ACUTE + "[REDACTED]", "[REDACTED]"},
        {"whitespace_pattern", "a \t\n" + NBSP + IDEOGRAPHIC_SPACE + "b", Op::replace, true, "a b", " "},
        {"inline_whitespace_pattern", "a \t\nb", Op::replace, true, "a \nb", " "},
        {"non_identity_chars_pattern", "who?!", Op::replace, true, "who  ", " "},
        {"key_pattern", "hello world!!" + E_ACUTE, Op::replace, true, "hello_world_", "_"},
        {"analyzer_key_pattern", "project: alpha.beta", Op::replace, true, "project:_alpha.beta", "_"},
    };
}

Result<talix::test::CommandOutput> ripgrep(std::vector<std::string> args, const std::string& input) {
    std::vector<std::string> argv{"rg", "--no-config", "-a", "-U"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-");
    return talix::test::run_command(argv, std::chrono::seconds(30), std::nullopt, input);
}

TEST(PatternTable, SampleTextsAndUnicodeNeighboursAgreeWithRipgrep) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(std::string(row.pattern) + " on \"" + row.text + "\"");
        const Pattern& pattern = by_name(row.pattern);
        // Without multi-line mode: ^ and $ are the ends of the whole text.
        const std::string oracle_text = "(?-m)" + std::string(text_of(row.pattern));
        switch (row.op) {
            case Op::test: {
                EXPECT_EQ(pattern.test(row.text), row.matches);
                auto rg = ripgrep({"-q", "-e", oracle_text}, row.text);
                ASSERT_TRUE(rg.has_value()) << rg.error();
                EXPECT_EQ(rg->exit_code == 0, row.matches) << rg->output;
                break;
            }
            case Op::capture: {
                const auto groups = pattern.capture(row.text);
                ASSERT_EQ(groups.has_value(), row.matches);
                auto rg = ripgrep({"-o", "-m", "1", "-r", "$1", "-e", oracle_text}, row.text);
                ASSERT_TRUE(rg.has_value()) << rg.error();
                EXPECT_EQ(rg->exit_code == 0, row.matches) << rg->output;
                if (!row.matches) break;
                ASSERT_FALSE(groups->empty());
                ASSERT_TRUE((*groups)[0].has_value());
                EXPECT_EQ(std::string(*(*groups)[0]), row.expected);
                EXPECT_EQ(rg->output, row.expected + "\n");
                break;
            }
            case Op::replace: {
                EXPECT_EQ(pattern.replace_all(row.text, row.replacement), row.expected);
                auto rg = ripgrep({"--passthru", "-r", row.replacement, "-e", "(?-m)" + ascii_boundaries(text_of(row.pattern))},
                                  row.text);
                ASSERT_TRUE(rg.has_value()) << rg.error();
                EXPECT_EQ(rg->output, row.expected + "\n");
                break;
            }
        }
    }
}

TEST(PatternTable, PreferredNameListsCoverTheWholeMessage) {
    struct Case {
        const std::vector<Pattern>* list;
        std::string text;
        int member;  // -1: no member matches
        std::string name;
    };
    const std::vector<Case> cases{
        {&preferred_name_patterns(), "I'm Sam", 0, "Sam"},
        {&preferred_name_patterns(), "I m Sam", 0, "Sam"},
        {&preferred_name_patterns(), "Im Sam", 0, "Sam"},
        {&preferred_name_patterns(), "I am Sam Lee.", 1, "Sam Lee."},
        {&preferred_name_patterns(), "call me Sam", 4, "Sam"},
        {&preferred_name_patterns(), "I'm Sam and I code", -1, ""},
        {&preferred_name_patterns(), "I am Sam Lee Jones", -1, ""},
        {&preferred_name_patterns(), "call me Sam" + NBSP + "Lee", 4, "Sam" + NBSP + "Lee"},
        {&preferred_name_patterns(), "call me S" + E_ACUTE + "an", -1, ""},
        {&preferred_name_correction_patterns(), "My name is Sam, not Samuel", 0, "Sam"},
        {&preferred_name_correction_patterns(), "Correction: my name is Sam", 1, "Sam"},
        {&preferred_name_direct_correction_patterns(), "No, it's Sam.", 0, "Sam."},
        {&preferred_name_direct_correction_patterns(), "no its Sam", 0, "Sam"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int found = -1;
        std::string name;
        for (std::size_t i = 0; i < c.list->size(); ++i) {
            if (auto groups = (*c.list)[i].capture(c.text)) {
                found = static_cast<int>(i);
                name = std::string((*groups)[0].value_or(""));
                break;
            }
        }
        EXPECT_EQ(found, c.member);
        EXPECT_EQ(name, c.name);
    }
}

TEST(PatternEngine, AbsentGroupsDifferFromEmptyOnesAndReplaceAsEmpty) {
    const Pattern alternatives("alternatives", "(a)|(b)");
    const auto groups = alternatives.capture("b");
    ASSERT_TRUE(groups.has_value());
    EXPECT_FALSE((*groups)[0].has_value());
    ASSERT_TRUE((*groups)[1].has_value());
    EXPECT_EQ(*(*groups)[1], "b");

    const Pattern optional_run("optional_run", "(a*)b");
    const auto empty = optional_run.capture("b");
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE((*empty)[0].has_value());
    EXPECT_EQ(*(*empty)[0], "");

    EXPECT_EQ(alternatives.replace_all("xbx", "<$1|$2>"), "x<|b>x");
    // Every other character of a replacement is literal, backslashes too.
    EXPECT_EQ(alternatives.replace_all("a", R"(\0$)"), R"(\0$)");
}

TEST(PatternEngine, TranslationSpellsUnicodeClassesForTheEngine) {
    const auto spaces = translate_pattern(R"(a\sb[,\s]\S\d)");
    EXPECT_EQ(spaces.search, R"(a[\t-\r\x{85}\p{Z}]b[,\t-\r\x{85}\p{Z}][^\t-\r\x{85}\p{Z}]\p{Nd})");
    EXPECT_EQ(spaces.search, spaces.replace);

    const auto bounded = translate_pattern(R"(\bfoo\b)");
    EXPECT_EQ(bounded.search, R"((?:^|[^\p{L}\p{Nd}\p{Pc}\p{M}])foo(?:$|[^\p{L}\p{Nd}\p{Pc}\p{M}]))");
    EXPECT_EQ(bounded.replace, R"(\bfoo\b)");
    EXPECT_EQ(translate_replacement("$1$2[REDACTED]"), R"(\1\2[REDACTED])");
}

TEST(PatternEngineDeathTest, ABrokenPatternStopsTheProcessNamingIt) {
    EXPECT_DEATH(Pattern("broken_pattern", "(unclosed"), "valid broken_pattern");
}

TEST(PatternTable, ConcurrentFirstUseCompilesOnceAndShares) {
    std::vector<const Pattern*> seen(8, nullptr);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            seen[i] = &goal_pattern();
            EXPECT_TRUE(seen[i]->test("my goal is to rest"));
        });
    }
    threads.clear();
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace patterns_test
}  // namespace talix::memory::node
