#include "common/redaction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/token_shape.h"
#include "support/credential_samples.h"

namespace talix {
namespace redaction_test {

using nlohmann::json;

TEST(SensitiveJsonKey, NormalisedKeyTable) {
    struct Case {
        std::string key;
        bool sensitive;
    };
    const std::vector<Case> cases = {
        {"apiKey", true},
        {"api-key", true},
        {"API Key", true},
        {"x-api-key", true},
        {"api.key", true},
        // No separator at a change of case: "codeverifier" holds no key word.
        {"codeVerifier", false},
        {"code_verifier", true},
        {"code-verifier", true},
        {"setupCode", true},
        {"SYSTEM_PROMPT", true},
        {"maxTokens", true},
        {"sessionSecret", true},
        {"Bearer", true},
        {"name", false},
        {"description", false},
        {"pass_word", false},
        {"", false},
        // One "_" per character, not per byte.
        {"api\xC3\xA9key", true},
        {"api\xE2\x80\x94key", true},
        {"api\xC3\xA9\xC3\xA9key", false},
        // Only ASCII letters are lower-cased: the Kelvin sign is not "k".
        {"API\xE2\x84\xAA" "EY", false},
        // An ill-formed sequence counts as one character.
        {"api\xC3key", true},
        {"api\xF0\x9F\x98key", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.key));
        EXPECT_EQ(is_sensitive_json_key(c.key), c.sensitive);
    }
}

TEST(SanitizeText, CredentialTable) {
    struct Case {
        std::string text;
        bool redacted;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"hello world", false},
        {"Authorization: BEARER abc", true},
        {"bearer x", true},
        {"BEARER\tx", false},  // the marker needs the blank itself
        {"my Password: hunter2", true},
        {"PASSWORD:x", true},
        {"password", false},
        {"reset your password soon", false},
        {"Use the API key here", true},
        {"api_key=1", false},  // not one of this screen's markers
        {"the Setup Code is 1234", true},
        {"CLIENT_SECRET", true},
        {"Refresh_Token", true},
        {"access_token=x", true},
        // Full Unicode lower-casing: the Kelvin sign lowers to "k".
        {"API \xE2\x84\xAA" "EY", true},
        // Prefixes are case-sensitive and only at the very first byte.
        {"sk-abc", true},
        {"sk-", true},
        {"xoxb-123", true},
        {"xox", true},
        {"ghp_abcd", true},
        {"ghp_", true},
        {"SK-abc", false},
        {"sk", false},
        {"ghp", false},
        {"ghpx", false},
        {" sk-abc", false},
        {"task-list", false},
        // JWT shape: three dot-separated URL-safe parts of 12 or more.
        {"aaaaaaaaaaaa.bbbbbbbbbbbb.cccccccccccc", true},
        {"eyJhbGciOiJI-_zI1NiJ9.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f", true},
        {"aaaaaaaaaaa.bbbbbbbbbbbb.cccccccccccc", false},
        {"abcdefgh.ijklmnop.qrstuvwx", false},
        {"Ünïcödé text", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(sanitize_text_value(c.text), c.redacted ? std::string(REDACTED_TEXT) : c.text);
    }
}

TEST(SanitizeText, UnchangedTextKeepsItsExactBytes) {
    // Ill-formed UTF-8 is screened but never rewritten when it passes.
    const std::string raw = "abc\xFF\xC3(def";
    EXPECT_EQ(sanitize_text_value(raw), raw);
}

// Regression: a line that held a key became "[redacted]" whole, and the
// advice in it ("run claude login") was lost with the key.
TEST(RedactCredentialsInText, ReplacesTheSecretAndKeepsTheWords) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // An Anthropic key as its console hands it out: "sk-ant-api03-", 93
    // characters of URL-safe base64 and "AA".
    const std::string anthropic_key =
        "sk-ant-api03-Rk7Vq2Lm9Xc4Zt8Bn1Wd6Hs3Jf0Gp5Ky2Ua7Ie4Oo9Tr1Ew6Qx3Mz8Nc5Lb0Vh2Sj7Dk4Fa9Gl1"
        "Hu6Yi3Tp8Re5Wq0Xo2Zn7Cm4Bv9Ak1Sd6AA";
    const std::vector<Case> cases = {
        {"Invalid API key " + anthropic_key + " was revoked; run claude login",
         "Invalid API key [redacted] was revoked; run claude login"},
        {"OAuth token ya29.a0AfB_byC1dE2fG3hI4jK5lM6nO7pQ8rS9tU0vW1 has expired. Run claude login to sign in again.",
         "OAuth token [redacted] has expired. Run claude login to sign in again."},
        {"Error: password: hunter2hunter2, try again", "Error: password: [redacted], try again"},
        {"api key: abc123def was refused; set a new one with claude setup-token",
         "api key: [redacted] was refused; set a new one with claude setup-token"},
        {"Setup code 4821-9930 is wrong; ask for a new one", "Setup code [redacted] is wrong; ask for a new one"},
        // Key prefixes too short for the table's shapes, as words.
        {"token ghp_abcdefgh12 refused (sk-abc12345).", "token [redacted] refused ([redacted])."},
        // Words that only name a credential, and identifiers, stay.
        {"API key was revoked; run claude login", "API key was revoked; run claude login"},
        {"Bearer token rejected by the server; check your access_token settings",
         "Bearer token rejected by the server; check your access_token settings"},
        {"commit 3cb0f4f9b6133a167e9d921cca175d5df91aa01b not found; run git fetch",
         "commit 3cb0f4f9b6133a167e9d921cca175d5df91aa01b not found; run git fetch"},
        {"xoxo from the build, Ask-me-anything mode is off", "xoxo from the build, Ask-me-anything mode is off"},
        // A label inside a prompt's string: what follows its closing quote
        // is the variable the answer goes to, or the command's next flag.
        {R"(read -rsp "Password: " DB_PASS && echo)", R"(read -rsp "Password: " DB_PASS && echo)"},
        {R"($pw = Read-Host "Password: " -AsSecureString)", R"($pw = Read-Host "Password: " -AsSecureString)"},
        {R"(password: "Zq7+Lm2Pw9Xc" then)", R"(password: "[redacted]" then)"},
        // A type, a format's field, a remark or a status where a value would be.
        {"def login(user: str, password: str) -> Session:", "def login(user: str, password: str) -> Session:"},
        {"Access denied for user 'app'@'db' (using password: YES)", "Access denied for user 'app'@'db' (using password: YES)"},
        {R"(log.Printf("password: %s", masked))", R"(log.Printf("password: %s", masked))"},
        // A key's prefix before a stand-in for the rest.
        {"export OPENAI_API_KEY=sk-proj-\xe2\x80\xa6 in the docs", "export OPENAI_API_KEY=sk-proj-\xe2\x80\xa6 in the docs"},
        {"use ghp_xxxxxxxxxxxx here", "use ghp_xxxxxxxxxxxx here"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact_credentials_in_text(c.text), c.expected);
    }
    // Every shape people paste, in a sentence: the secret goes, the rest of
    // the sentence stays.
    for (const auto& sample : test::typed_credentials()) {
        SCOPED_TRACE(sample.label);
        std::string expected = sample.redacted;
        expected.replace(expected.find("[X]"), 3, REDACTED_TEXT);
        EXPECT_EQ(redact_credentials_in_text(sample.text), expected);
    }
}

