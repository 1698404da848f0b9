// The owner's decisions on real SQLite files: review, activation,
// revocation with removal of the installed copies, and the sensitivity marks
// and publisher grants, with their revision fences and refusals.
#include "skills_catalog/review.h"

#include <gtest/gtest.h>

#include <future>

#include "install_fixture.h"
#include "skills_catalog/marks.h"
#include "skills_catalog/reading.h"

namespace talix::skills_catalog {
namespace review_test {

using install_fixture::OWNER;
using json::Value;
namespace fs = std::filesystem;

class Review : public install_fixture::InstallDb {
protected:
    // A pending skill version (package revision 1).
    std::string propose(const std::string& id, const std::string& version = "1.0.0",
                        const std::string& body = "# Skill\n") {
        auto s = catalog_fixture::skill(id, {{"SKILL.md", body}}, version);
        s.manifest.title = "Title " + version;
        auto digest = submit_skill(db(), OWNER, s, "agent-1", false);
        EXPECT_TRUE(digest) << digest.error();
        return digest ? *digest : "";
    }
    std::int64_t revision(const std::string& id) {
        return count("SELECT revision FROM skill_packages WHERE skill_id='" + id + "'");
    }
    // Every row that a decision might write, to show that a refusal wrote nothing.
    std::string state() {
        return text("SELECT (SELECT GROUP_CONCAT(skill_id||trust_state||COALESCE(active_digest,'-')||revision||title) "
                    "FROM skill_packages)||(SELECT GROUP_CONCAT(digest||state) FROM skill_versions)||(SELECT "
                    "GROUP_CONCAT(rule_id||COALESCE(active_digest,'-')||revision) FROM rule_sets)||(SELECT COUNT(*) "
                    "FROM skills_catalog_receipts)||(SELECT COUNT(*) FROM skill_id_sensitivity)||(SELECT COUNT(*) "
                    "FROM skill_sensitivity)||(SELECT COUNT(*) FROM skill_local_publishers)");
    }
};

TEST_F(Review, ApprovalActivatesAndInstallsDenialOnlyCounts) {
    const auto first = propose("writer");
    add_key("vault.agent.key.one");
    ASSERT_TRUE(grant_local_publisher(db(), OWNER, "vault.agent.key.one", "claude"));

    auto approved = review(db(), OWNER, "skill", "writer", first, 1, true);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->at("reviewed"), true);
    ASSERT_EQ(approved->at("installations").size(), 1u);
    EXPECT_EQ(approved->at("installations")[0].at("outcome").at("status"), "installed");
    EXPECT_TRUE(fs::exists(claude_root() / "writer/SKILL.md"));
    EXPECT_EQ(text("SELECT trust_state||'|'||active_digest||'|'||revision||'|'||title FROM skill_packages"),
              "approved|" + first + "|2|Title 1.0.0");
    EXPECT_EQ(text("SELECT actor||'|'||detail||'|'||digest FROM skills_catalog_receipts WHERE kind='review'"),
              "owner|approved|" + first);

    const auto second = propose("writer", "2.0.0", "# Two\n");
    auto denied = review(db(), OWNER, "skill", "writer", second, 2, false);
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_EQ(*denied, (Value{{"installations", Value::array()}, {"reviewed", true}}));
    EXPECT_EQ(text("SELECT state FROM skill_versions WHERE digest='" + second + "'"), "denied");
    EXPECT_EQ(text("SELECT active_digest||'|'||revision||'|'||title FROM skill_packages"),
              first + "|3|Title 1.0.0");

    // Revoke, then bring the approved version back with the new revision.
    auto withdrawn = withdraw(db(), OWNER, "writer", 3, "owner");
    ASSERT_TRUE(withdrawn) << withdrawn.error();
    EXPECT_EQ(withdrawn->at("state"), "withdrawn");
    ASSERT_EQ(withdrawn->at("projections").size(), 1u);
    EXPECT_EQ(withdrawn->at("projections")[0], (Value{{"state", "removed"}}));
    EXPECT_FALSE(fs::exists(claude_root() / "writer"));
    EXPECT_EQ(text("SELECT trust_state||'|'||COALESCE(active_digest,'none')||'|'||revision FROM skill_packages"),
              "revoked|none|4");
    EXPECT_EQ(text("SELECT COALESCE(digest,'none')||'|'||detail FROM skills_catalog_receipts WHERE kind='revoke'"),
              "none|MCP reads disabled; local projections require removal");
    auto again = withdraw(db(), OWNER, "writer", 3, "owner");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "catalog_revision_conflict");

    auto back = activate(db(), OWNER, "writer", first, 4);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->at("activated"), true);
    EXPECT_EQ(back->at("installations")[0].at("outcome").at("status"), "installed");
    EXPECT_EQ(text("SELECT trust_state||'|'||active_digest||'|'||revision FROM skill_packages"),
              "approved|" + first + "|5");
}

