// The released continuity migration entries, in version order. Append only:
// a new schema change is a new entry after the last one.
#include <array>

#include "ondova/migrations/migration.h"
#include "ondova/migrations/schema_v1_to_v7.h"
#include "ondova/migrations/schema_v8.h"

namespace talix::ondova::migrations {

namespace {

constexpr std::array<Migration, 8> RELEASED = {{
    {1, "initial_ondova_schema", schema::SQL_V1, {}},
    {2, "legacy_pairing_columns", schema::SQL_V2, schema::ENSURE_V2},
    {3, "pairing_trust_v1", schema::SQL_V3, {}},
    {4, "continuity_ledger", schema::SQL_V4, {}},
    {5, "continuity_communications_projection", schema::SQL_V5, {}},
    {6, "continuity_delivery_truth", schema::SQL_V6, {}},
    {7, "continuity_at_rest_crypto", schema::SQL_V7, schema::ENSURE_V7},
    {8, "account_authority", schema::SQL_V8, {}},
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
