// Runtime permission requests end to end in the real window: an agent's
// request (made through the page's bridge, as an agent's caller would) to
// put Claude Code in plan mode is written, verified and audited, and its card
// shows it; a request for bypassPermissions is held, the file unchanged,
// until the user confirms that exact change on its card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/temp_dir.h"

namespace talix::e2e {
namespace runtime_permissions_test {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class RuntimePermissionsWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-permissions-e2e")));
            return std::vector<std::pair<std::string, std::string>>{
                {"CLAUDE_CONFIG_DIR", (m_tree->path() / "claude").string()}};
        };
    }
    fs::path settings() const { return m_tree->path() / "claude" / "settings.json"; }

    Result<json> ask(std::string_view mode) {
        return invoke("operate_runtime_permissions_for_agent",
                      {{"request", {{"whoAsked", "agent-e2e"}, {"runtime", "Claude Code"},
                                    {"change", {{"defaultMode", mode}}}}}});
    }

    std::optional<test::TempDir> m_tree;
};

TEST_F(RuntimePermissionsWindowTest, PlanModeIsVerifiedAndBypassWaitsForTheUsersConfirmation) {
    ASSERT_TRUE(click("#nav-agents"));
    auto none = one_text(".runtime-permissions-none");
    ASSERT_TRUE(none) << failure(none.error());

    auto planned = ask("plan");
    ASSERT_TRUE(planned) << failure(planned.error());
    EXPECT_EQ(planned->at("status"), "verified");
    const std::string newest = ".permission-card:first-child";
    auto status = one_text(newest + "[data-status=\"verified\"] .permission-status");
    ASSERT_TRUE(status) << failure(status.error());
    EXPECT_EQ(file_text(settings()), "{\n  \"permissions\": {\n    \"defaultMode\": \"plan\"\n  }\n}\n");
    auto audit = one_text(newest + " .permission-audit");
    ASSERT_TRUE(audit) << failure(audit.error());
    EXPECT_TRUE(fs::is_regular_file(*audit)) << *audit;
    EXPECT_EQ(*audit, planned->at("auditPath").get<std::string>());
    auto who = one_text(newest + " .permission-who");
    ASSERT_TRUE(who) << failure(who.error());
    EXPECT_EQ(*who, "agent-e2e");

    // The widening change is held: the agent hears it failed, the card asks
    // the user, and the file stays as it was.
    const std::string before = file_text(settings());
    auto held = ask("bypassPermissions");
    ASSERT_TRUE(held) << failure(held.error());
    EXPECT_EQ(held->at("status"), "failed");
    EXPECT_FALSE(held->contains("confirmationId"));
    auto ask_text = one_text(newest + " .permission-confirmation-ask");
    ASSERT_TRUE(ask_text) << failure(ask_text.error());
    auto requested = one_text(newest + " tr[data-setting=\"defaultMode\"] .permission-requested");
    ASSERT_TRUE(requested) << failure(requested.error());
    EXPECT_EQ(*requested, "bypassPermissions");
    screenshot("runtime-permissions-held");
    EXPECT_EQ(file_text(settings()), before);

    ASSERT_TRUE(click(newest + " .permission-confirm:not([disabled])"));
    auto confirmed = one_text(newest + "[data-status=\"verified\"] .permission-confirmation-state");
    ASSERT_TRUE(confirmed) << failure(confirmed.error());
    EXPECT_EQ(*confirmed, "You confirmed this change.");
    EXPECT_EQ(file_text(settings()),
              "{\n  \"permissions\": {\n    \"defaultMode\": \"bypassPermissions\"\n  }\n}\n");
}

}  // namespace runtime_permissions_test
}  // namespace talix::e2e
