// The released continuity migration entries, in version order. Append only:
// a new schema change is a new entry after the last one.
#include <array>

#include "ondova/migrations/migration.h"
#include "ondova/migrations/schema_v1_to_v7.h"
#include "ondova/migrations/schema_v8.h"
#include "ondova/migrations/schema_v9_to_v22.h"

namespace talix::ondova::migrations {

namespace {

constexpr std::array<Migration, 22> RELEASED = {{
    {1, "initial_ondova_schema", schema::SQL_V1, {}},
    {2, "legacy_pairing_columns", schema::SQL_V2, schema::ENSURE_V2},
    {3, "pairing_trust_v1", schema::SQL_V3, {}},
    {4, "continuity_ledger", schema::SQL_V4, {}},
    {5, "continuity_communications_projection", schema::SQL_V5, {}},
    {6, "continuity_delivery_truth", schema::SQL_V6, {}},
    {7, "continuity_at_rest_crypto", schema::SQL_V7, schema::ENSURE_V7},
    {8, "account_authority", schema::SQL_V8, {}},
    {9, "account_bound_crypto", schema::SQL_V9, {}},
    {10, "continuity_avatar_assets", schema::SQL_V10, {}},
    {11, "continuity_avatar_account_scope", schema::SQL_V11, {}},
    {12, "peer_callback_url", schema::SQL_V12, schema::ENSURE_V12},
    {13, "continuity_ledger_archive", schema::SQL_V13, {}},
    {14, "peer_sync_diagnostics", schema::SQL_V14, schema::ENSURE_V14},
    {15, "velmarr_remote_turn_inbox", schema::SQL_V15, {}},
    {16, "velmarr_remote_turn_coordinator", schema::SQL_V16, {}},
    {17, "velmarr_cancellation_pending", schema::SQL_V17, {}},
    {18, "peer_error_device_id", schema::SQL_V18, schema::ENSURE_V18},
    {19, "agent_export_scope", schema::SQL_V19, {}},
    {20, "message_dispatch", schema::SQL_V20, {}},
    {21, "profile_preferences", schema::SQL_V21, {}},
    {22, "runtime_agents", schema::SQL_V22, {}},
}};

// Versions must be strictly increasing: the runner applies them in table order.
constexpr bool strictly_increasing() {
    for (std::size_t i = 1; i < RELEASED.size(); ++i)
        if (RELEASED[i].version <= RELEASED[i - 1].version) return false;
    return true;
}
static_assert(strictly_increasing());

}  // namespace

constinit const std::span<const Migration> MIGRATIONS{RELEASED};

}  // namespace talix::ondova::migrations
