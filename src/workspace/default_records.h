// The built-in records of a workspace database: the default action templates
// (seeded only into an empty `actions` table) and the removal of the
// demonstration records that early versions stored under fixed identifiers.
// Stateless; any thread, on a connection that thread alone uses at the time.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace {

struct DefaultActionTemplate {
    std::string_view id;
    std::string_view name;
    std::string_view scope;
    std::string_view target;
    std::string_view mode;
    std::string_view risk;
    bool requires_confirmation = true;
};

struct DemoSeedRecord {
    std::string_view table;
    std::string_view id;
};

// The default action templates in insertion order.
std::span<const DefaultActionTemplate> default_action_templates();

// The demonstration records in removal order.
std::span<const DemoSeedRecord> demo_seed_records();

// When `actions` holds no row at all, inserts the default templates, all with
// one created_at (now). A table holding any row is left untouched. No
// transaction: the first failure returns SQLite's text, rows inserted before
// it stay.
[[nodiscard]] Result<void> seed_action_defaults(storage::Connection& db);

// Deletes each demonstration record by its exact id, in order; a missing row
// is not an error. The first failure returns SQLite's text.
[[nodiscard]] Result<void> remove_demo_seed_records(storage::Connection& db);

}  // namespace talix::workspace
