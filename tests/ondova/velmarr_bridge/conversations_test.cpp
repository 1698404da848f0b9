// The desktop side of phone conversations: the list of live bindings, the
// checks before a local session is connected (live phone trust, canonical
// conversation row, a Velmarr participant), the binding write's refusals,
// and the disconnect.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "ondova/velmarr_bridge/conversations.h"
#include "ondova/velmarr_bridge/currentness.h"
#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {
namespace conversations_test {

using bridge_testing::CONVERSATION;
using bridge_testing::SESSION;
using bridge_testing::VelmarrBridgeTest;
namespace vt = velmarr_testing;

class VelmarrConversations : public VelmarrBridgeTest {
protected:
    // The phone's conversation row with its participants, projected as the
    // messages domain projects it.
    void conversation(const std::string& id, json::Value participants) {
        const auto projected = project(projection_testing::envelope(
            "event.phone.conv." + id, "conversations.messages", "conversation.upserted", id,
            {{"conversationId", id}, {"title", "Chat"}, {"participants", std::move(participants)}}));
        ASSERT_TRUE(projected) << projected.error();
    }
    Result<void> check(const std::string& conversation_id, const std::string& session_id = SESSION) {
        return check_local_velmarr_binding(db(), *m_keys, authority(), conversation_id, session_id);
    }
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        const auto list = list_velmarr_conversations(db(), authority());
        EXPECT_TRUE(list) << list.error();
        for (const auto& c : list.value_or(std::vector<OndovaVelmarrConversation>{}))
            out.push_back(json::write_compact(json::Value::parse(to_ordered(c).dump())).value_or(""));
        return out;
    }
    // The ended conversations, each as "<conversation id> from <phone label>, ended".
    std::vector<std::string> ended() {
        std::vector<std::string> out;
        const auto list = list_ended_velmarr_conversations(db(), authority());
        EXPECT_TRUE(list) << list.error();
        for (const auto& c : list.value_or(std::vector<OndovaVelmarrConversation>{})) {
            const auto shown = json::Value::parse(to_ordered(c).dump());
            out.push_back(c.conversation_id + " from " + c.device_label +
                          (shown.value("ended", false) ? ", ended" : ", live"));
        }
        return out;
    }
    void expire_session() {
        exec("UPDATE ondova_device_sessions SET expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 second')");
    }
};

TEST_F(VelmarrConversations, ListShowsLiveBindingsOnly) {
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION, "<img src=x onerror=alert(1)>")}));
    bind_session("conversation.desk", "session.desk.two");  // desktop only: not listed
    const auto one = listed();
    ASSERT_EQ(one.size(), 1u);
    const std::string arrived = text("SELECT updated_at FROM velmarr_thread_bindings WHERE conversation_id = '" +
                                     std::string(CONVERSATION) + "'")
                                    .value_or("");
    EXPECT_EQ(one[0], "{\"arrivedAt\":\"" + arrived +
                          "\",\"conversationId\":\"conversation.one\",\"deviceId\":\"device.phone\","
                          "\"deviceLabel\":\"Pixel of Ana\",\"sessionId\":null,\"title\":\"<img src=x "
                          "onerror=alert(1)>\"}");
    // The record's own member order.
    const auto list = list_velmarr_conversations(db(), authority()).value();
    EXPECT_EQ(to_ordered(list[0]).dump().substr(0, 17), "{\"conversationId\"");

    bind_session(CONVERSATION, SESSION);
    EXPECT_NE(listed()[0].find("\"sessionId\":\"" + std::string(SESSION) + "\""), std::string::npos);
    EXPECT_TRUE(ended().empty());
    // Another generation, a revoked device, an expired session: gone from the
    // live list. A removed phone's or an expired session's conversation is
    // listed as ended (the phone's label kept); another generation's or an
    // archived one is not.
    const std::vector<std::string> kept = {std::string(CONVERSATION) + " from Pixel of Ana, ended"};
    struct Case {
        std::string name;
        std::string change;
        std::string undo;
        std::vector<std::string> ended;
    };
    for (const auto& c : std::vector<Case>{
             {"other generation", "UPDATE velmarr_thread_bindings SET account_generation = account_generation + 1",
              "UPDATE velmarr_thread_bindings SET account_generation = account_generation - 1", {}},
             {"revoked device", "UPDATE ondova_trusted_devices SET state = 'revoked'",
              "UPDATE ondova_trusted_devices SET state = 'trusted'", kept},
             {"archived", "UPDATE velmarr_thread_bindings SET archived = 1", "UPDATE velmarr_thread_bindings SET archived = 0",
              {}},
             {"expired a second ago",
              "UPDATE ondova_device_sessions SET expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 second')",
              "UPDATE ondova_device_sessions SET expires_at = '2099-01-01T00:00:00Z'", kept}}) {
        SCOPED_TRACE(c.name);
        exec(c.change);
        EXPECT_TRUE(listed().empty());
        EXPECT_EQ(ended(), c.ended);
        EXPECT_FALSE(trusted_ondova_velmarr_conversation_exists(db(), authority(), CONVERSATION).value());
        exec(c.undo);
        EXPECT_EQ(listed().size(), 1u);
        EXPECT_TRUE(ended().empty());
    }
}

