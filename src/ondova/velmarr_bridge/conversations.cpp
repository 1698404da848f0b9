#include "ondova/velmarr_bridge/conversations.h"

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/crypto/field_cipher.h"
#include "ondova/ledger/records.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {

namespace conversations_detail {

// The live-binding test over a binding row `b` of account ?1 at generation ?2.
constexpr std::string_view LIVE_BINDING_FROM = R"sql(
FROM velmarr_thread_bindings AS b
JOIN ondova_device_sessions AS s
  ON s.owner_account_ref = b.owner_account_ref AND s.session_id = b.trusted_session_id AND s.trust_id = b.trust_id
JOIN ondova_trusted_devices AS d
  ON d.owner_account_ref = b.owner_account_ref AND d.trust_id = b.trust_id AND d.device_id = b.source_device_id
 AND d.trust_revision = b.trust_revision
WHERE b.owner_account_ref = ?1 AND b.account_generation = ?2 AND b.archived = 0 AND b.source_device_id IS NOT NULL
  AND s.revoked_at IS NULL AND datetime(s.expires_at) > datetime('now')
  AND d.state = 'trusted' AND d.revoked_at IS NULL
)sql";

std::string live_binding_sql(std::string_view columns, std::string_view tail) {
    return "SELECT " + std::string(columns) + std::string(LIVE_BINDING_FROM) + std::string(tail);
}

struct Participant {
    std::string participant_id;
    std::int64_t revision = 0;
    std::optional<std::string> protected_json;
    std::optional<std::string> origin_device_id;
};

}  // namespace conversations_detail

using namespace conversations_detail;

json::Ordered to_ordered(const OndovaVelmarrConversation& c) {
    json::Ordered out = json::Ordered::object();
    out["conversationId"] = c.conversation_id;
    out["title"] = c.title;
    out["arrivedAt"] = c.arrived_at;
    out["deviceId"] = c.device_id;
    out["deviceLabel"] = c.device_label;
    out["sessionId"] = json::or_null(c.session_id);
    if (c.ended) out["ended"] = true;
    return out;
}

