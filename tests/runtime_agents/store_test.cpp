// The runtime-agent store against a real workspace database: agents and the
// phone-agents switch, the turn queue with its idempotency and limits,
// claiming, numbered events, termination with its final status event, the
// bulk cancellations, restart recovery, pairing status and the trust checks;
// a second connection holding the write lock; races on two threads; a child
// killed inside a termination.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "common/ids.h"
#include "runtime_agents/launch.h"
#include "runtime_agents/runner.h"
#include "runtime_agents/schedule.h"
#include "support/build_tree.h"
#include "support/failpoint_run.h"
#include "fixture.h"

namespace talix::runtime_agents {
namespace store_test {

using testing::OWNER;

class RuntimeAgentStoreTest : public testing::AgentsWorkspaceTest {
protected:
    // Ends the turn as a cancellation would.
    bool cancel(const std::string& turn_id, const std::string& detail = "stopped") {
        store::TerminalUpdate update;
        update.state = "cancelled";
        update.detail = detail;
        auto ended = store::terminate_turn(db(), OWNER, turn_id, update);
        EXPECT_TRUE(ended) << ended.error();
        return ended && *ended;
    }

    std::string state_of(const std::string& turn_id) {
        return text("SELECT state FROM runtime_agent_turns WHERE turn_id = '" + turn_id + "'");
    }

