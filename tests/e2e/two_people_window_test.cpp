// Two people on one computer, in the real window: Ada signs in on the first
// local user and sets up her provider, adds a user for Bob, the program
// starts again into Bob's workspace, and Bob signs in and sets up his. Then
// they take turns three times, each turn a switch of user and a restart:
// every time the window opens with that user's own account signed in, its
// memory reads, its provider is still verified without being set up again
// and its chat answers. Finally Ada removes Bob's user, and the keyring
// holds none of Bob's entries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/openai_standin.h"
#include "e2e/standin_window_test.h"
#include "keyring/credential_store.h"
#include "storage/sqlite.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/keyring_items.h"
#include "support/scoped_env.h"
#include "support/two_accounts.h"
#include "workspace/database.h"

namespace talix::e2e {
namespace two_people_window_test {

using json = nlohmann::json;
using talix::test::Person;

#ifndef TALIX_CLI_PROGRAM
#define TALIX_CLI_PROGRAM ""
#endif

const std::string BINARY = talix::test::in_build_tree(TALIX_OS_BINARY);
constexpr std::string_view MODEL = "gpt-two-people-tiny";
constexpr std::string_view ANSWER = "Hello from your own assistant.";
constexpr std::string_view ENTER = "\xee\x80\x87";  // WebDriver's Enter, U+E007

class TwoPeopleWindowTest : public StandinWindowTest {
protected:
    // Both people signed in once, each on a local user of their own, each
    // with a verified provider; the window is open on the second person's.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_with_standins(
            {.account_service = true,
             .handle = std::string(talix::test::FIRST_PERSON.handle),
             .password = std::string(talix::test::FIRST_PERSON.password),
             .local_profiles = true,
             .serve = [](talix::test::HttpExchange& exchange) { serve(exchange); }}));
        talix::test::add_second_person(*m_accounts);
        // One coding-agent transcript in the OS user's home, which both
        // people's programs index by themselves.
        talix::test::plant_claude_transcript(m_harness->root() / "home");
        ASSERT_TRUE(ok(sign_in_and_set_up(talix::test::FIRST_PERSON)));
        auto added = invoke("add_user_profile", json::object());
        ASSERT_TRUE(added) << failure(added.error());
        m_second_profile = added->at("profileId").get<std::string>();
        ASSERT_TRUE(ok(restart()));
        ASSERT_TRUE(ok(sign_in_and_set_up(talix::test::SECOND_PERSON)));
    }

    static void serve(talix::test::HttpExchange& exchange) {
        json body;
        if (openai_standin::answer_all_but_streams(exchange, {std::string(MODEL)}, body)) return;
        if (!exchange.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
        exchange.send_chunk(openai_standin::chunk({{"role", "assistant"}, {"content", std::string(ANSWER)}}, nullptr));
        exchange.send_chunk(openai_standin::chunk(json::object(), "stop"));
        exchange.send_chunk(openai_standin::stream_end());
        exchange.end_chunked();
    }

    ::testing::AssertionResult ok(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error()) << "\nlog: " << m_harness->log_tail();
    }

    Result<void> restart() {
        TRY(m_harness->close_session(BINARY, WAIT));
        return open_window();
    }

    Result<void> sign_in_and_set_up(const Person& person) {
        TRY(sign_in_through_the_form(person.handle, person.password));
        return set_up_openai_key(person.api_key);
    }

    Result<void> switch_to(const std::string& profile) {
        TRY(invoke("switch_user_profile", {{"profileId", profile}}));
        return restart();
    }

    // The account the window shows, once it shows one.
    Result<std::string> signed_in_email() {
        TRY(click("#nav-accounts"));
        return one_text(".account-signed-in-email");
    }

    // Sends a message and waits for the answer to it.
    Result<void> chat_turn(std::string_view text) {
        TRY(click("#nav-ruvek"));
        TRY(settle({"#ruvek-composer"}));
        const std::size_t before = TRY(texts(".ruvek-message-assistant .ruvek-message-content")).size();
        TRY(type("#ruvek-composer", std::string(text) + std::string(ENTER)));
        return wait_until(fmt::format("the answer to \"{}\"", text), [&]() -> Result<bool> {
            auto answers = TRY(texts(".ruvek-message-assistant .ruvek-message-content"));
            return answers.size() > before && answers.back() == ANSWER;
        });
    }

    // What each turn must find: the person's own account, memory, provider
    // and chat, with nothing set up again.
    void expect_own_account(const Person& person, int round) {
        SCOPED_TRACE(fmt::format("{} in round {}", person.handle, round));
        auto email = signed_in_email();
        ASSERT_TRUE(email) << failure(email.error()) << "\nlog: " << m_harness->log_tail();
        EXPECT_EQ(*email, person.handle);
        auto memory = invoke("read_memory_records", json::object());
        EXPECT_TRUE(memory) << failure(memory.error());
        auto connection = invoke("check_account_connection", json::object());
        EXPECT_TRUE(connection) << failure(connection.error());
        auto workspace = invoke("bootstrap_workspace", json::object());
        ASSERT_TRUE(workspace) << failure(workspace.error());
        EXPECT_EQ(workspace->at("account").value("accountId", 0), person.account_id);
        EXPECT_EQ(workspace->at("provider").value("status", ""), "verified");
        EXPECT_EQ(workspace->at("provider").value("ownerAccountId", 0), person.account_id);
        EXPECT_TRUE(ok(chat_turn(fmt::format("Round {}: who am I?", round))));
    }

    std::string m_second_profile;
};

