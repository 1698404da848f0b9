#include "native_lanes/provider_state.h"

#include <fmt/format.h>

#include "native_lanes/settings.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/provider/client.h"
#include "ruvek/runtime_provider/runtime_state.h"
#include "ruvek/runtime_provider/runtime_store.h"
#include "native_lanes/text.h"
#include "storage/sqlite.h"
#include "vault/lane_provider.h"
#include "vault/vocabulary.h"

namespace talix::native_lanes {

namespace {


// The runtime state asked for; a runtime the account never discovered has
// none, so a lane pinned to it reads as not set up rather than failing.
Result<std::optional<RuvekProviderState>> runtime_state(storage::Connection& db, std::string_view owner,
                                                        const std::optional<std::string>& provider_id) {
    auto state = ruvek::runtime_provider::runtime_provider_state(db, owner, provider_id);
    if (!state && state.error() == ruvek::runtime_provider::RUNTIME_NOT_DISCOVERED)
        return std::optional<RuvekProviderState>();
    return state;
}

// The entry shown for a lane no vault entry serves: the owner's best entry
// that is not tombstoned, configured but never available. An entry whose
// secret is gone from the keyring is passed over; when the keyring cannot
// say, the entry stands as recorded.
Result<RuvekProviderState> fallback_entry(storage::Connection& db, std::string_view owner,
                                          const std::optional<std::string>& provider_id,
                                          const std::optional<std::string>& kind, std::string_view model,
                                          const vault::SecretPresence& presence) {
    auto table = db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vault_entries'",
                              [](const storage::Statement&) { return true; });
    if (!table) return fail(fmt::format("Unable to inspect lane provider state: {}", table.error()));
    if (!*table) return unconfigured_provider(model);
    struct Row {
        std::string label, kind, status, service;
        std::optional<std::string> secret;
    };
    // Unset filters are bound as NULL; the order adds provider_id only when
    // no provider was asked for.
    auto rows = db.query_all(
        "SELECT provider_label, credential_kind, secret_ref, "
        "CASE WHEN status = 'active' THEN health_state ELSE status END, secret_service FROM vault_entries "
        "WHERE owner_account_ref = ?1 AND status <> 'tombstoned' "
        "AND ((?2 IS NULL AND provider_id IN ('openai', 'openrouter', 'grok')) OR provider_id = ?2) "
        "AND (?3 IS NULL OR credential_kind = ?3) "
        "ORDER BY is_default DESC, priority ASC, CASE WHEN ?2 IS NULL THEN provider_id ELSE '' END, entry_id",
        [](const storage::Statement& r) {
            return Row{r.column_text(0), r.column_text(1), r.column_text(3), r.column_text(4),
                       r.column_optional_text(2)};
        },
        owner, provider_id, kind);
    if (!rows) return fail(fmt::format("Unable to read native lane settings: {}", rows.error()));
    for (Row& row : *rows) {
        if (presence && row.secret) {
            auto there = presence(row.service, *row.secret);
            if (there && !*there) continue;
        }
        RuvekProviderState state;
        state.configured = true;
        state.provider = std::move(row.label);
        state.method = std::move(row.kind);
        state.status = std::move(row.status);
        state.assistant_available = false;
        state.model = std::string(model);
        state.credential_ref = std::move(row.secret);
        return state;
    }
    return unconfigured_provider(model);
}

LaneRouteOption provider_option(std::string kind, std::string provider_id, const RuvekProviderState& state) {
    LaneRouteOption option;
    option.label = provider_label(provider_id);
    option.connected = state.configured;
    option.ready = ruvek::types::is_ready_for_execution(state);
    if (!option.connected && state.missing_key)
        option.message = fmt::format(
            "The key “{}” in Key vault is missing from this computer. Delete that entry in Key vault and add the key "
            "again, then choose it here.",
            *state.missing_key);
    else if (option.ready)
        option.message = fmt::format("{} is connected and verified for execution.", option.label);
    else if (option.connected)
        option.message =
            fmt::format("{} is connected, but not verified for execution yet. Run Test connection.", option.label);
    else
        option.message = fmt::format("No {} {} is connected for this account. {}, then choose it here.", option.label,
                                     lower_ascii(route_label(kind)), where_to_connect(kind, option.label));
    option.kind = std::move(kind);
    option.provider_id = std::move(provider_id);
    return option;
}

void set_option_state(LaneRouteOption& option) {
    option.state = option.ready ? "ready" : option.connected ? "connected_unverified" : "not_connected";
}

}  // namespace

