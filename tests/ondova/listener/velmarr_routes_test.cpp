// The phone's Velmarr handshake over the real sync routes: an independent
// phone (tests/support/continuity_phone.py) pairs, describes a conversation
// with a Velmarr participant and its thread, asks for activation with the
// trust id of its pairing reply, pulls the desktop's signed receipt and sends
// a turn request caused by it; it then checks every event of its Velmarr
// stream and of the turn's progress stream (hashes, chain, Ed25519 under the
// installation key). The bridge commands answer through the real
// dispatcher. A turn that ended blocked does not fail the device's later
// pushes, and a tombstone takes the conversation out of the list.
#include <gtest/gtest.h>

#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/phone_routes_fixture.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "ondova/velmarr_bridge/commands/commands.h"
#include "ondova/velmarr_bridge/projection.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "ondova/velmarr_bridge/signed_events.h"
#include "ondova/velmarr_bridge/startup_repair.h"
#include "velmarr/fences.h"

namespace talix::ondova::listener {
namespace velmarr_routes_test {

class VelmarrRoutesTest : public testing::PhoneCommandsTest {
protected:
    void SetUp() override { set_up_with(velmarr_bridge::command_table()); }

    // A command through the dispatcher, as the page calls it: its answer,
    // or the refusal's sentence.
    Result<json::Value> invoke(const std::string& name, const json::Value& args) {
        const auto answers = dispatcher::testing::call_and_wait(*m_dispatcher, m_main, name, args, m_app);
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty()) return fail("no answer");
        if (answers[0].status != dispatcher::ReplyStatus::resolved)
            return fail(answers[0].value.is_string() ? answers[0].value.get<std::string>() : answers[0].value.dump());
        return answers[0].value;
    }
    std::int64_t generation() { return accounts::authority::active(db()).value().authority_revision; }
    void expect_accepted(const json::Value& answer) { EXPECT_EQ(answer["status"], 202) << answer.dump(); }

    // The phone paired, its conversation bound to a desktop session and
    // activated, the desktop's acceptance receipted on the Velmarr stream.
    void activated(const std::string& conversation, const std::string& activation) {
        const auto paired = phone({"pair", create_code(), "account.42", "one", "Pixel of Ana"});
        ASSERT_EQ(paired["status"], 200) << paired.dump();
        expect_accepted(phone({"velmarr-conversation", conversation, "Kitchen"}));
        expect_accepted(phone({"velmarr-thread", conversation, "Kitchen", "1"}));
        ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
        ASSERT_TRUE(velmarr_bridge::bind_velmarr_thread_session_for_authority(db(), authority(), conversation,
                                                                              "session.desk.kitchen", "Kitchen"));
        ASSERT_TRUE(db().exec("COMMIT"));
        expect_accepted(phone({"velmarr-activate", activation, conversation, std::to_string(generation())}));
        crypto::OsContinuityKeyStore os_keys;
        crypto::OperationKeyCache keys(os_keys);
        identity::OsOndovaSigningKeyStore key_store;
        const auto key = identity::ondova_signing_key(m_identity, key_store).value();
        const velmarr_bridge::VelmarrSigner signer{m_identity, key, keys};
        ASSERT_TRUE(
            velmarr_bridge::materialize_one_pending_velmarr_activation_with_notify(db(), signer, [](std::string) {})
                .value());
    }

    std::int64_t ledger_rows() { return count("SELECT COUNT(*) FROM ondova_continuity_ledger"); }
    std::int64_t refused_rows() {
        return count("SELECT COUNT(*) FROM ondova_continuity_conflicts WHERE rule = 'velmarr-event-refused'");
    }

    // Cards, messages and memories on the phone's own stream from `first`:
    // each push accepted, appended and its messages projected.
    void other_domains_pass(int first) {
        for (const char* kind : {"cards", "message", "memory"}) {
            SCOPED_TRACE(kind);
            const std::string id = "request." + std::string(kind) + "." + std::to_string(first);
            const std::int64_t before = ledger_rows();
            const auto pushed = phone({"push", id, "key." + id, std::to_string(first), "2", kind});
            ASSERT_EQ(pushed["status"], 202) << pushed.dump();
            EXPECT_EQ(pushed["reply"]["acceptedEventIds"].size(), 2u) << pushed.dump();
            EXPECT_EQ(ledger_rows(), before + 2);
            first += 2;
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_messages WHERE message_id LIKE 'message.phone.%'"),
                  static_cast<std::int64_t>(m_messages += 2));
    }