TEST_F(VelmarrConversations, LocalBindingChecks) {
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION)}));
    conversation(CONVERSATION, json::Value::array({{{"participantId", "p.ana"}, {"contactId", "contact.ana"}},
                                                   {{"participantId", "p.vel"}, {"agentId", "velmarr"}}}));
    EXPECT_TRUE(check(CONVERSATION)) << check(CONVERSATION).error();

    // Velmarr through a contact; a blank contact id does not count.
    conversation("conversation.contact", json::Value::array({{{"participantId", "p.blank"}, {"contactId", "  "}},
                                                             {{"participantId", "p.c"}, {"contactId", "contact.vel"}}}));
    EXPECT_EQ(check("conversation.contact").error(),
              "Velmarr local binding requires an active Velmarr conversation participant");
    exec("INSERT INTO ondova_continuity_contacts_agents (owner_account_ref, entity_id, kind, contact_id, agent_id, "
         "profile_json, revision, tombstone, updated_at) VALUES ('account.42', 'entity.c', 'contact', 'contact.vel', "
         "'velmarr', '{}', 1, 0, 't')");
    EXPECT_TRUE(check("conversation.contact")) << check("conversation.contact").error();
    // A desktop-only conversation skips the trust test but needs the rest.
    conversation("conversation.local", json::Value::array({{{"participantId", "p.ana"}, {"contactId", "contact.ana"}}}));
    EXPECT_EQ(check("conversation.local").error(),
              "Velmarr local binding requires an active Velmarr conversation participant");

    struct Case {
        std::string name;
        std::string conversation;
        std::string session;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"conversation not an id", "Conv", SESSION, "Continuity conversationId is not a contract identifier"},
             {"session not an id", CONVERSATION, "s", "Continuity sessionId is not a contract identifier"},
             {"no conversation row", "conversation.none", SESSION,
              "Velmarr local binding requires an existing active-account conversation"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.conversation, c.session).error(), c.error);
    }
    expire_session();
    EXPECT_EQ(check(CONVERSATION).error(), std::string(CONVERSATION_UNAVAILABLE));
    EXPECT_TRUE(check("conversation.contact"));  // no phone-sourced binding

    // The binding write: the conversation namespace; the title cut.
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(bind_velmarr_thread_session_for_authority(db(), authority(), "thread.one", SESSION, "t").error(),
              "Velmarr continuity conversationId must use the conversation namespace");
    ASSERT_TRUE(bind_velmarr_thread_session_for_authority(db(), authority(), "conversation.long", "session.long",
                                                          "  " + std::string(130, 'T') + "  "));
    ASSERT_TRUE(db().exec("COMMIT"));
    EXPECT_EQ(text("SELECT length(title) FROM velmarr_thread_bindings WHERE conversation_id = 'conversation.long'"),
              "120");
}