void to_json(json::Ordered& out, const LaneRouteOption& o) {
    out = json::Ordered::object();
    out["kind"] = o.kind;
    out["providerId"] = o.provider_id;
    out["label"] = o.label;
    out["connected"] = o.connected;
    out["ready"] = o.ready;
    out["state"] = o.state;
    out["message"] = o.message;
}

void to_json(json::Ordered& out, const CoreRouteSummary& s) {
    out = json::Ordered::object();
    out["kind"] = s.kind;
    out["providerId"] = s.provider_id;
    out["providerLabel"] = s.provider_label;
    out["modelId"] = s.model_id;
    out["configuredModelId"] = s.configured_model_id;
    out["modelAvailable"] = s.model_available;
    out["note"] = s.note;
    out["summary"] = s.summary;
}

RuvekProviderState unconfigured_provider(std::string_view model_id) {
    RuvekProviderState state;
    state.status = "unconfigured";
    state.model = std::string(model_id);
    return state;
}

std::string provider_label(std::string_view id) {
    if (id == "openai") return "OpenAI";
    if (id == "openrouter") return "OpenRouter";
    if (id == "grok") return "Grok / xAI";
    if (id == "codex-runtime") return "Codex";
    if (id == "claude-code-runtime") return "Claude Code";
    return "TALIX Core";
}

std::string provider_display_name(std::string_view provider) {
    const std::string label = provider_label(provider);
    if (label != "TALIX Core") return label;
    auto known = vault::provider_definition(provider);
    return known ? known->label : std::string(provider);
}

std::string route_label(std::string_view kind) {
    if (kind == ROUTE_FOLLOW_CORE) return "Follow TALIX Core";
    if (kind == ROUTE_RUNTIME) return "Local runtime";
    if (kind == ROUTE_OAUTH) return "Provider sign-in";
    if (kind == ROUTE_API_KEY) return "API key";
    return "Saved provider connection";
}

