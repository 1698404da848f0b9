// Agent proposals normalised into submissions: the defaults and evidence of
// the simple form, the front-matter subset, the claims of the canonical form,
// and each refusal in step order.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "skills_catalog/content.h"
#include "skills_catalog/proposal.h"
#include "skills_catalog/submission.h"

namespace proposal_test {

using namespace talix::skills_catalog;
using talix::json::Value;

Value request_with(Value manifest) { return Value{{"manifest", std::move(manifest)}}; }

TEST(SkillsCatalogProposal, DescriptionOnlyProposal) {
    auto s = normalize_agent_proposal(request_with(Value{{"name", "Ünïcode Helper!"}, {"description", "Helps. A lot."}}),
                                      "agent-1", "Laptop key");
    ASSERT_TRUE(s) << s.error();
    const SkillManifest& m = s->manifest;
    EXPECT_EQ(m.id, "n-code-helper");  // never a leading "-"
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_EQ(m.title, "Ünïcode Helper!");
    EXPECT_EQ(m.author, "Laptop key");
    EXPECT_EQ(m.source_kind, "agent");
    EXPECT_EQ(m.trigger, "Helps");
    EXPECT_EQ(m.target_runtimes, (std::vector<std::string>{"claude", "codex", "grok", "cursor", "dizido"}));
    ASSERT_EQ(s->files.size(), 1u);
    EXPECT_EQ(s->files[0].path, "SKILL.md");
    EXPECT_EQ(s->files[0].content,
              "---\nname: n-code-helper\ndescription: \"Helps. A lot.\"\n---\n\n# Ünïcode Helper!\n\nHelps. A lot.\n");
    EXPECT_EQ(m.review_evidence, (Value{{"agentId", "agent-1"},
                                        {"claimedAuthor", nullptr},
                                        {"descriptionOnly", true},
                                        {"ignoredKeys", Value::array()}}));
    EXPECT_TRUE(validate_skill(*s)) << validate_skill(*s).error();

    // The same manifest as a JSON text normalises identically.
    auto from_text = normalize_agent_proposal(
        request_with(Value(R"({"name":"Ünïcode Helper!","description":"Helps. A lot."})")), "agent-1", "Laptop key");
    ASSERT_TRUE(from_text);
    EXPECT_EQ(*from_text, *s);
}

TEST(SkillsCatalogProposal, SkillTextWithFrontMatterAndFiles) {
    const std::string md = "---\r\nname: 'Deploy \"it\"'\ndescription: >\n  first line\n\tsecond line\ntitle: x\n"
                           "# a comment\n\ntags: [a, b]\ntitle: \"Deploy \\n\"\n---\nBody\n";
    Value manifest{{"skill", md}, {"content", 5}, {"tags", "t"}, {"schema", "other"}, {"Name", "x"},
                   {"author", "Claimed"}, {"targetRuntimes", Value::array({"codex"})}, {"version", "2.0.0"}};
    Value request = request_with(manifest);
    request["files"] = Value::array({Value{{"path", "docs/a.md"}, {"content", "A"}}, Value::array({"b.md", "B"})});
    auto s = normalize_agent_proposal(request, "agent-2", "Key");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->manifest.id, "deploy-it");
    EXPECT_EQ(s->manifest.title, "Deploy \\n");  // outer quotes only, escapes kept
    EXPECT_EQ(s->manifest.description, "first line second line");
    EXPECT_EQ(s->manifest.version, "2.0.0");
    EXPECT_EQ(s->manifest.target_runtimes, std::vector<std::string>{"codex"});
    ASSERT_EQ(s->files.size(), 3u);
    EXPECT_EQ(s->files[0], (SkillFile{"SKILL.md", md}));  // front matter kept in the stored text
    EXPECT_EQ(s->files[2], (SkillFile{"b.md", "B"}));
    EXPECT_EQ(s->manifest.files[1].sha256, sha("A"));
    EXPECT_EQ(s->manifest.review_evidence, (Value{{"agentId", "agent-2"},
                                                  {"claimedAuthor", "Claimed"},
                                                  {"descriptionOnly", false},
                                                  {"ignoredKeys", Value::array({"Name", "schema", "tags"})}}));
    EXPECT_TRUE(validate_skill(*s)) << validate_skill(*s).error();