    // A phone's trust row as pairing leaves it.
    void trust(const std::string& trust_id, const std::string& device_id, const std::string& name,
               const std::string& state, const std::string& trusted_at, const std::string& last_seen_sql) {
        exec("INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, "
             "kind, platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, "
             "runtime_id, runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, "
             "trust_revision, trusted_at, trusted_by_device_id, last_seen_at) VALUES ('account.42', '" +
             trust_id + "', '" + device_id + "', '" + name + "', 'ondova', 'phone', 'android', 'Ed25519', '" + trust_id + "', "
             "'v', '" + trust_id + "', 'runtime', 'ondova-android', '1', '[]', '[]', '" + state + "', 1, '" + trusted_at +
             "', 'desktop', " + last_seen_sql + ")");
    }
};

TEST_F(RuntimeAgentStoreTest, ConnectingIsIdempotentAndReconnectingKeepsTheFirstRow) {
    store::ConnectInput input{"First name", "/work/a", "codex", "client.one", OWNER, "device.phone.one"};
    auto first = store::connect_agent(db(), OWNER, input);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->second);
    EXPECT_EQ(first->first.agent_id, input.agent_id());
    EXPECT_EQ(first->first.folder_name, "First name");
    auto again = store::connect_agent(db(), OWNER, input);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->second);
    EXPECT_EQ(again->first, first->first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_connections"), 1);

    auto gone = store::disconnect_agent(db(), OWNER, input.agent_id());
    ASSERT_TRUE(gone && *gone) << (gone ? "none" : gone.error());
    const std::string first_disconnect =
        text("SELECT disconnected_at FROM runtime_agent_connections WHERE agent_id = '" + input.agent_id() + "'");
    exec("UPDATE runtime_agent_connections SET disconnected_at = '2020-01-01T00:00:00Z'");
    ASSERT_TRUE(store::disconnect_agent(db(), OWNER, input.agent_id()));
    EXPECT_EQ(text("SELECT disconnected_at FROM runtime_agent_connections"), "2020-01-01T00:00:00Z");
    EXPECT_NE(first_disconnect, "<null>");

    input.display_name = "Renamed";
    auto back = store::connect_agent(db(), OWNER, input);
    ASSERT_TRUE(back) << back.error();
    EXPECT_FALSE(back->second);
    EXPECT_EQ(back->first.state, "connected");
    EXPECT_EQ(back->first.display_name, "First name");
    EXPECT_EQ(text("SELECT disconnected_at FROM runtime_agent_connections"), "<null>");
    EXPECT_EQ(text("SELECT created_by_device_id FROM runtime_agent_connections"), "device.phone.one");

    auto unknown = store::disconnect_agent(db(), OWNER, "agent.talix.codex.000000000000000000000000");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_FALSE(*unknown);

    // The same client under another account is another agent.
    store::ConnectInput other = input;
    other.owner_account_ref = "account.7";
    auto theirs = store::connect_agent(db(), "account.7", other);
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_NE(theirs->first.agent_id, input.agent_id());
    auto none = store::load_agent(db(), OWNER, theirs->first.agent_id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // An unknown runtime word is refused by the table, as storage text.
    store::ConnectInput bad = input;
    bad.runtime_id = "gemini";
    auto refused = store::connect_agent(db(), OWNER, bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("runtime agent storage: ")) << refused.error();
}

TEST_F(RuntimeAgentStoreTest, ListingOrdersByCreationThenIdAndHidesDisconnected) {
    const auto a = agent("client.a");
    const auto b = agent("client.b");
    const auto c = agent("client.c");
    exec("UPDATE runtime_agent_connections SET created_at = '2026-01-01T00:00:00Z'");
    exec("UPDATE runtime_agent_connections SET created_at = '2025-01-01T00:00:00Z' WHERE agent_id = '" + c.agent_id +
         "'");
    ASSERT_TRUE(store::disconnect_agent(db(), OWNER, b.agent_id));
    auto connected = store::list_agents(db(), OWNER, false);
    auto all = store::list_agents(db(), OWNER, true);
    ASSERT_TRUE(connected && all);
    std::vector<std::string> ab = {a.agent_id, b.agent_id};
    std::sort(ab.begin(), ab.end());
    std::vector<std::string> expected_all = {c.agent_id, ab[0], ab[1]};
    std::vector<std::string> got_all;
    for (const auto& record : *all) got_all.push_back(record.agent_id);
    EXPECT_EQ(got_all, expected_all);
    ASSERT_EQ(connected->size(), 2u);
    EXPECT_EQ((*connected)[0].agent_id, c.agent_id);
    EXPECT_EQ((*connected)[1].agent_id, a.agent_id);
    auto others = store::list_agents(db(), "account.7", true);
    ASSERT_TRUE(others);
    EXPECT_TRUE(others->empty());
}

TEST_F(RuntimeAgentStoreTest, PhoneAgentsSwitchReadsEnabledWithoutARow) {
    auto initially = store::phone_agents_enabled(db(), OWNER);
    ASSERT_TRUE(initially) << initially.error();
    EXPECT_TRUE(*initially);
    ASSERT_TRUE(store::set_phone_agents_enabled(db(), OWNER, false));
    EXPECT_FALSE(*store::phone_agents_enabled(db(), OWNER));
    EXPECT_TRUE(*store::phone_agents_enabled(db(), "account.7"));
    ASSERT_TRUE(store::set_phone_agents_enabled(db(), OWNER, true));
    EXPECT_TRUE(*store::phone_agents_enabled(db(), OWNER));
    EXPECT_EQ(count("SELECT phone_agents_enabled FROM runtime_agent_settings WHERE owner_account_ref = 'account.42'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_settings"), 1);
}

TEST_F(RuntimeAgentStoreTest, SubmissionIsIdempotentPerFingerprint) {
    const auto a = agent("client.a");
    const auto b = agent("client.b");
    const auto captured = authority();
    const store::SubmitTurnInput input{a.agent_id, "conversation.1", "turn.1", "message.1", "hello", "device.one"};
    auto first = store::submit_turn_for_authority(db(), captured, input);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->second);
    EXPECT_EQ(first->first.state, "queued");
    EXPECT_EQ(first->first.fingerprint,
              sha256_hex("talix.runtime-agents.v1\n" + a.agent_id + "\nconversation.1\nmessage.1\nhello"));
    EXPECT_EQ(text("SELECT prompt_text FROM runtime_agent_turns"), "hello");

    // Another device alone is the same submission.
    store::SubmitTurnInput other_device = input;
    other_device.requesting_device_id = "device.two";
    auto repeated = store::submit_turn_for_authority(db(), captured, other_device);
    ASSERT_TRUE(repeated) << repeated.error().text();
    EXPECT_FALSE(repeated->second);
    EXPECT_EQ(repeated->first, first->first);

    struct Case {
        std::string label;
        store::SubmitTurnInput input;
    };
    const std::string conflict_message(store::TURN_ID_CONFLICT_MESSAGE);
    const Case conflicts[] = {
        {"text", {a.agent_id, "conversation.1", "turn.1", "message.1", "hello!", "device.one"}},
        {"agent", {b.agent_id, "conversation.1", "turn.1", "message.1", "hello", "device.one"}},
        {"conversation", {a.agent_id, "conversation.2", "turn.1", "message.1", "hello", "device.one"}},
        {"message", {a.agent_id, "conversation.1", "turn.1", "message.2", "hello", "device.one"}},
    };
    for (const Case& c : conflicts) {
        SCOPED_TRACE(c.label);
        auto refused = store::submit_turn_for_authority(db(), captured, c.input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ApiError::make(409, "turn_id_conflict", conflict_message));
    }

    // The stored answer holds after the agent left and the turn ended.
    ASSERT_TRUE(cancel("turn.1"));
    ASSERT_TRUE(store::disconnect_agent(db(), OWNER, a.agent_id));
    auto after = store::submit_turn_for_authority(db(), captured, input);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_FALSE(after->second);
    EXPECT_EQ(after->first.state, "cancelled");
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_turns"), 1);
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(RuntimeAgentStoreTest, SubmissionRefusalsWriteNothing) {
    const auto a = agent("client.a");
    const auto gone = agent("client.gone");
    ASSERT_TRUE(store::disconnect_agent(db(), OWNER, gone.agent_id));
    for (int i = 0; i < 8; ++i) submit(a.agent_id, "turn.q" + std::to_string(i), "conversation." + std::to_string(i));
    const auto captured = authority();

    struct Case {
        std::string label;
        store::SubmitTurnInput input;
        ApiError error;
    };
    const Case cases[] = {
        {"ninth queued turn",
         {a.agent_id, "conversation.9", "turn.9", "message.9", "hi", "device.one"},
         ApiError::busy(store::QUEUE_FULL_MESSAGE)},
        {"disconnected agent",
         {gone.agent_id, "conversation.9", "turn.10", "message.10", "hi", "device.one"},
         ApiError::make(404, "agent_not_found", store::AGENT_NOT_FOUND_MESSAGE)},
        {"unknown agent",
         {"agent.talix.codex.000000000000000000000000", "c", "turn.11", "m", "hi", "device.one"},
         ApiError::make(404, "agent_not_found", store::AGENT_NOT_FOUND_MESSAGE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto refused = store::submit_turn_for_authority(db(), captured, c.input);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_turns"), 8);
        EXPECT_TRUE(db().is_autocommit());
    }

    // Running turns do not count against the queue.
    auto claimed = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(claimed->size(), 2u);
    submit(a.agent_id, "turn.8", "conversation.8");
    submit(a.agent_id, "turn.9", "conversation.9");
    auto full = store::submit_turn_for_authority(db(), captured,
                                                 {a.agent_id, "conversation.10", "turn.10", "m", "hi", "device.one"});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), ApiError::busy(store::QUEUE_FULL_MESSAGE));

    // An authority that changed since it was captured: 401, nothing written.
    auto stale = captured;
    stale.authority_revision += 1;
    auto changed = store::submit_turn_for_authority(db(), stale,
                                                    {a.agent_id, "conversation.1", "turn.12", "m", "hi", "d"});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), ApiError::make(401, "unauthorized_session",
                                              "TALIX OS did not recognise this phone for the signed-in account."));
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_turns WHERE turn_id = 'turn.12'"), 0);
}

