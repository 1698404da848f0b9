// Skill and rule submission on a real SQLite file: every refusal writes
// nothing, repeats write nothing, publication rules, and two connections
// submitting the same skill at once.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <thread>

#include "catalog_fixture.h"
#include "skills_catalog/submission.h"

namespace submission_test {

using namespace talix::skills_catalog;
using catalog_fixture::OWNER;
using catalog_fixture::reseal;
using catalog_fixture::skill;

class SkillsCatalogSubmission : public catalog_fixture::CatalogDb {};

TEST_F(SkillsCatalogSubmission, RefusalsAtEachLimitWriteNothing) {
    const std::string big(MAX_SKILL_FILE_BYTES, 'a');
    struct Case {
        const char* what;
        std::function<void(SkillSubmission&)> spoil;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"id of 100 bytes", [](auto& s) { s.manifest.id = std::string(100, 'i'); }, ""},
        {"id of 101 bytes", [](auto& s) { s.manifest.id = std::string(101, 'i'); }, FIELDS_OR_LIMITS},
        {"schema", [](auto& s) { s.manifest.schema = "talix.skill.v2"; }, FIELDS_OR_LIMITS},
        {"version of 40 bytes", [](auto& s) { s.manifest.version = "1.0.0-" + std::string(34, 'b'); }, ""},
        {"version of 41 bytes", [](auto& s) { s.manifest.version = "1.0.0-" + std::string(35, 'b'); }, FIELDS_OR_LIMITS},
        {"title of 160 bytes", [](auto& s) { s.manifest.title = std::string(160, 't'); }, ""},
        {"title of 161 bytes", [](auto& s) { s.manifest.title = std::string(161, 't'); }, FIELDS_OR_LIMITS},
        {"description of 2000", [](auto& s) { s.manifest.description = std::string(2000, 'd'); }, ""},
        {"description of 2001", [](auto& s) { s.manifest.description = std::string(2001, 'd'); }, FIELDS_OR_LIMITS},
        {"blank author", [](auto& s) { s.manifest.author = " \t"; }, FIELDS_OR_LIMITS},
        {"trigger of 1000", [](auto& s) { s.manifest.trigger = std::string(1000, 'g'); }, ""},
        {"trigger of 1001", [](auto& s) { s.manifest.trigger = std::string(1001, 'g'); }, FIELDS_OR_LIMITS},
        {"source kind", [](auto& s) { s.manifest.source_kind = "web"; }, FIELDS_OR_LIMITS},
        {"16 runtimes", [](auto& s) { s.manifest.target_runtimes.assign(16, "claude"); }, ""},
        {"17 runtimes", [](auto& s) { s.manifest.target_runtimes.assign(17, "claude"); }, FIELDS_OR_LIMITS},
        {"33 tools", [](auto& s) { s.manifest.required_tools.assign(33, "t"); }, FIELDS_OR_LIMITS},
        {"64 files",
         [](auto& s) {
             for (int i = 1; i < 64; ++i) s.files.push_back({"f" + std::to_string(i) + ".md", "x"});
             reseal(s);
         },
         ""},
        {"65 files",
         [](auto& s) {
             for (int i = 1; i < 65; ++i) s.files.push_back({"f" + std::to_string(i) + ".md", "x"});
             reseal(s);
         },
         FIELDS_OR_LIMITS},
        {"fewer submission files", [](auto& s) { s.manifest.files.push_back({"b.md", sha("")}); }, FIELDS_OR_LIMITS},
        {"github without commit",
         [](auto& s) {
             s.manifest.source_kind = "github";
             s.manifest.source_url = "https://github.com/o/r";
             s.manifest.pinned_commit = std::string(39, 'a');
         },
         GITHUB_SOURCE},
        {"github over plain http",
         [](auto& s) {
             s.manifest.source_kind = "github";
             s.manifest.source_url = "http://github.com/o/r";
             s.manifest.pinned_commit = std::string(40, 'A');
         },
         GITHUB_SOURCE},
        {"github upper-case commit",
         [](auto& s) {
             s.manifest.source_kind = "github";
             s.manifest.source_url = "https://github.com/o/r";
             s.manifest.pinned_commit = std::string(40, 'A');
         },
         ""},
        {"empty path", [](auto& s) { s.files.push_back({"", "x"}); reseal(s); }, INVALID_PATH},
        {"241-byte path", [](auto& s) { s.files.push_back({std::string(241, 'p'), "x"}); reseal(s); }, INVALID_PATH},
        {"backslash", [](auto& s) { s.files.push_back({"a\\b", "x"}); reseal(s); }, INVALID_PATH},
        {"drive", [](auto& s) { s.files.push_back({"c:x", "x"}); reseal(s); }, INVALID_PATH},
        {"absolute", [](auto& s) { s.files.push_back({"/a", "x"}); reseal(s); }, INVALID_PATH},
        {"double slash", [](auto& s) { s.files.push_back({"a//b", "x"}); reseal(s); }, INVALID_PATH},
        {"hidden", [](auto& s) { s.files.push_back({".git/x", "x"}); reseal(s); }, INVALID_PATH},
        {"traversal", [](auto& s) { s.files.push_back({"a/../b", "x"}); reseal(s); }, INVALID_PATH},
        {"NUL in path", [](auto& s) { s.files.push_back({std::string("SKILL.md\0x", 10), "x"}); reseal(s); }, INVALID_PATH},
        {"install hook", [](auto& s) { s.files.push_back({"x/Package.JSON", "x"}); reseal(s); }, INSTALL_HOOK_PATH},
        {"case clash", [](auto& s) { s.files.push_back({"skill.md", "x"}); reseal(s); }, DUPLICATE_FILE},
        {"file and folder",
         [](auto& s) {
             s.files.push_back({"docs", "x"});
             s.files.push_back({"docs/a.md", "x"});
             reseal(s);
         },
         DUPLICATE_FILE},
        {"folder then file",
         [](auto& s) {
             s.files.push_back({"Docs/a.md", "x"});
             s.files.push_back({"docs", "x"});
             reseal(s);
         },
         DUPLICATE_FILE},
        {"misplaced order",
         [](auto& s) {
             s.files.push_back({"a.md", "x"});
             reseal(s);
             std::swap(s.files[0], s.files[1]);
         },
         DUPLICATE_FILE},
        {"file of 262144", [&](auto& s) { s.files.push_back({"big", big}); reseal(s); }, ""},
        {"file of 262145", [&](auto& s) { s.files.push_back({"big", big + "a"}); reseal(s); }, FILE_TOO_LARGE},
        {"package over 2 MiB",
         [&](auto& s) {
             for (int i = 0; i < 8; ++i) s.files.push_back({"b" + std::to_string(i), big});
             reseal(s);
         },
         PACKAGE_TOO_LARGE},
        {"upper-case hash",
         [](auto& s) {
             for (auto& c : s.manifest.files[0].sha256) c = static_cast<char>(std::toupper(c));
             s.manifest.content_digest = *files_digest(s.manifest.files);
         },
         HASH_MISMATCH},
        {"no SKILL.md", [](auto& s) { s.files[0].path = "docs/SKILL.md"; reseal(s); }, SKILL_MD_REQUIRED},
        {"Skill.md only", [](auto& s) { s.files[0].path = "Skill.md"; reseal(s); }, SKILL_MD_REQUIRED},
        {"content digest", [](auto& s) { s.manifest.content_digest = std::string(64, '0'); }, CONTENT_DIGEST_MISMATCH},
        {"manifest of 65537 bytes",
         [](auto& s) { s.manifest.review_evidence = std::string(65536, 'e'); },
         SKILL_METADATA_TOO_LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SkillSubmission s = skill("limits");
        c.spoil(s);
        const auto before = rows();
        auto stored = submit_skill(db(), OWNER, s, "agent-1", false);
        if (c.error.empty()) {
            EXPECT_TRUE(stored) << stored.error();
            // Start each case from an empty catalog again.
            ASSERT_TRUE(db().exec("DROP TRIGGER skill_blob_no_delete; DROP TRIGGER catalog_receipt_no_delete;"
                                  "DELETE FROM skill_versions; DELETE FROM skill_packages; DELETE FROM skill_blobs;"
                                  "DELETE FROM skills_catalog_receipts;"));
            ASSERT_TRUE(initialize_schema(db()));
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), c.error);
            EXPECT_EQ(rows(), before);
        }
    }
}