    std::size_t m_messages = 0;
};

TEST_F(VelmarrRoutesTest, PhoneHandshakeIsSignedChainedAndConnected) {
    const auto paired = phone({"pair", create_code(), "account.42", "one", "Pixel of Ana"});
    ASSERT_EQ(paired["status"], 200) << paired.dump();
    const std::string conversation = "conversation.kitchen";
    expect_accepted(phone({"velmarr-conversation", conversation, "Kitchen"}));
    expect_accepted(phone({"velmarr-thread", conversation, "<img src=x onerror=alert(1)>", "1"}));
    // Listed as text, not yet connected.
    const auto listed = invoke("list_ondova_velmarr_conversations", json::Value::object());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u) << listed->dump();
    EXPECT_EQ((*listed)[0]["title"], "<img src=x onerror=alert(1)>");
    EXPECT_EQ((*listed)[0]["deviceLabel"], "Pixel of Ana");
    EXPECT_EQ((*listed)[0]["deviceId"], "device.phone.one");
    EXPECT_TRUE((*listed)[0]["sessionId"].is_null());

    // Connected on the desktop (the runtime's binding write).
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    const auto authority = accounts::authority::active(db()).value();
    ASSERT_TRUE(velmarr_bridge::bind_velmarr_thread_session_for_authority(db(), authority, conversation,
                                                                          "session.desk.kitchen", "Kitchen"));
    ASSERT_TRUE(db().exec("COMMIT"));

    expect_accepted(phone({"velmarr-activate", "activation.kitchen", conversation, std::to_string(generation())}));
    // The coordinator's acceptance step, called directly.
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    identity::OsOndovaSigningKeyStore key_store;
    const auto key = identity::ondova_signing_key(m_identity, key_store).value();
    const velmarr_bridge::VelmarrSigner signer{m_identity, key, keys};
    ASSERT_TRUE(velmarr_bridge::materialize_one_pending_velmarr_activation_with_notify(db(), signer, [](std::string) {})
                    .value());

    const auto turn = phone({"velmarr-turn", "request.kitchen", conversation, "activation.kitchen", "Plan it"});
    expect_accepted(turn);
    EXPECT_EQ(text("SELECT state || '|' || talix_session_id FROM velmarr_remote_turns"), "queued|session.desk.kitchen");
    // The turn's opening progress, as the coordinator signs it.
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    const std::string lifecycle = velmarr_bridge::velmarr_lifecycle_id("account.42", "request.kitchen");
    ASSERT_TRUE(velmarr_bridge::emit_velmarr_turn_status(db(), authority, signer, "request.kitchen", conversation,
                                                         lifecycle, std::nullopt, "queued", "Queued"));
    ASSERT_TRUE(velmarr_bridge::emit_velmarr_turn_milestone(db(), authority, signer, std::nullopt, "request.kitchen",
                                                            conversation, lifecycle, "accepted", std::nullopt,
                                                            std::nullopt));
    ASSERT_TRUE(db().exec("COMMIT"));

    const auto verified = phone({"velmarr-verify", m_identity.public_key.value, "request.kitchen"});
    EXPECT_EQ(verified["chainValid"], true) << verified.dump();
    EXPECT_EQ(verified["signaturesValid"], true) << verified.dump();
    std::vector<std::string> seen;
    for (const auto& e : verified["events"]) {
        seen.push_back(e["stream"].get<std::string>() + ":" + e["product"].get<std::string>() + ":" +
                       e["eventType"].get<std::string>());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "velmarr:ondova:conversation.upserted", "velmarr:ondova:velmarr.thread.upserted",
                        "velmarr:ondova:velmarr.activation.requested", "velmarr:talix:velmarr.activation.receipted",
                        "velmarr:ondova:velmarr.turn.requested", "velmarr:talix:velmarr.turn.status",
                        "progress:talix:velmarr.turn.milestone"}));

    // Regression: a turn that ended blocked made every later push of the
    // device fail with "velmarr_continuity_repair".
    ASSERT_TRUE(db().exec("UPDATE velmarr_remote_turns SET state = 'blocked'"));
    expect_accepted(phone({"velmarr-thread", conversation, "Kitchen renamed", "2"}));

    // Disconnect through the command: another session is refused.
    const auto other = invoke("unbind_ondova_velmarr_conversation",
                              {{"conversationId", conversation}, {"sessionId", "session.desk.other"}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "The phone conversation is no longer connected to this Coding session.");
    const auto unbound = invoke("unbind_ondova_velmarr_conversation",
                                {{"conversationId", conversation}, {"sessionId", "session.desk.kitchen"}});
    ASSERT_TRUE(unbound) << unbound.error();
    EXPECT_TRUE(unbound->is_null());

    // The phone's tombstone takes it out of the list.
    expect_accepted(phone({"velmarr-tombstone", conversation, "3"}));
    EXPECT_EQ(invoke("list_ondova_velmarr_conversations", json::Value::object()).value_or(nullptr),
              json::Value::array());
}