TEST(LooksLikeJwt, ShapeTable) {
    struct Case {
        std::string text;
        bool jwt;
    };
    const std::string p12 = "abcdefghijkl";
    const std::vector<Case> cases = {
        {p12 + "." + p12 + "." + p12, true},
        {"A-_0123456789.zzzzzzzzzzzz.ZZZZZZZZZZZZ", true},
        {p12 + "." + p12 + "." + "abcdefghijk", false},
        {p12 + "." + p12 + "." + "abcdefghij=l", false},
        {p12 + "." + p12 + "." + "abcdefghij+l", false},
        {p12 + "." + p12 + "." + p12 + "." + p12, false},
        {p12 + "." + p12 + "." + p12 + ".", false},
        {p12 + "." + p12, false},
        {"." + p12 + "." + p12, false},
        {"", false},
        {"..", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looks_like_jwt(c.text), c.jwt);
    }
}

TEST(SanitizeJson, RedactsUnderSensitiveKeysAndScreensStrings) {
    const json input = {
        {"apiKey", "plain"},
        {"api-key", 42},
        {"API Key", nullptr},
        {"x-api-key", json::array({1, 2})},
        {"codeVerifier", "kept verifier"},
        {"maxTokens", 4096},
        {"credentials", {{"password", {{"nested", "walked? no"}}}, {"note", "Bearer abc"}, {"n", 1.5}}},
        {"list", json::array({"ok", "sk-live-1", true, json::object({{"token", false}}), "xoxb"})},
        {"flag", false},
        {"count", -3},
        {"missing", nullptr},
    };
    const json expected = {
        {"apiKey", "[redacted]"},
        {"api-key", "[redacted]"},
        {"API Key", "[redacted]"},
        {"x-api-key", "[redacted]"},
        {"codeVerifier", "kept verifier"},
        {"maxTokens", "[redacted]"},
        {"credentials", {{"password", "[redacted]"}, {"note", "[redacted]"}, {"n", 1.5}}},
        {"list", json::array({"ok", "[redacted]", true, json::object({{"token", "[redacted]"}}), "[redacted]"})},
        {"flag", false},
        {"count", -3},
        {"missing", nullptr},
    };
    const json output = sanitize_json_value(input);
    EXPECT_EQ(output, expected);

    // Keys stay as written and in the same byte-wise order.
    std::vector<std::string> in_keys, out_keys;
    for (const auto& item : input.items()) in_keys.push_back(item.key());
    for (const auto& item : output.items()) out_keys.push_back(item.key());
    EXPECT_EQ(in_keys, out_keys);
}