TEST_F(VelmarrConversations, DisconnectAndMoveRefusals) {
    const std::string receipt = connect_and_activate();
    // A queued turn keeps the connection where it is.
    ASSERT_TRUE(push({turn("request.one", receipt)}, false));
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    EXPECT_EQ(bind_velmarr_thread_session_for_authority(db(), authority(), CONVERSATION, "session.other", "t").error(),
              std::string(BINDING_MOVE_REFUSED));
    EXPECT_TRUE(bind_velmarr_thread_session_for_authority(db(), authority(), CONVERSATION, SESSION, "t"));
    ASSERT_TRUE(db().exec("COMMIT"));
    EXPECT_EQ(unbind_velmarr_conversation(db(), authority(), CONVERSATION, SESSION).error(),
              std::string(DISCONNECT_REFUSED));

    exec("UPDATE velmarr_remote_turns SET state = 'completed'");
    EXPECT_EQ(unbind_velmarr_conversation(db(), authority(), CONVERSATION, "session.other").error(),
              std::string(NO_LONGER_CONNECTED));
    EXPECT_EQ(unbind_velmarr_conversation(db(), authority(), "Bad", SESSION).error(),
              "Continuity conversationId is not a contract identifier");
    ASSERT_TRUE(unbind_velmarr_conversation(db(), authority(), CONVERSATION, SESSION));
    EXPECT_EQ(text("SELECT IFNULL(talix_session_id, '-') FROM velmarr_thread_bindings"), "-");
    EXPECT_EQ(unbind_velmarr_conversation(db(), authority(), CONVERSATION, SESSION).error(),
              std::string(NO_LONGER_CONNECTED));
    bind_session(CONVERSATION, SESSION);
    expire_session();
    EXPECT_EQ(unbind_velmarr_conversation(db(), authority(), CONVERSATION, SESSION).error(),
              std::string(CONVERSATION_UNAVAILABLE));
    EXPECT_TRUE(db().is_autocommit());
}

TEST_F(VelmarrConversations, TurnValidityFollowsTheFourRules) {
    const std::string receipt = connect_and_activate();
    ASSERT_TRUE(push({turn("request.one", receipt)}, false));
    const auto validity = [&](std::string_view state = "queued") {
        auto v = load_velmarr_turn_validity(db(), authority(), "request.one", now_rfc3339(), state);
        EXPECT_TRUE(v) << v.error();
        return v.value_or(std::nullopt);
    };
    EXPECT_EQ(validity(), (VelmarrTurnValidity{true, true, true, true}));
    EXPECT_EQ(validity("running"), std::nullopt);
    struct Case {
        std::string name;
        std::string change;
        std::string undo;
        VelmarrTurnValidity expected;
    };
    for (const auto& c : std::vector<Case>{
             {"device revoked", "UPDATE ondova_trusted_devices SET revoked_at = 't'",
              "UPDATE ondova_trusted_devices SET revoked_at = NULL", {true, false, true, true}},
             {"session expired a second ago",
              "UPDATE ondova_device_sessions SET expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 second')",
              "UPDATE ondova_device_sessions SET expires_at = '2099-01-01T00:00:00Z'", {true, false, true, true}},
             {"binding moved", "UPDATE velmarr_thread_bindings SET talix_session_id = 'session.other'",
              "UPDATE velmarr_thread_bindings SET talix_session_id = '" + std::string(SESSION) + "'",
              {true, true, false, true}},
             {"binding archived", "UPDATE velmarr_thread_bindings SET archived = 1",
              "UPDATE velmarr_thread_bindings SET archived = 0", {true, true, false, true}},
             {"activation rejected", "UPDATE velmarr_activations SET status = 'rejected'",
              "UPDATE velmarr_activations SET status = 'accepted'", {true, true, true, false}},
             {"activation noop", "UPDATE velmarr_activations SET status = 'noop'",
              "UPDATE velmarr_activations SET status = 'accepted'", {true, true, true, true}},
             {"other generation", "UPDATE velmarr_remote_turns SET account_generation = account_generation + 1",
              "UPDATE velmarr_remote_turns SET account_generation = account_generation - 1",
              {false, true, false, false}}}) {
        SCOPED_TRACE(c.name);
        exec(c.change);
        EXPECT_EQ(validity(), c.expected);
        exec(c.undo);
    }
}

}  // namespace conversations_test
}  // namespace talix::ondova::velmarr_bridge