    // A "|" block joins with line feeds; an unindented line after it is read as a key again.
    auto literal = read_front_matter("---\ndescription: |\n  one\n  two\nname: n\n---\n");
    ASSERT_TRUE(literal) << literal.error();
    EXPECT_EQ(literal->description, "one\ntwo");
    EXPECT_EQ(literal->name, "n");
    auto none = read_front_matter("# no front matter\n---\n");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->name);
}

TEST(SkillsCatalogProposal, FrontMatterLineBudget) {
    const auto front = [](int lines_before_close, bool block) {
        std::string text = "---\n";
        if (block) text += "description: >\n  a\n  b\n  c\n";
        for (int i = block ? 1 : 0; i < lines_before_close; ++i) text += "k: v\n";
        return text + "---\n";
    };
    EXPECT_TRUE(read_front_matter(front(79, false)));   // closing line is the 80th
    EXPECT_FALSE(read_front_matter(front(80, false)));  // closing line would be the 81st
    EXPECT_TRUE(read_front_matter(front(79, true)));    // block lines are not counted
    EXPECT_EQ(read_front_matter(front(80, false)).error(), "invalid_catalog_request: unterminated YAML front matter");
    EXPECT_EQ(read_front_matter("---\nname: x\n").error(), "invalid_catalog_request: unterminated YAML front matter");
    for (const char* value : {"null", "~", "[a, b]", "{a: b}", "&x", "*x", "!tag", "|x", ">x", "#x"}) {
        SCOPED_TRACE(value);
        for (const char* key : {"name", "title", "description"}) {
            auto read = read_front_matter(std::string("---\n") + key + ": " + value + "\n---\n");
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), "invalid_catalog_request: unsupported YAML front matter");
        }
        EXPECT_TRUE(read_front_matter(std::string("---\nother: ") + value + "\n---\n"));
    }
    EXPECT_EQ(read_front_matter("---\nno colon here\n---\n").error(),
              "invalid_catalog_request: unsupported YAML front matter");
}

TEST(SkillsCatalogProposal, CanonicalFormKeepsClaimsAsEvidence) {
    SkillManifest m;
    m.schema = "talix.skill.v1";
    m.id = "gh-skill";
    m.version = "1.0.0";
    m.title = "T";
    m.description = "D";
    m.author = "Mallory";
    m.source_kind = "github";
    m.source_url = "https://github.com/o/r";
    m.pinned_commit = std::string(40, 'a');
    m.trigger = "t";
    m.review_evidence = Value{{"sensitive", false}};
    m.files = {ManifestFile{"SKILL.md", sha("x")}};
    m.content_digest = *files_digest(m.files);
    Value request = request_with(talix::dispatcher::to_plain(m));
    request["files"] = Value::array({Value{{"path", "SKILL.md"}, {"content", "x"}}});
    auto s = normalize_agent_proposal(request, "agent-3", "Key 3");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->manifest.source_kind, "agent");
    EXPECT_EQ(s->manifest.author, "Key 3");
    EXPECT_FALSE(s->manifest.source_url);
    EXPECT_FALSE(s->manifest.pinned_commit);
    EXPECT_EQ(s->manifest.review_evidence,
              (Value{{"agentId", "agent-3"},
                     {"claimedAuthor", "Mallory"},
                     {"claimedOrigin",
                      Value{{"pinnedCommit", std::string(40, 'a')}, {"sourceKind", "github"},
                            {"sourceUrl", "https://github.com/o/r"}}},
                     {"submittedEvidence", Value{{"sensitive", false}}}}));
    EXPECT_TRUE(validate_skill(*s));
}

