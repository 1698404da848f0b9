// The push side of the bridge: a phone conversation described, connected and
// activated, a turn request admitted against its accepted activation and
// queued sealed with its signed opening status and milestone; replays in
// every state; the refusals of a push (nothing of it written); the thread
// projection's revision rules; and the ledger projection repair.
#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/velmarr_events.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "ondova/velmarr_bridge/projection.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {
namespace ingest_test {

using bridge_testing::CONVERSATION;
using bridge_testing::SESSION;
using bridge_testing::VelmarrBridgeTest;
namespace vt = velmarr_testing;

class VelmarrIngest : public VelmarrBridgeTest {
protected:
    // Every bridge row and ledger row, as one text, to prove a refusal
    // changed nothing.
    std::string state() {
        std::string out;
        for (const char* sql :
             {"SELECT group_concat(binding_id || '|' || IFNULL(talix_session_id, '-') || '|' || revision || '|' || "
              "archived || '|' || title, ';') FROM velmarr_thread_bindings",
              "SELECT group_concat(activation_id || '|' || status, ';') FROM velmarr_activations",
              "SELECT group_concat(request_id || '|' || state, ';') FROM velmarr_remote_turns",
              "SELECT COUNT(*) FROM ondova_continuity_ledger WHERE origin_product = 'talix'"}) {
            out += text(sql).value_or("") + "\n";
        }
        return out;
    }
};

TEST_F(VelmarrIngest, HandshakeQueuesOneSealedTurnWithSignedProgress) {
    const std::string receipt = connect_and_activate();
    ASSERT_FALSE(receipt.empty());
    const auto owner = authority();

    auto request = turn("request.one", receipt, "Please plan the kitchen");
    const auto queued = push({request});
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(*queued, 1u);
    EXPECT_EQ(text("SELECT state || '|' || talix_session_id || '|' || lifecycle_id || '|' || attempt_count || '|' || "
                   "(queued_at = updated_at) FROM velmarr_remote_turns"),
              "queued|" + std::string(SESSION) + "|" + velmarr_lifecycle_id("account.42", "request.one") + "|0|1");
    EXPECT_EQ(text("SELECT request_content_hash FROM velmarr_remote_turns"), velmarr_payload_hash(request).value());

    // The request is sealed, bound to its turn, and opens to the phone's data.
    const auto sealed = text("SELECT protected_request_json FROM velmarr_remote_turns").value_or("");
    EXPECT_EQ(sealed.find("kitchen"), std::string::npos);
    crypto::TalixSensitiveFieldCipher cipher(*m_keys);
    crypto::ContinuityFieldBinding binding;
    binding.revision = 1;
    binding.entity_type = "velmarr.remote_turn";
    binding.entity_id = "request.one";
    binding.field = "request";
    binding.account_ref = "account.42";
    binding.source_device_id = "device.phone";
    const auto opened = cipher.reveal_json(db(), binding, sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["content"], "Please plan the kitchen");
    binding.entity_id = "request.two";
    EXPECT_FALSE(cipher.reveal_json(db(), binding, sealed));

    // Status "queued" continues the phone's stream; milestone 1 opens the
    // request's own progress stream.
    EXPECT_EQ(text("SELECT stream_id || '|' || stream_sequence || '|' || (previous_event_hash = (SELECT content_hash "
                   "FROM ondova_continuity_ledger WHERE event_id = '" + request.event_id + "')) || '|' || revision "
                   "FROM ondova_continuity_ledger WHERE operation = 'velmarr.turn.status'"),
              m_phone.stream_id + "|" +
                  std::to_string(count("SELECT stream_sequence FROM ondova_continuity_ledger WHERE event_id = '" +
                                       request.event_id + "'") + 1) +
                  "|1|1");
    EXPECT_EQ(text("SELECT stream_id || '|' || stream_sequence || '|' || IFNULL(previous_event_hash, '-') "
                   "FROM ondova_continuity_ledger WHERE operation = 'velmarr.turn.milestone'"),
              deterministic_velmarr_id("stream.talix.velmarr.progress", "account.42", "request.one", "milestones") +
                  "|1|-");

    // Identical replay under another event id: nothing written, not counted.
    const std::string before = state();
    auto again = request;
    again.event_id = "event.phone.turn.again";
    const auto replayed = ingest({again});
    ASSERT_TRUE(replayed) << replayed.error();
    EXPECT_EQ(*replayed, 0u);
    EXPECT_EQ(state(), before);
    (void)owner;
}

TEST_F(VelmarrIngest, IdenticalReplayOfAnEndedTurnIsAReplayInEveryState) {
    // Regression: a replay of a turn that ended failed, blocked, cancelled,
    // cancellation pending, voided or interrupted failed "already terminal",
    // so every later push of the device (and its repair) failed.
    const std::string receipt = connect_and_activate();
    auto request = turn("request.one", receipt);
    ASSERT_TRUE(push({request}));
    for (const char* state_name : {"failed", "blocked", "cancelled", "cancellation_pending", "voided_by_revocation",
                                   "interrupted_by_restart", "running", "completed"}) {
        SCOPED_TRACE(state_name);
        exec(std::string("UPDATE velmarr_remote_turns SET state = '") + state_name + "'");
        const auto replayed = ingest({request});
        ASSERT_TRUE(replayed) << replayed.error();
        EXPECT_EQ(*replayed, 0u);
        const auto repaired = repair();
        ASSERT_TRUE(repaired) << repaired.error();
        EXPECT_EQ(*repaired, 0u);
        EXPECT_EQ(text("SELECT state FROM velmarr_remote_turns"), state_name);
    }
    // Changed content still fails, whatever the state.
    auto changed = turn("request.one", receipt, "Something else");
    changed.event_id = "event.phone.turn.changed";
    EXPECT_EQ(ingest({changed}).error(), "Velmarr requestId replay changed content");
}

TEST_F(VelmarrIngest, RefusalsLeaveNothingOfThePush) {
    const std::string receipt = connect_and_activate();
    const auto done = push({turn("request.done", receipt)});
    ASSERT_TRUE(done) << done.error();
    struct Case {
        std::string name;
        std::function<std::vector<ledger::ContinuityEventEnvelope>()> events;
        std::string error;
        bool append = false;  // appended to the ledger first, as a push leaves it
    };
    auto with = [&](auto change) {
        return [=, this] {
            auto e = turn("request.new", receipt);
            change(e);
            return std::vector<ledger::ContinuityEventEnvelope>{e};
        };
    };
    const std::vector<Case> cases = {
        {"account ref in other case", with([](auto& e) { e.origin.account_ref = "Account.42"; }),
         "account authority reference is not canonical"},
        {"another account", with([](auto& e) { e.origin.account_ref = "account.7"; }),
         "account_authority_denied: request belongs to another account"},
        {"another device", with([](auto& e) { e.origin.device_id = "device.other"; }),
         "Velmarr continuity event does not match the trusted device"},
        {"desktop-authored status", [] { return std::vector<ledger::ContinuityEventEnvelope>{vt::turn_status("queued")}; },
         "Continuity peer push cannot author TALIX-owned Velmarr receipts or lifecycle status"},
        {"causation other than the receipt id", with([](auto& e) { e.causation_id = "receipt.other"; }),
         "Velmarr turn request activation is stale or rejected"},
        {"unknown activation", with([](auto& e) { e.payload.data["activationId"] = "activation.none"; }),
         "Velmarr turn request is missing its activation"},
        // The first event alone would queue a turn; the second fails the push.
        {"second event fails",
         [&] {
             auto bad = turn("request.bad", receipt);
             bad.payload.data["content"] = "";
             return std::vector<ledger::ContinuityEventEnvelope>{turn("request.first", receipt), bad};
         },
         "Continuity Velmarr requires payload.data.content", true},
        {"replay with other content", [&] {
             auto e = turn("request.done", receipt, "Changed");
             e.event_id = "event.phone.turn.changed";
             return std::vector<ledger::ContinuityEventEnvelope>{e};
         }, "Velmarr requestId replay changed content"},
        {"thread upsert naming a session",
         [&] {
             auto e = vt::thread_upsert(m_phone, "conversation.two");
             e.payload.data["talixSession"] = nullptr;
             return std::vector<ledger::ContinuityEventEnvelope>{e};
         },
         "Continuity Velmarr talixSession must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = state();
        const auto result = c.append ? push(c.events()) : ingest(c.events());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(state(), before);
    }

    // A re-trusted device (new trust revision) replays a queued turn: stale.
    exec("UPDATE ondova_trusted_devices SET trust_revision = 2");
    EXPECT_EQ(ingest({turn("request.done", receipt)}).error(),
              "Velmarr thread binding is stale for the current account or trust");
    exec("UPDATE velmarr_thread_bindings SET trust_revision = 2");
    EXPECT_EQ(ingest({turn("request.done", receipt)}).error(), "Velmarr turn request activation is stale or rejected");
    exec("UPDATE velmarr_activations SET trust_revision = 2");
    EXPECT_EQ(ingest({turn("request.done", receipt)}).error(),
              "Velmarr request replay belongs to stale trust or account authority");

    // A session that expired a second ago is no longer a current trust.
    exec("UPDATE ondova_device_sessions SET expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 second')");
    EXPECT_EQ(ingest({turn("request.done", receipt)}).error(),
              "Velmarr continuity requires a current trusted device session");
}

TEST_F(VelmarrIngest, ThreadRevisionsAndTombstones) {
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION, "First", 5)}));
    const auto row = [&] {
        return text("SELECT title || '|' || revision || '|' || archived || '|' || IFNULL(talix_session_id, '-') || '|' "
                    "|| origin || '|' || updated_at FROM velmarr_thread_bindings")
            .value_or("");
    };
    const std::string first = row();
    // The same upsert again changes nothing, not even its time.
    ASSERT_TRUE(ingest({vt::thread_upsert(m_phone, CONVERSATION, "First", 5)}));
    EXPECT_EQ(row(), first);
    // Older: ignored. Same revision, other content: refused.
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION, "Older", 3)}));
    EXPECT_EQ(row(), first);
    auto changed = vt::thread_upsert(m_phone, CONVERSATION, "Changed", 5);
    changed.event_id = "event.phone.thread.changed";
    EXPECT_EQ(push({changed}).error(), "Velmarr thread replay changed content at the same revision");
    // A binding id of another account.
    vt::PhoneOrigin other = m_phone;
    other.account_ref = "account.7";
    auto foreign = vt::thread_upsert(other, CONVERSATION, "x", 9);
    foreign.origin.account_ref = "account.42";
    EXPECT_EQ(push({foreign}).error(), "Velmarr thread bindingId is not canonical for this account and conversation");

    // Connected: a newer upsert keeps the desktop's title and origin.
    bind_session(CONVERSATION, SESSION);
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION, "Newer", 6)}));
    EXPECT_TRUE(row().starts_with("First|6|0|" + std::string(SESSION) + "|talix_os|")) << row();
    // A tombstone archives it and keeps the session; a later upsert revives it.
    ASSERT_TRUE(push({vt::thread_tombstone(m_phone, CONVERSATION, 7)}));
    EXPECT_NE(row().find("|7|1|" + std::string(SESSION)), std::string::npos) << row();
    ASSERT_TRUE(push({vt::thread_tombstone(m_phone, CONVERSATION, 4)}));  // older: succeeds, writes nothing
    EXPECT_NE(row().find("|7|1|"), std::string::npos);
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION, "Back", 8)}));
    EXPECT_NE(row().find("|8|0|"), std::string::npos);
    EXPECT_EQ(push({vt::thread_tombstone(m_phone, "conversation.never", 1)}).error(),
              "Velmarr thread tombstone does not match a current binding");

    // A row made on the desktop alone is taken over by the phone's revision 1.
    bind_session("conversation.desk", "session.desk.two");
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, "conversation.desk", "Phone title", 1)}));
    EXPECT_EQ(text("SELECT title || '|' || talix_session_id || '|' || source_device_id FROM velmarr_thread_bindings "
                   "WHERE conversation_id = 'conversation.desk'"),
              "Desk session|session.desk.two|device.phone");
}

