// The manifest records' strict reader and compact writer, and the content
// addresses and value rules built on them. Golden digests were computed with
// Python's json.dumps(separators=(',',':'), ensure_ascii=False), an
// independent writer of the same form.
#include <gtest/gtest.h>

#include <string>

#include "skills_catalog/content.h"
#include "skills_catalog/records.h"

namespace records_test {

using namespace talix::skills_catalog;

constexpr const char* GOLDEN_MANIFEST =
    "{\"schema\":\"talix.skill.v1\",\"id\":\"demo\",\"version\":\"1.0.0\",\"title\":\"Say \\\"hi\\\"\\t/ é\","
    "\"contentDigest\":\"d3ef506baafa1be2ccd9f0597ee6e2879d2957bbba095b57fa3f9eeba1a3d911\","
    "\"description\":\"Demo \\u0001 skill\x7f\",\"author\":\"Ann\",\"sourceKind\":\"agent\",\"sourceUrl\":null,"
    "\"pinnedCommit\":null,\"license\":\"MIT\",\"trigger\":\"when\",\"targetRuntimes\":[\"claude\"],"
    "\"requiredTools\":[],\"capabilities\":[],\"sandbox\":null,"
    "\"reviewEvidence\":{\"a\":[true,null,\"x\\b\"],\"n\":-5,\"z\":{\"a\":2,\"b\":1}},"
    "\"files\":[{\"path\":\"SKILL.md\",\"sha256\":\"31ca6c61ca3fcc54029a62bd082448b88718b913d24e195794969dd2d123b990\"},"
    "{\"path\":\"docs/é\\tx.md\",\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}]}";

TEST(SkillsCatalogRecords, WrittenFormAndDigestsMatchAnIndependentWriter) {
    // The same manifest given with its members out of order, reviewEvidence
    // members unsorted, absent optionals and a nested "z" given b-then-a.
    const std::string given =
        "{\"files\":[{\"path\":\"SKILL.md\",\"sha256\":\"31ca6c61ca3fcc54029a62bd082448b88718b913d24e195794969dd2d1"
        "23b990\"},{\"sha256\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"path\":\"docs/"
        "\\u00e9\\tx.md\"}],\"reviewEvidence\":{\"z\":{\"b\":1,\"a\":2},\"n\":-5,\"a\":[true,null,\"x\\b\"]},"
        "\"schema\":\"talix.skill.v1\",\"id\":\"demo\",\"version\":\"1.0.0\",\"title\":\"Say \\\"hi\\\"\\t\\/ é\","
        "\"contentDigest\":\"d3ef506baafa1be2ccd9f0597ee6e2879d2957bbba095b57fa3f9eeba1a3d911\",\"description\":"
        "\"Demo \\u0001 skill\\u007f\",\"author\":\"Ann\",\"sourceKind\":\"agent\",\"license\":\"MIT\","
        "\"sourceUrl\":null,\"trigger\":\"when\",\"targetRuntimes\":[\"claude\"]}";
    auto read = read_skill_manifest(given);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->required_tools.empty());
    EXPECT_FALSE(read->source_url.has_value());
    EXPECT_EQ(*write_skill_manifest(*read), GOLDEN_MANIFEST);
    EXPECT_EQ(sha(*write_skill_manifest(*read)), "43764361f6897f033b39beb585408dbdbb758e6ceaf871d79ec54de3b97bccb9");
    EXPECT_EQ(*files_digest(read->files), "d3ef506baafa1be2ccd9f0597ee6e2879d2957bbba095b57fa3f9eeba1a3d911");
    EXPECT_EQ(*skill_version_digest(*read), "40affad9a1438a7e080faf4768cfb22af28b87d1934af27a4a17048f59d2c846");
    EXPECT_EQ(*files_digest({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");  // "[]"

    // Author and review evidence stay out of the version digest; file order does not.
    SkillManifest other = *read;
    other.author = "Bob";
    other.review_evidence = talix::json::Value{{"sensitive", true}};
    EXPECT_EQ(*skill_version_digest(other), *skill_version_digest(*read));
    std::swap(other.files[0], other.files[1]);
    EXPECT_NE(*files_digest(other.files), *files_digest(read->files));

    // The written form reads back to the same record and rewrites byte for byte.
    auto again = read_skill_manifest(GOLDEN_MANIFEST);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *read);

    RuleSubmission rule;
    rule.manifest = RuleManifest{"talix.rules.v1", "r1", "Rule", "project",
                                 "5499befb38dbf3fcc08107141cb2a9e7f42a6aae403361dc3601b8296d7967ea", "p1",
                                 std::nullopt, -7, "standard"};
    rule.body = "Be kind.";
    EXPECT_EQ(*rule_version_digest(rule), "b90a1b0786b6ba97ae198c3f82db7e1425ffc230e28c82fbac5cc079180eeb29");
}

TEST(SkillsCatalogRecords, PositionalFormNeedsEveryField) {
    auto manifest = read_skill_manifest(GOLDEN_MANIFEST);
    ASSERT_TRUE(manifest);
    const auto object = talix::json::Value::parse(GOLDEN_MANIFEST);
    talix::json::Value positional = talix::json::Value::array();
    for (const char* key : {"schema", "id", "version", "title", "contentDigest", "description", "author",
                            "sourceKind", "sourceUrl", "pinnedCommit", "license", "trigger", "targetRuntimes",
                            "requiredTools", "capabilities", "sandbox", "reviewEvidence", "files"}) {
        positional.push_back(object.at(key));
    }
    auto read = read_skill_manifest(positional.dump());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, *manifest);

    talix::json::Value short_form = positional;
    short_form.erase(short_form.size() - 1);
    auto shorter = read_skill_manifest(short_form.dump());
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), "invalid length 17, expected struct SkillManifest with 18 elements at line 1 column " +
                                   std::to_string(short_form.dump().size()));
    talix::json::Value long_form = positional;
    long_form.push_back(1);
    auto longer = read_skill_manifest(long_form.dump());
    ASSERT_FALSE(longer);
    EXPECT_TRUE(longer.error().starts_with("trailing characters at line 1 column ")) << longer.error();
    auto from_value = read_record_value<SkillManifest>(long_form);
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error(), "invalid length 19, expected fewer elements in array");
}