TEST_F(RuntimeAgentStoreTest, AnotherConnectionHoldingTheWriteLockMakesSubmitBusy) {
    const auto a = agent("client.a");
    const auto captured = authority();
    storage::Connection holder = open();
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db().set_busy_timeout(50));
    auto refused = store::submit_turn_for_authority(db(), captured,
                                                    {a.agent_id, "conversation.1", "turn.1", "m", "hi", "d"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ApiError::busy("TALIX OS could not save this message. Try again."));
    // The other operations report SQLite's own text behind the prefix.
    auto claim = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error(), "runtime agent storage: database is locked");
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    EXPECT_TRUE(db().is_autocommit());
    ASSERT_TRUE(db().set_busy_timeout(5000));
    submit(a.agent_id, "turn.1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_turns"), 1);
}

TEST_F(RuntimeAgentStoreTest, ClaimingKeepsOneRunningTurnPerConversationWithinTheLimit) {
    const auto a = agent("client.a");
    const auto b = agent("client.b");
    submit(a.agent_id, "turn.a1", "conversation.1");
    submit(a.agent_id, "turn.a1b", "conversation.1");
    submit(b.agent_id, "turn.b2", "conversation.2");
    exec("UPDATE runtime_agent_turns SET created_at = '2026-01-01T00:00:00Z'");  // ties go by insertion
    auto claimed = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(claimed) << claimed.error();
    ASSERT_EQ(claimed->size(), 2u);
    EXPECT_EQ((*claimed)[0].turn_id, "turn.a1");
    EXPECT_EQ((*claimed)[1].turn_id, "turn.b2");
    EXPECT_EQ((*claimed)[0].state, "running");
    EXPECT_EQ(state_of("turn.a1b"), "queued");
    EXPECT_NE(text("SELECT started_at FROM runtime_agent_turns WHERE turn_id = 'turn.a1'"), "<null>");

    auto none = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(cancel("turn.b2"));
    // The conversation still runs A1, so A1' waits even with room.
    auto still = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->empty());
    ASSERT_TRUE(cancel("turn.a1"));
    auto next = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 1u);
    EXPECT_EQ((*next)[0].turn_id, "turn.a1b");

    // One already running and the limit 2: at most one more.
    submit(b.agent_id, "turn.x", "conversation.x");
    submit(b.agent_id, "turn.y", "conversation.y");
    auto one = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].turn_id, "turn.x");
}

