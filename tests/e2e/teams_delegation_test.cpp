// Teams delegation end to end in the real window, for an account signed in
// the way sign-in leaves it, with the pinned real Claude Code as the seat's
// tool (as root in its sandbox mode) against a loopback Messages stand-in
// that answers with a typed snapshot: the owner acknowledges this computer,
// creates a team of one Claude Code seat and dispatches a task; the badge
// goes assigned, running and done without a reload, the snapshot and the
// attempt show, a review is listed; a task for an SSH host nobody
// acknowledged gets the consent message and the offer to acknowledge it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/teams_snapshot_standins.h"
#include "support/temp_dir.h"

#ifndef TALIX_CLAUDE_CLI
#define TALIX_CLAUDE_CLI ""
#endif

namespace talix::e2e {
namespace teams_delegation_test {

namespace fs = std::filesystem;

// Every text the seat's badge shows, in order, recorded by the page itself.
constexpr const char* WATCH_BADGES = R"(
window.__teamsBadges = [];
window.__teamsNotReloaded = true;
const note = () => {
  const badge = document.querySelector('.seat-badge');
  const shown = badge ? badge.textContent : null;
  const seen = window.__teamsBadges;
  if (shown !== null && seen[seen.length - 1] !== shown) seen.push(shown);
};
new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
note();
return true;
)";

// Each label of the seat's and the review's forms whose words touch their
// field, stand beside a field they should be above, or wrap onto a second
// line: none is the answer.
constexpr const char* LABEL_FAULTS = R"(
const faults = [];
const labels = document.querySelectorAll('.seat-dispatch > label, .attempt-review > label');
for (const label of labels) {
  const control = label.querySelector('input, textarea, select');
  // The label's own words: its text nodes outside the field.
  const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
  const rects = [];
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    if (control.contains(node) || node.textContent.trim() === '') continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    rects.push(...[...range.getClientRects()].filter((r) => r.width > 0));
  }
  const text = {left: Math.min(...rects.map((r) => r.left)), bottom: Math.max(...rects.map((r) => r.bottom))};
  const lines = new Set(rects.map((r) => Math.round(r.top)));
  const field = control.getBoundingClientRect();
  const name = label.textContent.trim();
  if (lines.size !== 1) faults.push(name + ': on ' + lines.size + ' lines');
  if (control.type === 'checkbox') {
    if (text.left < field.right + 3) faults.push(name + ': touches its box');
  } else if (text.bottom > field.top - 1) {
    faults.push(name + ': not above its field');
  }
}
return {faults, labels: labels.length};
)";

class TeamsDelegationWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-teams-delegation-e2e")));
            TRY(m_tree->write_file("project/a.txt", "a\n"));
            fs::create_directories(m_tree->path() / "claude-home");
            m_server = TRY(test::HttpServer::start_http(test::teams_snapshot_messages()));
            return std::vector<std::pair<std::string, std::string>>{
                {"TALIX_CLAUDE_BIN", (fs::path(TALIX_CLAUDE_CLI) / "claude").string()},
                {"IS_SANDBOX", "1"},
                {"ANTHROPIC_BASE_URL", m_server->url("")},
                {"ANTHROPIC_API_KEY", "sk-ant-offline-test-key"},
                {"CLAUDE_CONFIG_DIR", (m_tree->path() / "claude-home").string()},
                {"HTTPS_PROXY", "http://127.0.0.1:9"},
                {"HTTP_PROXY", "http://127.0.0.1:9"},
                {"NO_PROXY", "127.0.0.1,localhost"}};
        };
    }
    void TearDown() override {
        SignedInWindowTest::TearDown();
        if (m_server) m_server->stop();
    }
    std::optional<test::TempDir> m_tree;
    std::unique_ptr<test::HttpServer> m_server;
};