Result<std::vector<OndovaVelmarrConversation>> list_velmarr_conversations(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority) {
    auto statement = db.prepare(live_binding_sql(
        "b.conversation_id, b.title, b.updated_at, b.source_device_id, d.display_name, b.talix_session_id ",
        "ORDER BY b.updated_at DESC, b.conversation_id"));
    if (!statement) return fail("Unable to prepare Ondova Velmarr discovery: " + statement.error());
    if (auto bound = statement->bind_all(authority.owner_account_ref, authority.authority_revision); !bound)
        return fail("Unable to read Ondova Velmarr conversations: " + bound.error());
    auto rows = statement->query_all([](const storage::Statement& r) {
        return OndovaVelmarrConversation{r.column_text(0), r.column_text(1), r.column_text(2),
                                         r.column_text(3), r.column_text(4), r.column_optional_text(5)};
    });
    if (!rows) return fail("Unable to decode Ondova Velmarr conversation: " + rows.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    return std::move(*rows);
}

Result<std::vector<OndovaVelmarrConversation>> list_ended_velmarr_conversations(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority) {
    // The phone's label from its trust row, kept (revoked) after the phone
    // was removed.
    auto statement = db.prepare(
        "SELECT e.conversation_id, e.title, e.updated_at, e.source_device_id, COALESCE(t.display_name, ''), "
        "e.talix_session_id FROM velmarr_thread_bindings AS e "
        "LEFT JOIN ondova_trusted_devices AS t ON t.owner_account_ref = e.owner_account_ref AND t.trust_id = e.trust_id "
        "AND t.device_id = e.source_device_id "
        "WHERE e.owner_account_ref = ?1 AND e.account_generation = ?2 AND e.archived = 0 "
        "AND e.source_device_id IS NOT NULL AND e.conversation_id NOT IN (" +
        live_binding_sql("b.conversation_id ", "") + ") ORDER BY e.updated_at DESC, e.conversation_id");
    if (!statement) return fail("Unable to prepare Ondova Velmarr discovery: " + statement.error());
    if (auto bound = statement->bind_all(authority.owner_account_ref, authority.authority_revision); !bound)
        return fail("Unable to read Ondova Velmarr conversations: " + bound.error());
    auto rows = statement->query_all([](const storage::Statement& r) {
        return OndovaVelmarrConversation{r.column_text(0), r.column_text(1), r.column_text(2),
                                         r.column_text(3), r.column_text(4), r.column_optional_text(5), true};
    });
    if (!rows) return fail("Unable to decode Ondova Velmarr conversation: " + rows.error());
    TRY(accounts::authority::assert_unchanged(db, authority));
    return std::move(*rows);
}

Result<bool> trusted_ondova_velmarr_conversation_exists(storage::Connection& db,
                                                        const accounts::authority::ActiveAccountAuthority& authority,
                                                        std::string_view conversation_id) {
    auto found = db.query_one(live_binding_sql("1 ", "AND b.conversation_id = ?3"),
                              [](const storage::Statement&) { return true; }, authority.owner_account_ref,
                              authority.authority_revision, conversation_id);
    if (!found) return fail("Unable to verify Ondova Velmarr connection authority: " + found.error());
    return found->has_value();
}

Result<bool> conversation_has_velmarr_participant(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                                  std::string_view account_ref, std::string_view conversation_id) {
    const auto participants = TRY(db.query_all(
        "SELECT participant_id, revision, protected_json, origin_device_id "
        "FROM ondova_continuity_conversation_participants WHERE owner_account_ref = ?1 AND conversation_id = ?2 "
        "AND tombstone = 0 ORDER BY participant_id",
        [](const storage::Statement& r) {
            return Participant{r.column_text(0), r.column_int64(1), r.column_optional_text(2),
                               r.column_optional_text(3)};
        },
        account_ref, conversation_id));
    crypto::TalixSensitiveFieldCipher cipher(keys);
    for (const auto& participant : participants) {
        if (!participant.protected_json) continue;
        // Opened under the binding the projection sealed it with (its
        // origin device included).
        crypto::ContinuityFieldBinding binding;
        binding.revision = participant.revision;
        binding.entity_type = "projection.participant";
        binding.entity_id = std::string(conversation_id) + ":" + participant.participant_id;
        binding.field = "data";
        binding.account_ref = std::string(account_ref);
        binding.source_device_id = participant.origin_device_id;
        const json::Value value = TRY(cipher.reveal_json(db, binding, *participant.protected_json));
        if (!value.is_object()) continue;
        const auto agent = value.find("agentId");
        if (agent != value.end() && agent->is_string() && agent->get_ref<const std::string&>() == "velmarr") return true;
        const auto contact = value.find("contactId");
        if (contact == value.end() || !contact->is_string()) continue;
        const std::string& contact_id = contact->get_ref<const std::string&>();
        if (unicode::trim_whitespace(contact_id).empty()) continue;
        const auto linked = TRY(db.query_one(
            "SELECT 1 FROM ondova_continuity_contacts_agents WHERE owner_account_ref = ?1 AND tombstone = 0 "
            "AND contact_id = ?2 AND agent_id = 'velmarr'",
            [](const storage::Statement&) { return true; }, account_ref, contact_id));
        if (linked) return true;
    }
    return false;
}

Result<void> check_local_velmarr_binding(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                         const accounts::authority::ActiveAccountAuthority& authority,
                                         std::string_view conversation_id, std::string_view session_id) {
    TRY(ledger::validate_continuity_id(conversation_id, "conversationId"));
    TRY(ledger::validate_continuity_id(session_id, "sessionId"));
    const std::string& owner = authority.owner_account_ref;
    auto phone_sourced = db.query_one(
        "SELECT 1 FROM velmarr_thread_bindings WHERE owner_account_ref = ?1 AND conversation_id = ?2 "
        "AND source_device_id IS NOT NULL",
        [](const storage::Statement&) { return true; }, owner, conversation_id);
    if (!phone_sourced) return fail("Unable to inspect Ondova Velmarr connection: " + phone_sourced.error());
    if (*phone_sourced && !TRY(trusted_ondova_velmarr_conversation_exists(db, authority, conversation_id)))
        return fail(std::string(CONVERSATION_UNAVAILABLE));
    struct ConversationRow {
        std::string entity_id;
        std::optional<std::string> source_entity_id;
    };
    const auto conversation = TRY(db.query_one(
        "SELECT entity_id, source_entity_id FROM ondova_continuity_conversations WHERE owner_account_ref = ?1 "
        "AND conversation_id = ?2 AND tombstone = 0",
        [](const storage::Statement& r) { return ConversationRow{r.column_text(0), r.column_optional_text(1)}; },
        owner, conversation_id));
    if (!conversation) return fail("Velmarr local binding requires an existing active-account conversation");
    if (conversation->entity_id != conversation_id || !conversation->source_entity_id ||
        conversation->source_entity_id->empty()) {
        return fail("Velmarr local binding requires a canonical authenticated conversation");
    }
    if (!TRY(conversation_has_velmarr_participant(db, keys, owner, conversation_id)))
        return fail("Velmarr local binding requires an active Velmarr conversation participant");
    return {};
}

Result<void> unbind_velmarr_conversation(storage::Connection& db,
                                         const accounts::authority::ActiveAccountAuthority& authority,
                                         std::string_view conversation_id, std::string_view session_id) {
    TRY(ledger::validate_continuity_id(conversation_id, "conversationId"));
    TRY(ledger::validate_continuity_id(session_id, "sessionId"));
    TRY(accounts::authority::assert_unchanged(db, authority));
    // Immediate: the checks below read, then the update writes.
    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin Ondova disconnect: " + transaction.error());
    if (!TRY(trusted_ondova_velmarr_conversation_exists(db, authority, conversation_id)))
        return fail(std::string(CONVERSATION_UNAVAILABLE));
    const std::string& owner = authority.owner_account_ref;
    auto busy = db.query_one(
        "SELECT 1 FROM velmarr_remote_turns WHERE owner_account_ref = ?1 AND conversation_id = ?2 "
        "AND state IN ('queued', 'running')",
        [](const storage::Statement&) { return true; }, owner, conversation_id);
    if (!busy) return fail("Unable to check Ondova turns before disconnecting: " + busy.error());
    if (*busy) return fail(std::string(DISCONNECT_REFUSED));
    if (auto done = db.execute(
            "UPDATE velmarr_thread_bindings SET talix_session_id = NULL, updated_at = ?5 WHERE owner_account_ref = ?1 "
            "AND account_generation = ?2 AND archived = 0 AND source_device_id IS NOT NULL AND conversation_id = ?3 "
            "AND talix_session_id = ?4",
            owner, authority.authority_revision, conversation_id, session_id, now_rfc3339());
        !done) {
        return fail("Unable to disconnect Ondova Coding: " + done.error());
    }
    if (db.changes() != 1) return fail(std::string(NO_LONGER_CONNECTED));
    TRY(accounts::authority::assert_unchanged(db, authority));
    if (auto done = transaction->commit(); !done) return fail("Unable to commit Ondova disconnect: " + done.error());
    return {};
}

}  // namespace talix::ondova::velmarr_bridge