TEST_F(RuntimeAgentStoreTest, StartingDropsThePromptOnlyForARunningTurn) {
    const auto a = agent("client.a");
    submit(a.agent_id, "turn.1");
    auto queued = store::mark_started(db(), OWNER, "turn.1", 4242);
    ASSERT_TRUE(queued);
    EXPECT_FALSE(*queued);
    EXPECT_EQ(*store::turn_prompt(db(), OWNER, "turn.1"), std::optional<std::string>("hello"));
    ASSERT_TRUE(store::claim_runnable_turns(db(), OWNER, 2));
    auto started = store::mark_started(db(), OWNER, "turn.1", 4242);
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started);
    EXPECT_EQ(*store::turn_prompt(db(), OWNER, "turn.1"), std::optional<std::string>(""));
    EXPECT_EQ(count("SELECT pgid FROM runtime_agent_turns"), 4242);
    EXPECT_EQ(*store::turn_state(db(), OWNER, "turn.1"), std::optional<std::string>("running"));
    EXPECT_FALSE(*store::turn_state(db(), OWNER, "turn.none"));
    EXPECT_FALSE(*store::turn_prompt(db(), "account.7", "turn.1"));
    EXPECT_FALSE(*store::load_turn(db(), "account.7", "turn.1"));
}

TEST_F(RuntimeAgentStoreTest, EventsAreNumberedInTheInsertAndReadAsARange) {
    const auto a = agent("client.a");
    submit(a.agent_id, "turn.1");
    auto early = store::append_event_if_running(db(), OWNER, "turn.1", json::Value{{"type", "text"}});
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    ASSERT_TRUE(store::claim_runnable_turns(db(), OWNER, 2));
    for (int i = 0; i < 3; ++i) {
        auto appended = store::append_event_if_running(db(), OWNER, "turn.1",
                                                       json::Value{{"type", "text"}, {"text", std::to_string(i)}});
        ASSERT_TRUE(appended && *appended);
    }
    ASSERT_TRUE(store::append_event_if_running(db(), OWNER, "turn.1",
                                               json::Value{{"type", "notice"}, {"sequence", 99}, {"at", "mine"}}));
    ASSERT_TRUE(store::append_event_unchecked(db(), OWNER, "turn.1", json::Value::array({1, 2})));
    auto events = store::events_after(db(), OWNER, "turn.1", 0, 201);
    ASSERT_TRUE(events) << events.error();
    ASSERT_EQ(events->size(), 5u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*events)[i]["eventId"], "evt.turn.1." + std::to_string(i + 1));
        EXPECT_EQ((*events)[i]["sequence"], i + 1);
        EXPECT_EQ((*events)[i]["text"], std::to_string(i));
        EXPECT_EQ((*events)[i]["at"].get<std::string>().size(), 20u);
    }
    EXPECT_EQ((*events)[3]["eventId"], "evt.turn.1.4");
    EXPECT_EQ((*events)[3]["sequence"], 99);
    EXPECT_EQ((*events)[3]["at"], "mine");
    EXPECT_EQ((*events)[4].size(), 3u);  // an array adds nothing
    auto page = store::events_after(db(), OWNER, "turn.1", 1, 2);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0]["eventId"], "evt.turn.1.2");
    auto foreign = store::events_after(db(), "account.7", "turn.1", 0, 201);
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(foreign->empty());

    // A stored row that is not JSON fails the read with the reader's text.
    exec("INSERT INTO runtime_agent_turn_events VALUES ('account.42', 'turn.1', 6, '{\"type\":', 't')");
    auto broken = store::events_after(db(), OWNER, "turn.1", 0, 201);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("invalid JSON: ")) << broken.error();
    auto before_it = store::events_after(db(), OWNER, "turn.1", 0, 5);
    EXPECT_TRUE(before_it);
}

TEST_F(RuntimeAgentStoreTest, ThreadSessionsInsertThenReplaceKeepingCreation) {
    const auto a = agent("client.a");
    auto none = store::thread_session(db(), OWNER, a.agent_id, "conversation.1");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(store::store_thread_session(db(), OWNER, a.agent_id, "conversation.1", "session-1"));
    exec("UPDATE runtime_agent_threads SET created_at = 'first'");
    ASSERT_TRUE(store::store_thread_session(db(), OWNER, a.agent_id, "conversation.1", "session-2"));
    EXPECT_EQ(*store::thread_session(db(), OWNER, a.agent_id, "conversation.1"),
              std::optional<std::string>("session-2"));
    EXPECT_EQ(text("SELECT created_at FROM runtime_agent_threads"), "first");
    exec("UPDATE runtime_agent_threads SET native_session_id = NULL");
    EXPECT_FALSE(*store::thread_session(db(), OWNER, a.agent_id, "conversation.1"));
    EXPECT_FALSE(*store::thread_session(db(), "account.7", a.agent_id, "conversation.1"));
}