TEST_F(VelmarrIngest, ActivationRequestsAreStoredSealedOnce) {
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION)}));
    const std::int64_t generation = authority().authority_revision;
    // No desktop session yet.
    EXPECT_EQ(push({vt::activation_request(m_phone, "activation.early", CONVERSATION, generation, "trust.one")}).error(),
              "Velmarr thread binding has no TALIX-owned session");
    bind_session(CONVERSATION, SESSION);
    const std::string mismatch = "Velmarr activation does not match the current account generation and trust";
    auto stale = vt::activation_request(m_phone, "activation.stale", CONVERSATION, generation + 1, "trust.one");
    EXPECT_EQ(push({stale}).error(), mismatch);
    auto other_trust = vt::activation_request(m_phone, "activation.trust", CONVERSATION, generation, "trust.two");
    EXPECT_EQ(push({other_trust}).error(), mismatch);

    auto request = vt::activation_request(m_phone, "activation.one", CONVERSATION, generation, "trust.one");
    request.payload.data["redactionCount"] = 1000000;
    ASSERT_TRUE(push({request}));
    EXPECT_EQ(text("SELECT status || '|' || native_watermark_sequence || '|' || zurirorer_watermark_sequence || '|' || "
                   "selected_receipt_refs_json || '|' || redaction_count || '|' || (updated_at = requested_at) || '|' "
                   "|| request_revision || '|' || request_event_id FROM velmarr_activations"),
              "requested|4|0|[\"receipt.one\"]|1000000|1|1|" + request.event_id);
    // A replay under another event id leaves the row as it was.
    auto replay = request;
    replay.event_id = "event.phone.activation.again";
    ASSERT_TRUE(push({replay}));
    EXPECT_EQ(text("SELECT request_event_id FROM velmarr_activations"), request.event_id);
    auto changed = request;
    changed.event_id = "event.phone.activation.changed";
    changed.payload.data["redactionCount"] = 3;
    EXPECT_EQ(push({changed}).error(), "Velmarr activation replay changed content or event identity");
}