TEST_F(SkillsCatalogSubmission, StoresRepeatsAndVersions) {
    SkillSubmission s = skill("demo", {{"SKILL.md", "# Demo\n"}, {"docs/a.md", "a"}});
    auto digest = submit_skill(db(), OWNER, s, "agent-1", false);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, *validate_skill(s));
    EXPECT_EQ(text("SELECT trust_state||' '||revision||' '||publisher||' '||IFNULL(active_digest,'-') FROM skill_packages"),
              "pending 1 Agent Ann -");
    EXPECT_EQ(text("SELECT state||' '||created_by FROM skill_versions"), "pending agent-1");
    EXPECT_EQ(text("SELECT kind||' '||detail||' '||actor FROM skills_catalog_receipts"), "propose pending agent-1");
    EXPECT_EQ(text("SELECT files_json FROM skill_versions"), *write_manifest_files(s.manifest.files));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_blobs"), 2);

    // Same bytes from another author or with other (non-sensitive) evidence: same digest, nothing written.
    const auto before = rows();
    SkillSubmission again = s;
    again.manifest.author = "Someone Else";
    again.manifest.review_evidence = talix::json::Value{{"note", "x"}};
    EXPECT_EQ(*submit_skill(db(), OWNER, again, "agent-2", true), *digest);
    EXPECT_EQ(rows(), before);
    // Claiming sensitivity for the stored unmarked version is refused.
    mark_sensitive(again);
    EXPECT_EQ(again.manifest.review_evidence, (talix::json::Value{{"note", "x"}, {"sensitive", true}}));
    auto conflict = submit_skill(db(), OWNER, again, "agent-2", false);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), SENSITIVITY_CONFLICT);

    // One changed byte under the same version number is refused; a new number stores a second version.
    SkillSubmission edited = s;
    edited.files[1].content = "b";
    reseal(edited);
    auto reused = submit_skill(db(), OWNER, edited, "agent-1", false);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), IMMUTABLE_VERSION);
    edited.manifest.version = "1.0.1";
    ASSERT_TRUE(submit_skill(db(), OWNER, edited, "agent-1", false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_blobs"), 3);  // one new blob

    // A skill stored sensitive may be sent again unmarked.
    SkillSubmission marked = skill("marked");
    mark_sensitive(marked);
    ASSERT_TRUE(submit_skill(db(), OWNER, marked, "agent-1", false));
    marked.manifest.review_evidence = nullptr;
    EXPECT_TRUE(submit_skill(db(), OWNER, marked, "agent-1", false));

    SkillSubmission other_kind = skill("demo", {{"SKILL.md", "other"}}, "2.0.0", "native_import");
    auto collision = submit_skill(db(), OWNER, other_kind, "talix-native-import", true);
    ASSERT_FALSE(collision);
    EXPECT_EQ(collision.error(), SOURCE_KIND_COLLISION);
}

TEST_F(SkillsCatalogSubmission, PublishDecision) {
    auto published = submit_skill(db(), OWNER, skill("pub"), "agent-1", true);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(text("SELECT trust_state||' '||revision||' '||active_digest FROM skill_packages WHERE skill_id='pub'"),
              "approved 2 " + *published);
    EXPECT_EQ(text("SELECT kind||' '||detail FROM skills_catalog_receipts"), "publish approved");

    // A skill id marked sensitive, and a revoked package, are held for the owner.
    ASSERT_TRUE(db().exec("INSERT INTO skill_id_sensitivity VALUES ('account.7','held',1,'t')"));
    ASSERT_TRUE(submit_skill(db(), OWNER, skill("held"), "agent-1", true));
    EXPECT_EQ(text("SELECT trust_state||' '||revision||' '||IFNULL(active_digest,'-') FROM skill_packages WHERE "
                   "skill_id='held'"),
              "pending 1 -");
    ASSERT_TRUE(db().exec("UPDATE skill_packages SET trust_state='revoked',active_digest=NULL WHERE skill_id='pub'"));
    ASSERT_TRUE(submit_skill(db(), OWNER, skill("pub", {{"SKILL.md", "v2"}}, "1.1.0"), "agent-1", true));
    EXPECT_EQ(text("SELECT trust_state||' '||revision FROM skill_packages WHERE skill_id='pub'"), "revoked 2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts WHERE kind='propose' AND detail='pending'"), 2);

    // A third-party source never publishes itself, before the database is read.
    SkillSubmission github = skill("gh", {{"SKILL.md", "x"}}, "1.0.0", "github");
    github.manifest.source_url = "https://github.com/o/r";
    github.manifest.pinned_commit = std::string(40, 'a');
    ASSERT_TRUE(db().exec("DROP TABLE skill_id_sensitivity"));
    auto refused = submit_skill(db(), OWNER, github, "agent-1", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SELF_PUBLISH_REFUSED);
}