TEST_F(Review, RulesFollowTheirApprovedVersion) {
    auto r = catalog_fixture::rule("tone", "Be brief.");
    r.manifest.priority = 7;
    r.manifest.source_pointer = "docs/tone.md";
    auto digest = submit_rule(db(), OWNER, r, "agent-1");
    ASSERT_TRUE(digest) << digest.error();
    auto approved = review(db(), OWNER, "rule", "tone", *digest, 1, true);
    ASSERT_TRUE(approved) << approved.error();
    EXPECT_EQ(approved->at("installations"), Value::array());
    EXPECT_EQ(text("SELECT active_digest||'|'||title||'|'||source_pointer||'|'||priority||'|'||revision FROM "
                   "rule_sets"),
              *digest + "|Rule tone|docs/tone.md|7|2");
}

TEST_F(Review, RefusalsWriteNothing) {
    const auto pending = propose("target");
    const auto other = propose("target", "2.0.0", "# Other\n");
    ASSERT_TRUE(review(db(), OWNER, "skill", "target", other, 1, false));  // denied, revision 2
    auto rule_digest = submit_rule(db(), OWNER, catalog_fixture::rule("law"), "agent-1");
    ASSERT_TRUE(rule_digest);
    std::string upper = pending;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* kind;
        std::string id, digest;
        std::int64_t revision;
        const char* error;
    };
    const Case cases[] = {
        {"skill", "target", pending.substr(1), 2, "invalid_review_target"},
        {"skills", "target", pending.substr(1), 2, "invalid_review_target"},
        {"skill", "target", std::string(63, 'a') + "g", 2, "invalid_review_target"},
        {"skill", ".hidden", pending, 2, "invalid_review_target"},
        {"skill", "a/b", pending, 2, "invalid_review_target"},
        {"skill", std::string(101, 'a'), pending, 2, "invalid_review_target"},
        {"skills", "target", pending, 2, "invalid_review_kind"},
        {"Skill", "target", pending, 2, "invalid_review_kind"},
        {"skill", "target", pending, 1, "catalog_revision_conflict"},
        {"skill", "unknown", pending, 1, "catalog_revision_conflict"},
        {"skill", "target", other, 2, "review_target_not_pending"},
        {"skill", "target", upper, 2, "review_target_not_pending"},
        {"rule", "law", *rule_digest, 5, "catalog_revision_conflict"},
    };
    const std::string before = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.id + " " + c.digest);
        auto refused = review(db(), OWNER, c.kind, c.id, c.digest, c.revision, true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    for (const auto& digest : {pending, other, std::string(64, 'a')}) {
        SCOPED_TRACE(digest);
        auto refused = activate(db(), OWNER, "target", digest, 2);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "catalog_revision_or_version_conflict");
    }
    EXPECT_EQ(state(), before);
}

// Two approvals of one revision from two connections: exactly one commits.
TEST_F(Review, TwoApprovalsOfOneRevisionCommitOnce) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const std::string id = "duel" + std::to_string(round);
        const auto digest = propose(id);
        std::promise<void> go;
        auto start = go.get_future().share();
        std::vector<std::future<Result<Value>>> both;
        for (int i = 0; i < 2; ++i) {
            both.push_back(std::async(std::launch::async, [&] {
                auto conn = open_connection();
                if (!conn) return Result<Value>(fail(conn.error()));
                start.wait();
                return review(*conn, OWNER, "skill", id, digest, 1, true);
            }));
        }
        go.set_value();
        int committed = 0;
        for (auto& f : both) {
            auto r = f.get();
            if (r) {
                ++committed;
                continue;
            }
            EXPECT_TRUE(r.error() == "catalog_revision_conflict" || r.error() == "review_target_not_pending" ||
                        r.error().find("locked") != std::string::npos)
                << r.error();
        }
        EXPECT_EQ(committed, 1);
        EXPECT_EQ(revision(id), 2);
        EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts WHERE kind='review' AND item_id='" + id + "'"), 1);
    }
}

TEST_F(Review, AnInstallationFailureAfterTheCommitKeepsTheDecision) {
    const auto digest = propose("kept");
    ASSERT_TRUE(db().exec("DROP TABLE vault_agent_keys"));
    auto approved = review(db(), OWNER, "skill", "kept", digest, 1, true);
    ASSERT_FALSE(approved);
    EXPECT_NE(approved.error().find("vault_agent_keys"), std::string::npos) << approved.error();
    auto snapshot = list(db(), OWNER);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const auto& row = snapshot->at("skills").at(0);
    EXPECT_EQ(row.at("state"), "approved");
    EXPECT_EQ(row.at("activeDigest"), digest);
}

TEST_F(Review, RemovalReportsEachRowAndGoesOn) {
    publish("spread");
    ASSERT_TRUE(materialize::materialize(db(), OWNER, "spread", claude()));
    for (const char* path : {"", "/"}) {
        ASSERT_TRUE(db().execute("INSERT INTO skill_installations VALUES (?1,'spread','codex',?2,?3,'d','[]',"
                                 "'installed','2026-01-01T00:00:00Z')",
                                 OWNER, std::string("machine-") + (*path ? "root" : "empty"), path));
    }
    auto report = remove_projections(db(), OWNER, "spread", "owner");
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->size(), 3u);
    int removed = 0;
    for (const auto& element : *report) {
        SCOPED_TRACE(element.dump());
        if (element.at("state") == "removed") {
            ++removed;
            continue;
        }
        EXPECT_EQ(element.at("error"), "installation_path_invalid");
        EXPECT_EQ(element.at("runtime"), "codex");
    }
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(fs::exists(claude_root() / "spread"));
}

