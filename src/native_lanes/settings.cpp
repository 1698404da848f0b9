#include "native_lanes/settings.h"

#include <fmt/format.h>

#include "common/account_ref.h"
#include "native_lanes/provider_state.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "ruvek/types/provider_state.h"
#include "native_lanes/text.h"
#include "storage/sqlite.h"
#include "vault/lane_provider.h"

namespace talix::native_lanes {

namespace {

using dispatcher::field;
using dispatcher::Presence;


bool is_inherit(std::string_view text) {
    if (text.size() != INHERIT.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != INHERIT[i]) return false;
    }
    return true;
}


// The settings table as it was before routes: the route column is added by
// the migration below, so it is always the last column.
constexpr std::string_view CREATE_SETTINGS =
    "CREATE TABLE IF NOT EXISTS native_lane_settings ("
    "owner_account_ref TEXT NOT NULL, "
    "lane TEXT NOT NULL CHECK (lane IN ('node', 'zurirorer')), "
    "provider_id TEXT NOT NULL, "
    "model_id TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, lane));"
    "CREATE INDEX IF NOT EXISTS idx_native_lane_settings_owner ON native_lane_settings(owner_account_ref, lane);";

constexpr std::string_view MIGRATE_ROUTES =
    "ALTER TABLE native_lane_settings ADD COLUMN route_kind TEXT NOT NULL DEFAULT '';"
    "UPDATE native_lane_settings SET route_kind = 'follow_core' WHERE provider_id = 'inherit';"
    "UPDATE native_lane_settings SET route_kind = 'runtime' "
    "WHERE provider_id IN ('codex-runtime', 'claude-code-runtime');";

constexpr std::string_view CREATE_CHECKS =
    "CREATE TABLE IF NOT EXISTS native_lane_execution_checks ("
    "owner_account_ref TEXT NOT NULL, "
    "lane TEXT NOT NULL, "
    "binding_hash TEXT NOT NULL, "
    "result_json TEXT NOT NULL, "
    "PRIMARY KEY (owner_account_ref, lane))";

Result<std::int64_t> route_column_count(storage::Connection& db) {
    auto stmt = db.prepare("SELECT COUNT(*) FROM pragma_table_info('native_lane_settings') WHERE name = 'route_kind'");
    if (!stmt) return fail(fmt::format("Unable to inspect native lane settings: {}", stmt.error()));
    auto count = stmt->query_one([](const storage::Statement& row) { return row.column_int64(0); });
    if (!count) return fail(fmt::format("Unable to inspect native lane settings: {}", count.error()));
    return count->value_or(0);
}

}  // namespace

const dispatcher::EnumTable& enum_table(const NativeLane*) {
    static constexpr std::string_view TEXTS[] = {"node", "zurirorer"};
    static constexpr dispatcher::EnumTable TABLE{"NativeLane", TEXTS};
    return TABLE;
}

void to_json(json::Ordered& out, NativeLane lane) { out = std::string(lane_text(lane)); }

void from_json(const json::Value& value, NativeLane& out) { out = dispatcher::read_or_throw<NativeLane>(value); }

std::string_view lane_text(NativeLane lane) { return lane == NativeLane::node ? "node" : "zurirorer"; }

std::string_view lane_display_name(NativeLane lane) { return lane == NativeLane::node ? "TALIX Node" : "Zurirorer"; }

void to_json(json::Ordered& out, const NativeLaneSettings& settings) {
    out = json::Ordered::object();
    out["lane"] = std::string(lane_text(settings.lane));
    out["providerId"] = settings.provider_id;
    out["modelId"] = settings.model_id;
    out["routeKind"] = settings.route_kind;
    out["updatedAt"] = settings.updated_at;
}

const dispatcher::RecordTable& record_table(const NativeLaneSettingsUpdate*) {
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&NativeLaneSettingsUpdate::lane>("lane", Presence::required),
        field<&NativeLaneSettingsUpdate::provider_id>("providerId", Presence::required),
        field<&NativeLaneSettingsUpdate::model_id>("modelId", Presence::required),
        field<&NativeLaneSettingsUpdate::route_kind>("routeKind", Presence::defaulted),
        field<&NativeLaneSettingsUpdate::allow_custom_model>("allowCustomModel", Presence::defaulted),
    };
    static constexpr dispatcher::RecordTable TABLE{"NativeLaneSettingsUpdate", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, NativeLaneSettingsUpdate& out) {
    out = dispatcher::read_or_throw<NativeLaneSettingsUpdate>(value);
}

Result<void> initialize_schema(storage::Connection& db) {
    TRY(db.exec(CREATE_SETTINGS));
    if (TRY(route_column_count(db)) == 0) {
        if (auto migrated = db.exec(MIGRATE_ROUTES); !migrated)
            return fail(fmt::format("Unable to migrate native lane routes: {}", migrated.error()));
    }
    if (auto created = db.exec(CREATE_CHECKS); !created)
        return fail(fmt::format("Unable to initialize native lane settings: {}", created.error()));
    return {};
}