// Whether the private keyring holds (service, user); asked on the harness's
// bus, the first this test process meets.
bool in_keyring(std::string_view service, std::string_view user) {
    auto entry = keyring::linux::Entry::create(service, user);
    if (!entry) {
        ADD_FAILURE() << entry.error().text();
        return false;
    }
    auto read = entry->get_password();
    if (!read && !read.error().is_no_entry()) ADD_FAILURE() << read.error().text();
    return read.has_value();
}

// Regression: the second person's sign-in overwrote the one session entry
// both profiles shared, so after switching back the first person's memory
// was refused, the connection check answered with the other account's
// token and every way back in refused; and each sign-out dropped the
// account's provider setup.
TEST_F(TwoPeopleWindowTest, TakingTurnsKeepsEachPersonsSessionProviderAndChatAndRemovingAUserTakesItsSecrets) {
    const Person& ada = talix::test::FIRST_PERSON;
    const Person& bob = talix::test::SECOND_PERSON;
    talix::test::ScopedEnv env;
    for (const auto& setting : m_harness->environment())
        if (setting.starts_with("DBUS_SESSION_BUS_ADDRESS="))
            env.set("DBUS_SESSION_BUS_ADDRESS", setting.substr(setting.find('=') + 1));
    ASSERT_TRUE(keyring::initialize());
    const std::string bob_session = "account:corvantis:session:" + m_second_profile;
    const std::string bob_memory_key = fmt::format("memory-fields-account.{}", bob.account_id);
    // Each person's session under their own user's name.
    EXPECT_TRUE(in_keyring("TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session"));
    EXPECT_TRUE(in_keyring("TALIX_OS_ACCOUNT_SESSION", bob_session));
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(ok(switch_to("default")));
        ASSERT_NO_FATAL_FAILURE(expect_own_account(ada, round));
        ASSERT_TRUE(ok(switch_to(m_second_profile)));
        ASSERT_NO_FATAL_FAILURE(expect_own_account(bob, round));
    }
    // Each sign-in went once to the service; nobody had to sign in again.
    EXPECT_EQ(m_accounts->requests(talix::test::AccountServiceStandin::Route::login), 2u);

    ASSERT_TRUE(ok(switch_to("default")));
    EXPECT_TRUE(in_keyring("TALIX_OS_MEMORY_FIELD_CIPHER", bob_memory_key));
    ASSERT_TRUE(ok(click("#nav-accounts")));
    ASSERT_TRUE(ok(wait_until("the users", [&]() -> Result<bool> {
        return TRY(texts("#local-users-list li")).size() == 2;
    })));
    // The signed-in Accounts area fills in its panels around the list: wait
    // until they stand still, so the click lands on the button.
    ASSERT_TRUE(ok(settle({".account-signed-in-email", remove_button_of(m_second_profile)})));
    ASSERT_TRUE(ok(remove_local_user(m_second_profile)));
    ASSERT_TRUE(ok(wait_until("the user removed", [&]() -> Result<bool> {
        return TRY(attributes("#local-users-list li", "data-profile-id")) == std::vector<std::string>{"default"};
    })));

    EXPECT_FALSE(in_keyring("TALIX_OS_ACCOUNT_SESSION", bob_session));
    EXPECT_FALSE(in_keyring("TALIX_OS_MEMORY_FIELD_CIPHER", bob_memory_key));
    // Ada's own session stays where it always was.
    EXPECT_TRUE(in_keyring("TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session"));
    auto email = signed_in_email();
    ASSERT_TRUE(email) << failure(email.error());
    EXPECT_EQ(*email, ada.handle);
}

// The old installation's continuity keys of a workspace, named by its rows.
std::vector<std::pair<std::string, std::string>> continuity_keys(const std::filesystem::path& database) {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = storage::Connection::open(database.string(), {.mode = storage::OpenMode::ReadOnly, .uri = false});
    if (!db) {
        ADD_FAILURE() << db.error();
        return out;
    }
    for (const char* sql : {"SELECT keyring_service, keyring_account FROM ondova_installation_identity",
                            "SELECT keyring_service, keyring_account FROM ondova_continuity_crypto_keys"}) {
        auto rows = db->query_all(sql, [](const storage::Statement& row) {
            return std::pair<std::string, std::string>(row.column_text(0), row.column_text(1));
        });
        if (!rows) ADD_FAILURE() << rows.error();
        if (rows) out.insert(out.end(), rows->begin(), rows->end());
    }
    return out;
}

