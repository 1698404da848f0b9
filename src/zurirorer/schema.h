// The work-event ledger's three tables in the shared workspace database: the
// schema step with its two migrations (workspace initialisation calls it in
// the module order; it is safe on every start), the reading of stored events
// back from rows, the lookup by idempotency key and the read of one
// account's whole ledger. On the caller's connection and thread, inside
// whatever transaction the caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "zurirorer/values.h"

namespace talix::storage {
class Connection;
class Statement;
}  // namespace talix::storage

namespace talix::zurirorer {

// The twelve columns every read of events selects, in this order.
inline constexpr std::string_view EVENT_COLUMNS =
    "owner_account_ref, work_id, event_id, idempotency_key, local_sequence, occurred_at, received_at, "
    "payload_json, authority_kind, authority_id, redaction_count, terminal_receipt_json";

[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);

// One row of EVENT_COLUMNS as a WorkEvent. A body, authority kind or receipt
// that does not read fails with a conversion error naming its column (7, 8
// or 11) and the reading error.
[[nodiscard]] Result<WorkEvent> event_from_row(const ::talix::storage::Statement& row);

struct StoredEvent {
    WorkEvent event;
    std::string request_hash;
};

// The event an account stored under `idempotency_key`, with its request
// hash; none when the key is unused.
[[nodiscard]] Result<std::optional<StoredEvent>> load_by_idempotency(::talix::storage::Connection& db,
                                                                     std::string_view owner_account_ref,
                                                                     std::string_view idempotency_key);

// Every event of the account in ascending local sequence, after checking the
// account reference.
[[nodiscard]] Result<std::vector<WorkEvent>> load_account_work_events(::talix::storage::Connection& db,
                                                                      std::string_view owner_account_ref);

}  // namespace talix::zurirorer