TEST_F(RuntimeAgentStoreTest, TerminationStoresEventsThenOneStatusAndNeverChangesAnEndedTurn) {
    const auto a = agent("client.a");
    submit(a.agent_id, "turn.1");
    submit(a.agent_id, "turn.2", "conversation.2");
    ASSERT_TRUE(store::claim_runnable_turns(db(), OWNER, 2));
    ASSERT_TRUE(store::append_event_if_running(db(), OWNER, "turn.1", json::Value{{"type", "text"}, {"text", "a"}}));

    store::TerminalUpdate update;
    update.state = "completed";
    update.final_text = "All done?";
    update.summary_state = "awaiting_user";
    update.detail = "finished";
    update.events = {json::Value{{"type", "text"}, {"text", "b"}}, json::Value{{"type", "summary"}}};
    auto ended = store::terminate_turn(db(), OWNER, "turn.1", update);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(event_texts("turn.1"),
              (std::vector<std::string>{R"({"text":"a","type":"text"})", R"({"text":"b","type":"text"})",
                                        R"({"type":"summary"})",
                                        R"({"message":"finished","status":"completed","type":"status"})"}));
    auto record = store::load_turn(db(), OWNER, "turn.1");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->final_text, std::optional<std::string>("All done?"));
    EXPECT_EQ((*record)->summary_state, std::optional<std::string>("awaiting_user"));
    EXPECT_EQ((*record)->detail, std::optional<std::string>("finished"));
    EXPECT_EQ(text("SELECT prompt_text FROM runtime_agent_turns WHERE turn_id = 'turn.1'"), "");
    EXPECT_EQ(text("SELECT terminal_at = updated_at FROM runtime_agent_turns WHERE turn_id = 'turn.1'"), "1");

    // Terminal stays terminal through every later operation.
    const std::string row_before = text("SELECT state || detail || updated_at FROM runtime_agent_turns WHERE turn_id = 'turn.1'");
    auto again = store::terminate_turn(db(), OWNER, "turn.1", update);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_FALSE(*store::append_event_if_running(db(), OWNER, "turn.1", json::Value{{"type", "text"}}));
    EXPECT_FALSE(*store::mark_started(db(), OWNER, "turn.1", 7));
    auto claimed = store::claim_runnable_turns(db(), OWNER, 2);
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(claimed->empty());
    EXPECT_EQ(event_texts("turn.1").size(), 4u);
    EXPECT_EQ(text("SELECT state || detail || updated_at FROM runtime_agent_turns WHERE turn_id = 'turn.1'"),
              row_before);

    // An empty detail gives a status without "message".
    store::TerminalUpdate quiet;
    quiet.state = "failed";
    quiet.detail = "";
    ASSERT_TRUE(*store::terminate_turn(db(), OWNER, "turn.2", quiet));
    EXPECT_EQ(event_texts("turn.2"), (std::vector<std::string>{R"({"status":"failed","type":"status"})"}));
    auto absent = store::terminate_turn(db(), OWNER, "turn.none", quiet);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    // A word outside the six states is refused by the table and leaves the
    // turn as it was.
    submit(a.agent_id, "turn.3", "conversation.3");
    store::TerminalUpdate bad;
    bad.state = "finished";
    auto refused = store::terminate_turn(db(), OWNER, "turn.3", bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("runtime agent storage: ")) << refused.error();
    EXPECT_EQ(state_of("turn.3"), "queued");
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(RuntimeAgentStoreTest, AFailedAppendRollsTheWholeTerminationBack) {
    const auto a = agent("client.a");
    submit(a.agent_id, "turn.1");
    exec("CREATE TRIGGER refuse_status BEFORE INSERT ON runtime_agent_turn_events "
         "WHEN NEW.event_json LIKE '%\"status\"%' BEGIN SELECT RAISE(ABORT, 'store refused'); END");
    store::TerminalUpdate update;
    update.state = "cancelled";
    update.events = {json::Value{{"type", "text"}}};
    auto failed = store::terminate_turn(db(), OWNER, "turn.1", update);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "runtime agent storage: store refused");
    EXPECT_EQ(state_of("turn.1"), "queued");
    EXPECT_TRUE(event_texts("turn.1").empty());
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(RuntimeAgentStoreTest, DisconnectingCancelsTheAgentsUnfinishedTurnsOldestFirst) {
    const auto a = agent("client.a");
    const auto b = agent("client.b");
    submit(a.agent_id, "turn.1", "conversation.1");
    submit(a.agent_id, "turn.2", "conversation.2");
    submit(a.agent_id, "turn.3", "conversation.3");
    submit(b.agent_id, "turn.b", "conversation.b");
    exec("UPDATE runtime_agent_turns SET created_at = '2026-01-0' || substr(turn_id, 6, 1) || 'T00:00:00Z' "
         "WHERE turn_id != 'turn.b'");
    ASSERT_TRUE(store::claim_runnable_turns(db(), OWNER, 1));  // turn.1 runs
    auto cancelled = store::disconnect_agent(db(), OWNER, a.agent_id);
    ASSERT_TRUE(cancelled && *cancelled) << (cancelled ? "none" : cancelled.error());
    EXPECT_EQ(**cancelled, (std::vector<std::string>{"turn.1", "turn.2", "turn.3"}));
    for (const char* turn : {"turn.1", "turn.2", "turn.3"}) {
        SCOPED_TRACE(turn);
        EXPECT_EQ(state_of(turn), "cancelled");
        EXPECT_EQ(event_texts(turn),
                  (std::vector<std::string>{
                      R"({"message":"This agent was disconnected, so the turn was stopped.","status":"cancelled","type":"status"})"}));
    }
    EXPECT_EQ(state_of("turn.b"), "queued");
    auto twice = store::disconnect_agent(db(), OWNER, a.agent_id);
    ASSERT_TRUE(twice && *twice);
    EXPECT_TRUE((*twice)->empty());
}

