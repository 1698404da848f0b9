// save_project through the real dispatcher: the signed-in account's guard,
// the limits and the status rule, revisions, ownership, and the receipt.
#include <regex>

#include "command_fixture.h"
#include "workspace/projects.h"

namespace talix::workspace::commands::testing {
namespace projects_test {

using json::Value;

Value project_input(Value fields) {
    Value input = {{"name", "Atlas"}, {"kind", "code"}};
    for (auto& [key, value] : fields.items()) input[key] = value;
    return {{"input", input}};
}

class SaveProjectTest : public WorkspaceCommandsTest {
protected:
    void sign_in(int account_id) {
        ok("bootstrap_workspace");
        const std::string id = std::to_string(account_id);
        exec("INSERT OR REPLACE INTO account_state (id, status, account_id, session_credential_id, message, signed_in, "
             "updated_at) VALUES ('default', 'active', " + id + ", 'cred', 'm', 1, '2026-01-01T00:00:00Z')");
        exec("UPDATE ondova_account_authority SET active_account_ref = 'account." + id +
             "', transition_state = 'active' WHERE id = 'default'");
    }

    std::string receipts_count() { return texts("SELECT COUNT(*) FROM receipts").at(0); }
};

TEST_F(SaveProjectTest, SignedOutIsRefusedBeforeTheInputIsLookedAt) {
    EXPECT_EQ(refused("save_project", project_input({{"name", ""}})),
              "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations");
    EXPECT_TRUE(texts("SELECT id FROM projects").empty());
    EXPECT_TRUE(texts("SELECT id FROM receipts").empty());
}

TEST_F(SaveProjectTest, EnforcesTheLimitsAndTheStatusRule) {
    sign_in(7);
    const std::string name200(200, 'n');
    const std::string goal1000 = std::string(999, 'g') + "\xc3\xa9";  // characters, not bytes
    struct Case {
        std::string name;
        Value fields;
        std::string sentence;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"name of 200", {{"id", "p-200"}, {"name", name200}}, ""},
        {"name of 201", {{"name", name200 + "n"}}, "Project name must be 200 characters or fewer."},
        {"blank name", {{"name", "   "}}, "Project name is required."},
        {"goal of 1000", {{"id", "p-goal"}, {"goalMd", goal1000}}, ""},
        {"goal of 1001", {{"goalMd", goal1000 + "g"}}, "Project goal must be 1,000 characters or fewer."},
        {"status with a capital", {{"status", "Active"}}, "Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes."},
        {"status of one letter", {{"status", "a"}}, "Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes."},
        {"status starting with a digit", {{"status", "1st"}}, "Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes."},
        {"status of 42", {{"status", std::string(42, 'a')}}, "Project status must be 2-41 lowercase letters, digits, dots, underscores, or dashes."},
        {"status of 41", {{"id", "p-41"}, {"status", std::string(41, 'a')}}, ""},
        {"status with every allowed character", {{"id", "p-st"}, {"status", "in.review_2-x"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = receipts_count();
        if (c.sentence.empty()) {
            ok("save_project", project_input(c.fields));
        } else {
            EXPECT_EQ(refused("save_project", project_input(c.fields)), c.sentence);
            EXPECT_EQ(receipts_count(), before);
        }
    }
    EXPECT_EQ(texts("SELECT id FROM projects ORDER BY id"), (std::vector<std::string>{"p-200", "p-41", "p-goal", "p-st"}));
    EXPECT_EQ(text("SELECT status FROM projects WHERE id = 'p-200'"), "registered");
}

TEST_F(SaveProjectTest, CountsRevisionsStampsTheDeviceAndWritesTheReceipt) {
    sign_in(7);
    const Value first = ok("save_project", project_input({{"goalMd", "  "}, {"url", " https://example.test "},
                                                          {"status", "  "}}));
    ASSERT_EQ(first.at("projects").size(), 1u);
    const Value project = first.at("projects")[0];
    const std::string id = project.at("id");
    EXPECT_TRUE(std::regex_match(id, std::regex("project-[0-9a-f]{32}"))) << id;
    EXPECT_EQ(project.at("revision"), 1);
    EXPECT_EQ(project.at("ownerAccountRef"), "account.7");
    EXPECT_TRUE(project.at("goalMd").is_null());
    EXPECT_EQ(project.at("url"), "https://example.test");
    EXPECT_EQ(project.at("status"), "registered");
    const std::string device = project.at("originDeviceId");
    EXPECT_TRUE(device.starts_with("device.talix.desktop.")) << device;
    EXPECT_EQ(project.at("sourceDeviceId"), device);
    EXPECT_EQ(text("SELECT device_id FROM ondova_installation_identity"), device);

    ok("save_project", project_input({{"id", id}}));
    ok("save_project", project_input({{"id", id}}));
    const Value fourth = ok("save_project", project_input({{"id", id}, {"kind", "  docs "}}));
    EXPECT_EQ(fourth.at("projects")[0].at("revision"), 4);
    EXPECT_EQ(fourth.at("projects")[0].at("kind"), "docs");
    const Value receipt = fourth.at("receipts")[0];
    EXPECT_EQ(receipt.at("action"), "project.saved");
    EXPECT_EQ(receipt.at("target"), id);
    EXPECT_EQ(receipt.at("result"), "succeeded");
    EXPECT_EQ(receipt.at("proof"), "Account-scoped project revision 4 saved for continuity.");
    EXPECT_EQ(receipt.at("timestamp"), fourth.at("projects")[0].at("updatedAt"));
    EXPECT_EQ(read_json("projects/projects.json"), fourth.at("projects"));
}

TEST_F(SaveProjectTest, NeverOverwritesAnotherAccountsProject) {
    sign_in(7);
    exec("INSERT INTO projects (id, name, kind, status, owner_account_ref, revision, origin_device_id, "
         "source_device_id, tombstone, updated_at) VALUES ('p-theirs', 'Theirs', 'code', 'registered', 'account.9', 5, "
         "'d', 'd', 0, '2026-01-01T00:00:00Z')");
    EXPECT_EQ(refused("save_project", project_input({{"id", "p-theirs"}})), PROJECT_OWNED_ELSEWHERE);
    EXPECT_EQ(texts("SELECT name || ':' || owner_account_ref || ':' || revision FROM projects"),
              std::vector<std::string>{"Theirs:account.9:5"});
    EXPECT_EQ(receipts_count(), "0");
}

TEST_F(SaveProjectTest, ClaimsAnUnownedRowAndRevivesATombstonedOne) {
    sign_in(7);
    exec("INSERT INTO projects (id, name, kind, status, owner_account_ref, revision, origin_device_id, "
         "source_device_id, tombstone, updated_at) VALUES "
         "('p-unowned', 'Loose', 'code', 'registered', NULL, 8, 'd', 'd', 0, '2026-01-01T00:00:00Z'), "
         "('p-deleted', 'Gone', 'code', 'registered', 'account.7', 3, 'd', 'd', 1, '2026-01-01T00:00:00Z')");
    ok("save_project", project_input({{"id", "p-unowned"}}));
    ok("save_project", project_input({{"id", "p-deleted"}}));
    EXPECT_EQ(texts("SELECT id || ':' || owner_account_ref || ':' || revision || ':' || tombstone FROM projects "
                    "ORDER BY id"),
              (std::vector<std::string>{"p-deleted:account.7:4:0", "p-unowned:account.7:1:0"}));
}

// Regression: an id the phone link cannot carry was stored as sent and then
// stopped every sync of the account; it is refused before anything is written.
TEST_F(SaveProjectTest, RefusesAnIdThatIsNotAContractIdentifier) {
    sign_in(7);
    const std::string sentence = "Continuity projectId is not a contract identifier";
    for (const char* id : {" p-blank ", "P-capital", "pr", "1-first-digit", "p/slash", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(refused("save_project", project_input({{"id", id}})), sentence);
    }
    EXPECT_TRUE(texts("SELECT id FROM projects").empty());
    EXPECT_EQ(receipts_count(), "0");
    ok("save_project", project_input({{"id", "p.ok:1_x-2"}}));
    EXPECT_EQ(texts("SELECT id FROM projects"), std::vector<std::string>{"p.ok:1_x-2"});
}

TEST(ProjectStatus, RequiresAStatus) {
    EXPECT_EQ(validate_project_status("").error(), "Project status is required.");
    EXPECT_TRUE(validate_project_status("ok"));
}

}  // namespace projects_test
}  // namespace talix::workspace::commands::testing
