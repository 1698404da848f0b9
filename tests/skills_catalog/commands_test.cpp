// The catalog's snapshot and preview commands as the interface calls them:
// a real workspace with a signed-in account and a private keyring, Velmarr's
// starter skills seeded into its skills folder, JSON in and out through the
// real dispatcher.
#include "skills_catalog/commands/commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "skills_catalog/import.h"
#include "support/signed_in_commands.h"
#include "velmarr/restart.h"
#include "support/file_text.h"

namespace talix::skills_catalog {
namespace commands_test {

using talix::json::Value;

class SkillsCatalogCommands : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-skills-commands");
        if (HasFatalFailure()) return;
        auto seeded = velmarr::seed_native_skill_catalog(m_root);
        ASSERT_TRUE(seeded) << seeded.error();
        m_starters = seeded->size();
        start_dispatcher({command_table()});
    }
    std::size_t m_starters = 0;
};

TEST_F(SkillsCatalogCommands, StarterSkillsArePublishedAndPreviewed) {
    ASSERT_EQ(m_starters, 9u);
    auto snapshot = call("skills_catalog_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    const auto& skills = snapshot.value.at("skills");
    ASSERT_EQ(skills.size(), m_starters);
    for (const auto& row : skills) {
        SCOPED_TRACE(row.dump());
        EXPECT_EQ(row.at("state"), "approved");
        EXPECT_EQ(row.at("trustState"), "approved");
        EXPECT_EQ(row.at("activeDigest"), row.at("digest"));
        EXPECT_EQ(row.at("sourceKind"), "native_import");
        EXPECT_EQ(row.at("createdBy"), "talix-native-import");
    }
    EXPECT_EQ(snapshot.value.at("precedence"),
              "Direct user request > project rules > global rules; product and safety invariants always apply.");

    const auto& first = skills[0];
    auto preview = call("skills_catalog_preview",
                        Value{{"kind", "skill"}, {"id", first.at("id")}, {"digest", first.at("digest")}});
    ASSERT_TRUE(preview.ok) << preview.error();
    const auto& files = preview.value.at("files");
    const auto skill_md = std::find_if(files.begin(), files.end(), [](const Value& f) { return f.at("path") == "SKILL.md"; });
    ASSERT_NE(skill_md, files.end());
    std::ifstream on_disk(m_root / "skills" / first.at("id").get<std::string>() / "SKILL.md");
    const std::string text = ::talix::test::stream_text(on_disk);
    EXPECT_EQ(skill_md->at("content"), text);
    EXPECT_EQ(preview.value.at("manifest").at("author"), "TALIX OS");

    // An edited SKILL.md shows up only after "Import again" when the folder
    // looks unchanged to the fingerprint; here the edit changes it anyway, and
    // a forced import queues the edit once.
    const auto id = first.at("id").get<std::string>();
    std::ofstream(m_root / "skills" / id / "SKILL.md", std::ios::app) << "\nEdited by the owner.\n";
    auto forced = call("skills_catalog_snapshot", Value{{"forceImport", true}});
    ASSERT_TRUE(forced.ok) << forced.error();
    auto again = call("skills_catalog_snapshot", Value{{"forceImport", true}});
    ASSERT_TRUE(again.ok) << again.error();
    int pending = 0;
    for (const auto& row : again.value.at("skills")) pending += row.at("id") == id && row.at("state") == "pending";
    EXPECT_EQ(pending, 1);
    int edited = 0;
    for (const auto& r : again.value.at("receipts")) edited += r.at("kind") == "import.edited" && r.at("id") == id;
    EXPECT_EQ(edited, 1);
}

TEST_F(SkillsCatalogCommands, ArgumentsAndAccountAreCheckedFirst) {
    for (const Value& args : {Value::object(), Value{{"forceImport", nullptr}}, Value{{"forceImport", false}}}) {
        SCOPED_TRACE(args.dump());
        auto answer = call("skills_catalog_snapshot", args);
        EXPECT_TRUE(answer.ok) << answer.error();
    }
    auto yes = call("skills_catalog_snapshot", Value{{"forceImport", "yes"}});
    EXPECT_FALSE(yes.ok);
    EXPECT_NE(yes.error().find("forceImport"), std::string::npos) << yes.error();
    auto missing = call("skills_catalog_preview", Value{{"kind", "skill"}, {"id", "x"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error().find("digest"), std::string::npos) << missing.error();
    const std::string digest(64, 'a');
    struct Case {
        Value args;
        const char* error;
    };
    const Case cases[] = {
        {Value{{"kind", "skill"}, {"id", ".x"}, {"digest", digest}}, "invalid_preview_target"},
        {Value{{"kind", "skill"}, {"id", std::string(101, 'a')}, {"digest", digest}}, "invalid_preview_target"},
        {Value{{"kind", "skill"}, {"id", "a"}, {"digest", digest.substr(1)}}, "invalid_preview_target"},
        {Value{{"kind", "skills"}, {"id", "a"}, {"digest", digest}}, "invalid_preview_kind"},
        {Value{{"kind", "skill"}, {"id", "a"}, {"digest", digest}}, "skill_version_not_found"},
        {Value{{"kind", "rule"}, {"id", "a"}, {"digest", digest}}, "rule_version_not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto answer = call("skills_catalog_preview", c.args);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.error);
    }

    // Signed out, the account check comes before any look at the arguments,
    // and no catalog table is created by the call.
    exec("DROP TABLE skill_blobs");
    sign_out();
    for (const char* command : {"skills_catalog_snapshot", "skills_catalog_preview"}) {
        SCOPED_TRACE(command);
        auto answer = call(command, Value{{"kind", "nope"}, {"id", ".x"}, {"digest", "short"}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='skill_blobs'"), 0);
}

TEST_F(SkillsCatalogCommands, RepliesAreKeySortedAndAThrownJobIsItsErrorText) {
    auto snapshot = call("skills_catalog_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    const auto& first = snapshot.value.at("skills").at(0);
    // The preview builds its reply manifest first; the page must still read
    // its keys in byte order, as the bridge hands the text over unchanged.
    const auto answers = dispatcher::testing::call_and_wait(
        *m_dispatcher, m_main, "skills_catalog_preview",
        Value{{"kind", "skill"}, {"id", first.at("id")}, {"digest", first.at("digest")}}, m_app);
    ASSERT_EQ(answers.size(), 1u);
    const std::string text = answers[0].value.dump();
    EXPECT_TRUE(text.starts_with("{\"digest\":")) << text.substr(0, 80);
    EXPECT_LT(text.find("\"files\":"), text.find("\"manifest\":"));
    EXPECT_LT(text.find("\"author\":"), text.find("\"capabilities\":"));

    auto thrown = catalog_worker([]() -> Result<json::Value> { throw std::runtime_error("catalog job broke"); });
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "catalog job broke");
}

// The decision and installation commands as the Skills area calls them,
// with HOME a temporary folder: an edited starter skill approved at the
// snapshot's revision, installed for "claude", edited there, installed again
// (a conflict with its three-way text), marked sensitive (the copy is gone).
TEST_F(SkillsCatalogCommands, DecisionsInstallAndMarksThroughTheDispatcher) {
    const auto home = m_dir->path() / "home";
    std::filesystem::create_directories(home);
    m_env.set("HOME", home.string());
    auto snapshot = call("skills_catalog_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    const std::string id = snapshot.value.at("skills").at(0).at("id");
    std::ofstream(m_root / "skills" / id / "SKILL.md", std::ios::app) << "\nEdited by the owner.\n";
    auto forced = call("skills_catalog_snapshot", Value{{"forceImport", true}});
    ASSERT_TRUE(forced.ok) << forced.error();
    Value pending;
    for (const auto& row : forced.value.at("skills")) {
        if (row.at("id") == id && row.at("state") == "pending") pending = row;
    }
    ASSERT_TRUE(pending.is_object()) << forced.value.at("skills").dump();
    const auto revision = pending.at("revision").get<std::int64_t>();

    for (const Value& bad : {Value(static_cast<double>(revision)), Value(std::to_string(revision))}) {
        SCOPED_TRACE(bad.dump());
        auto refused = call("skills_catalog_review", Value{{"kind", "skill"}, {"id", id}, {"digest", pending.at("digest")},
                                                           {"expectedRevision", bad}, {"approve", true}});
        ASSERT_FALSE(refused.ok);
        EXPECT_NE(refused.error().find("expectedRevision"), std::string::npos) << refused.error();
    }
    const Value review_args{{"kind", "skill"}, {"id", id}, {"digest", pending.at("digest")},
                            {"expectedRevision", revision}, {"approve", true}};
    auto reviewed = call("skills_catalog_review", review_args);
    ASSERT_TRUE(reviewed.ok) << reviewed.error();
    EXPECT_EQ(reviewed.value, (Value{{"installations", Value::array()}, {"reviewed", true}}));
    auto stale = call("skills_catalog_review", review_args);
    ASSERT_FALSE(stale.ok);
    EXPECT_EQ(stale.error(), "catalog_revision_conflict");

    const auto skill_md = home / ".claude/skills" / id / "SKILL.md";
    auto installed = call("skills_catalog_materialize", Value{{"id", id}, {"runtime", "claude"}});
    ASSERT_TRUE(installed.ok) << installed.error();
    EXPECT_EQ(installed.value.at("status"), "installed");
    ASSERT_TRUE(std::filesystem::exists(skill_md));
    std::ofstream(skill_md, std::ios::app) << "My own line.\n";
    auto conflict = call("skills_catalog_materialize", Value{{"id", id}, {"runtime", "claude"}});
    ASSERT_TRUE(conflict.ok) << conflict.error();
    ASSERT_EQ(conflict.value.at("status"), "conflict");
    ASSERT_EQ(conflict.value.at("threeWay").size(), 1u);
    EXPECT_NE(conflict.value.at("threeWay")[0].at("current").get<std::string>().find("My own line."),
              std::string::npos);

    auto marked = call("skills_catalog_mark_sensitive", Value{{"id", id}});
    ASSERT_TRUE(marked.ok) << marked.error();
    EXPECT_EQ(marked.value.at("sensitive"), true);
    // The edited copy is not the recorded one, so the removal leaves it and says so.
    EXPECT_EQ(marked.value.at("projections")[0].at("state"), "conflict");
    std::filesystem::remove_all(home / ".claude/skills" / id);
    auto withheld = call("skills_catalog_materialize", Value{{"id", id}, {"runtime", "codex"}});
    ASSERT_TRUE(withheld.ok) << withheld.error();
    EXPECT_EQ(withheld.value.at("status"), "withheld_sensitive");
    auto unmarked = call("skills_catalog_unmark_sensitive", Value{{"id", id}});
    ASSERT_TRUE(unmarked.ok) << unmarked.error();
    EXPECT_EQ(unmarked.value.at("projections"), Value::array());

    // Revoke and withdraw answer alike; rollback and materialize check the runtime.
    auto current = call("skills_catalog_snapshot");
    std::int64_t rev = 0;
    for (const auto& row : current.value.at("skills")) {
        if (row.at("id") == id) rev = row.at("revision");
    }
    auto revoked = call("skills_catalog_revoke", Value{{"id", id}, {"expectedRevision", rev}});
    ASSERT_TRUE(revoked.ok) << revoked.error();
    auto withdrawn = call("skills_catalog_withdraw", Value{{"id", id}, {"expectedRevision", rev + 1}});
    ASSERT_TRUE(withdrawn.ok) << withdrawn.error();
    EXPECT_EQ(revoked.value, withdrawn.value);
    EXPECT_EQ(withdrawn.value.at("state"), "withdrawn");
    EXPECT_EQ(call("skills_catalog_rollback", Value{{"id", id}, {"runtime", "grok"}}).value,
              (Value{{"state", "mcp_only"}}));
    EXPECT_EQ(call("skills_catalog_rollback", Value{{"id", id}, {"runtime", "codex"}}).value,
              (Value{{"state", "not_installed"}}));
    for (const char* command : {"skills_catalog_rollback", "skills_catalog_materialize"}) {
        EXPECT_EQ(call(command, Value{{"id", id}, {"runtime", "gemini"}}).error(), "unsupported_runtime");
    }

    // A grant answers null; the key must be an active one with the publish scope.
    exec("INSERT INTO vault_agent_keys (owner_account_ref,key_id,agent_id,label,scopes_json,key_hash,secret_service,"
         "secret_ref,state,revision,created_at,updated_at) VALUES ('account.7','vault.agent.key.cmd','agent.cmd','k',"
         "'[\"skills:publish\"]','" + std::string(64, 'a') + "','svc','ref','active',1,'2026-01-01T00:00:00Z',"
         "'2026-01-01T00:00:00Z')");
    auto granted = call("skills_catalog_grant_local_publisher", Value{{"keyId", "vault.agent.key.cmd"}, {"runtime", "claude"}});
    ASSERT_TRUE(granted.ok) << granted.error();
    EXPECT_TRUE(granted.value.is_null());
    EXPECT_EQ(call("skills_catalog_grant_local_publisher", Value{{"keyId", "vault.agent.key.no"}, {"runtime", "claude"}})
                  .error(),
              "publisher_key_not_found");

    // The control channel's mark acts for its agent and binds to the version
    // it reports as current.
    auto bound = local_current_sensitivity_digest(id);
    ASSERT_TRUE(bound && *bound) << (bound ? "none" : bound.error());
    auto cli_mark = local_set_sensitive(id, true, std::string("local-cli"));
    ASSERT_TRUE(cli_mark) << cli_mark.error();
    EXPECT_EQ(cli_mark->at("digest"), **bound);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts WHERE kind='sensitive.mark' AND "
                    "actor='agent:local-cli'"),
              1);

    // The control channel's withdrawal acts for its agent.
    auto local = local_withdraw(id, std::string("local-cli"));
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM skills_catalog_receipts WHERE kind='revoke' AND actor='agent:local-cli'"), 1);
    auto unknown = local_withdraw("never-stored", std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "skill_not_found");
}

}  // namespace commands_test
}  // namespace talix::skills_catalog