TEST_F(VelmarrIngest, RepairQueuesATurnPushedBeforeItsActivation) {
    announce_conversation();
    ASSERT_TRUE(push({vt::thread_upsert(m_phone, CONVERSATION)}));
    bind_session(CONVERSATION, SESSION);
    const std::int64_t generation = authority().authority_revision;
    const std::string receipt_id =
        deterministic_velmarr_id("receipt.velmarr.activation", "account.42", "activation.one", "accepted");
    // The turn arrives first: its push fails, the event stays in the ledger.
    EXPECT_EQ(push({turn("request.early", receipt_id)}).error(), "Velmarr turn request is missing its activation");
    EXPECT_EQ(count("SELECT COUNT(*) FROM velmarr_remote_turns"), 0);
    // A push without Velmarr events of its own still repairs.
    auto nothing = repair();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_EQ(*nothing, 0u);

    ASSERT_TRUE(push({vt::activation_request(m_phone, "activation.one", CONVERSATION, generation, "trust.one")}));
    EXPECT_EQ(accept_pending(), receipt_id);
    const auto repaired = repair();
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, 1u);
    EXPECT_EQ(text("SELECT request_id || '|' || state FROM velmarr_remote_turns"), "request.early|queued");
    // Running it again re-applies everything and writes nothing.
    const auto again = repair();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0u);

    // Events older than the session's issue, of another device or origin are
    // not read; a ledger envelope sealed under another id fails the repair.
    exec("UPDATE ondova_device_sessions SET issued_at = '2099-01-01T00:00:00Z'");
    EXPECT_EQ(*repair(), 0u);
    exec("UPDATE ondova_device_sessions SET issued_at = '2026-01-01T00:00:00Z'");
    exec("UPDATE ondova_continuity_ledger SET envelope_json = (SELECT envelope_json FROM ondova_continuity_ledger "
         "WHERE operation = 'velmarr.thread.upserted') WHERE operation = 'velmarr.turn.requested'");
    EXPECT_FALSE(repair());
}

}  // namespace ingest_test
}  // namespace talix::ondova::velmarr_bridge