TEST_F(SkillsCatalogSubmission, TwoConnectionsSubmittingAtOnceKeepOneRow) {
    const SkillSubmission s = skill("race", {{"SKILL.md", "# Race\n"}, {"a.md", std::string(100000, 'r')}});
    constexpr int ROUNDS = 20;
    int idempotent_or_stored = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SkillSubmission each = s;
        each.manifest.version = "1.0." + std::to_string(round);
        std::array<talix::Result<std::string>, 2> results{talix::fail("not run"), talix::fail("not run")};
        std::array<std::thread, 2> threads;
        for (int t = 0; t < 2; ++t) {
            threads[t] = std::thread([&, t] {
                auto db = open_connection();
                if (!db) return;
                results[t] = submit_skill(*db, OWNER, each, "agent-" + std::to_string(t), false);
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& r : results) {
            if (r) {
                ++idempotent_or_stored;
            } else {
                EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
            }
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM skill_versions WHERE semantic_version='" + each.manifest.version + "'"), 1);
    }
    EXPECT_GE(idempotent_or_stored, ROUNDS);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts"), ROUNDS);
}

TEST_F(SkillsCatalogSubmission, RuleChecksAndCollisions) {
    struct Case {
        const char* what;
        std::function<void(RuleSubmission&)> spoil;
        std::string_view error;
    };
    const Case cases[] = {
        {"priority 1000", [](auto& r) { r.manifest.priority = 1000; }, ""},
        {"priority -1000", [](auto& r) { r.manifest.priority = -1000; }, ""},
        {"priority 1001", [](auto& r) { r.manifest.priority = 1001; }, INVALID_RULE},
        {"priority -1001", [](auto& r) { r.manifest.priority = -1001; }, INVALID_RULE},
        {"schema", [](auto& r) { r.manifest.schema = "talix.skill.v1"; }, INVALID_RULE},
        {"global with project", [](auto& r) { r.manifest.project_id = "p"; }, INVALID_RULE},
        {"project without id", [](auto& r) { r.manifest.scope = "project"; }, INVALID_RULE},
        {"classification", [](auto& r) { r.manifest.classification = "secret"; }, INVALID_RULE},
        {"empty pointer", [](auto& r) { r.manifest.source_pointer = ""; }, ""},
        {"pointer of 501", [](auto& r) { r.manifest.source_pointer = std::string(501, 'p'); }, INVALID_RULE},
        {"body of 65536",
         [](auto& r) {
             r.body = std::string(65536, 'b');
             r.manifest.body_digest = sha(r.body);
         },
         ""},
        {"body of 65537",
         [](auto& r) {
             r.body = std::string(65537, 'b');
             r.manifest.body_digest = sha(r.body);
         },
         INVALID_RULE},
        {"body digest", [](auto& r) { r.manifest.body_digest = sha("other"); }, INVALID_RULE},
        {"manifest over 4096 written",
         [](auto& r) {
             // Control characters are written as six-byte escapes.
             r.manifest.source_pointer = std::string(500, '\x01');
             r.manifest.title = std::string(160, '\x01');
         },
         RULE_METADATA_TOO_LARGE},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RuleSubmission r = catalog_fixture::rule("r" + std::to_string(n++));
        c.spoil(r);
        const auto before = rows();
        auto stored = submit_rule(db(), OWNER, r, "agent-1");
        if (c.error.empty()) {
            EXPECT_TRUE(stored) << stored.error();
        } else {
            ASSERT_FALSE(stored);
            EXPECT_EQ(stored.error(), c.error);
            EXPECT_EQ(rows(), before);
        }
    }

    RuleSubmission project = catalog_fixture::rule("proj", "Use tabs.", "project", "p1");
    auto digest = submit_rule(db(), OWNER, project, "agent-1");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(text("SELECT state||' '||classification FROM rule_versions WHERE rule_id='proj'"), "pending standard");
    const auto before = rows();
    EXPECT_EQ(*submit_rule(db(), OWNER, project, "agent-2"), *digest);
    EXPECT_EQ(rows(), before);
    for (auto [scope, id] : {std::pair<std::string, std::optional<std::string>>{"global", std::nullopt},
                             {"project", std::string("p2")}}) {
        RuleSubmission moved = catalog_fixture::rule("proj", "Use spaces.", scope, id);
        auto collided = submit_rule(db(), OWNER, moved, "agent-1");
        ASSERT_FALSE(collided);
        EXPECT_EQ(collided.error(), RULE_COLLISION);
    }
}

}  // namespace submission_test
