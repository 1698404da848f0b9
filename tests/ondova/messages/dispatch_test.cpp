// The dispatch rows on a real database: the enqueue beside a queued message,
// the guarded update's fixed statements with their details and conditions,
// and the provider claim.
#include <gtest/gtest.h>

#include "messages_fixture.h"
#include "ondova/message_dispatch/dispatch.h"

namespace talix::ondova::message_dispatch {
namespace dispatch_test {

using messages::testing::MessagesTest;

messages::OndovaMessagesOutboxItem item_of(std::string event_id, json::Value data) {
    messages::OndovaMessagesOutboxItem item;
    item.event.event_id = std::move(event_id);
    item.event.payload.data = std::move(data);
    item.created_at = "2026-03-01T10:00:00Z";
    return item;
}

DispatchUpdate update_of(DispatchTransition transition) {
    DispatchUpdate update;
    update.transition = transition;
    return update;
}

class DispatchTest : public MessagesTest {
protected:
    std::string row(std::string_view request_id = "request.a") {
        return text("SELECT message_event_id || '|' || target_agent_id || '|' || state || '|' || detail || '|' || "
                    "coalesce(owner_device_id, '-') || '|' || coalesce(session_id, '-') || '|' || "
                    "coalesce(runtime_id, '-') || '|' || coalesce(model_id, '-') || '|' || created_at || '|' || "
                    "updated_at FROM ondova_message_dispatch WHERE request_id = '" + std::string(request_id) + "'")
            .value_or("none");
    }
};

TEST_F(DispatchTest, EnqueueCreatesOnePendingRowAndRefusesAReusedRequest) {
    const json::Value user = {{"role", "user"}, {"requestId", "request.a"}};
    const auto item = item_of("event.a", user);
    ASSERT_TRUE(enqueue_message_dispatch(db(), "account.42", item, "agent.phone"));
    ASSERT_TRUE(enqueue_message_dispatch(db(), "account.42", item, "agent.phone"));
    EXPECT_EQ(row(), "event.a|agent.phone|pending||-|-|-|-|2026-03-01T10:00:00Z|2026-03-01T10:00:00Z");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_message_dispatch"), 1);

    auto reused = enqueue_message_dispatch(db(), "account.42", item_of("event.b", user), "agent.phone");
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), REQUEST_IDENTITY_REUSED);
    EXPECT_EQ(reused.error().back(), 'e');  // the sentence has no final period
    EXPECT_TRUE(row().starts_with("event.a|"));

    struct Case {
        const char* name;
        json::Value data;
        std::string agent;
        std::optional<std::string_view> sentence;
    };
    for (const Case& c : std::vector<Case>{
             {"assistant", {{"role", "assistant"}, {"requestId", "request.c"}}, "agent.phone", std::nullopt},
             {"no agent", {{"role", "user"}, {"requestId", "request.c"}}, "", std::nullopt},
             {"no request id", {{"role", "user"}}, "agent.phone", REQUEST_IDENTITY_MISSING},
             {"request id not text", {{"role", "user"}, {"requestId", 7}}, "agent.phone", REQUEST_IDENTITY_MISSING},
         }) {
        SCOPED_TRACE(c.name);
        auto done = enqueue_message_dispatch(db(), "account.42", item_of("event.c", c.data), c.agent);
        if (c.sentence) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), *c.sentence);
        } else {
            EXPECT_TRUE(done) << done.error();
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_message_dispatch"), 1);
    }
}

