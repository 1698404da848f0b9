// The ledger's credential screen: which names and strings it reports, the
// path it reports them at, and which of several it reports first. Credential
// look-alikes are assembled from pieces so no literal here looks like a key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "memory/cipher/secret_screen.h"

namespace talix::memory::cipher {
namespace secret_screen_test {

using json::Value;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::optional<std::string> screen(const Value& value) { return first_secret_violation(value, "$"); }

// The category a lone string is reported with, or nothing.
std::optional<std::string> category_of(const std::string& text) {
    auto found = screen(Value(text));
    if (!found) return std::nullopt;
    EXPECT_TRUE(found->starts_with("$:")) << *found;
    return found->substr(2);
}

// The path a member is reported at when its value is clean.
std::optional<std::string> member_report(const std::string& key) {
    Value value = Value::object();
    value[key] = "clean";
    return screen(value);
}

std::optional<std::string> screen_json(std::string_view text) {
    auto value = json::parse_strict(text);
    EXPECT_TRUE(value) << value.error();
    return screen(value.value_or(Value()));
}

TEST(SecretScreen, NormalizesKeysToAsciiLettersAndDigits) {
    struct Case {
        std::string key;
        std::string normalized;
        bool sensitive;
    };
    const Case cases[] = {
        {"API_Key", "apikey", true},
        {"api-key", "apikey", true},
        {"apiKey", "apikey", true},
        {"Pass-Word", "password", true},
        {"Set-Cookie", "setcookie", true},
        {"to\xC2\xADken", "token", true},  // a soft hyphen is dropped like any non-ASCII
        {"t\xC3\xB6ken", "tken", false},
        {"x-api-key", "xapikey", false},
        {"tokens", "tokens", false},
        {"passwords", "passwords", false},
        {"Seed2", "seed2", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(normalize_key(c.key), c.normalized);
        EXPECT_EQ(member_report(c.key), c.sensitive ? std::optional<std::string>("$." + c.key) : std::nullopt);
    }
    for (std::string_view name : {"seed", "token", "secret", "apikey", "cookie", "password", "mnemonic", "setcookie",
                                  "passphrase", "privatekey", "credential", "sessionkey", "seedphrase", "bearertoken",
                                  "accesstoken", "clientsecret", "refreshtoken", "encryptionkey", "authorization"}) {
        SCOPED_TRACE(std::string(name));
        Value value = Value::object();
        value[std::string(name)] = nullptr;
        EXPECT_EQ(screen(value), "$." + std::string(name));
    }
}

TEST(SecretScreen, ScreensStringsByMarkerTokenAndShape) {
    const std::string piece10 = "abcDEF12_-";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> category;
    };
    const Case cases[] = {
        {"plain prose", "remember to buy milk", std::nullopt},
        {"empty", "", std::nullopt},
        {"blanks", " \t\xE3\x80\x80 ", std::nullopt},
        {"bearer and a space", "Authorization: Bearer x", "credential-marker"},
        {"bearer in prose", "a BEARER of good news", "credential-marker"},
        {"bearer and a tab", "bearer\tx", std::nullopt},
        {"bearer and a line feed", "bearer\nx", std::nullopt},
        {"bearer at the end, trimmed away", "the bearer ", std::nullopt},
        {"upper-case api key", "API_KEY=abc", "credential-marker"},
        {"password colon", "my Password: hunter", "credential-marker"},
        {"client secret with a space", "Client Secret: x", "credential-marker"},
        {"set-cookie", "Set-Cookie: a=b", "credential-marker"},
        {"pkcs8 block", "-----BEGIN PRIVATE KEY-----\nMIIB", "credential-marker"},
        {"encrypted pkcs8 block", "-----BEGIN ENCRYPTED PRIVATE KEY-----", "credential-marker"},
        {"rsa block", "-----BEGIN RSA PRIVATE KEY-----\nMIIB", std::nullopt},
        {"ec block", "-----BEGIN EC PRIVATE KEY-----", std::nullopt},
        {"aws id, 16 more", "AKIA" + repeat('Q', 10) + "123456", "credential-token"},
        {"aws id, 12 more", "key AKIA" + repeat('7', 12), "credential-token"},
        {"aws id, 11 more", "key AKIA" + repeat('7', 11), std::nullopt},
        {"prefix after a parenthesis", "(ghp_" + repeat('a', 12) + ")", "credential-token"},
        {"prefix after a quotation mark", "\"xoxb-" + repeat('1', 12) + "\"", "credential-token"},
        {"prefix after a bracket and comma", "[x,sk-" + repeat('z', 12) + "]", "credential-token"},
        {"prefix after Unicode white space", "key\xE3\x80\x80sk_proj_" + repeat('z', 12), "credential-token"},
        {"prefix after a letter", "xsk-" + repeat('z', 20), std::nullopt},
        {"prefix after a colon", "key:ghp_" + repeat('a', 20), std::nullopt},
        {"jwt shape", piece10 + "." + piece10 + "." + piece10, "jwt"},
        {"jwt shape with blanks around", "  " + piece10 + "." + piece10 + "." + piece10 + "\n", "jwt"},
        {"jwt piece of 9", piece10 + "." + piece10.substr(1) + "." + piece10, std::nullopt},
        {"jwt piece with =", piece10 + "=." + piece10 + "." + piece10, std::nullopt},
        {"jwt piece with +", piece10 + "." + piece10 + "+." + piece10, std::nullopt},
        {"four pieces", piece10 + "." + piece10 + "." + piece10 + "." + piece10, std::nullopt},
        {"jwt inside a sentence", "token is " + piece10 + "." + piece10 + "." + piece10, std::nullopt},
        {"marker before token", "password=ghp_" + repeat('a', 20), "credential-marker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(category_of(c.text), c.category);
    }

    const std::string prefixes[] = {"sk-", "sk_proj_", "ghp_", "github_pat_", "xoxb-", "xoxp-", "xapp-", "akia"};
    for (const auto& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(category_of(prefix + repeat('a', 11)), std::nullopt);
        EXPECT_EQ(category_of(prefix + repeat('a', 12)), "credential-token");
    }
    const std::string markers[] = {"-----begin private key-----", "-----begin encrypted private key-----",
                                   "authorization: bearer ", "bearer ", "password=", "password:", "passphrase=",
                                   "client_secret=", "client secret:", "api_key=", "api-key:", "refresh_token=",
                                   "access_token=", "set-cookie:"};
    for (const auto& marker : markers) {
        SCOPED_TRACE(marker);
        EXPECT_EQ(category_of("x" + marker + "x"), "credential-marker");
    }
}

TEST(SecretScreen, ReportsTheFirstViolationByPathInByteOrder) {
    struct Case {
        std::string name;
        std::string json;
        std::optional<std::string> violation;
    };
    const Case cases[] = {
        {"sensitive name with null", R"({"password":null})", "$.password"},
        {"sensitive name with an empty string", R"({"Pass-Word":""})", "$.Pass-Word"},
        {"non-sensitive name, clean value", R"({"passwords":"clean"})", std::nullopt},
        {"a before b", R"({"b":{"token":1},"a":["Bearer x"]})", "$.a[0]:credential-marker"},
        {"upper case before lower case", R"({"a":{"secret":1},"B":["bearer x"]})", "$.B[0]:credential-marker"},
        {"ASCII before non-ASCII", R"({"\u00e9":{"token":1},"z":{"seed":2}})", "$.z.seed"},
        {"name found before its value is looked at", R"({"token":{"password":"bearer x"}})", "$.token"},
        {"nested arrays and objects", R"({"data":{"items":[1,"x",{"note":["ok","API_KEY=1"]}]}})",
         "$.data.items[2].note[1]:credential-marker"},
        {"key written as it is", R"({"a.b c":{"Api-Key":1}})", "$.a.b c.Api-Key"},
        {"array at the root", R"(["clean",["also clean","bearer x"]])", "$[1][1]:credential-marker"},
        {"scalars only", R"({"n":1,"f":1.5,"t":true,"z":null,"s":""})", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"empty array", "[]", std::nullopt},
        {"number at the root", "42", std::nullopt},
        {"null at the root", "null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(screen_json(c.json), c.violation);
    }
    // The path given names the value itself.
    EXPECT_EQ(first_secret_violation(Value("bearer x"), "$.proof"), "$.proof:credential-marker");
}

}  // namespace secret_screen_test
}  // namespace talix::memory::cipher
