#include "common/credential_shapes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/redaction.h"
#include "common/sensitive_content.h"
#include <re2/re2.h>

#include "support/credential_sample_file.h"
#include "support/credential_samples.h"
#include "support/screen_sample_sets.h"

namespace talix {
namespace credential_shapes_test {

using credential_shapes::contains_credential;
using credential_shapes::redact_credentials;
using test::typed_credentials;

// Text that looks a little like a credential and must stay as it is.
std::vector<std::string> near_misses() {
    return {
        "123e4567-e89b-12d3-a456-426614174000",
        "commit 3cb0f4f9b6133a167e9d921cca175d5df91aa01b fixed it",
        "3CB0F4F9B6133A167E9D921CCA175D5DF91AA01B",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "the bearer of bad news",
        "Bearer tokens expire after an hour",
        "my password manager keeps it",
        "password: ",
        "AKIA is the prefix of an access key",
        "postgres://localhost:5432/app",
        "https://example.com:8443/path?q=1",
        "ssh://git@example.com/repo.git",
        "ghp_ and github_pat_ are GitHub's prefixes",
        "src/memory/folder_import/ImportFolderTest/cases",
        "ThisIsAnOrdinaryCamelCaseIdentifierOfFortyCh",
        "an ordinary sentence about keys, tokens and secrets.",
        "-----BEGIN PUBLIC KEY-----",
        // A SHA-256 is a secret only when a word names it as one.
        "sha256 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "commit 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08 fixed the token refresh",
        "fix token refresh in commit 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "token 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a080a0b",
        "DB_HOST=db.example.com and max_tokens=4096",
        "password_min_length=12",
        "the key-value store and SG.x notes",
        "https://hooks.slack.com/services/ is where Slack hooks live",
        "https://discord.com/api/webhooks/123456789012345678/short",
        "order 123456789:AAB was shipped",
        "sk-",
        // Identifiers a conversation quotes: an MD5, an image digest, a
        // git commit id and a UUID beside the words the new shapes start
        // from.
        "md5 of the file is d41d8cd98f00b204e9800998ecf8427e",
        "image ghcr.io/acme/app@sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
        "secret_santa_2026_list and dp.pt. are names, ya29. is a prefix",
        "request 3f2504e0-4f89-11d3-9a0c-0305e82c3301 at commit 3cb0f4f9b6133a167e9d921cca175d5df91aa01b",
        // Words that say what a password is like, not what it is.
        "the password is required",
        "Your password was incorrect.",
        "my password is too short",
        "the passphrase is stored in the keyring",
        // A sealed secret's data is ciphertext only its cluster opens (a
        // screen of one line at a time cannot know its document's kind).
        "kind: SealedSecret\nmetadata:\n  name: api\nspec:\n  encryptedData:\n    api_token: "
        "AgBy3i4OJSWK+PiTySYZZA9rO43cGDEqT0pX7bWm2Lk9Vd4Rf8Hs1Jc6Qn3Zt5Ye0Ua7Ig2Ob9Xv4Pl6Mk8Nr1Ds3",
        "",
    };
}

TEST(CredentialShapes, TypedCredentialsAreReplacedAndTheRestKept) {
    for (const auto& c : typed_credentials()) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(contains_credential(c.text));
        EXPECT_EQ(redact_credentials(c.text, "[X]"), c.redacted);
    }
}

TEST(CredentialShapes, NearMissesStay) {
    for (const auto& text : near_misses()) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(contains_credential(text));
        EXPECT_EQ(redact_credentials(text, "[X]"), text);
    }
}

TEST(CredentialShapes, SeveralShapesInOneTextAndARejectedRunBeforeAShape) {
    // A 40-character base64 run without a digit fails the AWS secret check;
    // the JWT starting right after its boundary is still found.
    const std::string text =
        "x ABCDEFGHIJKLMNOPQRSTabcdefghijklmnopqrst then AKIAQ3EGRV7K2MDX4PLT and "
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    EXPECT_EQ(redact_credentials(text, "[X]"),
              "x ABCDEFGHIJKLMNOPQRSTabcdefghijklmnopqrst then [X] and [X]");
    // Invalid UTF-8 around a key does not stop the match.
    EXPECT_EQ(redact_credentials("\xff\xfe AKIAQ3EGRV7K2MDX4PLT \xc3", "[X]"), "\xff\xfe [X] \xc3");
}