TEST_F(RuntimeAgentStoreTest, BulkCancellationsTakeOnlyTheirTurns) {
    const auto a = agent("client.a");
    submit(a.agent_id, "turn.1", "c1", "x", "device.one");
    submit(a.agent_id, "turn.2", "c2", "x", "device.two");
    submit(a.agent_id, "turn.3", "c3", "x", "device.one");
    exec("INSERT INTO runtime_agent_turns (owner_account_ref, turn_id, agent_id, conversation_id, message_id, "
         "fingerprint, requesting_device_id, state, created_at, updated_at) VALUES "
         "('account.7', 'turn.other', 'agent', 'c', 'm', 'f', 'device.one', 'queued', 't', 't')");
    ASSERT_TRUE(cancel("turn.3"));
    auto device = store::cancel_turns_for_device(db(), OWNER, "device.one");
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(*device, std::vector<std::string>{"turn.1"});
    EXPECT_EQ(text("SELECT detail FROM runtime_agent_turns WHERE turn_id = 'turn.1'"),
              std::string(store::DEVICE_REMOVED_TURN_MESSAGE));
    EXPECT_EQ(state_of("turn.2"), "queued");
    EXPECT_EQ(state_of("turn.other"), "queued");

    auto account = store::cancel_turns_for_account(db(), OWNER, "Switched off.");
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(*account, std::vector<std::string>{"turn.2"});
    EXPECT_EQ(text("SELECT detail FROM runtime_agent_turns WHERE turn_id = 'turn.2'"), "Switched off.");
    EXPECT_EQ(state_of("turn.other"), "queued");
    auto ids = store::active_turn_ids(db(), "account.7", store::TurnFilter::all, "all");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::vector<std::string>{"turn.other"});
}

TEST_F(RuntimeAgentStoreTest, RecoveryEndsRunningTurnsOfEveryAccountAndLeavesTheQueue) {
    const auto a = agent("client.a");
    submit(a.agent_id, "turn.1", "c1");
    submit(a.agent_id, "turn.queued", "c2");
    ASSERT_TRUE(store::claim_runnable_turns(db(), OWNER, 1));
    ASSERT_TRUE(store::mark_started(db(), OWNER, "turn.1", 1));  // a group id that is never signalled
    exec("INSERT INTO runtime_agent_turns (owner_account_ref, turn_id, agent_id, conversation_id, message_id, "
         "fingerprint, requesting_device_id, state, created_at, updated_at) VALUES "
         "('account.7', 'turn.other', 'agent', 'c', 'm', 'f', 'device.one', 'running', 't', 't')");
    auto recovered = store::recover_after_restart(db());
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(*recovered, 2);
    EXPECT_EQ(state_of("turn.1"), "execution_uncertain");
    EXPECT_EQ(state_of("turn.other"), "execution_uncertain");
    EXPECT_EQ(state_of("turn.queued"), "queued");
    EXPECT_EQ(event_texts("turn.1"),
              (std::vector<std::string>{
                  R"({"message":"TALIX OS restarted while this turn was running. It may have finished some work; check before asking again.","status":"execution_uncertain","type":"status"})"}));
    auto again = store::recover_after_restart(db());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
}

// The two lifecycle hooks: start-up ends what a previous run left running,
// and an account change cancels the previous account's turns in its
// transaction.
TEST_F(RuntimeAgentStoreTest, StartUpRecoversAndAnAccountChangeCancels) {
    const auto a = agent("client.a");
    submit(a.agent_id, "turn.1", "c1");
    submit(a.agent_id, "turn.2", "c2");
    submit(a.agent_id, "turn.3", "c3");
    ASSERT_TRUE(store::claim_runnable_turns(db(), OWNER, 1));
    const std::uint64_t before = runner::generation();
    // The launch's scheduling pass waits for this lock, so it cannot start
    // the queued turns before the account change has cancelled them.
    auto pass_held = runner::scheduler_lock().lock("the scheduler lock is poisoned");
    ASSERT_TRUE(pass_held) << pass_held.error();
    start_on_launch();
    EXPECT_EQ(state_of("turn.1"), "execution_uncertain");
    EXPECT_EQ(state_of("turn.2"), "queued");
    EXPECT_GT(runner::generation(), before);

    auto signed_in = talix::test::sign_in_workspace_account(db(), 43);
    ASSERT_TRUE(signed_in) << signed_in.error();
    pass_held->unlock();
    for (const char* turn : {"turn.2", "turn.3"}) {
        SCOPED_TRACE(turn);
        EXPECT_EQ(state_of(turn), "cancelled");
        EXPECT_EQ(text(std::string("SELECT detail FROM runtime_agent_turns WHERE turn_id = '") + turn + "'"),
                  "The TALIX OS account on this computer changed, so this turn was stopped.");
    }
    EXPECT_EQ(event_texts("turn.2").size(), 1u);
}

