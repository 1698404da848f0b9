#include "ondova/velmarr_bridge/bindings.h"

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "crypto/sha256.h"
#include "ondova/ledger/records.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {

namespace {

constexpr std::string_view CONVERSATION_NAMESPACE = "conversation.";

// Inserts the desktop's row, or connects the existing one unless the
// conversation has a remote turn in flight; a phone-sourced row keeps its
// title and every provenance column.
constexpr std::string_view UPSERT_BINDING = R"sql(
INSERT INTO velmarr_thread_bindings (
    owner_account_ref, binding_id, conversation_id, talix_session_id, talix_runtime_id, title, origin, bound_at,
    source_event_id, source_content_hash, source_device_id, trusted_session_id, trust_id, trust_revision,
    account_generation, revision, archived, updated_at)
VALUES (?1, ?2, ?3, ?4, NULL, ?5, 'talix_os', ?6, NULL, NULL, NULL, NULL, NULL, NULL, ?7, 1, 0, ?6)
ON CONFLICT (owner_account_ref, binding_id) DO UPDATE SET
    talix_session_id = excluded.talix_session_id,
    origin = 'talix_os',
    bound_at = excluded.bound_at,
    account_generation = excluded.account_generation,
    archived = 0,
    updated_at = excluded.updated_at,
    title = CASE WHEN velmarr_thread_bindings.source_device_id IS NULL THEN excluded.title
                 ELSE velmarr_thread_bindings.title END
WHERE velmarr_thread_bindings.conversation_id = excluded.conversation_id
  AND NOT EXISTS (SELECT 1 FROM velmarr_remote_turns AS turn
                  WHERE turn.owner_account_ref = excluded.owner_account_ref
                    AND turn.conversation_id = excluded.conversation_id
                    AND turn.state IN ('queued', 'running'))
)sql";

// A sign-in raises the account generation even when the same account comes
// back; a phone conversation whose device trust outlived the sign-in is the
// same conversation and goes on under the new generation. Only the
// generation moves: a turn or an activation of the earlier generation stays
// stale.
constexpr std::string_view CARRY_BINDINGS_FORWARD = R"sql(
UPDATE velmarr_thread_bindings SET account_generation = ?2
WHERE owner_account_ref = ?1 AND account_generation < ?2 AND source_device_id IS NOT NULL
  AND EXISTS (SELECT 1 FROM ondova_device_sessions AS s
              JOIN ondova_trusted_devices AS d ON d.owner_account_ref = s.owner_account_ref AND d.trust_id = s.trust_id
              WHERE s.owner_account_ref = velmarr_thread_bindings.owner_account_ref
                AND s.session_id = velmarr_thread_bindings.trusted_session_id
                AND s.trust_id = velmarr_thread_bindings.trust_id
                AND s.revoked_at IS NULL AND datetime(s.expires_at) > datetime(?3)
                AND d.device_id = velmarr_thread_bindings.source_device_id
                AND d.trust_revision = velmarr_thread_bindings.trust_revision
                AND d.state = 'trusted' AND d.revoked_at IS NULL)
)sql";

}  // namespace

std::string velmarr_binding_id(std::string_view account_ref, std::string_view conversation_id) {
    std::string material(account_ref);
    material += ':';
    material += conversation_id;
    return "binding.velmarr." + crypto::sha256_hex(material).substr(0, 24);
}

Result<std::string> bind_velmarr_thread_session_for_authority(
    storage::Connection& database, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view conversation_id, std::string_view session_id, std::string_view title) {
    TRY(accounts::authority::assert_unchanged(database, authority));
    TRY(ledger::validate_continuity_id(conversation_id, "conversationId"));
    if (!conversation_id.starts_with(CONVERSATION_NAMESPACE)) {
        return fail("Velmarr continuity conversationId must use the conversation namespace");
    }
    TRY(ledger::validate_continuity_id(session_id, "talixSessionId"));

    const std::string binding_id = velmarr_binding_id(authority.owner_account_ref, conversation_id);
    const std::string now = now_rfc3339();
    const std::string cut_title(unicode::first_scalars(unicode::trim_whitespace(title), BINDING_TITLE_LIMIT));
    if (auto written = database.execute(UPSERT_BINDING, authority.owner_account_ref, binding_id, conversation_id,
                                        session_id, cut_title, now, authority.authority_revision);
        !written) {
        return fail("Unable to bind Velmarr continuity conversation: " + written.error());
    }

    const auto stored = TRY(load_velmarr_thread_binding(database, authority.owner_account_ref, conversation_id));
    if (!stored) return fail("Velmarr continuity binding was not persisted");
    if (stored->binding_id != binding_id || stored->talix_session_id != std::optional<std::string>(session_id)) {
        return fail(std::string(BINDING_MOVE_REFUSED));
    }
    TRY(accounts::authority::assert_unchanged(database, authority));
    return binding_id;
}

Result<std::int64_t> carry_velmarr_bindings_forward(storage::Connection& database,
                                                    const accounts::authority::ActiveAccountAuthority& authority,
                                                    std::string_view now) {
    if (auto written = database.execute_cached(CARRY_BINDINGS_FORWARD, authority.owner_account_ref,
                                               authority.authority_revision, now);
        !written) {
        return fail("Unable to carry Velmarr conversations over to this sign-in: " + written.error());
    }
    return database.changes();
}

Result<std::optional<VelmarrThreadBinding>> load_velmarr_thread_binding(storage::Connection& database,
                                                                        std::string_view owner_account_ref,
                                                                        std::string_view conversation_id) {
    return database.query_one(
        "SELECT binding_id, conversation_id, talix_session_id, title, origin, bound_at, source_device_id, "
        "account_generation, revision, archived, updated_at FROM velmarr_thread_bindings "
        "WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [](const storage::Statement& row) {
            return VelmarrThreadBinding{row.column_text(0),           row.column_text(1),
                                        row.column_optional_text(2),  row.column_text(3),
                                        row.column_text(4),           row.column_optional_text(5),
                                        row.column_optional_text(6),  row.column_int64(7),
                                        row.column_int64(8),          row.column_int64(9) != 0,
                                        row.column_text(10)};
        },
        owner_account_ref, conversation_id);
}

}  // namespace talix::ondova::velmarr_bridge