// Regression: a refused Velmarr event was appended anyway, and the
// projection repair that follows every push re-ingested it, so every later
// push of the phone, of any domain, failed "velmarr_continuity_repair".
TEST_F(VelmarrRoutesTest, ReplayThatChangedContentIsRefusedBeforeItIsStored) {
    const std::string conversation = "conversation.kitchen";
    activated(conversation, "activation.kitchen");
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        std::vector<std::string> step;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"activation replayed with another redaction count",
         {"velmarr-activate", "activation.kitchen", conversation, std::to_string(generation()), "3"},
         "velmarr_continuity_import: Velmarr activation replay changed content or event identity (event "},
        {"thread renamed at the same revision",
         {"velmarr-thread", conversation, "Kitchen renamed", "1"},
         "velmarr_continuity_import: Velmarr thread replay changed content at the same revision (event "},
        {"activation naming an earlier account generation",
         {"velmarr-activate", "activation.other", conversation, std::to_string(generation() - 1)},
         "velmarr_continuity_import: Velmarr activation does not match the current account generation and trust"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = ledger_rows();
        const auto refused = phone(c.step);
        ASSERT_EQ(refused["status"], 400) << refused.dump();
        const std::string message = refused["reply"].value("error", std::string());
        EXPECT_TRUE(message.starts_with(c.sentence)) << refused.dump();
        EXPECT_NE(message.find(refused["eventId"].get<std::string>()), std::string::npos) << "names the event";
        EXPECT_EQ(ledger_rows(), before) << "nothing of a refused push is stored";
    }
    EXPECT_EQ(text("SELECT title || '|' || revision FROM velmarr_thread_bindings"), "Kitchen|1");
    EXPECT_EQ(count("SELECT redaction_count FROM velmarr_activations"), 0);

    other_domains_pass(1);
    // The Velmarr stream goes on after the refused pushes.
    expect_accepted(phone({"velmarr-thread", conversation, "Kitchen renamed", "2"}));
    EXPECT_EQ(refused_rows(), 0);
}

// Regression: once the owner signed out and in again, the stored activation
// no longer matched the account generation, and the repair after every push
// failed on it for good.
TEST_F(VelmarrRoutesTest, StoredEventRefusedAfterSignInIsRecordedOnceAndSkipped) {
    const std::string conversation = "conversation.kitchen";
    activated(conversation, "activation.kitchen");
    ASSERT_FALSE(HasFatalFailure());
    expect_accepted(phone({"velmarr-turn", "request.kitchen", conversation, "activation.kitchen", "Plan it"}));
    sign_out();
    sign_in(42);
    ASSERT_FALSE(HasFatalFailure());

    other_domains_pass(1);
    EXPECT_EQ(refused_rows(), 1);
    EXPECT_EQ(text("SELECT candidate_event_ids_json FROM ondova_continuity_conflicts WHERE rule = "
                   "'velmarr-event-refused'"),
              "[\"" + text("SELECT request_event_id FROM velmarr_activations") + "\"]");

    // As after a restart: the start-up repair projects the stored events
    // again, and later pushes still pass with the refusal listed once.
    const auto repaired = velmarr_bridge::repair_velmarr_remote_turns_on_startup_with_lookup(
        db(), nullptr, [](auto...) -> Result<std::optional<velmarr::VelmarrTerminalResult>> { return std::nullopt; });
    ASSERT_TRUE(repaired) << repaired.error();
    other_domains_pass(7);
    EXPECT_EQ(refused_rows(), 1);
}

