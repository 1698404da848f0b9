// save_dashboard: keeps one dashboard record, trimmed, with status "saved".
#include "common/ids.h"
#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "machines/commands/machine_commands.h"
#include "storage/sqlite.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/snapshots.h"

namespace talix::machines::commands {

const dispatcher::RecordTable& record_table(const DashboardInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&DashboardInput::id>("id", Presence::optional),
        field<&DashboardInput::name>("name", Presence::required),
        field<&DashboardInput::runtime>("runtime", Presence::required),
        field<&DashboardInput::host_id>("hostId", Presence::optional),
        field<&DashboardInput::url>("url", Presence::required),
        field<&DashboardInput::route_mode>("routeMode", Presence::required),
        field<&DashboardInput::source>("source", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"DashboardInput", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, DashboardInput& out) { out = dispatcher::read_or_throw<DashboardInput>(value); }

namespace {

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
    if (!value || unicode::is_blank(*value)) return std::nullopt;
    return std::string(unicode::trim_whitespace(*value));
}

}  // namespace

Result<workspace::AppState> save_dashboard(const DashboardInput& input) {
    std::filesystem::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root));
    const std::string url(unicode::trim_whitespace(input.url));
    if (url.empty()) return fail("Dashboard URL is required.");
    const workspace::DashboardProfile dashboard{
        .id = input.id ? *input.id : next_id("dashboard"),
        .name = std::string(unicode::trim_whitespace(input.name)),
        .runtime = std::string(unicode::trim_whitespace(input.runtime)),
        .host_id = trimmed_or_none(input.host_id),
        .url = url,
        .route_mode = std::string(unicode::trim_whitespace(input.route_mode)),
        .source = trimmed_or_none(input.source).value_or("manual"),
        .status = "saved",
        .updated_at = now_rfc3339(),
    };
    TRY(workspace::upsert_dashboard(db, dashboard));
    workspace::AppState state = TRY(workspace::load_state(db, root));
    TRY(workspace::write_snapshot_files(root, state));
    return state;
}

}  // namespace talix::machines::commands
