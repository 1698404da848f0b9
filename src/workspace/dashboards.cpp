#include "workspace/dashboards.h"

#include <algorithm>

#include "storage/sqlite.h"

namespace talix::workspace {

namespace {

Result<std::string> dashboard_column(const storage::Statement& row, int column) {
    if (row.is_null(column)) {
        return Error("Invalid column type Null at index: " + std::to_string(column) + ", name: " +
                     row.column_name(column));
    }
    return row.column_text(column);
}

}  // namespace

void to_json(json::Ordered& out, const DashboardProfile& value) {
    out = json::Ordered::object();
    out["id"] = value.id;
    out["name"] = value.name;
    out["runtime"] = value.runtime;
    out["hostId"] = json::or_null(value.host_id);
    out["url"] = value.url;
    out["routeMode"] = value.route_mode;
    out["source"] = value.source;
    out["status"] = value.status;
    out["updatedAt"] = value.updated_at;
}

Result<void> upsert_dashboard(storage::Connection& db, const DashboardProfile& dashboard) {
    return db.execute(
        "INSERT INTO dashboards (id, name, runtime, host_id, url, route_mode, source, status, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "runtime = excluded.runtime, host_id = excluded.host_id, url = excluded.url, "
        "route_mode = excluded.route_mode, source = excluded.source, status = excluded.status, "
        "updated_at = excluded.updated_at",
        dashboard.id, dashboard.name, dashboard.runtime, dashboard.host_id, dashboard.url, dashboard.route_mode,
        dashboard.source, dashboard.status, dashboard.updated_at);
}

Result<std::vector<DashboardProfile>> load_dashboards(storage::Connection& db) {
    return db.query_all(
        "SELECT id, name, runtime, host_id, url, route_mode, source, status, updated_at FROM dashboards "
        "ORDER BY name ASC, url ASC",
        [](const storage::Statement& row) -> Result<DashboardProfile> {
            DashboardProfile d;
            d.id = TRY(dashboard_column(row, 0));
            d.name = TRY(dashboard_column(row, 1));
            d.runtime = TRY(dashboard_column(row, 2));
            d.host_id = row.column_optional_text(3);
            d.url = TRY(dashboard_column(row, 4));
            d.route_mode = TRY(dashboard_column(row, 5));
            d.source = TRY(dashboard_column(row, 6));
            d.status = TRY(dashboard_column(row, 7));
            d.updated_at = TRY(dashboard_column(row, 8));
            return d;
        });
}

Result<json::Ordered> load_dashboards_json(storage::Connection& db) {
    const std::vector<DashboardProfile> dashboards = TRY(load_dashboards(db));
    json::Ordered out = json::Ordered::array();
    for (const DashboardProfile& d : dashboards) out.push_back(d);
    return out;
}

Result<DashboardProfile> find_dashboard(storage::Connection& db, std::string_view id) {
    const std::vector<DashboardProfile> dashboards = TRY(load_dashboards(db));
    const auto found = std::ranges::find(dashboards, id, &DashboardProfile::id);
    if (found == dashboards.end()) return fail("Unknown dashboard id: " + std::string(id));
    return *found;
}

}  // namespace talix::workspace