// Regression: after a wipe and a restart the keyring still held the memory
// field key and the old installation's continuity keys, and the receipt
// counted entries that were never there. Wiping the second person's user
// takes every secret of that user and none of the first person's.
TEST_F(TwoPeopleWindowTest, WipingOneUsersWorkspaceLeavesNoneOfItsSecretsAndKeepsTheOthers) {
    const Person& bob = talix::test::SECOND_PERSON;
    talix::test::ScopedEnv env;
    for (const auto& setting : m_harness->environment())
        if (setting.starts_with("DBUS_SESSION_BUS_ADDRESS="))
            env.set("DBUS_SESSION_BUS_ADDRESS", setting.substr(setting.find('=') + 1));
    ASSERT_TRUE(keyring::initialize());
    const std::filesystem::path users = m_harness->root() / "data" / "com.corvantis.zirivuv" / "TALIX_OS" / "users";
    const auto old_keys = continuity_keys(users / m_second_profile / "system" / "talix.db");
    ASSERT_FALSE(old_keys.empty());
    const std::vector<std::pair<std::string, std::string>> the_first_persons = {
        {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session"},
        {"TALIX_OS_MEMORY_FIELD_CIPHER", "memory-fields-account.7"},
    };
    std::vector<std::pair<std::string, std::string>> the_second_persons = {
        {"TALIX_OS_ACCOUNT_SESSION", "account:corvantis:session:" + m_second_profile},
        {"TALIX_OS_MEMORY_FIELD_CIPHER", fmt::format("memory-fields-account.{}", bob.account_id)},
    };
    the_second_persons.insert(the_second_persons.end(), old_keys.begin(), old_keys.end());
    for (const auto& [service, user] : the_second_persons) {
        SCOPED_TRACE(service + " " + user);
        EXPECT_TRUE(in_keyring(service, user));
    }
    const auto provider_secrets_before = talix::test::keyring_item_count("TALIX_OS_PROVIDER_SECRET");
    EXPECT_EQ(provider_secrets_before, 2u);

    ASSERT_TRUE(ok(click("#nav-settings")));
    ASSERT_TRUE(ok(settle({"#start-fresh-run", "#wipe-run"})));
    ASSERT_TRUE(ok(type("#wipe-word", "WIPE")));
    ASSERT_TRUE(ok(click("#wipe-run")));
    std::vector<std::string> refusal;
    ASSERT_TRUE(ok(wait_until("the wipe receipt or its refusal", [&]() -> Result<bool> {
        refusal = TRY(texts("#workspace-reset-sentence"));
        return TRY(texts("#wipe-restart")).size() == 1 || !refusal.empty();
    })));
    ASSERT_TRUE(refusal.empty()) << refusal.front();
    ASSERT_TRUE(ok(restart()));

    for (const auto& [service, user] : the_second_persons) {
        SCOPED_TRACE(service + " " + user);
        EXPECT_FALSE(in_keyring(service, user));
    }
    for (const auto& [service, user] : the_first_persons) {
        SCOPED_TRACE(service + " " + user);
        EXPECT_TRUE(in_keyring(service, user));
    }
    // The first person's API key stays; the second person's is gone.
    EXPECT_EQ(talix::test::keyring_item_count("TALIX_OS_PROVIDER_SECRET"), 1u);
    // The restarted user starts signed out in a fresh workspace.
    auto workspace = invoke("bootstrap_workspace", json::object());
    ASSERT_TRUE(workspace) << failure(workspace.error());
    EXPECT_FALSE(workspace->at("account").value("signedIn", true));
}

// Regression: from the second person's user, a transfer of the first
// person's account was previewed from the first person's workspace, prepared
// and executed with the service, and answered "Verified ... copied" with
// nothing copied. It is now refused before the service hears of it. And the
// preview itself offered that dead end: "98 records of account.7 would come
// into account.8" with the line to prepare; it now says the rows cannot move
// from here and offers no prepare. With an indexed coding-agent session the
// preview failed outright ("column index out of range").
TEST_F(TwoPeopleWindowTest, ATransferFromTheOtherUsersWorkspaceIsRefusedBeforeTheServiceIsAsked) {
    const Person& ada = talix::test::FIRST_PERSON;
    const Person& bob = talix::test::SECOND_PERSON;
    const std::string program = talix::test::in_build_tree(TALIX_CLI_PROGRAM);
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + (m_harness->root() / "runtime").string(),
                                          "PATH=/usr/bin:/bin"};
    const std::string from = fmt::format("account.{}", ada.account_id);
    // The second person's own session index holds the transcript's session.
    ASSERT_TRUE(ok(wait_until("the second person's Claude Code session is indexed", [&]() -> Result<bool> {
        auto listed = invoke("list_owner_runtime_sessions", {{"runtime", "claude"}});
        return listed && listed->at("sessions").size() == 1;
    })));
    auto preview = talix::test::run_command({program, "accounts", "transfer", "preview", "--from", from},
                                            std::chrono::seconds(60), env);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ(preview->exit_code, 0) << preview->output;
    // The preview does find the first person's rows in their own workspace,
    // and says at once that they cannot move from here.
    EXPECT_NE(preview->output.find("\"" + from + ":system/talix.db\""), std::string::npos) << preview->output;
    const json reply = json::parse(preview->output, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.contains("results")) << preview->output;
    EXPECT_EQ(reply["results"].value("cannotMoveHere", ""),
              "The source account's rows are in another local user's workspace on this PC. A transfer moves only "
              "what is in this user's own workspace, and rows in another local user's workspace cannot be moved, so "
              "this transfer cannot be prepared. To keep using those rows, open that user from Users.");

    // A trial sign-in of the first person on this user once left two rule
    // sets of theirs in this user's own workspace. Regression: the window
    // counted every row of the account as in the other user's workspace;
    // each is counted where it is.
    {
        const std::filesystem::path own = m_harness->root() / "data" / "com.corvantis.zirivuv" / "TALIX_OS" /
                                          "users" / m_second_profile;
        auto db = workspace::open_database(own);
        ASSERT_TRUE(db) << db.error();
        auto planted = db->exec("INSERT INTO rule_sets (owner_account_ref, rule_id, title, scope, project_id, "
                                "source_pointer, priority, active_digest, revision) VALUES ('" + from +
                                "', 'trial-r1', 'Rule', 'global', NULL, 'p', 1, NULL, 1), ('" + from +
                                "', 'trial-r2', 'Rule 2', 'global', NULL, 'p', 1, NULL, 1)");
        ASSERT_TRUE(planted) << planted.error();
    }

    // The window says the same and offers no line to prepare.
    ASSERT_TRUE(ok(click("#nav-accounts")));
    ASSERT_TRUE(ok(settle({"#account-transfer-source"})));
    ASSERT_TRUE(ok(type("#account-transfer-source", from)));
    ASSERT_TRUE(ok(click("#account-transfer-preview:not([disabled])")));
    auto elsewhere = one_text(".account-transfer-elsewhere");
    ASSERT_TRUE(elsewhere) << failure(elsewhere.error());
    EXPECT_NE(elsewhere->find("in another local user's workspace on this PC"), std::string::npos) << *elsewhere;
    EXPECT_NE(elsewhere->find("cannot be moved"), std::string::npos) << *elsewhere;
    for (const char* offered : {".account-transfer-next", "#account-transfer-source-login", ".account-transfer-hint"}) {
        auto shown = texts(offered);
        ASSERT_TRUE(shown) << failure(shown.error());
        EXPECT_TRUE(shown->empty()) << offered;
    }
    auto summary = one_text(".account-transfer-summary");
    ASSERT_TRUE(summary) << failure(summary.error());
    EXPECT_EQ(summary->find("would come into"), std::string::npos) << *summary;
    auto here = one_text(".account-transfer-found-here");
    ASSERT_TRUE(here) << failure(here.error());
    EXPECT_EQ(*here, "2 records of " + from + " are in this user's workspace:");
    auto there = one_text(".account-transfer-found-elsewhere");
    ASSERT_TRUE(there) << failure(there.error());
    EXPECT_TRUE(there->ends_with(" of " + from + " are in another local user's workspace:")) << *there;
    EXPECT_EQ(elsewhere->find("sign in there"), std::string::npos) << *elsewhere;
    screenshot("account-transfer-from-another-user");

    const std::size_t logins = m_accounts->requests(talix::test::AccountServiceStandin::Route::login);
    auto prepared = talix::test::run_command(
        {program, "accounts", "transfer", "prepare", "--from", from, "--source-login", std::string(ada.handle),
         "--destination-email", std::string(bob.handle)},
        std::chrono::seconds(60), env, std::string(ada.password) + "\n");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_NE(prepared->exit_code, 0) << prepared->output;
    EXPECT_NE(prepared->output.find("in another local user's workspace on this PC"), std::string::npos)
        << prepared->output;
    EXPECT_EQ(m_accounts->requests(talix::test::AccountServiceStandin::Route::login), logins);
    EXPECT_TRUE(m_accounts->transfer_requests().empty());
}

}  // namespace two_people_window_test
}  // namespace talix::e2e
