#include "memory/node/text_safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/credential_samples.h"

namespace talix::memory::node {
namespace text_safety_test {

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(RedactFreeText, LabelsKeepTheirSeparatorsAndLoseTheirValues) {
    const std::vector<TextCase> cases{
        {"password is hunter2", "password is [REDACTED]"},
        {"my password hunter2", "my password [REDACTED]"},
        // A plain word right after a label, with no "is", is the sentence
        // going on: it was once taken for the secret.
        {"secret santa", "secret santa"},
        {"my password manager is Bitwarden", "my password manager is Bitwarden"},
        // A value the shared table replaced first keeps its quotes.
        {R"(token: "abc123")", R"(token: "[REDACTED]")"},
        {"Authorization: Bearer abc.def", "Authorization: [REDACTED] [REDACTED]"},
        {"see https://x.test/p?sig=abc&page=2 now", "see https://x.test/p?sig=[REDACTED]&page=2 now"},
        // The assignment pass runs first and takes a credential label's value
        // up to white space, so the rest of such a query goes with it.
        {"see https://x.test/p?token=abc&page=2 now", "see https://x.test/p?token=[REDACTED] now"},
        {"key sk-proj-abcdefgh12 here", "key [REDACTED] here"},
        {"jwt aaaaaaaaaaaaaaaa.bbbbbbbbbbbbbbbb.cccccccccccccccc!", "jwt [REDACTED]!"},
        {"nothing to see", "nothing to see"},
        // The phrase rule once hid the word "to" and kept the password.
        {"set the db password to hunter2-Correct-Horse now", "set the db password to [REDACTED] now"},
        {"the passcode is 4321", "the passcode is [REDACTED]"},
        {"my passphrase for the vault is correct-horse", "my passphrase for the vault is [REDACTED]"},
        {"secret santa is coming", "secret santa is coming"},
        // Every token prefix the ledger's credential screen knows.
        {"use ghp_R2d2C3poX9w8v7U6t5S4 now", "use [REDACTED] now"},
        {"use gho_R2d2C3poX9w8v7U6t5S4 now", "use [REDACTED] now"},
        {"use github_pat_11AbCdEfGh0123456789_xyz now", "use [REDACTED] now"},
        {"bot xoxb-2048-4096-AbCdEfGh here", "bot [REDACTED] here"},
        {"user xoxp-2048-4096-AbCdEfGh here", "user [REDACTED] here"},
        {"app xapp-1-A0123456789-abcdef here", "app [REDACTED] here"},
        {"aws AKIAQ3EGRV7K2MDX4PLT and ASIAY34FZKBOKMUTVV7A", "aws [REDACTED] and [REDACTED]"},
        // The key id the AWS documentation prints is a published example.
        {"docs: AKIAIOSFODNN7EXAMPLE, ours AKIAQ3EGRV7K2MDX4PLT", "docs: AKIAIOSFODNN7EXAMPLE, ours [REDACTED]"},
        // Words that say what a password is like are no password.
        {"password: required", "password: required"},
        {"Password: ask the office", "Password: ask the office"},
        {"The form says password=optional.", "The form says password=optional."},
        {"password: \"hunter2\" ok", "password: \"[REDACTED]\" ok"},
        // What refers to a password or stands in for one is no password.
        {"password: ${DB_PASSWORD}", "password: ${DB_PASSWORD}"},
        {"token = os.environ[\"GITHUB_TOKEN\"]", "token = os.environ[\"GITHUB_TOKEN\"]"},
        {"api_key: your_api_key_here", "api_key: your_api_key_here"},
        {"maps AIzaSyA1234567890abcdefgh key", "maps [REDACTED] key"},
        {"key sk_proj_abcdefgh12 here", "key [REDACTED] here"},
        {"Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.abc", "Bearer [REDACTED]"},
        // A prompt's closing quote and bracket after the label, and a
        // product named before a ";", are no password.
        {R"(password = getpass.getpass("Password: "))", R"(password = getpass.getpass("Password: "))"},
        {"The password manager is 1Password; ask IT", "The password manager is 1Password; ask IT"},
        {"The password manager is Bitwarden, as before", "The password manager is Bitwarden, as before"},
        // A format's field, a status, a psql variable, a secret's name after
        // a flag and a sealed secret's ciphertext are no password.
        {R"(return fmt.Errorf("refresh token: %w", err))", R"(return fmt.Errorf("refresh token: %w", err))"},
        {R"(print("secret: {}".format(name)))", R"(print("secret: {}".format(name)))"},
        {"(using password: YES)", "(using password: YES)"},
        {"ALTER ROLE app PASSWORD :'app_password';", "ALTER ROLE app PASSWORD :'app_password';"},
        {"gcloud secrets versions access 3 --secret=billing-api-token", "gcloud secrets versions access 3 --secret=billing-api-token"},
        {"mytool --secret=Zq7Lm2Pw9XcRk8Tv", "mytool --secret=[REDACTED]"},
        {"kind: SealedSecret\nspec:\n  encryptedData:\n    password: AgBy3i4OJSWK+PiTySYZZA9rO43cGDEq",
         "kind: SealedSecret\nspec:\n  encryptedData:\n    password: AgBy3i4OJSWK+PiTySYZZA9rO43cGDEq"},
        {"kind: Secret\nstringData:\n  password: Zq7+Lm2Pw9Xc", "kind: Secret\nstringData:\n  password: [REDACTED]"},
        {"Token: see 1Password item \"Staging\"", "Token: see 1Password item \"Staging\""},
        // Words that merely start like a prefix stay.
        {"AKIA is short, ghp_x too, xoxb- alone", "AKIA is short, ghp_x too, xoxb- alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redact_free_text(c.input), c.expected);
    }
}

TEST(RedactPayload, JsonIsScreenedMemberByMemberAndWrittenSorted) {
    const std::vector<TextCase> cases{
        {R"( {"b":1,"a":2} )", R"({"a":2,"b":1})"},
        {R"({"api-key":"x","createdAt":"t","credential_id":"c","max_tokens":5,"sessionId":"s",)"
         R"("note":"the password is hunter2","n":1.50,"big":18446744073709551615,"neg":-3})",
         R"({"api-key":"[REDACTED]","big":18446744073709551615,"createdAt":"t","credential_id":"c",)"
         R"("max_tokens":"[REDACTED]","n":1.5,"neg":-3,"note":"the password is [REDACTED]",)"
         R"("sessionId":"[REDACTED]"})"},
        {R"({"token":{"deep":[1,2]}})", R"({"token":"[REDACTED]"})"},
        {R"(["password is x",3,true,null])", R"(["password is [REDACTED]",3,true,null])"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"(  "password is x"  )", R"("password is [REDACTED]")"},
        {"42", "42"},
        {"   ", ""},
        {"{not json password is x", "{not json password is [REDACTED]"},
        {"\u00a0{\"k\":\"v\"}\u3000", R"({"k":"v"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redact_payload(c.input), c.expected);
    }
}

TEST(RedactPayload, NestingDepth127ParsesAnd128IsFreeText) {
    const auto nested = [](int depth) { return std::string(depth, '[') + "\"password is x\"" + std::string(depth, ']'); };
    const std::string deep_ok = nested(127);
    EXPECT_EQ(redact_payload(deep_ok), std::string(127, '[') + "\"password is [REDACTED]\"" + std::string(127, ']'));
    const std::string too_deep = nested(128);
    // Free text: the assignment-free phrase pass still runs over the raw text.
    EXPECT_EQ(redact_payload(too_deep), std::string(128, '[') + "\"password is [REDACTED]\"" + std::string(128, ']'));
    const std::string object_ok = nested(126) ;
    EXPECT_NE(redact_payload("[" + object_ok + ",{\"sessionId\":1}]").find("[REDACTED]"), std::string::npos);
}

TEST(SafeMemoryText, SingleLineRedactedAndBounded) {
    struct Case {
        std::string input;
        std::size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"Hello world. This is a long text that goes on", 20, "Hello world.\u2026"},
        {"  a\n\n b\t\tc  ", 100, "a b c"},
        {R"({"url":"https://x.test/a?sig=c","z":1})", 200, R"({"url":"[REDACTED_URL])"},
        // A share link's query says how to show the page; a signed or keyed
        // address goes whole.
        {"see https://docs.google.com/document/d/1aB2cD3eF4/edit?usp=sharing now", 200,
         "see https://docs.google.com/document/d/1aB2cD3eF4/edit?usp=sharing now"},
        {"https://open.spotify.com/playlist/3cEYpjA9oz9GiPac4AsH4n?si=e6538d115924de7c", 200,
         "https://open.spotify.com/playlist/3cEYpjA9oz9GiPac4AsH4n?si=e6538d115924de7c"},
        {"get https://b.s3.amazonaws.com/f?X-Amz-Credential=a%2Fb&X-Amz-Date=1 now", 200, "get [REDACTED_URL] now"},
        {"get https://x.test/f?page=2&apikey=abc now", 200, "get [REDACTED_URL] now"},
        {"get https://x.test/f?a=1;sig=abc now", 200, "get [REDACTED_URL] now"},
        {"my password hunter2 ok", 200, "my password [REDACTED] ok"},
        {"", 10, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(safe_memory_text(c.input, c.limit), c.expected);
    }
    EXPECT_EQ(analyzer_safe_text("Hello world. This is long", 8), "Hello wo");
    EXPECT_EQ(analyzer_safe_text("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    EXPECT_EQ(stored_memory_text("  password  is\nhunter2 ", 100), "password is hunter2");
}

TEST(TruncateAtMemoryBoundary, SentenceThenWordThenHardCut) {
    struct Case {
        std::string input;
        std::size_t limit;
        std::string expected;
    };
    const std::string letters(25, 'a');
    const std::vector<Case> cases{
        {"Hello world this is a long text", 10, "Hello\u2026"},
        {letters, 10, std::string(9, 'a') + "\u2026"},
        {" " + letters, 10, " " + std::string(8, 'a') + "\u2026"},
        {"abc", 1, "a"},
        {"abc", 0, ""},
        {"abc", 2, "a\u2026"},
        {"abc", 3, "abc"},
        {"A. bb cc dd ee ff", 12, "A.\u2026"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u2026"},
        {"ab\u3000cdefghij", 6, "ab\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " / " + std::to_string(c.limit));
        EXPECT_EQ(truncate_at_memory_boundary(c.input, c.limit), c.expected);
    }
}

TEST(MemoryKeys, SafeAndAnalyzerKeys) {
    const std::vector<TextCase> safe{
        {"  Hello World!! Preferred-Name  ", "hello_world_preferred-name"},
        {"---", ""},
        {"Ren\u00e9e", "ren_e"},
        {std::string(63, 'a') + "!b", std::string(63, 'a') + "_"},
        {"\u00a0Name\u3000", "name"},
        // Keys of key characters only: nothing replaced, edges and length
        // still cut.
        {"hobby_42", "hobby_42"},
        {"_-Hobby-tea_-", "hobby-tea"},
        {std::string(70, 'k'), std::string(64, 'k')},
    };
    for (const auto& c : safe) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(safe_memory_key(c.input), c.expected);
    }
    EXPECT_EQ(analyzer_safe_key(" Project: Alpha.Beta "), "project:_alpha.beta");
    // Regression (found by fuzzing): bytes that are no UTF-8 passed through
    // the key pattern and into keys.
    EXPECT_EQ(safe_memory_key("no\xff\xfe te"), "no_te");
    EXPECT_EQ(analyzer_safe_key("a\xc3"), "a");
    EXPECT_EQ(safe_memory_text("ok\xff", 10), "ok\ufffd");
    EXPECT_EQ(analyzer_safe_key(std::string(100, 'k')).size(), 80u);
    EXPECT_EQ(stable_id(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_NE(stable_id("a"), stable_id(" a"));
}

TEST(SecretScreens, HighEntropyTokensAndSensitiveBlocks) {
    const std::string lower30 = "abcdefghij0123456789klmnopqrst";
    struct Case {
        std::string token;
        bool secret;
    };
    const std::vector<Case> tokens{
        {lower30, false},
        {"A" + lower30.substr(1), true},
        {std::string(24, 'a') + "==", true},
        {"(A" + lower30.substr(1) + ")", true},
        {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false},
        {"some-lower-case-identifier-with-hyphens", false},
        {"Ab1", false},
    };
    for (const auto& c : tokens) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(looks_like_high_entropy_token(c.token), c.secret);
    }
    EXPECT_TRUE(value_looks_like_secret("path/A" + lower30.substr(1)));
    EXPECT_TRUE(value_looks_like_secret("my api key"));
    EXPECT_FALSE(value_looks_like_secret("   "));
    EXPECT_FALSE(value_looks_like_secret("green tea"));

    EXPECT_EQ(sensitive_memory_block("I live at the end of the road"), "sensitive_profile_category");
    EXPECT_EQ(sensitive_memory_block("my token expired"), "secret_or_credential");
    EXPECT_EQ(sensitive_memory_block("my favourite colour is green"), std::nullopt);
}

// Regression: the free-text redaction knew only bearer, assignment, sk-key
// and JWT shapes, so AWS secrets, Azure keys, OpenSSH key bodies and
// passwords inside URLs reached stored memory and the analyser's queue.
TEST(RedactFreeText, EveryTypedCredentialShapeIsReplaced) {
    for (const auto& sample : talix::test::typed_credentials()) {
        SCOPED_TRACE(sample.label);
        const std::string secret = sample.secret_line();
        for (const std::string& out : {redact_free_text(sample.text), analyzer_safe_text(sample.text, 1200),
                                       safe_memory_text(sample.text, 1200)}) {
            EXPECT_EQ(out.find(secret), std::string::npos) << out;
            EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
        }
        EXPECT_TRUE(value_looks_like_secret(sample.text));
        EXPECT_EQ(sensitive_memory_block(sample.text), "secret_or_credential");
    }
    for (const std::string text : {"commit 3cb0f4f9b6133a167e9d921cca175d5df91aa01b is on main",
                                   "request 123e4567-e89b-12d3-a456-426614174000 failed",
                                   "clone ssh://git@example.com/repo.git into work"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(redact_free_text(text), text);
    }
}

TEST(IdentityQuestions, PhrasesAfterCharacterMapping) {
    struct Case {
        std::string text;
        bool identity;
    };
    const std::vector<Case> cases{
        {"Who am I?", true},
        {"whats my name", true},
        {"Tell me my preferred name", true},
        {"What\u2019s my name", false},
        {"what  is my name", false},
        {"what's the weather", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_identity_question(c.text), c.identity);
    }
}

TEST(NormalizeMemoryText, QuotesApostrophesAndSpaces) {
    EXPECT_EQ(normalize_memory_text("  \"\"I\u2019m  \n here\"  "), "I'm here");
    EXPECT_EQ(normalize_memory_text("\u201cSam\u201d"), "\u201cSam\u201d");
}

}  // namespace text_safety_test
}  // namespace talix::memory::node
