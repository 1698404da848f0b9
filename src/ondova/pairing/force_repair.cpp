#include "ondova/pairing/force_repair.h"

#include <optional>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/ledger/records.h"
#include "ondova/pairing/bootstrap.h"
#include "ondova/pairing/revocation.h"

namespace talix::ondova::pairing {

const dispatcher::RecordTable& record_table(const ForceRepairOndovaPairingInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&ForceRepairOndovaPairingInput::device_id>("deviceId", Presence::required),
        field<&ForceRepairOndovaPairingInput::confirm>("confirm", Presence::required)};
    static constexpr dispatcher::RecordTable TABLE{"ForceRepairOndovaPairingInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, ForceRepairOndovaPairingInput& out) {
    out = dispatcher::read_or_throw<ForceRepairOndovaPairingInput>(value);
}

Result<json::Ordered> force_repair_ondova_pairing_with_store(storage::Connection& db,
                                                             const listener::OndovaPairingServerInfo& server,
                                                             const ForceRepairOndovaPairingInput& input,
                                                             identity::OndovaSigningKeyStore& store) {
    if (input.confirm != FORCE_REPAIR_CONFIRMATION) return fail(std::string(FORCE_REPAIR_CONFIRMATION_REQUIRED));
    const std::string device_id(unicode::trim_whitespace(input.device_id));
    if (!ledger::is_contract_identifier(device_id)) return fail("Continuity deviceId is not a contract identifier");
    TRY(canonical_primary_url(server));

    // The revocation's rings and stops wait until the lock is released,
    // also when the new bootstrap fails after the revocation committed.
    std::optional<OndovaRevocationAftermath> aftermath;
    auto repaired = [&]() -> Result<json::Ordered> {
        auto guard = TRY(accounts::authority::transition());
        const auto authority = TRY(accounts::authority::active(db));
        auto committed = TRY(commit_ondova_trust_revocation(db, device_id, store, authority,
                                                            std::string(FORCE_REPAIR_STATUS)));
        aftermath.emplace(std::move(committed.aftermath));
        const OndovaTrustRevocation& revoked = committed.revocation;
        const json::Value::json_pointer receipt_id_at("/receipt/receiptId");
        if (!revoked.response.contains(receipt_id_at) || !revoked.response.at(receipt_id_at).is_string())
            return fail(std::string(FORCE_REPAIR_RECEIPT_ID_MISSING));
        const json::Value& receipt_id = revoked.response.at(receipt_id_at);
        const std::string reset_at = now_rfc3339();
        auto session = TRY(create_ondova_pairing_session_for_authority_with_store(db, server, store, authority));

        json::Ordered receipt = json::Ordered::object();
        receipt["accountRef"] = authority.owner_account_ref;
        receipt["receiptId"] = receipt_id.get<std::string>();
        receipt["revokedDeviceId"] = device_id;
        receipt["status"] = "completed";
        receipt["clearedCursorCount"] = revoked.counts.cleared_cursor_count;
        receipt["clearedServedCursorCount"] = revoked.counts.cleared_served_cursor_count;
        receipt["clearedLegacyCursorCount"] = revoked.counts.cleared_legacy_cursor_count;
        receipt["abandonedGapCount"] = revoked.counts.abandoned_gap_count;
        receipt["resetAt"] = reset_at;
        receipt["pairingSession"] = std::move(session);
        return receipt;
    }();
    if (aftermath) finish_ondova_trust_revocation(db, *aftermath);
    return repaired;
}

}  // namespace talix::ondova::pairing
