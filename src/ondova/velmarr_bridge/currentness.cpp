#include "ondova/velmarr_bridge/currentness.h"

#include "accounts/account_authority.h"
#include "common/ids.h"
#include "common/rfc3339.h"
#include "ondova/ledger/validation.h"
#include "storage/sqlite.h"

namespace talix::ondova::velmarr_bridge {

namespace currentness_detail {

struct SessionRow {
    std::string session_id;
    std::string trust_id;
    std::int64_t trust_revision = 0;
    std::string device_id;
    std::string state;
    std::optional<std::string> device_revoked_at;
    std::optional<std::string> session_revoked_at;
    std::string expires_at;
    std::string issued_at;
};

// Rules 1 to 4 over one turn row, in one statement.
constexpr std::string_view TURN_VALIDITY = R"sql(
SELECT turn.account_generation = ?3,
       EXISTS (SELECT 1 FROM ondova_device_sessions AS s
               JOIN ondova_trusted_devices AS d ON d.owner_account_ref = s.owner_account_ref AND d.trust_id = s.trust_id
               WHERE s.owner_account_ref = turn.owner_account_ref AND s.session_id = turn.trusted_session_id
                 AND s.trust_id = turn.trust_id AND s.revoked_at IS NULL AND s.expires_at > ?4
                 AND d.device_id = turn.source_device_id AND d.trust_revision = turn.trust_revision
                 AND d.state = 'trusted' AND d.revoked_at IS NULL),
       EXISTS (SELECT 1 FROM velmarr_thread_bindings AS b
               WHERE b.owner_account_ref = turn.owner_account_ref AND b.conversation_id = turn.conversation_id
                 AND b.talix_session_id = turn.talix_session_id AND b.archived = 0
                 AND b.trusted_session_id = turn.trusted_session_id AND b.trust_id = turn.trust_id
                 AND b.trust_revision = turn.trust_revision AND b.account_generation = turn.account_generation),
       EXISTS (SELECT 1 FROM velmarr_activations AS a
               WHERE a.owner_account_ref = turn.owner_account_ref AND a.activation_id = turn.activation_id
                 AND a.receipt_id IS NOT NULL AND a.status IN ('accepted', 'duplicate', 'noop')
                 AND a.trusted_session_id = turn.trusted_session_id AND a.trust_id = turn.trust_id
                 AND a.trust_revision = turn.trust_revision AND a.account_generation = turn.account_generation)
FROM velmarr_remote_turns AS turn
WHERE turn.owner_account_ref = ?1 AND turn.request_id = ?2 AND turn.state = ?5
)sql";

}  // namespace currentness_detail

Result<VelmarrTrustBinding> load_current_velmarr_trust(storage::Connection& db,
                                                       const accounts::authority::ActiveAccountAuthority& authority,
                                                       const ledger::ContinuityAuthContext& auth) {
    using currentness_detail::SessionRow;
    auto row = db.query_one_cached(
        "SELECT s.session_id, s.trust_id, d.trust_revision, d.device_id, d.state, d.revoked_at, s.revoked_at, "
        "s.expires_at, s.issued_at FROM ondova_device_sessions AS s JOIN ondova_trusted_devices AS d "
        "ON d.owner_account_ref = s.owner_account_ref AND d.trust_id = s.trust_id "
        "WHERE s.owner_account_ref = ?1 AND s.session_id = ?2",
        [](const storage::Statement& r) {
            return SessionRow{r.column_text(0),          r.column_text(1),          r.column_int64(2),
                              r.column_text(3),          r.column_text(4),          r.column_optional_text(5),
                              r.column_optional_text(6), r.column_text(7),          r.column_text(8)};
        },
        authority.owner_account_ref, auth.session_id);
    if (!row) return fail("Unable to read Velmarr trusted session: " + row.error());
    if (!*row) return fail("Velmarr continuity trusted session was not found");
    const SessionRow& s = **row;
    const auto expiry = common::parse_rfc3339_instant(s.expires_at);
    if (!expiry) return fail("Velmarr continuity trusted session expiry is invalid");
    const auto now = common::parse_rfc3339_instant(now_rfc3339());
    if (s.state != "trusted" || s.device_revoked_at || s.session_revoked_at || !now || !(*expiry > *now))
        return fail("Velmarr continuity requires a current trusted device session");
    if (s.device_id != auth.trusted_device_id)
        return fail("Velmarr continuity trusted session device does not match authentication");
    return VelmarrTrustBinding{s.session_id, s.trust_id, s.device_id, s.issued_at, s.trust_revision};
}

Result<std::string> require_current_velmarr_binding(storage::Connection& db,
                                                    const accounts::authority::ActiveAccountAuthority& authority,
                                                    const VelmarrTrustBinding& trust,
                                                    std::string_view conversation_id) {
    struct BindingRow {
        std::optional<std::string> session;
        std::int64_t archived = 0;
        std::optional<std::string> trusted_session_id;
        std::optional<std::string> trust_id;
        std::optional<std::int64_t> trust_revision;
        std::int64_t account_generation = 0;
    };
    const auto row = TRY(db.query_one_cached(
        "SELECT talix_session_id, archived, trusted_session_id, trust_id, trust_revision, account_generation "
        "FROM velmarr_thread_bindings WHERE owner_account_ref = ?1 AND conversation_id = ?2",
        [](const storage::Statement& r) {
            return BindingRow{r.column_optional_text(0), r.column_int64(1), r.column_optional_text(2),
                              r.column_optional_text(3),
                              r.column_optional_int64(4),
                              r.column_int64(5)};
        },
        authority.owner_account_ref, conversation_id));
    if (!row) return fail("Velmarr request is missing a current thread binding");
    const bool current = row->archived == 0 && row->trusted_session_id == trust.trusted_session_id &&
                         row->trust_id == trust.trust_id && row->trust_revision == trust.trust_revision &&
                         row->account_generation == authority.authority_revision;
    if (!current) return fail("Velmarr thread binding is stale for the current account or trust");
    if (!row->session) return fail("Velmarr thread binding has no TALIX-owned session");
    return *row->session;
}

Result<std::optional<VelmarrTurnValidity>> load_velmarr_turn_validity(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority, std::string_view request_id,
    std::string_view now, std::string_view expected_state) {
    return db.query_one_cached(
        currentness_detail::TURN_VALIDITY,
        [](const storage::Statement& r) {
            return VelmarrTurnValidity{r.column_int64(0) != 0, r.column_int64(1) != 0, r.column_int64(2) != 0,
                                       r.column_int64(3) != 0};
        },
        authority.owner_account_ref, request_id, authority.authority_revision, now, expected_state);
}

}  // namespace talix::ondova::velmarr_bridge