TEST_F(DispatchTest, GuardedTransitionsFollowTheirConditions) {
    ASSERT_TRUE(enqueue_message_dispatch(db(), "account.42",
                                         item_of("event.a", {{"role", "user"}, {"requestId", "request.a"}}),
                                         "velmarr"));
    const auto run = [&](DispatchUpdate update) {
        update.request_id = "request.a";
        auto changed = update_dispatch_under_authority(db(), authority(), update);
        EXPECT_TRUE(changed) << changed.error();
        return changed ? *changed : 99u;
    };
    // Accepting before the assignment changes nothing.
    EXPECT_EQ(run(update_of(DispatchTransition::accept_on_desktop)), 0u);
    DispatchUpdate assign = update_of(DispatchTransition::assign_to_desktop);
    assign.device_id = "device.desktop";
    assign.session_id = "session.one";
    EXPECT_EQ(run(assign), 1u);
    EXPECT_EQ(run(assign), 0u);  // only from pending
    DispatchUpdate seat = update_of(DispatchTransition::record_seat);
    seat.runtime_id = "runtime.seat";
    seat.model_id = "model.seat";
    EXPECT_EQ(run(seat), 1u);
    EXPECT_EQ(run(update_of(DispatchTransition::accept_on_desktop)), 1u);
    EXPECT_TRUE(row().starts_with(
        "event.a|velmarr|accepted|Velmarr accepted this request on this computer.|device.desktop|session.one|"
        "runtime.seat|model.seat|"));
    EXPECT_EQ(run(update_of(DispatchTransition::complete_reply)), 1u);
    EXPECT_EQ(run(update_of(DispatchTransition::fail_turn)), 0u);  // completed is final
    EXPECT_TRUE(row().starts_with("event.a|velmarr|completed|Velmarr replied.|"));

    // A phone receipt only from the owning phone.
    DispatchUpdate receipt = update_of(DispatchTransition::phone_receipt);
    receipt.device_id = "device.desktop";
    receipt.reported_state = "failed";
    EXPECT_EQ(run(receipt), 0u);
    receipt.reported_state = "sideways";
    receipt.request_id = "request.a";
    auto refused = update_dispatch_under_authority(db(), authority(), receipt);
    EXPECT_FALSE(refused);
}

TEST_F(DispatchTest, UpdateRefusesAChangedAccountAndWritesNothing) {
    ASSERT_TRUE(enqueue_message_dispatch(db(), "account.42",
                                         item_of("event.a", {{"role", "user"}, {"requestId", "request.a"}}),
                                         "velmarr"));
    const auto captured = authority();
    sign_in(43);
    DispatchUpdate block = update_of(DispatchTransition::block_no_selection);
    block.request_id = "request.a";
    auto refused = update_dispatch_under_authority(db(), captured, block);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), accounts::authority::AUTHORITY_CHANGED);
    EXPECT_TRUE(row().find("|pending||") != std::string::npos) << row();
}

TEST_F(DispatchTest, ProviderClaimTakesOnlyAFreeDispatch) {
    for (const char* id : {"request.a", "request.b", "request.c"})
        ASSERT_TRUE(enqueue_message_dispatch(
            db(), "account.42", item_of(std::string("event.") + id, {{"role", "user"}, {"requestId", id}}), "velmarr"));
    ASSERT_TRUE(db().exec("UPDATE ondova_message_dispatch SET runtime_id = 'runtime.other' WHERE request_id = 'request.b'"));
    ASSERT_TRUE(db().exec("UPDATE ondova_message_dispatch SET owner_device_id = 'device.phone' WHERE request_id = 'request.c'"));
    const velmarr::VelmarrExecutionSelection selection{"runtime.any", "model.picked"};
    const auto& installation = m_signing->identity;
    EXPECT_EQ(*claim_provider_dispatch(db(), authority(), installation, "request.a", "conversation.x", selection), true);
    EXPECT_TRUE(row("request.a").find("|accepted|Velmarr is contacting the selected provider.|" + installation.device_id +
                                      "|conversation.x|provider|model.picked|") != std::string::npos)
        << row("request.a");
    EXPECT_EQ(*claim_provider_dispatch(db(), authority(), installation, "request.a", "conversation.x", selection), false);
    EXPECT_EQ(*claim_provider_dispatch(db(), authority(), installation, "request.b", "conversation.x", selection), false);
    EXPECT_EQ(*claim_provider_dispatch(db(), authority(), installation, "request.c", "conversation.x", selection), false);
    EXPECT_TRUE(row("request.c").find("|pending|") != std::string::npos);
}

}  // namespace dispatch_test
}  // namespace talix::ondova::message_dispatch
