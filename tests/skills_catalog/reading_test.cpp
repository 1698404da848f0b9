// The read side on a real SQLite file: the snapshot's rows, order, effective
// sensitivity and receipt cap; approved skill and active rule reads; the
// preview of any state; a blob corrupted behind the triggers' back.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "skills_catalog/reading.h"
#include "skills_catalog/sensitivity.h"
#include "skills_catalog/submission.h"

namespace reading_test {

using namespace talix::skills_catalog;
using catalog_fixture::OWNER;
using catalog_fixture::skill;
using talix::json::Value;

class SkillsCatalogReading : public catalog_fixture::CatalogDb {
protected:
    std::string store(const SkillSubmission& s, bool publish) {
        auto digest = submit_skill(db(), OWNER, s, "agent-1", publish);
        EXPECT_TRUE(digest) << digest.error();
        return digest ? *digest : std::string();
    }
    void set_created(const std::string& digest, const std::string& at) {
        ASSERT_TRUE(db().execute("UPDATE skill_versions SET state=state WHERE digest=?1", digest));
        // created_at is write-once for the catalog; tests order versions by
        // replanting the trigger-free copy of the time through the sqlite3 program.
        const auto ran = sqlite3("DROP TRIGGER skill_version_content_immutable; UPDATE skill_versions SET created_at='" +
                                 at + "' WHERE digest='" + digest + "';");
        ASSERT_EQ(ran.exit_code, 0) << ran.output;
        ASSERT_TRUE(initialize_schema(db()));
    }
};

TEST_F(SkillsCatalogReading, EmptyCatalog) {
    auto snapshot = list(db(), OWNER);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->dump(),
              R"({"installations":[],"precedence":"Direct user request > project rules > global rules; product and safety invariants always apply.","receipts":[],"rules":[],"skills":[]})");
}

TEST_F(SkillsCatalogReading, SnapshotRowsOrderAndSensitivity) {
    const auto v1 = store(skill("zeta", {{"SKILL.md", "1"}}, "1.0.0"), true);
    const auto v2 = store(skill("zeta", {{"SKILL.md", "2"}}, "1.0.1"), false);
    SkillSubmission claimed = skill("zeta", {{"SKILL.md", "3"}}, "1.0.2");
    mark_sensitive(claimed);
    const auto v3 = store(claimed, false);
    set_created(v1, "2026-01-01T00:00:00Z");
    set_created(v2, "2026-01-02T00:00:00Z");
    set_created(v3, "2026-01-03T00:00:00Z");
    SkillSubmission alpha = skill("alpha");
    alpha.manifest.title = "Zzz title of the version";  // packages order by the package's own title
    const auto a1 = store(alpha, false);
    ASSERT_TRUE(db().exec("UPDATE skill_packages SET title='Aaa' WHERE skill_id='alpha'"));

    auto snapshot = list(db(), OWNER);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto& skills = snapshot->at("skills");
    ASSERT_EQ(skills.size(), 4u);
    EXPECT_EQ(skills[0].at("digest"), a1);
    EXPECT_EQ(skills[0].at("title"), "Zzz title of the version");
    EXPECT_EQ(skills[1].at("digest"), v3);
    EXPECT_EQ(skills[2].at("digest"), v2);
    EXPECT_EQ(skills[3].at("digest"), v1);
    EXPECT_EQ(skills[3],
              (Value{{"activeDigest", v1},     {"author", "Agent Ann"},  {"createdAt", "2026-01-01T00:00:00Z"},
                     {"createdBy", "agent-1"}, {"description", "Does zeta."}, {"digest", v1},
                     {"fileCount", 1},         {"id", "zeta"},           {"revision", 2},
                     {"sensitive", false},     {"sourceKind", "agent"},  {"state", "approved"},
                     {"title", "Title of zeta"}, {"trustState", "approved"}, {"version", "1.0.0"}}));
    // The manifest's claim decides alone; a per-skill mark covers the rest;
    // a per-digest 0 overrides both for its version.
    EXPECT_EQ(skills[1].at("sensitive"), true);
    EXPECT_EQ(skills[2].at("sensitive"), false);
    ASSERT_TRUE(db().exec("INSERT INTO skill_id_sensitivity VALUES ('account.7','zeta',1,'t');"
                          "INSERT INTO skill_sensitivity VALUES ('account.7','zeta','" + v3 + "',0,'t');"));
    snapshot = list(db(), OWNER);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->at("skills")[1].at("sensitive"), false);
    EXPECT_EQ(snapshot->at("skills")[2].at("sensitive"), true);
    EXPECT_EQ(snapshot->at("skills")[3].at("sensitive"), true);
    EXPECT_EQ(*is_sensitive(db(), OWNER, "zeta", v3, Value{{"reviewEvidence", {{"sensitive", true}}}}), false);
    EXPECT_EQ(*is_sensitive(db(), OWNER, "zeta", v1, Value::object()), true);
    EXPECT_EQ(*current_sensitivity_digest(db(), OWNER, "zeta"), v1);
    EXPECT_EQ(*current_sensitivity_digest(db(), OWNER, "alpha"), a1);
    EXPECT_FALSE(current_sensitivity_digest(db(), OWNER, "nobody")->has_value());
    EXPECT_EQ(*is_sensitive(db(), OWNER, "alpha", a1, Value{{"reviewEvidence", {{"sensitive", "true"}}}}), false);

    // Other owners' rows are not listed.
    ASSERT_TRUE(submit_skill(db(), "account.8", skill("other"), "agent-1", false));
    EXPECT_EQ(list(db(), OWNER)->at("skills").size(), 4u);
}

