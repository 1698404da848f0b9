// The plans commands as the interface calls them: a real workspace with a
// signed-in account and a private keyring, JSON in and out through the real
// dispatcher; the account frame (signed out, another account), the pick-up
// rules and the reader's refusals before a command runs.
#include "plans/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/account_authority.h"
#include "plans/store.h"
#include "support/signed_in_commands.h"

namespace talix::plans {
namespace commands_test {

using Answer = talix::test::CommandAnswer;

constexpr std::string_view ID = "3f2b8c1e-5a4d-4e6f-9a7b-0c1d2e3f4a5b";

json::Value plan_value(std::string_view id = ID, std::string_view status = "ready") {
    return json::Value{{"id", id},           {"title", " Plan "},  {"body", "Do it."},    {"sourceKind", "velmarr-chat"},
                       {"sourceId", "thread-1"}, {"status", status}, {"createdAt", 0}, {"updatedAt", 0}};
}

class PlansCommands : public talix::test::SignedInCommandSuite {
protected:
    void SetUp() override {
        open_workspace("talix-plans-commands");
        if (HasFatalFailure()) return;
        start_dispatcher({command_table()});
    }

    Answer save(const json::Value& plan) { return call("plans_save", json::Value{{"plan", plan}}); }
    Answer pick_up(std::string_view id, std::string_view session) {
        return call("plans_mark_picked_up", json::Value{{"planId", id}, {"codingSessionId", session}});
    }
};

TEST_F(PlansCommands, SaveListGetAndDeleteAnswerAsTheInterfaceReadsThem) {
    const Answer saved = save(plan_value());
    ASSERT_TRUE(saved.ok) << saved.error();
    EXPECT_EQ(saved.value["title"], "Plan");
    EXPECT_GT(saved.value["createdAt"].get<std::int64_t>(), 0);
    EXPECT_TRUE(saved.value["pickedUpBy"].is_null());

    const Answer listed = call("plans_list");
    ASSERT_TRUE(listed.ok) << listed.error();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0], saved.value);

    const Answer got = call("plans_get", json::Value{{"planId", ID}});
    ASSERT_TRUE(got.ok) << got.error();
    EXPECT_EQ(got.value, saved.value);

    for (const char* command : {"plans_get", "plans_delete"}) {
        SCOPED_TRACE(command);
        const Answer unknown = call(command, json::Value{{"planId", "00000000-0000-4000-8000-000000000000"}});
        ASSERT_TRUE(unknown.ok) << unknown.error();
        EXPECT_TRUE(unknown.value.is_null());
    }
    const Answer deleted = call("plans_delete", json::Value{{"planId", ID}});
    ASSERT_TRUE(deleted.ok) << deleted.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM plans"), 0);
}

TEST_F(PlansCommands, APlanIsPickedUpByOneCodingSessionOnly) {
    ASSERT_TRUE(save(plan_value()).ok);
    const Answer first = pick_up(ID, "session-a");
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["status"], "picked_up");
    EXPECT_EQ(first.value["pickedUpBy"], "session-a");
    EXPECT_TRUE(first.value["pickedUpAt"].is_number_integer());

    // The same session again: the stored plan unchanged, nothing written.
    const Answer again = pick_up(ID, "session-a");
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value, first.value);

    const Answer other = pick_up(ID, "session-b");
    ASSERT_FALSE(other.ok);
    EXPECT_EQ(other.error(), PLAN_PICKED_UP_ELSEWHERE);

    const Answer missing = pick_up("00000000-0000-4000-8000-000000000000", "session-a");
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(), PLAN_NO_LONGER_EXISTS);

    // An executed plan can be picked up again, by a new session.
    ASSERT_TRUE(save(plan_value(ID, "executed")).ok);
    const Answer renewed = pick_up(ID, "session-b");
    ASSERT_TRUE(renewed.ok) << renewed.error();
    EXPECT_EQ(renewed.value["pickedUpBy"], "session-b");
    EXPECT_EQ(renewed.value["createdAt"], first.value["createdAt"]);
}

TEST_F(PlansCommands, EveryCommandIsRefusedWhileSignedOut) {
    ASSERT_TRUE(save(plan_value()).ok);
    sign_out();
    const std::vector<std::pair<std::string, json::Value>> calls = {
        {"plans_list", json::Value::object()},
        {"plans_get", json::Value{{"planId", ID}}},
        {"plans_save", json::Value{{"plan", plan_value()}}},
        {"plans_delete", json::Value{{"planId", ID}}},
        {"plans_mark_picked_up", json::Value{{"planId", ID}, {"codingSessionId", "s"}}},
    };
    for (const auto& [command, arguments] : calls) {
        SCOPED_TRACE(command);
        const Answer answer = call(command, arguments);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), accounts::authority::NO_ACTIVE_ACCOUNT);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM plans"), 1);
}

TEST_F(PlansCommands, AnotherAccountSeesNoneOfTheFirstAccountsPlans) {
    ASSERT_TRUE(save(plan_value()).ok);
    sign_in(8);
    const Answer listed = call("plans_list");
    ASSERT_TRUE(listed.ok) << listed.error();
    EXPECT_TRUE(listed.value.empty());
    const Answer got = call("plans_get", json::Value{{"planId", ID}});
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(got.value.is_null());
    ASSERT_TRUE(pick_up(ID, "s").error() == PLAN_NO_LONGER_EXISTS);
    sign_in(7);
    const Answer back = call("plans_list");
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.value.size(), 1u);
}

TEST_F(PlansCommands, APlanArgumentThatCannotBeReadIsRefusedBeforeTheCommandRuns) {
    json::Value fraction = plan_value();
    fraction["createdAt"] = 5.0;
    json::Value text_time = plan_value();
    text_time["createdAt"] = "5";
    json::Value twelve = json::Value::array({std::string(ID), "T", "B", "velmarr-chat", "s", json::Value::array(),
                                             "ready", 1, 2, nullptr, nullptr, 0});
    for (const json::Value& plan : {fraction, text_time, twelve}) {
        SCOPED_TRACE(plan.dump());
        const Answer answer = save(plan);
        ASSERT_FALSE(answer.ok);
        EXPECT_TRUE(answer.error().starts_with("invalid args `plan` for command `plans_save`")) << answer.error();
    }
    // No command ran, so not even the table was made.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'plans'"), 0);
    const Answer missing = call("plans_get");
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.error().find("planId"), std::string::npos);
}

}  // namespace commands_test
}  // namespace talix::plans