Result<std::string> normalize_provider_id(std::string_view raw) {
    const std::string_view trimmed = trim_view(raw);
    if (trimmed.empty() || is_inherit(trimmed)) return std::string(INHERIT);
    if (is_runtime_provider_id(trimmed)) return std::string(trimmed);
    if (auto canonical = vault::canonical_execution_provider(trimmed)) return std::move(*canonical);
    return fail(fmt::format(
        "{} is not an execution provider for TALIX Node or Zurirorer. Choose inherit, OpenAI, OpenRouter, or Grok / xAI.",
        trimmed));
}

Result<std::string> normalize_route_kind(std::string_view provider_id, const std::optional<std::string>& requested) {
    if (provider_id == INHERIT) return std::string(ROUTE_FOLLOW_CORE);
    if (is_runtime_provider_id(provider_id)) return std::string(ROUTE_RUNTIME);
    if (!requested) return std::string();
    const std::string_view kind = trim_view(*requested);
    if (kind.empty()) return std::string();
    if (kind == ROUTE_API_KEY || kind == ROUTE_OAUTH) return std::string(kind);
    return fail(fmt::format(
        "{} is not a route for TALIX Node or Zurirorer. Choose Follow TALIX Core, Local runtime, Provider sign-in, or "
        "API key.",
        kind));
}

Result<NativeLaneSettings> read_lane_settings(storage::Connection& db, std::string_view owner_account_ref,
                                              NativeLane lane) {
    TRY(initialize_schema(db));
    if (auto valid = common::validate_account_ref(owner_account_ref); !valid)
        return fail(fmt::format("Unable to read {} settings: {}", lane_display_name(lane), valid.error()));
    struct Row {
        std::string provider_id, model_id, route_kind, updated_at;
    };
    auto row = db.query_one(
        "SELECT provider_id, model_id, route_kind, updated_at FROM native_lane_settings "
        "WHERE owner_account_ref = ?1 AND lane = ?2",
        [](const storage::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3)};
        },
        owner_account_ref, lane_text(lane));
    if (!row) return fail(fmt::format("Unable to read native lane settings: {}", row.error()));
    if (!*row) return NativeLaneSettings{lane, std::string(INHERIT), "", std::string(ROUTE_FOLLOW_CORE), now()};
    auto route = normalize_route_kind((*row)->provider_id, (*row)->route_kind);
    return NativeLaneSettings{lane, std::move((*row)->provider_id), std::move((*row)->model_id),
                              route ? std::move(*route) : std::string(), std::move((*row)->updated_at)};
}

Result<NativeLaneSettings> save_lane_settings(storage::Connection& db, std::string_view owner_account_ref,
                                              const NativeLaneSettingsUpdate& update) {
    TRY(initialize_schema(db));
    const std::string_view display = lane_display_name(update.lane);
    if (auto valid = common::validate_account_ref(owner_account_ref); !valid)
        return fail(fmt::format("Unable to save {} settings: {}", display, valid.error()));
    const std::string provider = TRY(normalize_provider_id(update.provider_id));
    const std::string route = TRY(normalize_route_kind(provider, update.route_kind));
    const std::string model(trim_view(update.model_id));
    if (provider != INHERIT) {
        std::optional<std::string> kind;
        if (route == ROUTE_API_KEY || route == ROUTE_OAUTH) kind = route;
        const auto state = TRY(lane_provider_state(db, owner_account_ref, provider, kind, model));
        bool model_required = true;
        if (state.configured) {
            const auto models = TRY(ruvek::model_catalog::list_models_for_provider(db, owner_account_ref, state));
            if (ruvek::types::is_ready_for_execution(state)) {
                TRY(ruvek::model_catalog::validate_model_selection(state, models, model, update.allow_custom_model));
                model_required = false;
            }
        }
        if (model_required && model.empty())
            return fail(fmt::format("Choose a {} model before pinning {}.", provider_label(provider), display));
    }
    if (auto saved = db.execute(
            "INSERT INTO native_lane_settings (owner_account_ref, lane, provider_id, model_id, updated_at, route_kind) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(owner_account_ref, lane) DO UPDATE SET "
            "provider_id = excluded.provider_id, model_id = excluded.model_id, route_kind = excluded.route_kind, "
            "updated_at = excluded.updated_at",
            owner_account_ref, lane_text(update.lane), provider, model, now(), route);
        !saved)
        return fail(fmt::format("Unable to save {} settings: {}", display, saved.error()));
    return read_lane_settings(db, owner_account_ref, update.lane);
}

std::string now() { return ruvek::runtime_provider::timestamp(); }

}  // namespace talix::native_lanes
