// The transfer preview in the real window: account 7 signed in, rows of a
// second account (8) planted in the same workspace, and one Claude Code
// transcript in the home folder that the program indexes by itself. The
// preview from account 8 shows its rows, and a planted table whose account
// column the transfer has no rule for joins the blocked banner. The line the
// preview offers to prepare the transfer runs as copied, through a shell,
// against the account-service stand-in, and so do the lines that prepare
// and execute print as the next step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/standin_window_test.h"
#include "e2e/window_test.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/two_accounts.h"
#include "workspace/database.h"

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

namespace talix::e2e {
namespace account_transfer_window_test {

// A window test whose home holds one Claude Code transcript.
template <typename Base>
class WithCodingSession : public Base {
protected:
    // Plants the transcript in the program's home and waits until the
    // signed-in account's session index lists it, as the owner's sessions
    // list shows it.
    Result<void> index_one_coding_session() {
        talix::test::plant_claude_transcript(this->m_harness->root() / "home");
        return this->wait_until("the Claude Code session is indexed", [&]() -> Result<bool> {
            auto listed = this->invoke("list_owner_runtime_sessions", {{"runtime", "claude"}});
            if (!listed) return false;  // the index may not exist before the first pass
            const auto& sessions = listed->at("sessions");
            return sessions.size() == 1 && sessions[0].value("turnCount", 0) == 2;
        });
    }
};

class AccountTransferWindowTest : public WithCodingSession<SignedInWindowTest> {
protected:
    void SetUp() override {
        SignedInWindowTest::SetUp();
        if (HasFatalFailure()) return;
        auto indexed = index_one_coding_session();
        ASSERT_TRUE(indexed) << failure(indexed.error());
    }
    Result<void> plant(const std::string& sql) {
        auto db = TRY(workspace::open_database(*m_harness->workspace_root()));
        return db.exec(sql);
    }
    Result<void> preview_from(const std::string& source) {
        TRY(click("#nav-accounts"));
        TRY(settle({"#account-transfer-source"}));
        TRY(type("#account-transfer-source", source));
        return click("#account-transfer-preview");
    }
};

TEST_F(AccountTransferWindowTest, TheOtherAccountsRowsAppearAndAnUnknownBindingBlocks) {
    ASSERT_TRUE(plant("INSERT INTO rule_sets (owner_account_ref, rule_id, title, scope, project_id, source_pointer, "
                      "priority, active_digest, revision) VALUES ('account.8', 'r1', 'Rule', 'global', NULL, 'p', 1, "
                      "NULL, 4), ('account.8', 'r2', 'Rule 2', 'global', NULL, 'p', 1, NULL, 5)"));
    ASSERT_TRUE(preview_from("account.8"));
    auto rules = wait_until("the source account's rule sets are counted", [&]() -> Result<bool> {
        auto shown = texts(".account-transfer-row[data-table=\"rule_sets\"] .source-count");
        if (!shown) return fail(shown.error());
        return shown->size() == 1 && (*shown)[0] == "2";
    });
    ASSERT_TRUE(rules) << failure(rules.error());
    // What the window lists before the plant: whatever the workspace's own
    // databases hold that the transfer has no rule for, never the plant.
    auto before = texts(".account-transfer-unknown");
    ASSERT_TRUE(before) << failure(before.error());
    for (const auto& line : *before) {
        std::cout << "unknown binding before the plant: " << line << "\n";
        EXPECT_EQ(line.find("planted_notes"), std::string::npos);
    }

    ASSERT_TRUE(plant("CREATE TABLE planted_notes (owner_account_ref TEXT, body TEXT); "
                      "INSERT INTO planted_notes VALUES ('account.8', 'x')"));
    ASSERT_TRUE(click("#account-transfer-preview"));
    auto banner = wait_until("the blocked banner names the planted table", [&]() -> Result<bool> {
        auto shown = texts(".account-transfer-blocked .unknown-table");
        if (!shown) return fail(shown.error());
        return std::find(shown->begin(), shown->end(), "planted_notes") != shown->end();
    });
    ASSERT_TRUE(banner) << failure(banner.error());
    auto hint = texts(".account-transfer-hint");
    ASSERT_TRUE(hint) << failure(hint.error());
    EXPECT_TRUE(hint->empty());
}

// Regression: the preview's next step was "talix accounts transfer prepare
// --from account.123", which the control socket refused with "A source
// sign-in name is required".
class CopiedPrepareLine : public WithCodingSession<StandinWindowTest> {
protected:
    // Both accounts sign in on this one user with Claude Code and Codex
    // installed, the source first: each attaches the home's agent folders as
    // its own session sources, at its own sign-in, and indexes the session.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins({.account_service = true,
                                                    .handle = std::string(talix::test::FIRST_PERSON.handle),
                                                    .password = std::string(talix::test::FIRST_PERSON.password)}));
        talix::test::add_second_person(*m_accounts);
        std::filesystem::create_directories(m_harness->root() / "home" / ".codex" / "sessions");
        for (const talix::test::Person* person : {&talix::test::SECOND_PERSON, &talix::test::FIRST_PERSON}) {
            SCOPED_TRACE(std::string(person->handle));
            auto signed_in = sign_in_through_the_form(person->handle, person->password);
            ASSERT_TRUE(signed_in) << failure(signed_in.error());
            auto indexed = index_one_coding_session();
            ASSERT_TRUE(indexed) << failure(indexed.error());
            auto sources = wait_until("the Claude Code and Codex folders are attached", [&]() -> Result<bool> {
                auto listed = invoke("list_session_sources", nlohmann::json::object());
                if (!listed || !listed->is_array()) return false;
                int attached = 0;
                for (const auto& source : *listed)
                    if (source.value("state", "") == "attached") ++attached;
                return attached == 2;
            });
            ASSERT_TRUE(sources) << failure(sources.error());
            if (person == &talix::test::FIRST_PERSON) break;
            auto signed_out = sign_out();
            ASSERT_TRUE(signed_out) << failure(signed_out.error());
        }
    }

    void restart() {
        ASSERT_TRUE(m_harness->close_session(talix::test::in_build_tree(TALIX_OS_BINARY), WAIT));
        ASSERT_TRUE(open_window());
    }

    // The ids of the wiki pages projected into the signed-in account's
    // memory, as its memory lists them.
    Result<std::set<std::string>> projected_pages() {
        std::set<std::string> out;
        TRY(wait_until("the signed-in account's memory is read", [&]() -> Result<bool> {
            auto records = invoke("read_memory_records", nlohmann::json::object());
            if (!records || !records->is_array()) return false;
            out.clear();
            for (const auto& record : *records) {
                const std::string id = record.value("memoryId", "");
                if (id.starts_with("wiki:") && !record.value("tombstone", false)) out.insert(id);
            }
            return true;
        }));
        return out;
    }

    // Signs out from the account area and waits for the sign-in form.
    Result<void> sign_out() {
        TRY(click("#nav-accounts"));
        TRY(click(".account-actions button:first-child:not([disabled])"));
        TRY(element("input[name=password]"));
        return {};
    }

    // Runs `line` as a person would paste it: through a shell, with talix on
    // the PATH and `password` typed when it asks.
    Result<talix::test::CommandOutput> run_line(const std::string& line, std::string_view password) {
        const std::string program = talix::test::in_build_tree(TALIX_CLI_PROGRAM);
        const std::vector<std::string> env = {
            "XDG_RUNTIME_DIR=" + (m_harness->root() / "runtime").string(),
            "PATH=" + std::filesystem::path(program).parent_path().string() + ":/usr/bin:/bin"};
        return talix::test::run_command({"/bin/sh", "-c", line}, std::chrono::seconds(120), env,
                                        std::string(password) + "\n");
    }
};

