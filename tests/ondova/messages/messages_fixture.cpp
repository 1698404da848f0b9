#include "messages_fixture.h"

#include "accounts/account_authority.h"
#include "envelope_fixture.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/ledger/validation.h"
#include "ondova/projection/projection.h"

namespace talix::ondova::messages::testing {

void MessagesTest::SetUp() {
    ProjectionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_keys.emplace(m_keyring);
    auto signing = bridge::load_bridge_signing(db());
    ASSERT_TRUE(signing) << signing.error();
    m_signing.emplace(std::move(*signing));
}

Result<ledger::ContinuityEventEnvelope> MessagesTest::push_phone(std::string event_type, std::string entity_id,
                                                                 json::Value data, std::string stream) {
    const std::int64_t sequence = TRY(ledger::highest_stream_sequence(db(), stream)) + 1;
    auto e = ledger::testing::sample_envelope(sequence);
    e.event_id = "event.phone." + stream + "." + std::to_string(sequence);
    e.stream_id = stream;
    e.entity_id = entity_id;
    e.occurred_at = m_phone_stamp ? *m_phone_stamp : "2026-03-01T09:15:0" + std::to_string(sequence % 10) + "Z";
    e.hlc.wall_time = e.occurred_at;
    e.origin.account_ref = "account.42";
    e.origin.device_id = "device.phone";
    e.payload.domain = "conversations.messages";
    if (event_type.starts_with("card.")) e.payload.domain = "cards";
    if (event_type.starts_with("receipt.")) e.payload.domain = "receipts";
    if (event_type.starts_with("attachment.")) e.payload.domain = "attachments";
    if (event_type.starts_with("contact.") || event_type.starts_with("agent.")) e.payload.domain = "contacts.agents";
    e.payload.event_type = std::move(event_type);
    e.payload.entity_id = std::move(entity_id);
    e.payload.data = std::move(data);
    if (sequence > 1) {
        auto previous = TRY(db().query_one(
            "SELECT content_hash FROM ondova_continuity_ledger WHERE stream_id = ?1 AND stream_sequence = ?2",
            [](const storage::Statement& row) { return row.column_text(0); }, e.stream_id, sequence - 1));
        e.integrity.previous_event_hash = previous ? *previous : std::optional<std::string>();
    } else {
        e.integrity.previous_event_hash.reset();
    }
    ledger::testing::seal(e, ledger::testing::test_seed());
    TRY(db().exec("BEGIN IMMEDIATE"));
    auto inserted = ledger::insert_continuity_event(db(), *m_keys, e, "2026-03-01T09:16:00Z");
    if (inserted) {
        auto projected = communications::apply_continuity_projection(db(), *m_keys, e);
        if (!projected) inserted = fail(projected.error());
    }
    if (!inserted) {
        static_cast<void>(db().exec("ROLLBACK"));
        return fail(inserted.error());
    }
    TRY(db().exec("COMMIT"));
    return e;
}

void MessagesTest::seed_conversation(std::string_view agent_id) {
    json::Value participants = json::Value::array(
        {json::Value{{"participantId", "account.42"}},
         json::Value{{"participantId", "participant." + std::string(agent_id)}, {"agentId", std::string(agent_id)}}});
    auto pushed = push_phone("conversation.upserted", std::string(PHONE_CONVERSATION),
                             {{"conversationId", std::string(PHONE_CONVERSATION)},
                              {"title", "Phone chat"},
                              {"status", "open"},
                              {"participants", participants}});
    ASSERT_TRUE(pushed) << pushed.error();
}

OndovaOutboundMessageInput MessagesTest::reply(std::string key, std::string text) const {
    OndovaOutboundMessageInput input;
    input.conversation_id = std::string(PHONE_CONVERSATION);
    input.stream_id = std::string(PHONE_STREAM);
    input.text = std::move(text);
    input.idempotency_key = std::move(key);
    return input;
}

Result<OndovaMessagesOutboxItem> MessagesTest::queue(OndovaOutboundMessageInput input, std::string_view status) {
    const auto captured = authority();
    return queue_ondova_messages_outbound_under_authority_with_status(db(), *m_keys, std::move(input),
                                                                      m_signing->identity, m_signing->key, captured,
                                                                      status, true);
}

accounts::authority::ActiveAccountAuthority MessagesTest::authority() {
    auto active = accounts::authority::active(db());
    EXPECT_TRUE(active) << active.error();
    return active ? *active : accounts::authority::ActiveAccountAuthority{};
}

}  // namespace talix::ondova::messages::testing