std::string where_to_connect(std::string_view kind, std::string_view label) {
    // Sign-ins are made in Providers; keys are kept in the Key vault.
    if (kind == ROUTE_OAUTH) return fmt::format("Sign in to {} under Providers", label);
    if (kind == ROUTE_API_KEY) return "Add it in Key vault";
    return "Connect it under Providers or Key vault";
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<RuvekProviderState> lane_provider_state(storage::Connection& db, std::string_view owner,
                                               const std::optional<std::string>& provider_id,
                                               const std::optional<std::string>& kind, std::string_view model) {
    const bool runtime_id = provider_id && (*provider_id == "codex-runtime" || *provider_id == "claude-code-runtime");
    auto runtime = TRY(runtime_state(db, owner, provider_id));
    if (runtime) {
        if (!provider_id) return std::move(*runtime);
        runtime->model = std::string(model);
        if (!runtime_id) return fail("Unknown runtime provider");
        const bool proven = TRY(ruvek::runtime_provider::runtime_model_verified(db, owner, *provider_id, model));
        runtime->status = proven ? "verified" : "unverified";
        runtime->assistant_available = proven;
        return std::move(*runtime);
    }
    if (runtime_id) return unconfigured_provider(model);
    // A vault key whose keyring item is gone would fail every request with
    // nothing sent: the lane falls back as it does for a key not verified
    // yet, and the state names the missing key.
    const vault::SecretPresence presence = vault::os_secret_presence(db);
    vault::LaneKeyNotes notes;
    auto entry = vault::resolve_lane_provider_with_kind(db, owner, provider_id, kind, presence, &notes);
    if (!entry) return fail(fmt::format("Unable to resolve lane provider: {}", entry.error()));
    if (*entry) {
        RuvekProviderState state;
        state.configured = true;
        state.provider = (*entry)->provider;
        state.method = (*entry)->credential_kind;
        state.status = (*entry)->status;
        state.assistant_available = true;
        state.model = std::string(model);
        state.credential_ref = (*entry)->secret_locator;
        state.key_source = (*entry)->legacy ? "setup" : "vault";
        if (!(*entry)->legacy) state.key_label = (*entry)->key_label;
        state.missing_key = std::move(notes.missing_key);
        return state;
    }
    RuvekProviderState state = TRY(fallback_entry(db, owner, provider_id, kind, model, presence));
    state.missing_key = std::move(notes.missing_key);
    return state;
}

json::Ordered model_list_json(const std::vector<ProviderModel>& models) {
    json::Ordered out = json::Ordered::array();
    for (const auto& model : models) out.push_back(json::Ordered(model));
    return out;
}

std::vector<ProviderModel> route_catalog(std::string_view provider_id, std::string_view route_kind) {
    namespace catalog = ruvek::model_catalog;
    std::vector<ProviderModel> models;
    if (lower_ascii(provider_id) == "openai") {
        auto cached = ruvek::provider::codex_cli_provider_models(catalog::AUTH_OAUTH);
        if (!cached || cached->empty()) {
            models = catalog::offline_fallback_models(provider_id);
        } else {
            for (auto& model : *cached) model.supported_auth_modes = {catalog::AUTH_OAUTH, catalog::AUTH_API_KEY};
            models = catalog::dedupe_provider_models(std::move(*cached));
        }
    } else {
        models = catalog::offline_fallback_models(provider_id);
    }
    if (route_kind == ROUTE_API_KEY || route_kind == ROUTE_OAUTH) return catalog::models_for_auth_mode(models, route_kind);
    return models;
}

Result<std::vector<LaneRouteOption>> route_options(storage::Connection& db, std::string_view owner) {
    std::vector<LaneRouteOption> options;
    for (const char* runtime : {"codex-runtime", "claude-code-runtime"}) {
        LaneRouteOption option;
        option.kind = std::string(ROUTE_RUNTIME);
        option.provider_id = runtime;
        option.label = provider_label(runtime);
        auto state = ruvek::runtime_provider::runtime_provider_state(db, owner, std::string(runtime));
        option.connected = state && state->has_value();
        option.ready = option.connected && (*state)->assistant_available;
        // Not connected only says no live test recorded this tool for the
        // account: it may well be installed and signed in (the TALIX Core
        // card says which), so the line does not claim it was not found.
        if (!option.connected)
            option.message = fmt::format(
                "{} is not set up as TALIX Core on this computer yet. Under TALIX Core, check that it is installed and "
                "signed in and let one live answer activate it, then choose it here.",
                option.label);
        else if (option.ready)
            option.message = fmt::format("{} is activated for execution.", option.label);
        else
            option.message = fmt::format(
                "{} is signed in, but no model has produced a successful inference on this computer yet. A live test "
                "activates it.",
                option.label);
        set_option_state(option);
        options.push_back(std::move(option));
    }
    constexpr std::pair<std::string_view, std::string_view> PROVIDERS[] = {
        {ROUTE_OAUTH, "openai"},     {ROUTE_OAUTH, "grok"},   {ROUTE_API_KEY, "openai"},
        {ROUTE_API_KEY, "grok"},     {ROUTE_API_KEY, "openrouter"},
    };
    for (const auto& [kind, provider] : PROVIDERS) {
        const auto state = TRY(lane_provider_state(db, owner, std::string(provider), std::string(kind), ""));
        auto option = provider_option(std::string(kind), std::string(provider), state);
        set_option_state(option);
        options.push_back(std::move(option));
    }
    return options;
}

Result<std::string> ruvek_model(storage::Connection& db, std::string_view owner) {
    auto saved = db.query_one("SELECT model FROM ruvek_runtime_settings WHERE owner_account_ref = ?1 AND id = 'default'",
                              [](const storage::Statement& row) { return row.column_text(0); }, owner);
    if (!saved)
        return fail(fmt::format("Unable to read the current Ruvek model: Unable to read native lane settings: {}",
                                saved.error()));
    return saved->value_or(std::string());
}

Result<std::pair<CoreRouteSummary, std::vector<ProviderModel>>> core_route_summary(storage::Connection& db,
                                                                                    std::string_view owner) {
    const std::string saved = TRY(ruvek_model(db, owner));
    const auto state = TRY(lane_provider_state(db, owner, std::nullopt, std::nullopt, saved));
    CoreRouteSummary summary;
    summary.configured_model_id = saved;
    if (!state.configured) {
        summary.kind = "none";
        summary.note = "TALIX Core has no connected provider, so a lane that follows it has nothing to run.";
        summary.summary = "TALIX Core is not connected";
        return std::pair{std::move(summary), std::vector<ProviderModel>()};
    }
    auto listed = ruvek::model_catalog::list_models_for_provider(db, owner, state);
    std::vector<ProviderModel> models = listed ? std::move(*listed) : std::vector<ProviderModel>();
    if (state.method == ROUTE_RUNTIME) {
        summary.kind = std::string(ROUTE_RUNTIME);
        summary.provider_id = state.provider;
        summary.provider_label = provider_label(state.provider);
        summary.model_id = state.model;
        summary.configured_model_id = state.model;
        summary.model_available = !state.model.empty();
        if (state.model.empty()) summary.note = "TALIX Core's runtime has no model activated yet.";
        summary.summary = fmt::format("{} · {} · {}", route_label(ROUTE_RUNTIME), summary.provider_label,
                                      state.model.empty() ? "no model" : state.model);
        return std::pair{std::move(summary), std::move(models)};
    }
    summary.kind = state.method == ROUTE_API_KEY ? std::string(ROUTE_API_KEY) : std::string(ROUTE_OAUTH);
    summary.provider_id = vault::canonical_execution_provider(state.provider).value_or("");
    summary.provider_label = provider_display_name(state.provider);
    bool available = false;
    if (!blank(saved)) {
        for (const auto& model : models)
            if (model.model_id == saved && model.selectable && model.supports(state.method)) available = true;
    }
    const ProviderModel* replacement = nullptr;
    for (const auto& model : models)
        if (model.is_default && model.selectable) {
            replacement = &model;
            break;
        }
    if (!replacement)
        for (const auto& model : models)
            if (model.selectable) {
                replacement = &model;
                break;
            }
    if (available) {
        summary.model_id = saved;
        summary.model_available = true;
    } else {
        summary.model_id = replacement ? replacement->model_id : std::string();
        if (blank(saved))
            summary.note = fmt::format("TALIX Core has no model saved for {}; a lane that follows it uses {}.",
                                       summary.provider_label, replacement ? replacement->model_id : "nothing");
        else if (!replacement)
            summary.note = fmt::format(
                "TALIX Core's saved model {} is unavailable on this route, and the route offers no replacement.", saved);
        else
            summary.note = fmt::format(
                "TALIX Core's saved model {} is unavailable on {} {}. A lane that follows TALIX Core uses {} until "
                "TALIX Core is given a model that exists.",
                saved, summary.provider_label, lower_ascii(route_label(summary.kind)), replacement->model_id);
    }
    summary.summary = fmt::format("{} · {} · {}", route_label(summary.kind), summary.provider_label,
                                  summary.model_id.empty() ? "no model" : summary.model_id);
    return std::pair{std::move(summary), std::move(models)};
}

}  // namespace talix::native_lanes
