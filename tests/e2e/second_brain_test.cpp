// The second brain in the real window, for an account signed in the way
// sign-in leaves it: with a generated vault chosen in Memory, "Run now" in
// the Scheduler area shows the score and stage and the dated report is in
// the vault's audits folder; "Add narrative" puts the narrative into that
// report directly before its closing section. A conversation review run
// from the Scheduler area says in its history why it did not read anything
// until the consent is ticked in Settings › Second brain, and then goes on
// to the provider; with the OpenAI stand-in set up as the provider, the
// consented review succeeds and its sentence names the provider asked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/file_text.h"

namespace talix::e2e {
namespace second_brain_test {

namespace fs = std::filesystem;

class SecondBrainWindowTest : public SignedInWindowTest {
protected:
    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return ::talix::test::stream_text(in);
    }
};

TEST_F(SecondBrainWindowTest, RunNowShowsTheScoreAndAddNarrativeLandsBeforeScopeAndLimits) {
    const fs::path vault = m_harness->workspace_root()->parent_path() / "generated-vault";
    fs::create_directories(vault / "context");
    fs::create_directories(vault / "decisions");
    std::ofstream(vault / "README.md") << "# Vault\n[me](context/about-me.md)\n";
    std::ofstream(vault / "context" / "about-me.md") << "Updated: 2099-01-01\nI keep my notes here.\n";
    std::ofstream(vault / "decisions" / "log.md") << "## 2025-01-01 A start\n**Why:** it helps\n";
    auto configured = invoke("configure_memory_vault", {{"input", {{"rootPath", vault.string()}}}});
    ASSERT_TRUE(configured) << failure(configured.error());

    ASSERT_TRUE(done(click("#nav-scheduler")));
    ASSERT_TRUE(done(settle({"#second-brain-worker", "tr[data-automation='automation.second-brain-audit']"})));
    ASSERT_TRUE(done(click("tr[data-automation='automation.second-brain-audit'] button[data-action='run']")));
    ASSERT_TRUE(done(wait_until("the score", [&]() -> Result<bool> { return !TRY(texts("#second-brain-score")).empty(); })));
    const auto score = one_text("#second-brain-score");
    ASSERT_TRUE(score) << failure(score.error());
    EXPECT_FALSE(score->empty());
    const auto stage = one_text("#second-brain-stage");
    ASSERT_TRUE(stage) << failure(stage.error());
    EXPECT_FALSE(stage->empty());
    screenshot("second-brain-audit");

    // The report of today (UTC) is in the vault's audits folder.
    fs::path report;
    for (const auto& entry : fs::directory_iterator(vault / "audits"))
        if (entry.path().filename().string().ends_with("-audit.md")) report = entry.path();
    ASSERT_FALSE(report.empty());
    EXPECT_NE(read(report).find("# Second brain audit"), std::string::npos);

    ASSERT_TRUE(done(type("#sb-add-narrative", "Steady progress on the notes.")));
    ASSERT_TRUE(done(click("#sb-add-narrative-save:not([disabled])")));
    ASSERT_TRUE(done(wait_until("the narrative notice", [&]() -> Result<bool> {
        const auto shown = TRY(texts("#second-brain-notice"));
        return !shown.empty() && shown[0].starts_with("The narrative is in ");
    })));
    const std::string text = read(report);
    const auto narrative = text.find("## In other words\n\nSteady progress on the notes.\n");
    const auto closing = text.find("## Scope and limits");
    ASSERT_NE(narrative, std::string::npos) << text;
    EXPECT_LT(narrative, closing);
}

TEST_F(SecondBrainWindowTest, AReviewRunFromTheSchedulerAreaFollowsTheConsentTickedInSettings) {
    auto saved = invoke("save_second_brain_automation",
                        {{"input", {{"name", "Phone review"}, {"kind", "conversation-review"},
                                    {"schedule", {{"kind", "manual"}}}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    std::string id;
    for (const auto& a : (*saved)["automations"])
        if (a["name"] == "Phone review") id = a["automationId"];
    ASSERT_FALSE(id.empty()) << saved->dump();
    const std::string row = "tr[data-automation='" + id + "']";

    struct Case {
        const char* name;
        bool tick_consent;
        std::string sentence;
    };
    const Case cases[] = {
        {"before consent", false,
         "Reviewing conversations is off. Turn it on in Settings \u203a Second brain and this will start on its own."},
        // No provider is set up in this window, so the consented review goes
        // as far as asking for one.
        {"after consent", true,
         "No provider is connected, so nothing was asked. Connect one in Settings \u203a Providers \u203a TALIX "
         "Core."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tick_consent) {
            ASSERT_TRUE(done(click("#nav-settings")));
            ASSERT_TRUE(done(click("#second-brain-consent:not([disabled])")));
            ASSERT_TRUE(done(wait_until("the consent ticked", [&]() -> Result<bool> {
                return TRY(texts("#second-brain-consent:checked")).size() == 1;
            })));
        }
        ASSERT_TRUE(done(click("#nav-scheduler")));
        ASSERT_TRUE(done(settle({"#second-brain-worker", row})));
        ASSERT_TRUE(done(click(row + " button[data-action='run']:not([disabled])")));
        ASSERT_TRUE(done(wait_until("the run's sentence in the history", [&]() -> Result<bool> {
            for (const auto& detail : TRY(texts(".second-brain-history .run-detail")))
                if (detail == c.sentence) return true;
            return false;
        })));
        const auto outcome = one_text(row + " .automation-outcome");
        ASSERT_TRUE(outcome) << failure(outcome.error());
        EXPECT_EQ(*outcome, "skipped");
    }
    screenshot("second-brain-review-consent");
}

// Account 7 signed in and the OpenAI stand-in set up as the provider,
// proven live, as the provider step leaves it.
class SecondBrainProviderWindowTest : public StandinWindowTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({.serve = [](talix::test::HttpExchange& exchange) {
            nlohmann::json body;
            if (!openai_standin::answer_all_but_streams(exchange, {"gpt-5.4", "gpt-5.4-mini"}, body))
                (void)exchange.respond({404, {{"Content-Type", "text/plain"}}, "no streams here"});
        }}));
        auto signed_in = sign_in_test_account(*m_harness, m_env);
        ASSERT_TRUE(signed_in) << signed_in.error();
        // Signed in behind the program's back: a restart binds the account.
        auto closed = m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT);
        ASSERT_TRUE(closed) << closed.error();
        auto bound = open_window();
        ASSERT_TRUE(bound) << bound.error() << "\nlog: " << m_harness->log_tail();
        auto set_up = set_up_openai_key("sk-e2e-second-brain-key");
        ASSERT_TRUE(set_up) << set_up.error() << "\nlog: " << m_harness->log_tail();
    }

    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }

    talix::test::ScopedEnv m_env;
};

TEST_F(SecondBrainProviderWindowTest, AConsentedReviewShowsItsSentenceInTheSchedulerArea) {
    auto saved = invoke("save_second_brain_automation",
                        {{"input", {{"name", "Phone review"}, {"kind", "conversation-review"},
                                    {"schedule", {{"kind", "manual"}}}}}});
    ASSERT_TRUE(saved) << failure(saved.error());
    std::string id;
    for (const auto& a : (*saved)["automations"])
        if (a["name"] == "Phone review") id = a["automationId"];
    ASSERT_FALSE(id.empty()) << saved->dump();
    const std::string row = "tr[data-automation='" + id + "']";

    ASSERT_TRUE(done(click("#nav-settings")));
    ASSERT_TRUE(done(click("#second-brain-consent:not([disabled])")));
    ASSERT_TRUE(done(wait_until("the consent ticked", [&]() -> Result<bool> {
        return TRY(texts("#second-brain-consent:checked")).size() == 1;
    })));
    ASSERT_TRUE(done(click("#nav-scheduler")));
    ASSERT_TRUE(done(settle({"#second-brain-worker", row})));
    ASSERT_TRUE(done(click(row + " button[data-action='run']:not([disabled])")));
    std::string shown;
    ASSERT_TRUE(done(wait_until("the review's sentence in the history", [&]() -> Result<bool> {
        for (const auto& detail : TRY(texts(".second-brain-history .run-detail")))
            if (detail.starts_with("Nothing new has been said since the last review. Asked openai \u00b7 ")) {
                shown = detail;
                return true;
            }
        return false;
    })));
    EXPECT_TRUE(shown.ends_with(".")) << shown;
    const auto outcome = one_text(row + " .automation-outcome");
    ASSERT_TRUE(outcome) << failure(outcome.error());
    EXPECT_EQ(*outcome, "succeeded");
    screenshot("second-brain-review-consented");
}

}  // namespace second_brain_test
}  // namespace talix::e2e