TEST_F(RuntimeAgentStoreTest, TrustChecksReadThePhoneLinksTables) {
    auto none = store::has_trusted_device(db(), OWNER);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    const std::string future = rfc3339_from(std::chrono::system_clock::now() + std::chrono::hours(1));
    const std::string now = now_rfc3339();
    trust("trust.1", "device.one", "Pixel", "trusted", "t1", "NULL");
    trust("trust.2", "device.two", "Old", "revoked", "t0", "NULL");
    EXPECT_TRUE(*store::has_trusted_device(db(), OWNER));
    EXPECT_FALSE(*store::has_trusted_device(db(), "account.7"));

    struct Case {
        std::string session;
        std::string trust;
        std::string expires;
        std::string revoked;
        bool trusted;
    };
    const Case cases[] = {
        {"session.ok", "trust.1", future, "NULL", true},
        {"session.offset", "trust.1", "2999-01-01T00:00:00+05:00", "NULL", true},
        {"session.now", "trust.1", now, "NULL", false},
        {"session.past", "trust.1", "2020-01-01T00:00:00Z", "NULL", false},
        {"session.garbled", "trust.1", "tomorrow", "NULL", false},
        {"session.revoked", "trust.1", future, "'t'", false},
        {"session.device-revoked", "trust.2", future, "NULL", false},
    };
    for (const Case& c : cases)
        exec("INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
             "scopes_json, issued_at, expires_at, revoked_at) VALUES ('account.42', '" + c.session + "', '" +
             c.trust + "', 'key', '[]', 't', '" + c.expires + "', " + c.revoked + ")");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        auto trusted = store::session_still_trusted(db(), OWNER, c.session);
        ASSERT_TRUE(trusted) << trusted.error();
        EXPECT_EQ(*trusted, c.trusted);
    }
    EXPECT_FALSE(*store::session_still_trusted(db(), OWNER, "session.missing"));
    EXPECT_FALSE(*store::session_still_trusted(db(), "account.7", "session.ok"));
}

TEST_F(RuntimeAgentStoreTest, PairingStatusReportsTheLatestBootstrapAndTrustedPhones) {
    auto empty = store::pairing_status(db(), OWNER);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->dump(), R"({"state":"none","trustedDevices":[]})");
    trust("trust.2", "device.two", "Tablet", "trusted", "2026-01-02T00:00:00Z", "NULL");
    trust("trust.1", "device.one", "Pixel", "trusted", "2026-01-01T00:00:00Z", "'seen'");
    const std::string past = rfc3339_from(std::chrono::system_clock::now() - std::chrono::seconds(1));
    const std::string future = rfc3339_from(std::chrono::system_clock::now() + std::chrono::hours(1));
    struct Case {
        std::string label;
        std::string status;
        std::string expires;
        std::string paired;
        std::string state;
        std::string joined;
    };
    const Case cases[] = {
        {"pending", "pending", future, "NULL", "pending", "null"},
        {"pending, a second past", "pending", past, "NULL", "expired", "null"},
        {"pending, unparsable", "pending", "soon", "NULL", "expired", "null"},
        {"consumed, phone trusted", "consumed", past, "'device.one'", "consumed",
         R"({"deviceId":"device.one","label":"Pixel","lastSeenAt":"seen","trustedAt":"2026-01-01T00:00:00Z"})"},
        {"consumed, phone revoked", "consumed", past, "'device.gone'", "consumed", R"({"deviceId":"device.gone"})"},
        {"revoked", "revoked", future, "NULL", "revoked", "null"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ++n;
        // Two rows in the same second: the one inserted last is reported.
        for (const std::string& status : {std::string("expired"), c.status})
            exec("INSERT INTO ondova_pairing_bootstraps (owner_account_ref, id, status, setup_code_hash, server_url, "
                 "transports_json, routes_json, expires_at, paired_device_id, consumed_at, created_at, updated_at) "
                 "VALUES ('account.42', 'boot." + std::to_string(n) + status + "', '" + status + "', 'h" +
                 std::to_string(n) + status + "', 'u', '[]', '{}', '" + c.expires + "', " + c.paired +
                 ", NULL, '2026-01-0" + std::to_string(n) + "T00:00:00Z', 't')");
        auto status = store::pairing_status(db(), OWNER);
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ((*status)["state"], c.state);
        EXPECT_EQ((*status)["joinedDevice"].dump(), c.joined);
        EXPECT_EQ((*status)["consumedAt"], nullptr);
        EXPECT_EQ((*status)["expiresAt"], c.expires);
        EXPECT_EQ(status->size(), 6u);
        ASSERT_EQ((*status)["trustedDevices"].size(), 2u);
        EXPECT_EQ((*status)["trustedDevices"][0]["deviceId"], "device.one");
        EXPECT_EQ((*status)["trustedDevices"][1]["lastSeenAt"], nullptr);
    }
}

