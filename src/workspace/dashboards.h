// The saved dashboards of the workspace: the record, its JSON form, the row
// writer shared by the save and the route repairs, and the row reader the
// application state lists them with. Stateless; any thread, on a connection
// that thread alone uses at the time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::workspace {

struct DashboardProfile {
    std::string id;
    std::string name;
    std::string runtime;
    std::optional<std::string> host_id;  // never an empty text
    std::string url;
    std::string route_mode;
    std::string source;
    std::string status;
    std::string updated_at;
    bool operator==(const DashboardProfile&) const = default;
};

// Every key always written, in declaration order (camelCase); hostId null when absent.
void to_json(json::Ordered& out, const DashboardProfile& value);

// Inserts the record, or replaces every other column of the row with its id,
// in one statement. Errors are SQLite's text.
[[nodiscard]] Result<void> upsert_dashboard(storage::Connection& db, const DashboardProfile& dashboard);
// Every dashboard by name, then address (byte order).
[[nodiscard]] Result<std::vector<DashboardProfile>> load_dashboards(storage::Connection& db);
// load_dashboards as the application state's JSON list.
[[nodiscard]] Result<json::Ordered> load_dashboards_json(storage::Connection& db);
// The first dashboard whose id equals `id` byte for byte, else
// "Unknown dashboard id: <id>".
[[nodiscard]] Result<DashboardProfile> find_dashboard(storage::Connection& db, std::string_view id);

}  // namespace talix::workspace