// What a compact control reply answered (its "results"), or null.
nlohmann::json results_of(const std::string& output) {
    const auto reply = nlohmann::json::parse(output, nullptr, false);
    return reply.is_object() && reply.contains("results") ? reply["results"] : nlohmann::json();
}

// The command line between the backticks of the "next" text of a compact
// reply, or empty.
std::string next_line(const std::string& output) {
    const auto answer = results_of(output);
    if (!answer.is_object() || !answer.contains("next") || !answer["next"].is_string()) return {};
    const std::string next = answer["next"];
    const auto open = next.find('`');
    const auto close = open == std::string::npos ? open : next.find('`', open + 1);
    return close == std::string::npos ? std::string() : next.substr(open + 1, close - open - 1);
}

TEST_F(CopiedPrepareLine, ThePreviewsPrepareLineRunsAsCopied) {
    const talix::test::Person& source = talix::test::SECOND_PERSON;
    const std::string from = "account." + std::to_string(source.account_id);
    {
        auto db = workspace::open_database(*m_harness->workspace_root());
        ASSERT_TRUE(db) << db.error();
        auto planted = db->exec("INSERT INTO rule_sets (owner_account_ref, rule_id, title, scope, project_id, "
                                "source_pointer, priority, active_digest, revision) VALUES ('" + from +
                                "', 'r1', 'Rule', 'global', NULL, 'p', 1, NULL, 4), ('" + from +
                                "', 'r2', 'Rule 2', 'global', NULL, 'p', 1, NULL, 5)");
        ASSERT_TRUE(planted) << planted.error();
    }
    ASSERT_TRUE(click("#nav-accounts"));
    ASSERT_TRUE(settle({"#account-transfer-source"}));
    ASSERT_TRUE(type("#account-transfer-source", from));
    ASSERT_TRUE(click("#account-transfer-preview:not([disabled])"));
    ASSERT_TRUE(settle({"#account-transfer-source-login"}));
    ASSERT_TRUE(type("#account-transfer-source-login", source.handle));
    auto refusal = texts(".account-transfer-plan-error");
    ASSERT_TRUE(refusal) << failure(refusal.error());
    EXPECT_TRUE(refusal->empty()) << refusal->front();
    auto line = one_text(".account-transfer-hint");
    ASSERT_TRUE(line) << failure(line.error());
    std::cout << "the copied line: " << *line << "\n";
    screenshot("account-transfer-prepare-line");

    // Regression: a second transfer's rollback kept every wiki page it had
    // projected into the destination's memory as "edited since the
    // transfer", and said it had removed exactly what the transfer wrote.
    // Two rounds, the second restarted between execute and rollback: each
    // round's pages show in the destination's memory, and each rollback
    // leaves nothing in place and none of them, across a restart.
    const talix::test::Person& destination = talix::test::FIRST_PERSON;
    auto own_pages = projected_pages();
    ASSERT_TRUE(own_pages) << failure(own_pages.error());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t before = m_accounts->transfers().size();
        auto ran = run_line(*line, source.password);
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->output.find("is required"), std::string::npos) << ran->output;
        ASSERT_EQ(ran->exit_code, 0) << ran->output;
        EXPECT_NE(ran->output.find("\"transferId\""), std::string::npos) << ran->output;
        EXPECT_EQ(m_accounts->transfers().size(), before + 1);

        // Regression: the next step printed was "execute --transfer <id>",
        // which failed "The destination sign-in name is required". The
        // printed line runs as printed, as the destination, and moves the
        // rows.
        const std::string execute = next_line(ran->output);
        std::cout << "the printed next step: " << execute << "\n";
        ASSERT_TRUE(execute.starts_with("talix accounts transfer execute --transfer ")) << ran->output;
        auto executed = run_line(execute, destination.password);
        ASSERT_TRUE(executed) << executed.error();
        ASSERT_EQ(executed->exit_code, 0) << executed->output;
        const auto moved = results_of(executed->output);
        ASSERT_TRUE(moved.is_object()) << executed->output;
        EXPECT_EQ(moved.value("status", ""), "completed") << executed->output;
        const std::string id = moved.value("transferId", "");
        ASSERT_FALSE(id.empty()) << executed->output;
        if (round == 2) ASSERT_NO_FATAL_FAILURE(restart());
        auto arrived = projected_pages();
        ASSERT_TRUE(arrived) << failure(arrived.error());
        EXPECT_GT(arrived->size(), own_pages->size()) << "the source's pages are in the destination's memory";

        auto rolled = run_line("talix accounts transfer rollback --transfer " + id + " --destination-email " +
                                   std::string(destination.handle),
                               destination.password);
        ASSERT_TRUE(rolled) << rolled.error();
        ASSERT_EQ(rolled->exit_code, 0) << rolled->output;
        const auto removed = results_of(rolled->output);
        ASSERT_TRUE(removed.is_object()) << rolled->output;
        EXPECT_EQ(removed.value("leftInPlace", nlohmann::json()), nlohmann::json::array()) << rolled->output;
        EXPECT_TRUE(removed.value("message", "").starts_with("Removed exactly what this transfer wrote")) << rolled->output;

        // Across a restart its status names no rollback to run, and the
        // destination's memory holds its own pages alone.
        ASSERT_NO_FATAL_FAILURE(restart());
        auto status = run_line("talix accounts transfer status --transfer " + id, "");
        ASSERT_TRUE(status) << status.error();
        ASSERT_EQ(status->exit_code, 0) << status->output;
        EXPECT_NE(status->output.find("\"rolled_back\""), std::string::npos) << status->output;
        EXPECT_EQ(status->output.find("rollback --transfer"), std::string::npos) << status->output;
        if (round == 2) {
            // Regression: a second rollback answered with the stored code,
            // "This transfer is rolled_back; …".
            auto again = run_line("talix accounts transfer rollback --transfer " + id + " --destination-email " +
                                      std::string(destination.handle),
                                  destination.password);
            ASSERT_TRUE(again) << again.error();
            EXPECT_NE(again->exit_code, 0) << again->output;
            EXPECT_NE(again->output.find("This transfer was rolled back already; nothing of it is left to remove."),
                      std::string::npos)
                << again->output;
        }
        auto left = projected_pages();
        ASSERT_TRUE(left) << failure(left.error());
        EXPECT_EQ(*left, *own_pages);
    }
}

}  // namespace account_transfer_window_test
}  // namespace talix::e2e