// Regression: once the owner signed out and in again, the phone's next
// activation was answered 400 "binding is stale" and stored anyway at every
// try, the conversation left the list, and no document told the phone the
// new account generation.
TEST_F(VelmarrRoutesTest, ConversationGoesOnAfterTheOwnerSignsOutAndIn) {
    const std::string conversation = "conversation.kitchen";
    activated(conversation, "activation.kitchen");
    ASSERT_FALSE(HasFatalFailure());
    expect_accepted(phone({"velmarr-turn", "request.kitchen", conversation, "activation.kitchen", "Plan it"}));
    crypto::OsContinuityKeyStore os_keys;
    crypto::OperationKeyCache keys(os_keys);
    identity::OsOndovaSigningKeyStore key_store;
    const auto key = identity::ondova_signing_key(m_identity, key_store).value();
    const velmarr_bridge::VelmarrSigner signer{m_identity, key, keys};
    const auto listed_session = [&]() -> std::string {
        const auto listed = invoke("list_ondova_velmarr_conversations", json::Value::object());
        if (!listed || listed->size() != 1) return listed ? listed->dump() : listed.error();
        const json::Value& session = (*listed)[0]["sessionId"];
        return session.is_string() ? session.get<std::string>() : session.dump();
    };

    // The second sign-in does not run the sign-in's repair: the phone's push
    // alone carries the conversation over.
    for (const bool sign_in_repair : {true, false}) {
        SCOPED_TRACE(sign_in_repair ? "after the sign-in's repair" : "the phone's push first");
        const std::int64_t before = generation();
        sign_out();
        sign_in(42);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_GT(generation(), before);
        if (sign_in_repair) {
            // What every sign-in runs once the account is active.
            ASSERT_TRUE(velmarr_bridge::repair_velmarr_remote_turns_on_startup_with_lookup(
                db(), nullptr,
                [](auto...) -> Result<std::optional<velmarr::VelmarrTerminalResult>> { return std::nullopt; }));
            EXPECT_EQ(listed_session(), "session.desk.kitchen");
        }

        // Refused before anything is stored: the generation the phone knew,
        // and a conversation no desktop session answers.
        const std::int64_t rows = ledger_rows();
        const std::string stale = phone({"velmarr-activate", "activation.stale." + std::to_string(before), conversation,
                                         std::to_string(before)})["reply"]
                                      .value("error", std::string());
        EXPECT_TRUE(stale.starts_with("velmarr_continuity_import: Velmarr activation does not match the current "
                                      "account generation and trust (event "))
            << stale;
        EXPECT_EQ(ledger_rows(), rows);

        // The pull names the generation; the activation that names it is
        // accepted and receipted, and a turn under it is queued.
        const std::string activation = "activation.kitchen." + std::to_string(generation());
        const auto activated_again = phone({"velmarr-activate", activation, conversation, "pulled"});
        expect_accepted(activated_again);
        EXPECT_EQ(activated_again["accountGeneration"], generation());
        EXPECT_EQ(ledger_rows(), rows + 1);
        EXPECT_EQ(listed_session(), "session.desk.kitchen");
        ASSERT_TRUE(velmarr_bridge::materialize_one_pending_velmarr_activation_with_notify(db(), signer,
                                                                                           [](std::string) {})
                        .value());
        const std::string request = "request.kitchen." + std::to_string(generation());
        expect_accepted(phone({"velmarr-turn", request, conversation, activation, "Plan it again"}));
        EXPECT_EQ(text("SELECT state || '|' || talix_session_id FROM velmarr_remote_turns WHERE request_id = '" +
                       request + "'"),
                  "queued|session.desk.kitchen");
    }

    // A conversation that has no desktop session yet: refused, not stored.
    expect_accepted(phone({"velmarr-conversation", "conversation.hall", "Hall"}));
    expect_accepted(phone({"velmarr-thread", "conversation.hall", "Hall", "1"}));
    const std::int64_t rows = ledger_rows();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto refused = phone({"velmarr-activate", "activation.hall." + std::to_string(attempt),
                                    "conversation.hall", "pulled"});
        EXPECT_EQ(refused["status"], 400) << refused.dump();
        EXPECT_TRUE(refused["reply"].value("error", std::string())
                        .starts_with("velmarr_continuity_import: Velmarr thread binding has no TALIX-owned session"))
            << refused.dump();
    }
    EXPECT_EQ(ledger_rows(), rows) << "a refused activation is not stored";
    other_domains_pass(1);
}

}  // namespace velmarr_routes_test
}  // namespace talix::ondova::listener