TEST(SkillsCatalogRecords, ReaderRefusesWrongShapes) {
    const std::string files = R"([{"path":"SKILL.md","sha256":"x"}])";
    const std::string base = R"("schema":"s","id":"i","version":"v","title":"t","contentDigest":"c",)"
                             R"("description":"d","author":"a","sourceKind":"agent","trigger":"g","files":)" +
                             files;
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // a prefix of the error
    };
    const Case cases[] = {
        {"a third member in a file", "{" + base.substr(0, base.size() - files.size()) +
                                         R"([{"path":"a","sha256":"b","mode":1}]})",
         "unknown field `mode`, expected `path` or `sha256` at line 1 column"},
        {"unknown member", "{" + base + R"(,"name":"x"})",
         "unknown field `name`, expected one of `schema`, `id`, `version`, `title`, `contentDigest`, `description`, "
         "`author`, `sourceKind`, `sourceUrl`, `pinnedCommit`, `license`, `trigger`, `targetRuntimes`, "
         "`requiredTools`, `capabilities`, `sandbox`, `reviewEvidence`, `files` at line 1 column"},
        {"duplicate member", "{" + base + ",\n\"id\":\"j\"}", "duplicate field `id` at line 2 column 1"},
        {"null list", "{" + base + R"(,"targetRuntimes":null})",
         "invalid type: null, expected a sequence at line 1 column"},
        {"first missing in field order", R"({"schema":"s","version":"v"})", "missing field `id` at line 1 column"},
        {"trailing text", "{" + base + "} x", "trailing characters at line 1 column"},
        {"not a record", "\"text\"", "invalid type: string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_skill_manifest(c.text);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    }
    EXPECT_TRUE(read_skill_manifest("{" + base + "}\n \t"));
    EXPECT_TRUE(read_skill_manifest("{" + base + R"(,"license":null,"sourceUrl":null})"));

    const std::string rule =
        R"({"schema":"talix.rules.v1","id":"r","title":"t","scope":"global","bodyDigest":"d","classification":"standard","priority":)";
    for (const char* priority : {"1.5", "\"5\""}) {
        SCOPED_TRACE(priority);
        auto read = read_rule_manifest(rule + priority + "}");
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with("invalid type: ")) << read.error();
        EXPECT_NE(read.error().find("expected i64"), std::string::npos) << read.error();
    }
    auto ok = read_rule_manifest(rule + "-1000}");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->priority, -1000);
    EXPECT_EQ(*write_rule_manifest(*ok),
              R"({"schema":"talix.rules.v1","id":"r","title":"t","scope":"global","bodyDigest":"d","projectId":null,"sourcePointer":null,"priority":-1000,"classification":"standard"})");

    auto list = read_manifest_files("[]");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST(SkillsCatalogRecords, SafePathTable) {
    struct Case {
        std::string path;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"a/b.md", ""},
        {"setup.pyc", ""},
        {"install.sh.txt", ""},
        {"é/ü.md", ""},
        {std::string(240, 'a'), ""},
        {"", INVALID_PATH},
        {std::string(241, 'a'), INVALID_PATH},
        {"/a", INVALID_PATH},
        {"a/", INVALID_PATH},
        {"a//b", INVALID_PATH},
        {"./a", INVALID_PATH},
        {"a/../b", INVALID_PATH},
        {".git/x", INVALID_PATH},
        {"a/.env", INVALID_PATH},
        {"a\\b", INVALID_PATH},
        {"c:x", INVALID_PATH},
        {"C:x", INVALID_PATH},
        // Regression: a NUL let "SKILL.md\0x" through, which file APIs read as "SKILL.md".
        {std::string("SKILL.md\0x", 10), INVALID_PATH},
        {"x/Package.JSON", INSTALL_HOOK_PATH},
        {"scripts/Install.SH", INSTALL_HOOK_PATH},
        {"x/setup.py", INSTALL_HOOK_PATH},
        {"preinstall/a", INSTALL_HOOK_PATH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = safe_path(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(SkillsCatalogRecords, IdentBoundedTextAndVersionRules) {
    for (const std::string& good : {std::string("a"), std::string("A-1_b.c"), std::string(100, 'x')}) {
        EXPECT_TRUE(ident(good)) << good;
    }
    for (const std::string& bad :
         {std::string(""), std::string(".a"), std::string(".."), std::string("a b"), std::string("a/b"),
          std::string(101, 'x'), std::string("é")}) {
        EXPECT_FALSE(ident(bad)) << bad;
    }
    EXPECT_TRUE(bounded_text(std::string(160, 'a'), 160));
    EXPECT_FALSE(bounded_text(std::string(161, 'a'), 160));
    EXPECT_FALSE(bounded_text("   ", 160));
    EXPECT_FALSE(bounded_text("\u3000\n", 160));  // Unicode white space only
    EXPECT_FALSE(bounded_text(std::string("a\0b", 3), 160));
    EXPECT_TRUE(bounded_text(" a ", 3));
    EXPECT_FALSE(bounded_text(" a ", 2));
    for (const char* good : {"1.0.0", "0.10.2", "1.2.3-beta.1", "1.2.3+build.7"}) EXPECT_TRUE(semantic_version(good)) << good;
    for (const std::string& bad : {std::string("1.2"), std::string("01.2.3"), std::string("v1.2.3"),
                                   std::string("1.2.3.4"), std::string("1..3"), std::string("1.2.3_x"),
                                   "1.2.3-" + std::string(35, 'a')}) {
        EXPECT_FALSE(semantic_version(bad)) << bad;
    }
    EXPECT_TRUE(semantic_version("1.2.3-" + std::string(34, 'a')));  // 40 bytes
}

}  // namespace records_test