TEST_F(Review, MarksRemoveCopiesAndAnUnmarkThenMarkStaysWithheld) {
    const auto digest = publish("private");
    ASSERT_TRUE(materialize::materialize(db(), OWNER, "private", claude()));
    auto marked = set_sensitive(db(), OWNER, "private", true, "agent:local-cli");
    ASSERT_TRUE(marked) << marked.error();
    EXPECT_EQ(*marked, (Value{{"digest", digest},
                              {"id", "private"},
                              {"projections", Value::array({Value{{"state", "removed"}}})},
                              {"sensitive", true}}));
    EXPECT_FALSE(fs::exists(claude_root() / "private"));
    EXPECT_EQ(text("SELECT actor||'|'||detail FROM skills_catalog_receipts WHERE kind='sensitive.mark'"),
              "agent:local-cli|owner classification");

    auto unmarked = set_sensitive(db(), OWNER, "private", false, "owner");
    ASSERT_TRUE(unmarked) << unmarked.error();
    EXPECT_EQ(unmarked->at("projections"), Value::array());
    EXPECT_EQ(unmarked->at("sensitive"), false);
    EXPECT_FALSE(fs::exists(claude_root() / "private")) << "an unmark reinstalls nothing";
    EXPECT_EQ(materialize::materialize(db(), OWNER, "private", claude())->at("status"), "installed");

    // Regression: the unmark's 0 on the binding version used to outrank the
    // new whole-skill mark, leaving the version installable while the reply
    // said it was sensitive.
    auto remarked = set_sensitive(db(), OWNER, "private", true, "owner");
    ASSERT_TRUE(remarked) << remarked.error();
    EXPECT_EQ(remarked->at("sensitive"), true);
    EXPECT_EQ(materialize::materialize(db(), OWNER, "private", claude())->at("status"), "withheld_sensitive");
    EXPECT_FALSE(fs::exists(claude_root() / "private"));
}

TEST_F(Review, MarkAndGrantRefusals) {
    ASSERT_TRUE(db().execute("INSERT INTO skill_packages VALUES (?1,'empty','t','d','agent',NULL,NULL,NULL,'p',"
                             "'pending',NULL,1,'2026-01-01T00:00:00Z')",
                             OWNER));
    add_key("vault.agent.key.revoked", "revoked");
    add_key("vault.agent.key.reader", "active", R"(["skills:read"])");
    add_key("vault.agent.key.broken", "active", "not json");
    const std::string before = state();
    struct MarkCase {
        const char* id;
        const char* error;
    };
    for (const auto& c : {MarkCase{"", "invalid_skill_id"}, MarkCase{".x", "invalid_skill_id"},
                          MarkCase{"a/b", "invalid_skill_id"}, MarkCase{"empty", "skill_not_found"},
                          MarkCase{"never", "skill_not_found"}}) {
        for (const bool sensitive : {true, false}) {
            SCOPED_TRACE(std::string(c.id) + (sensitive ? " mark" : " unmark"));
            auto refused = set_sensitive(db(), OWNER, c.id, sensitive, "owner");
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), c.error);
        }
    }
    struct GrantCase {
        const char* key;
        const char* runtime;
        const char* error;
    };
    for (const auto& c : {GrantCase{"vault.agent.key.reader", "gemini", "unsupported_runtime"},
                          GrantCase{"vault.agent.key.revoked", "claude", "publisher_key_not_found"},
                          GrantCase{"vault.agent.key.none", "claude", "publisher_key_not_found"},
                          GrantCase{"vault.agent.key.reader", "codex", "publisher_scope_missing"}}) {
        SCOPED_TRACE(c.key);
        auto refused = grant_local_publisher(db(), OWNER, c.key, c.runtime);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_FALSE(grant_local_publisher(db(), OWNER, "vault.agent.key.broken", "codex"));
    EXPECT_EQ(state(), before);

    add_key("vault.agent.key.pub", "active", R"(["skills:read","skills:publish"])");
    EXPECT_EQ(local_publish_authorized(db(), OWNER, "vault.agent.key.pub"), false);
    ASSERT_TRUE(grant_local_publisher(db(), OWNER, "vault.agent.key.pub", "codex"));
    ASSERT_TRUE(grant_local_publisher(db(), OWNER, "vault.agent.key.pub", "claude"));
    EXPECT_EQ(text("SELECT GROUP_CONCAT(runtime||'|'||machine) FROM skill_local_publishers"),
              "claude|machine-this-computer");
    EXPECT_EQ(text("SELECT GROUP_CONCAT(detail) FROM skills_catalog_receipts WHERE kind='publisher.grant'"),
              "codex,claude");
    EXPECT_EQ(local_publish_authorized(db(), OWNER, "vault.agent.key.pub"), true);
}

}  // namespace review_test
}  // namespace talix::skills_catalog