TEST(SanitizeJson, ScalarsAtTheTop) {
    struct Case {
        json input, expected;
    };
    const std::vector<Case> cases = {
        {"sk-abc", "[redacted]"},
        {"hello", "hello"},
        {nullptr, nullptr},
        {true, true},
        {12, 12},
        {18446744073709551615ULL, 18446744073709551615ULL},
        {-0.5, -0.5},
        {json::array(), json::array()},
        {json::object(), json::object()},
        // A binary value cannot be screened, so it is not passed through.
        {json::binary({1, 2, 3}), "[redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(sanitize_json_value(c.input), c.expected);
    }
}

// `levels` arrays around `leaf`; built by moving so deep values stay linear.
json nest(std::size_t levels, json leaf) {
    for (std::size_t i = 0; i < levels; ++i) {
        json wrapper = json::array();
        wrapper.push_back(std::move(leaf));
        leaf = std::move(wrapper);
    }
    return leaf;
}

TEST(SanitizeJson, DepthCapRedactsWhatItWillNotWalk) {
    // MAX_SANITIZE_DEPTH nested arrays are walked in full.
    EXPECT_EQ(sanitize_json_value(nest(MAX_SANITIZE_DEPTH, "hello")), nest(MAX_SANITIZE_DEPTH, "hello"));
    EXPECT_EQ(sanitize_json_value(nest(MAX_SANITIZE_DEPTH, "sk-1")), nest(MAX_SANITIZE_DEPTH, "[redacted]"));
    // One level more: the array at the cap is replaced whole, harmless or not.
    EXPECT_EQ(sanitize_json_value(nest(MAX_SANITIZE_DEPTH + 1, "hello")),
              nest(MAX_SANITIZE_DEPTH, "[redacted]"));

    // Objects count as levels too.
    json object_chain = "sk-deep";
    for (std::size_t i = 0; i < MAX_SANITIZE_DEPTH + 1; ++i) object_chain = json{{"child", std::move(object_chain)}};
    json walked = sanitize_json_value(std::move(object_chain));
    const json* cursor = &walked;
    for (std::size_t i = 0; i < MAX_SANITIZE_DEPTH; ++i) cursor = &cursor->at("child");
    EXPECT_EQ(*cursor, "[redacted]");
}

TEST(SanitizeJson, HostileNestingDoesNotExhaustTheStack) {
    constexpr std::size_t LEVELS = 200000;
    json walked = sanitize_json_value(nest(LEVELS, "sk-secret"));
    const json* cursor = &walked;
    std::size_t depth = 0;
    while (cursor->is_array()) {
        cursor = &cursor->at(0);
        ++depth;
    }
    EXPECT_EQ(depth, MAX_SANITIZE_DEPTH);
    EXPECT_EQ(*cursor, "[redacted]");
}

}  // namespace redaction_test
}  // namespace talix