TEST(CredentialShapes, TableNamesAreUnique) {
    std::set<std::string_view> names;
    for (const auto& shape : credential_shapes::table()) EXPECT_TRUE(names.insert(shape.name).second) << shape.name;
}

// Regression: the free-text redaction and the screen knew only a few shapes,
// so most of these were kept raw. Both now consult the one table.
TEST(CredentialShapes, RedactionAndScreenCatchEveryShape) {
    for (const auto& c : typed_credentials()) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(sanitize_text_value(c.text), REDACTED_TEXT);
        EXPECT_TRUE(sensitive_content::contains_sensitive_content(c.text));
    }
    EXPECT_EQ(sanitize_text_value("commit 3cb0f4f9b6133a167e9d921cca175d5df91aa01b fixed it"),
              "commit 3cb0f4f9b6133a167e9d921cca175d5df91aa01b fixed it");
    EXPECT_FALSE(sensitive_content::contains_sensitive_content("clone ssh://git@example.com/repo.git today"));
}

// Regression: the table knew the vendors it listed and little else, so
// tokens of other vendors, credentials told in prose, signed URLs and key
// files of other tools stayed in clear, and one token lost only an inner
// run. Every format of the sample file is found by its kind and replaced
// whole, the words around it kept; every near-miss stays as it is.
TEST(CredentialShapes, EverySampleFormatIsRedactedWholeAndEveryNearMissKept) {
    for (const auto& row : test::credential_sample_rows("[X]")) {
        SCOPED_TRACE(row.label + ": " + row.text);
        if (!row.secret) {
            EXPECT_FALSE(contains_credential(row.text));
            EXPECT_EQ(redact_credentials(row.text, "[X]"), row.text);
            continue;
        }
        EXPECT_TRUE(contains_credential(row.text));
        EXPECT_EQ(redact_credentials(row.text, "[X]"), row.redacted);
        const std::string shown = redact_credentials_in_text(row.text);
        for (const auto& secret : row.secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
        EXPECT_TRUE(sensitive_content::contains_sensitive_content(row.text));
    }
}

// A group of rows is not searched in a text that holds none of the words
// its rows name, so a row that matched without one would be missed there.
// Every text of the samples that a row with words matches holds one.
TEST(CredentialShapes, EveryMatchOfARowHoldsOneOfTheWordsItNames) {
    std::vector<std::string> texts;
    for (std::string_view path : {std::string_view("tests/common/data/credential_samples.tsv"),
                                  test::screen_sets::FIRST_SET, test::screen_sets::SECOND_SET,
                                  test::screen_sets::THIRD_SET, test::screen_sets::FOURTH_SET})
        for (const auto& row : test::credential_sample_rows("[X]", path)) texts.push_back(row.text);
    for (const auto& c : typed_credentials()) texts.push_back(c.text);
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    std::size_t rows_with_words = 0;
    for (const auto& shape : credential_shapes::table()) {
        if (shape.needs.empty()) continue;
        ++rows_with_words;
        SCOPED_TRACE(shape.name);
        const RE2 row(std::string(shape.pattern), options);
        ASSERT_TRUE(row.ok()) << row.error();
        std::size_t matched = 0;
        for (const std::string& text : texts) {
            if (!RE2::PartialMatch(text, row)) continue;
            ++matched;
            bool holds = false;
            for (std::string_view words = shape.needs; !words.empty() && !holds;) {
                const std::size_t bar = std::min(words.find('|'), words.size());
                holds = text.find(words.substr(0, bar)) != std::string::npos;
                words.remove_prefix(std::min(bar + 1, words.size()));
            }
            EXPECT_TRUE(holds) << text;
        }
        // Each row with words is met by some sample, or this proves nothing of it.
        EXPECT_GT(matched, 0u);
    }
    EXPECT_GT(rows_with_words, 0u);
}

TEST(CredentialShapes, RulesMarkNamesTheRuleSetVersion) {
    EXPECT_EQ(credential_shapes::rules_mark("search_words_screened"),
              "search_words_screened.rules-v" + std::to_string(credential_shapes::RULES_VERSION));
    EXPECT_NE(credential_shapes::rules_mark("a"), credential_shapes::rules_mark("b"));
}

}  // namespace credential_shapes_test
}  // namespace talix