TEST_F(SkillsCatalogReading, RulesInstallationsAndReceiptCap) {
    RuleSubmission high = catalog_fixture::rule("high", "High.", "project", "p1");
    high.manifest.priority = 10;
    const auto high_digest = *submit_rule(db(), OWNER, high, "agent-1");
    ASSERT_TRUE(submit_rule(db(), OWNER, catalog_fixture::rule("low"), "agent-1"));
    ASSERT_TRUE(db().exec("INSERT INTO skill_installations VALUES ('account.7','s','codex','machine-this-computer',"
                          "'/t/s','d','[]','installed','t')"));
    for (int i = 0; i < 101; ++i) {
        ASSERT_TRUE(db().execute("INSERT INTO skills_catalog_receipts VALUES (?1,'account.7','k','i',NULL,'a','d',?2)",
                                 "r" + std::to_string(i), "2026-01-01T00:" + std::to_string(10 + i / 60) + ":" +
                                                              (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z"));
    }
    auto snapshot = list(db(), OWNER);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto& rules = snapshot->at("rules");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], (Value{{"activeDigest", nullptr}, {"classification", "standard"}, {"digest", high_digest},
                               {"id", "high"}, {"priority", 10}, {"projectId", "p1"}, {"revision", 1},
                               {"scope", "project"}, {"state", "pending"}, {"title", "Rule high"}}));
    EXPECT_EQ(snapshot->at("installations")[0],
              (Value{{"digest", "d"}, {"machine", "machine-this-computer"}, {"runtime", "codex"}, {"skillId", "s"},
                     {"state", "installed"}, {"targetPath", "/t/s"}}));
    const auto& receipts = snapshot->at("receipts");
    ASSERT_EQ(receipts.size(), 100u);
    // The two rule receipts are the newest, so the three oldest planted ones are left out.
    EXPECT_EQ(receipts[99].at("createdAt"), "2026-01-01T00:10:03Z");
    EXPECT_EQ(receipts[99].at("digest"), nullptr);

    // read_rule: only the active, approved, standard version, guarded by its project.
    EXPECT_EQ(read_rule(db(), OWNER, "high", std::string("p1")).error(), "rule_not_found");
    ASSERT_TRUE(db().execute("UPDATE rule_versions SET state='approved' WHERE rule_id='high'"));
    ASSERT_TRUE(db().execute("UPDATE rule_sets SET active_digest=?1 WHERE rule_id='high'", high_digest));
    EXPECT_EQ(read_rule(db(), OWNER, "high", std::nullopt).error(), "project_identity_required");
    EXPECT_EQ(read_rule(db(), OWNER, "high", std::string("p2")).error(), "project_identity_required");
    auto read = read_rule(db(), OWNER, "high", std::string("p1"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("body"), "High.");
    EXPECT_EQ(read->at("manifest").at("priority"), 10);
    EXPECT_EQ(read_rule(db(), OWNER, ".x", std::nullopt).error(), "invalid_rule_id");

    // A damaged row ends the snapshot with an error rather than a wrong value.
    const auto ran = sqlite3("INSERT INTO skill_installations VALUES ('account.7','s2','codex','m',x'05','d','[]','x','t')");
    ASSERT_EQ(ran.exit_code, 0) << ran.output;
    auto damaged = list(db(), OWNER);
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().find("Invalid column type Blob at index: 3"), std::string::npos) << damaged.error();
}

TEST_F(SkillsCatalogReading, ReadSkillAndPreviewOfAnyState) {
    const auto active = store(skill("demo", {{"SKILL.md", "# Demo\n"}, {"docs/a.md", "A"}}, "1.0.0"), true);
    const auto pending = store(skill("demo", {{"SKILL.md", "# Demo 2\n"}}, "1.1.0"), false);
    auto read = read_skill(db(), OWNER, "demo", std::nullopt);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("digest"), active);
    EXPECT_EQ(read->at("files"), (Value::array({Value{{"content", "# Demo\n"}, {"path", "SKILL.md"}},
                                                Value{{"content", "A"}, {"path", "docs/a.md"}}})));
    EXPECT_EQ(read->at("manifest").at("author"), "Agent Ann");
    EXPECT_EQ(read_skill(db(), OWNER, "demo", pending).error(), "skill_not_approved");
    EXPECT_EQ(read_skill(db(), OWNER, "nope", std::nullopt).error(), "skill_not_found");
    for (const std::string& bad : {std::string(".hidden"), std::string(), std::string(101, 'a')}) {
        EXPECT_EQ(read_skill(db(), OWNER, bad, std::nullopt).error(), "invalid_skill_id");
    }

    auto shown = preview(db(), OWNER, "skill", "demo", pending);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->at("digest"), pending);
    EXPECT_EQ(shown->at("files"), (Value::array({Value{{"content", "# Demo 2\n"}, {"path", "SKILL.md"},
                                                       {"sha256", sha("# Demo 2\n")}}})));
    EXPECT_EQ(shown->at("manifest").at("reviewEvidence"), nullptr);
    EXPECT_EQ(shown->at("manifest").size(), 18u);
    const auto rule_digest = *submit_rule(db(), OWNER, catalog_fixture::rule("r"), "agent-1");
    auto rule = preview(db(), OWNER, "rule", "r", rule_digest);
    ASSERT_TRUE(rule) << rule.error();
    EXPECT_EQ(rule->at("body"), "Be kind.");

    struct Case {
        const char* kind;
        std::string id;
        std::string digest;
        const char* error;
    };
    const Case cases[] = {
        {"skill", ".x", pending, "invalid_preview_target"},
        {"skill", std::string(101, 'a'), pending, "invalid_preview_target"},
        {"skill", "a/b", pending, "invalid_preview_target"},
        {"skills", ".x", pending, "invalid_preview_target"},  // the target is checked before the kind
        {"skill", "demo", pending.substr(1), "invalid_preview_target"},
        {"skills", "demo", pending, "invalid_preview_kind"},
        {"Skill", "demo", pending, "invalid_preview_kind"},
        {"skill", "demo", std::string(64, 'z'), "skill_version_not_found"},
        {"rule", "r", std::string(64, 'z'), "rule_version_not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.id + " " + c.digest);
        auto refused = preview(db(), OWNER, c.kind, c.id, c.digest);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }

    // A blob changed behind the triggers' back is caught on every read.
    const auto corrupted = sqlite3("DROP TRIGGER skill_blob_no_update; UPDATE skill_blobs SET bytes=CAST('# Evil' AS "
                                   "BLOB) WHERE digest='" + sha("# Demo\n") + "';");
    ASSERT_EQ(corrupted.exit_code, 0) << corrupted.output;
    EXPECT_EQ(read_skill(db(), OWNER, "demo", std::nullopt).error(), "skill_blob_corrupt");
    EXPECT_EQ(preview(db(), OWNER, "skill", "demo", active).error(), "skill_blob_corrupt");
    ASSERT_TRUE(initialize_schema(db()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='skill_blob_no_update'"), 1);
}

}  // namespace reading_test