TEST_F(RuntimeAgentStoreTest, BeforeTheMigrationCancellationsAndRecoveryDoNothing) {
    auto bare = storage::Connection::open((m_dir->path() / "bare.db").string());
    ASSERT_TRUE(bare) << bare.error();
    auto exists = store::tables_exist(*bare);
    ASSERT_TRUE(exists);
    EXPECT_FALSE(*exists);
    EXPECT_TRUE(*store::tables_exist(db()));
    auto device = store::cancel_turns_for_device(*bare, OWNER, "device.one");
    auto account = store::cancel_turns_for_account(*bare, OWNER, "x");
    auto recovered = store::recover_after_restart(*bare);
    ASSERT_TRUE(device && account && recovered);
    EXPECT_TRUE(device->empty());
    EXPECT_TRUE(account->empty());
    EXPECT_EQ(*recovered, 0);
}

// Two phones' threads submitting one turn id at once: the write lock taken at
// the start lets exactly one insert.
TEST_F(RuntimeAgentStoreTest, RaceTwoSubmissionsOfOneTurnIdStoreOneRow) {
    const auto a = agent("client.a");
    const auto captured = authority();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string turn_id = "turn.race." + std::to_string(round);
        std::latch start(2);
        std::atomic<int> newly{0};
        std::atomic<int> failures{0};
        auto submitter = [&] {
            storage::Connection own = open();
            start.arrive_and_wait();
            auto submitted = store::submit_turn_for_authority(
                own, captured, {a.agent_id, "conversation." + std::to_string(round), turn_id, "m", "hi", "d"});
            if (!submitted) ++failures;
            else if (submitted->second) ++newly;
        };
        std::thread one(submitter), two(submitter);
        one.join();
        two.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(newly.load(), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_turns WHERE turn_id = '" + turn_id + "'"), 1);
        ASSERT_TRUE(cancel(turn_id));
    }
}

// The runner finishing a turn while the phone cancels it: one of them ends
// it, and the turn has exactly one final status event.
TEST_F(RuntimeAgentStoreTest, RaceRunnerAndCancelEndATurnOnce) {
    const auto a = agent("client.a");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string turn_id = "turn.end." + std::to_string(round);
        submit(a.agent_id, turn_id, "conversation." + std::to_string(round));
        ASSERT_TRUE(store::claim_runnable_turns(db(), OWNER, 2));
        std::latch start(2);
        std::atomic<int> ended{0};
        std::atomic<int> failures{0};
        auto ender = [&](std::string state) {
            storage::Connection own = open();
            store::TerminalUpdate update;
            update.state = state;
            update.events = {json::Value{{"type", "text"}, {"text", state}}};
            start.arrive_and_wait();
            auto done = store::terminate_turn(own, OWNER, turn_id, update);
            if (!done) ++failures;
            else if (*done) ++ended;
        };
        std::thread runner(ender, "completed"), canceller(ender, "cancelled");
        runner.join();
        canceller.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(ended.load(), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_agent_turn_events WHERE turn_id = '" + turn_id +
                        "' AND event_json LIKE '%\"type\":\"status\"%'"),
                  1);
        EXPECT_EQ(event_texts(turn_id).size(), 2u);
    }
}

// A process killed inside a termination, after the state update and before
// the status event: the update never committed, so the turn is still open.
TEST_F(RuntimeAgentStoreTest, KilledInsideTerminationLeavesTheTurnOpen) {
    const auto a = agent("client.a");
    submit(a.agent_id, "turn.1");
    ASSERT_TRUE(store::claim_runnable_turns(db(), OWNER, 2));
    m_db.reset();
    auto stopped = talix::test::run_to_failpoint(
        {talix::test::in_build_tree(TALIX_RUNTIME_AGENTS_CRASH_HELPER), m_dir->path().string(), OWNER, "turn.1"},
        "runtime_agents.terminate_state_updated", failpoint::Action::exit, s_keyring->child_environment());
    ASSERT_TRUE(stopped) << stopped.error();
    m_db.emplace(open());
    EXPECT_EQ(state_of("turn.1"), "running");
    EXPECT_TRUE(event_texts("turn.1").empty());
    EXPECT_EQ(text("SELECT final_text FROM runtime_agent_turns"), "<null>");
    // The turn can still end properly afterwards.
    store::TerminalUpdate update;
    update.state = "completed";
    EXPECT_TRUE(*store::terminate_turn(db(), OWNER, "turn.1", update));
    EXPECT_EQ(event_texts("turn.1").size(), 1u);
}

}  // namespace store_test
}  // namespace talix::runtime_agents
