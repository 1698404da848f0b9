// The continuity projection rule: every accepted continuity event of the
// signed-in account passes apply_continuity_projection once, inside the
// caller's immediate transaction and after the ledger append. The rule keeps
// one row per account and entity in ondova_continuity_entities (revision,
// tombstone, then the clock decide), returns a conflict receipt when the
// decision was contested, and hands a winning event to the projection of its
// payload domain. It takes no lock and opens no transaction: every write is
// undone by the caller's rollback when an error comes back. Any thread, on a
// connection that thread alone uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::communications {

// The current holder of an entity as the rule compares it.
struct ContinuityProjectedEntity {
    std::string event_id;
    std::int64_t revision = 0;
    bool tombstone = false;
    std::string hlc_wall_time;
    std::int64_t hlc_counter = 0;
    std::string origin_device_id;

    friend bool operator==(const ContinuityProjectedEntity&, const ContinuityProjectedEntity&) = default;
};

// Which side holds the entity after a comparison, and by which rule.
struct ProjectionDecision {
    bool incoming_wins = false;
    // "tombstone-dominates", "higher-revision" or "hlc-origin-event-tiebreak".
    std::string_view rule;
    // False only for a plain higher revision over a plain row.
    bool contested = true;
};

// The comparison of an incoming event with the current row, first matching
// case: an incoming tombstone of an equal or higher revision wins; a current
// tombstone of an equal or higher revision stays; the higher revision wins;
// equal revisions compare wall time (bytes), counter, origin device (bytes)
// and event id (bytes), the incoming event winning only when strictly greater.
[[nodiscard]] ProjectionDecision decide_continuity_projection(const ContinuityProjectedEntity& existing,
                                                              const ContinuityProjectedEntity& incoming);

// Projects one accepted envelope (see the header comment). No receipt: the
// event was applied without contest, or the entity row holds this very event
// (same id, stamps and payload) already and nothing was written. A receipt with detail.incomingWins true:
// applied after a contest; false: nothing was written. Errors: the authority
// sentences, the account reference sentences, SQLite error texts, the sealing
// sentences and the domain projections' sentences, unchanged. The keys come
// from `store` (pass an OperationKeyCache held for a whole push so each key is
// read from the keyring once); the overload without a store reads them from
// the OS keyring through a cache of its own.
[[nodiscard]] Result<std::optional<ledger::ContinuityConflictReceipt>> apply_continuity_projection(
    storage::Connection& db, crypto::ContinuityKeyStore& store, const ledger::ContinuityEventEnvelope& envelope);
// The same for `account_ref`, the active account as the caller read it inside
// the immediate transaction it holds (the push append, once per event).
// `payload_text`, when given, is the payload's direct text the caller wrote
// already (ledger::to_direct_text), the bytes the entity row seals.
[[nodiscard]] Result<std::optional<ledger::ContinuityConflictReceipt>> apply_continuity_projection_for_account(
    storage::Connection& db, crypto::ContinuityKeyStore& store, std::string_view account_ref,
    const ledger::ContinuityEventEnvelope& envelope, const std::string* payload_text = nullptr);

// The payload text an entity row seals: compact JSON, members in wire order.
[[nodiscard]] Result<std::string> continuity_entity_payload_text(const ledger::ContinuityDomainEvent& payload);
[[nodiscard]] Result<std::optional<ledger::ContinuityConflictReceipt>> apply_continuity_projection(
    storage::Connection& db, const ledger::ContinuityEventEnvelope& envelope);

// Seals the payload's whole `data` for a domain row: bound to the origin
// account, "continuity", `row_id`, "projection." + `label`, "data", the
// envelope's revision and origin device. The sealed text or the sealing error.
[[nodiscard]] Result<std::string> protect_projection_data(storage::Connection& db, crypto::ContinuityKeyStore& store,
                                                          const ledger::ContinuityEventEnvelope& envelope,
                                                          std::string_view row_id, std::string_view label);

// What protect_projection_data would refuse for that row without sealing
// anything, for a row that is not written: the same sentence.
[[nodiscard]] Result<void> check_projection_data_binding(const ledger::ContinuityEventEnvelope& envelope,
                                                         std::string_view row_id, std::string_view label);

// The fixed sentence the agent context export, the readiness answer and the
// legacy import report.
[[nodiscard]] std::string_view ondova_redaction_policy();

// The projection of the "schedules" domain belongs to the scheduler, which
// registers it once at start-up (before the first projection); until then a
// schedule event stops at its entity row as an unknown domain does. The
// function receives the caller's connection and the winning envelope and runs
// inside the same transaction. Any thread; the registration is atomic.
using ScheduleProjection = Result<void> (*)(storage::Connection& db, const ledger::ContinuityEventEnvelope& envelope);
void register_schedule_projection(ScheduleProjection projection) noexcept;

}  // namespace talix::ondova::communications
