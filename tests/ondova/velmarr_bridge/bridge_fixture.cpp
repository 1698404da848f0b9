#include "bridge_fixture.h"

#include "envelope_fixture.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/velmarr_bridge/bindings.h"
#include "ondova/velmarr_bridge/receipts.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge::bridge_testing {

void VelmarrBridgeTest::SetUp() {
    ProjectionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_keys.emplace(m_os_keys);
    exec("INSERT INTO ondova_trusted_devices (owner_account_ref, trust_id, device_id, display_name, product, kind, "
         "platform, public_key_algorithm, public_key_id, public_key_value, public_key_thumbprint, runtime_id, "
         "runtime_kind, runtime_version, runtime_agent_ids_json, scopes_json, state, trust_revision, trusted_at, "
         "trusted_by_device_id) VALUES ('account.42', 'trust.one', 'device.phone', 'Pixel of Ana', 'ondova', "
         "'phone', 'android', 'Ed25519', 'key.phone', 'v', 'th', 'runtime.phone', 'k', '1', '[]', '[]', 'trusted', "
         "1, '2026-01-01T00:00:00Z', 'device.desk')");
    exec("INSERT INTO ondova_device_sessions (owner_account_ref, session_id, trust_id, device_binding_key_id, "
         "scopes_json, issued_at, expires_at) VALUES ('account.42', 'session.one', 'trust.one', 'key.phone', '[]', "
         "'2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z')");
}

accounts::authority::ActiveAccountAuthority VelmarrBridgeTest::authority() {
    auto captured = accounts::authority::active(db());
    EXPECT_TRUE(captured) << captured.error();
    return captured ? *captured : accounts::authority::ActiveAccountAuthority{};
}

const identity::OndovaInstallationIdentity& VelmarrBridgeTest::installation() {
    if (!m_identity) {
        identity::OsOndovaSigningKeyStore store;
        auto made = identity::ensure_ondova_installation_identity_with_store(db(), store);
        EXPECT_TRUE(made) << made.error();
        m_identity = *made;
        auto key = identity::ondova_signing_key(*m_identity, store);
        EXPECT_TRUE(key) << key.error();
        m_key.emplace(std::move(*key));
    }
    return *m_identity;
}

VelmarrSigner VelmarrBridgeTest::signer() {
    installation();
    return VelmarrSigner{*m_identity, *m_key, *m_keys};
}

void VelmarrBridgeTest::append(std::vector<ledger::ContinuityEventEnvelope>& events) {
    for (auto& e : events) {
        // The desktop's receipts and statuses continue the same stream.
        e.stream_id = m_phone.stream_id;
        const auto last = db().query_one(
            "SELECT stream_sequence, content_hash FROM ondova_continuity_ledger WHERE stream_id = ?1 "
            "ORDER BY stream_sequence DESC LIMIT 1",
            [](const storage::Statement& r) { return std::pair(r.column_int64(0), r.column_text(1)); }, e.stream_id);
        ASSERT_TRUE(last) << last.error();
        e.stream_sequence = *last ? (*last)->first + 1 : 1;
        e.integrity.previous_event_hash =
            *last ? std::optional<std::string>((*last)->second) : std::optional<std::string>();
        ledger::testing::seal(e, ledger::testing::test_seed(), "key.phone");
        auto inserted = ledger::insert_continuity_event(db(), *m_keys, e, e.occurred_at);
        ASSERT_TRUE(inserted) << inserted.error();
    }
}

Result<std::size_t> VelmarrBridgeTest::push(std::vector<ledger::ContinuityEventEnvelope> events, bool sign_progress) {
    append(events);
    return ingest(events, sign_progress);
}

Result<std::size_t> VelmarrBridgeTest::ingest(const std::vector<ledger::ContinuityEventEnvelope>& events,
                                              bool sign_progress) {
    VelmarrIngestContext context(*m_keys, sign_progress);
    return ingest_velmarr_events(db(), context, events, authority(), auth());
}

Result<std::size_t> VelmarrBridgeTest::repair(bool sign_progress) {
    VelmarrIngestContext context(*m_keys, sign_progress);
    return repair_velmarr_projection(db(), context, authority(), auth());
}

void VelmarrBridgeTest::bind_session(const std::string& conversation, const std::string& session) {
    ASSERT_TRUE(db().exec("BEGIN IMMEDIATE"));
    auto bound = bind_velmarr_thread_session_for_authority(db(), authority(), conversation, session, "Desk session");
    ASSERT_TRUE(db().exec(bound ? "COMMIT" : "ROLLBACK"));
    ASSERT_TRUE(bound) << bound.error();
}

std::string VelmarrBridgeTest::accept_pending() {
    auto accepted = materialize_one_pending_velmarr_activation_with_notify(db(), signer(), [](std::string) {});
    EXPECT_TRUE(accepted) << accepted.error();
    EXPECT_TRUE(accepted && *accepted);
    return text("SELECT receipt_id FROM velmarr_activations WHERE status = 'accepted' ORDER BY receipted_at DESC "
                "LIMIT 1")
        .value_or("");
}

void VelmarrBridgeTest::announce_conversation() {
    // The phone's conversation as its push projects it: the answer of a turn
    // continues a conversation of the account, on the stream that holds it.
    json::Value participants = json::Value::array(
        {json::Value{{"participantId", "account.42"}},
         json::Value{{"participantId", "participant.velmarr"}, {"agentId", "velmarr"}}});
    std::vector<ledger::ContinuityEventEnvelope> conversation{projection_testing::envelope(
        "event.phone.conversation", "conversations.messages", "conversation.upserted", CONVERSATION,
        {{"conversationId", CONVERSATION}, {"title", "Kitchen"}, {"status", "open"}, {"participants", participants}})};
    append(conversation);
    const auto projected = project(conversation[0]);
    EXPECT_TRUE(projected) << projected.error();
}

std::string VelmarrBridgeTest::connect_and_activate(const std::string& activation_id) {
    announce_conversation();
    const auto ready = push({velmarr_testing::thread_upsert(m_phone, CONVERSATION)});
    EXPECT_TRUE(ready) << ready.error();
    bind_session(CONVERSATION, SESSION);
    const auto asked = push({velmarr_testing::activation_request(m_phone, activation_id, CONVERSATION,
                                                                 authority().authority_revision, "trust.one")});
    EXPECT_TRUE(asked) << asked.error();
    return accept_pending();
}

ledger::ContinuityEventEnvelope VelmarrBridgeTest::turn(const std::string& request_id, const std::string& receipt_id,
                                                        const std::string& content) {
    return velmarr_testing::turn_request(m_phone, request_id, CONVERSATION, "activation.one", receipt_id, content);
}

std::vector<VelmarrBridgeTest::ChainLink> VelmarrBridgeTest::phone_chain() {
    auto chain = db().query_all(
        "SELECT stream_sequence, content_hash, previous_event_hash FROM ondova_continuity_ledger "
        "WHERE stream_id = ?1 ORDER BY stream_sequence",
        [](const storage::Statement& r) {
            return ChainLink{r.column_int64(0), r.column_text(1), r.column_optional_text(2)};
        },
        m_phone.stream_id);
    EXPECT_TRUE(chain) << chain.error();
    return chain ? std::move(*chain) : std::vector<ChainLink>();
}

void VelmarrBridgeTest::exec(const std::string& sql) {
    auto done = db().exec(sql);
    ASSERT_TRUE(done) << done.error() << "\n" << sql;
}

}  // namespace talix::ondova::velmarr_bridge::bridge_testing