TEST_F(TeamsDelegationWindowTest, ADispatchedClaudeCodeSeatGoesDoneAndIsReviewed) {
    if (std::string_view(TALIX_CLAUDE_CLI).empty() || !fs::exists(fs::path(TALIX_CLAUDE_CLI) / "claude"))
        GTEST_SKIP() << "the pinned Claude Code is not installed";
    ASSERT_TRUE(click("#nav-teams"));
    auto settled = settle({"#teams-local-status", "#teams-new-team"});
    ASSERT_TRUE(settled) << failure(settled.error());
    ASSERT_TRUE(click("#teams-acknowledge:not([disabled])"));
    auto acknowledged = wait_until("this computer shows acknowledged", [&]() -> Result<bool> {
        return TRY(one_text("#teams-local-status")).starts_with("Acknowledged ");
    });
    ASSERT_TRUE(acknowledged) << failure(acknowledged.error());

    ASSERT_TRUE(click("#teams-new-team"));
    ASSERT_TRUE(type("#teams-new-team-form input[name=name]", "Research"));
    ASSERT_TRUE(type("#teams-new-team-form input[name=seatName]", "Ada"));
    // The model is one of those Claude Code offers.
    auto offered = settle({"#teams-new-team-form select[name=modelId] option[value=\"claude-sonnet-5\"]"});
    ASSERT_TRUE(offered) << failure(offered.error());
    ASSERT_TRUE(click("#teams-new-team-form select[name=modelId] option[value=\"claude-sonnet-5\"]"));
    ASSERT_TRUE(click("#teams-create-team:not([disabled])"));
    auto created = settle({".team .seat .seat-badge"});
    ASSERT_TRUE(created) << failure(created.error());
    auto runtime = one_text(".seat-runtime");
    ASSERT_TRUE(runtime) << failure(runtime.error());
    EXPECT_EQ(*runtime, "Claude Code · claude-sonnet-5");

    auto watching = driver().execute(WATCH_BADGES, json::array());
    ASSERT_TRUE(watching) << failure(watching.error());
    ASSERT_TRUE(type(".seat textarea[name=instruction]", "List the folder and report."));
    ASSERT_TRUE(type(".seat input[name=workingDirectory]", (m_tree->path() / "project").string()));
    ASSERT_TRUE(click(".seat-dispatch-button:not([disabled])"));
    auto done = wait_until("the seat's badge shows done", [&]() -> Result<bool> {
        return TRY(one_text(".seat-badge")) == "done";
    });
    ASSERT_TRUE(done) << failure(done.error());
    auto seen = driver().execute("return {badges: window.__teamsBadges, same: window.__teamsNotReloaded === true};",
                                 json::array());
    ASSERT_TRUE(seen) << failure(seen.error());
    EXPECT_TRUE((*seen)["same"].get<bool>());
    const auto badges = (*seen)["badges"].get<std::vector<std::string>>();
    // "assigned" lasts only until the seat's process starts, and the page
    // may render the next state in the same frame, so it is not required.
    std::vector<std::string> wanted{"running", "done"};
    std::size_t at = 0;
    for (const auto& badge : badges)
        if (at < wanted.size() && badge == wanted[at]) ++at;
    EXPECT_EQ(at, wanted.size()) << "badges shown: " << json(badges).dump();

    auto outcome = wait_until("the snapshot shows", [&]() -> Result<bool> {
        return TRY(texts(".team-snapshots .snapshot-outcome")) == std::vector<std::string>{"Loopback seat finished."};
    });
    ASSERT_TRUE(outcome) << failure(outcome.error());
    auto receipts = texts(".team-snapshots .snapshot-receipts li");
    ASSERT_TRUE(receipts);
    EXPECT_EQ(*receipts, std::vector<std::string>{"command: listed the folder (ls)"});
    auto attempt = settle({".attempt[data-outcome=\"candidate\"] .attempt-review-button"});
    ASSERT_TRUE(attempt) << failure(attempt.error());

    // Regression: the seat's and the review's labels touched their fields
    // ("Instruction[ ]Folder[ ]SSH host"), and at 2560 px "SSH host" wrapped
    // away from its own. Each label stands on one line above its field, or,
    // for the check box, beside it, with space between.
    for (const auto& [width, height] : {std::pair{2560, 1440}, std::pair{1280, 800}}) {
        SCOPED_TRACE(width);
        auto size = driver().set_window_size(width, height);
        ASSERT_TRUE(size) << size.error();
        auto laid = settle({".seat-dispatch", ".attempt-review"});
        ASSERT_TRUE(laid) << failure(laid.error());
        auto measured = driver().execute(LABEL_FAULTS, json::array());
        ASSERT_TRUE(measured) << failure(measured.error());
        EXPECT_EQ((*measured)["faults"], json::array()) << measured->dump();
        // Instruction, Folder, SSH host, Difficulty; Verdict, Evidence and the check box.
        EXPECT_EQ((*measured)["labels"], 7) << measured->dump();
        screenshot("teams-forms-" + std::to_string(width));
    }
    ASSERT_TRUE(type(".attempt-review textarea[name=evidence]", "read the receipt"));
    ASSERT_TRUE(click(".attempt-review-button:not([disabled])"));
    auto reviewed = wait_until("the review is listed", [&]() -> Result<bool> {
        auto entries = TRY(texts(".attempt-review-entry"));
        return entries.size() == 1 && entries[0] == "accepted by you: read the receipt";
    });
    ASSERT_TRUE(reviewed) << failure(reviewed.error());

    // A host nobody acknowledged: the consent message, and the offer to
    // acknowledge that host.
    ASSERT_TRUE(type(".seat input[name=sshHost]", "unacked-host"));
    ASSERT_TRUE(click(".seat-run-button:not([disabled])"));
    auto refused = wait_until("the consent message shows", [&]() -> Result<bool> {
        auto lines = TRY(texts(".seat-error"));
        return !lines.empty() && lines[0].starts_with("This dispatch starts delegated work on unacked-host with the reach");
    });
    ASSERT_TRUE(refused) << failure(refused.error());
    auto offer = one_text(".seat-acknowledge");
    ASSERT_TRUE(offer) << failure(offer.error());
    EXPECT_EQ(*offer, "Acknowledge unacked-host");
}

}  // namespace teams_delegation_test
}  // namespace talix::e2e