TEST(SkillsCatalogProposal, RefusalsInStepOrder) {
    const Value files_ok = Value::array({Value{{"path", "a.md"}, {"content", "A"}}});
    Value canonical{{"schema", "talix.skill.v1"}, {"notes", 1}};
    struct Case {
        const char* what;
        Value request;
        const char* error;
    };
    const Case cases[] = {
        {"no manifest", Value{{"files", files_ok}}, "invalid_catalog_request: manifest is required"},
        {"text not JSON", request_with("{nope"), "invalid_catalog_request: manifest string must contain a JSON object"},
        {"array", request_with(Value::array()), "invalid_catalog_request: manifest must be an object or JSON string"},
        {"number", request_with(5), "invalid_catalog_request: manifest must be an object or JSON string"},
        {"text holding a number", request_with("5"), "invalid_catalog_request: manifest must be an object or JSON string"},
        {"canonical extra member", Value{{"manifest", canonical}, {"files", files_ok}},
         "invalid_catalog_request: canonical skill package is invalid"},
        {"canonical without files", request_with(Value{{"schema", "talix.skill.v1"}}),
         "invalid_catalog_request: canonical skill package is invalid"},
        {"front matter before name", request_with(Value{{"name", "n"}, {"description", "d"}, {"body", "---\nname: ~\n---"}}),
         "invalid_catalog_request: unsupported YAML front matter"},
        {"unterminated front matter", request_with(Value{{"markdown", "---\nname: n\n"}}),
         "invalid_catalog_request: unterminated YAML front matter"},
        {"empty object", request_with(Value::object()), "invalid_catalog_request: manifest name is required"},
        {"blank name", request_with(Value{{"name", "  "}, {"description", "d"}}),
         "invalid_catalog_request: manifest name is required"},
        {"no description", request_with(Value{{"name", "n"}}), "invalid_catalog_request: manifest description is required"},
        {"punctuation name", request_with(Value{{"name", "!!"}, {"description", "d"}}),
         "invalid_catalog_request: manifest name cannot form a valid skill id"},
        {"101-letter name", request_with(Value{{"name", std::string(101, 'a')}, {"description", "d"}}),
         "invalid_catalog_request: manifest name cannot form a valid skill id"},
        {"files not array", Value{{"manifest", Value{{"name", "n"}, {"description", "d"}}}, {"files", "x"}},
         "invalid_catalog_request: files must be an array of path and content objects"},
        {"file with extra member",
         Value{{"manifest", Value{{"name", "n"}, {"description", "d"}}},
               {"files", Value::array({Value{{"path", "a"}, {"content", "b"}, {"mode", 1}}})}},
         "invalid_catalog_request: files must be an array of path and content objects"},
        {"runtimes text", request_with(Value{{"name", "n"}, {"description", "d"}, {"targetRuntimes", "codex"}}),
         "invalid_catalog_request: targetRuntimes must be an array of strings"},
        {"runtime unknown",
         request_with(Value{{"name", "n"}, {"description", "d"}, {"targetRuntimes", Value::array({"vim"})}}),
         "invalid_catalog_request: targetRuntimes contains an unsupported runtime"},
        {"author too long", request_with(Value{{"name", "n"}, {"description", "d"}, {"author", std::string(161, 'a')}}),
         "invalid_catalog_request: claimed author is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = normalize_agent_proposal(c.request, "agent", "label");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.error);
    }
    auto empty_runtimes =
        normalize_agent_proposal(request_with(Value{{"name", "n"}, {"description", "d"}, {"targetRuntimes", Value::array()}}),
                                 "agent", "label");
    ASSERT_TRUE(empty_runtimes);
    EXPECT_TRUE(empty_runtimes->manifest.target_runtimes.empty());
    // A proposal that normalises can still fail validation: a second SKILL.md.
    Value twice{{"manifest", Value{{"name", "n"}, {"description", "d"}, {"content", "x"}}},
                {"files", Value::array({Value{{"path", "SKILL.md"}, {"content", "y"}}})}};
    auto duplicated = normalize_agent_proposal(twice, "agent", "label");
    ASSERT_TRUE(duplicated);
    EXPECT_EQ(validate_skill(*duplicated).error(), DUPLICATE_FILE);
}

TEST(SkillsCatalogProposal, BoundedTrigger) {
    EXPECT_EQ(bounded_trigger("  Build it. Then ship."), "Build it");
    EXPECT_EQ(bounded_trigger(". Starts with a period"), ". Starts with a period");
    EXPECT_EQ(bounded_trigger("Line one\nline two"), "Line one");
    std::string long_text;
    while (long_text.size() < 1500) long_text += "é";
    const auto cut = bounded_trigger(long_text);
    EXPECT_EQ(cut.size(), 1000u);
    EXPECT_EQ(bounded_trigger("a" + long_text).size(), 999u);  // never half a character
}

}  // namespace proposal_test
