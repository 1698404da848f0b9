#include "ruvek/store/identity_settings.h"

#include <map>
#include <mutex>
#include <utility>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "ruvek/model_catalog/model_cache.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/provider/backends.h"
#include "ruvek/runtime_provider/runtime_state.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/text.h"
#include "ruvek/store/tool_registry.h"
#include "storage/sqlite.h"
#include "vault/lane_provider.h"

namespace talix::ruvek::store {
namespace {

constexpr std::string_view IDENTITY_ID = "ruvek";

struct Bound {
    std::int64_t RuvekRuntimeSettingsUpdate::*field;
    std::string_view label;
    std::int64_t low;
    std::int64_t high;
};

constexpr Bound FURTHER_BOUNDS[] = {
    {&RuvekRuntimeSettingsUpdate::iteration_limit, "iteration limit", 1, 1000},
    {&RuvekRuntimeSettingsUpdate::tool_batch_limit, "tool batch limit", 1, 256},
    {&RuvekRuntimeSettingsUpdate::tool_concurrency, "tool concurrency", 1, 32},
    {&RuvekRuntimeSettingsUpdate::tool_timeout_seconds, "tool timeout", 1, 3600},
    {&RuvekRuntimeSettingsUpdate::provider_timeout_seconds, "provider timeout", 1, 1800},
    {&RuvekRuntimeSettingsUpdate::run_timeout_seconds, "run timeout", 1, 86400},
    {&RuvekRuntimeSettingsUpdate::no_progress_repeat_limit, "no-progress repeat limit", 1, 20},
    {&RuvekRuntimeSettingsUpdate::invalid_tool_retry_limit, "invalid-tool retry limit", 1, 20},
    {&RuvekRuntimeSettingsUpdate::malformed_args_retry_limit, "malformed-arguments retry limit", 1, 20},
    {&RuvekRuntimeSettingsUpdate::context_recent_iterations, "recent context iterations", 1, 100},
    {&RuvekRuntimeSettingsUpdate::context_tool_output_chars, "tool context output characters", 1000, 64000},
};

constexpr std::string_view SETTINGS_COLUMNS =
    "model, max_context_messages, iteration_limit, tool_batch_limit, tool_concurrency, tool_timeout_seconds,"
    " provider_timeout_seconds, run_timeout_seconds, no_progress_repeat_limit, invalid_tool_retry_limit,"
    " malformed_args_retry_limit, context_recent_iterations, context_tool_output_chars, mutating_approval_mode,"
    " updated_at, temperature, top_p, max_output_tokens";

types::RuvekRuntimeSettings row_to_settings(const storage::Statement& s) {
    types::RuvekRuntimeSettings out;
    out.model = s.column_text(0);
    std::int64_t* integers[] = {&out.max_context_messages,     &out.iteration_limit,
                                &out.tool_batch_limit,         &out.tool_concurrency,
                                &out.tool_timeout_seconds,     &out.provider_timeout_seconds,
                                &out.run_timeout_seconds,      &out.no_progress_repeat_limit,
                                &out.invalid_tool_retry_limit, &out.malformed_args_retry_limit,
                                &out.context_recent_iterations, &out.context_tool_output_chars};
    int column = 1;
    for (std::int64_t* value : integers) *value = s.column_int64(column++);
    out.mutating_approval_mode = s.column_text(13);
    out.updated_at = s.column_text(14);
    out.generation = generation_columns(s, 15);
    return out;
}

}  // namespace

Result<types::GenerationSettings> checked_generation(const types::GenerationSettings& values) {
    types::GenerationInput input;
    if (values.temperature) input.temperature = *values.temperature;
    if (values.top_p) input.top_p = *values.top_p;
    if (values.max_output_tokens) input.max_output_tokens = *values.max_output_tokens;
    return types::checked_generation(input, types::UNKNOWN_CONTEXT_MAX_OUTPUT_TOKENS, false);
}

types::GenerationSettings generation_columns(const storage::Statement& s, int first) {
    types::GenerationSettings out;
    if (!s.is_null(first)) out.temperature = s.column_double(first);
    if (!s.is_null(first + 1)) out.top_p = s.column_double(first + 1);
    if (!s.is_null(first + 2)) out.max_output_tokens = s.column_int64(first + 2);
    return out;
}

Result<void> ensure_account_defaults(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                     std::string_view owner) {
    if (!accounts::ref::validate_account_ref(owner)) {
        return fail("Ruvek account defaults require a canonical owner");
    }
    const std::string time = now();
    const std::optional<std::int64_t> identity = TRY(db.query_one(
        "SELECT 1 FROM ruvek_identity WHERE owner_account_ref = ?1 AND id = 'ruvek'",
        [](const storage::Statement& s) { return s.column_int64(0); }, owner));
    if (!identity) {
        // Sealed before the insert: a keyring failure here fails this opening
        // with nothing written, never leaves a row without its presentation.
        const IdentityPayload presentation{.display_name = std::string(DEFAULT_DISPLAY_NAME),
                                           .avatar_uri = std::nullopt,
                                           .voice = std::nullopt,
                                           .personality = std::string(DEFAULT_PERSONALITY)};
        auto sealed = seal_json(cipher, owner, "identity", IDENTITY_ID, "presentation", presentation);
        // The first seal of a fresh workspace creates its data key; when
        // another process's first opening registered one at the same moment,
        // ours is refused and that key, now visible, serves a second try.
        if (!sealed) sealed = seal_json(cipher, owner, "identity", IDENTITY_ID, "presentation", presentation);
        if (!sealed) return fail(sealed.error());
        TRY(db.execute("INSERT INTO ruvek_identity (owner_account_ref, id, display_name, avatar_uri, voice,"
                       " personality, created_at, updated_at, presentation_ciphertext) VALUES (?1, 'ruvek', '[sealed]',"
                       " NULL, NULL, '[sealed]', ?2, ?2, ?3) ON CONFLICT (owner_account_ref, id) DO NOTHING",
                       owner, time, *sealed));
    }
    TRY(db.execute("INSERT INTO ruvek_runtime_settings (owner_account_ref, id, model, max_context_messages, updated_at)"
                   " VALUES (?1, 'default', ?2, ?3, ?4) ON CONFLICT (owner_account_ref, id) DO NOTHING",
                   owner, DEFAULT_MODEL, DEFAULT_MAX_CONTEXT_MESSAGES, time));
    return ensure_tool_defaults(db, owner, time);
}

Result<types::RuvekIdentity> row_to_identity(const storage::Statement& row, const cipher::RuvekFieldCipher& cipher,
                                             std::string_view owner) {
    types::RuvekIdentity out;
    out.id = row.column_text(0);
    const std::string sealed = TRY(required_ciphertext(row, 1));
    IdentityPayload payload =
        TRY(open_json(cipher, owner, "identity", out.id, "presentation", sealed, read_identity_payload));
    out.display_name = std::move(payload.display_name);
    out.avatar_uri = std::move(payload.avatar_uri);
    out.voice = std::move(payload.voice);
    out.personality = std::move(payload.personality);
    out.created_at = row.column_text(2);
    out.updated_at = row.column_text(3);
    return out;
}

Result<types::RuvekIdentity> load_identity(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                           std::string_view owner) {
    auto row = db.query_one(
        "SELECT id, presentation_ciphertext, created_at, updated_at FROM ruvek_identity WHERE owner_account_ref = ?1"
        " AND id = 'ruvek'",
        [&](const storage::Statement& s) { return row_to_identity(s, cipher, owner); }, owner);
    if (!row) return fail("Unable to load Ruvek identity: " + row.error());
    if (!*row) return fail("Unable to load Ruvek identity: no rows returned");
    return std::move(**row);
}

Result<types::RuvekIdentity> update_identity(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                             std::string_view owner, const RuvekIdentityUpdate& update) {
    IdentityPayload payload;
    payload.display_name = TRY(required_text("Ruvek display name", 120, update.display_name));
    payload.avatar_uri = TRY(optional_text(update.avatar_uri, 2000));
    payload.voice = TRY(optional_text(update.voice, 300));
    payload.personality = TRY(required_text("Ruvek personality", 2000, update.personality));
    const std::string sealed = TRY(seal_json(cipher, owner, "identity", IDENTITY_ID, "presentation", payload));
    if (auto updated = db.execute("UPDATE ruvek_identity SET display_name = '[sealed]', avatar_uri = NULL,"
                                  " voice = NULL, personality = '[sealed]', presentation_ciphertext = ?1,"
                                  " updated_at = ?2 WHERE owner_account_ref = ?3 AND id = 'ruvek'",
                                  sealed, now(), owner);
        !updated) {
        return fail("Unable to update Ruvek identity: " + updated.error());
    }
    return load_identity(db, cipher, owner);
}

Result<types::RuvekRuntimeSettings> load_settings(storage::Connection& db, std::string_view owner) {
    auto row = db.query_one("SELECT " + std::string(SETTINGS_COLUMNS) +
                                " FROM ruvek_runtime_settings WHERE owner_account_ref = ?1 AND id = 'default'",
                            row_to_settings, owner);
    if (!row) return fail("Unable to load Ruvek runtime settings: " + row.error());
    if (!*row) return fail("Unable to load Ruvek runtime settings: no rows returned");
    return std::move(**row);
}

Result<types::RuvekRuntimeSettings> update_settings(storage::Connection& db, std::string_view owner,
                                                    const RuvekRuntimeSettingsUpdate& update) {
    const std::string model = TRY(required_text("Ruvek model", 300, update.model));
    if (update.max_context_messages < 1 || update.max_context_messages > 80) {
        return fail("Ruvek context message limit must be between 1 and 80");
    }
    for (const Bound& bound : FURTHER_BOUNDS) {
        const std::int64_t value = update.*bound.field;
        if (value < bound.low || value > bound.high) {
            return fail("Ruvek " + std::string(bound.label) + " must be between " + std::to_string(bound.low) +
                        " and " + std::to_string(bound.high));
        }
    }
    if (update.mutating_approval_mode != "ask" && update.mutating_approval_mode != "deny") {
        return fail("Ruvek mutating-tool posture must be ask or deny");
    }
    const types::GenerationSettings generation = TRY(checked_generation(update.generation));
    const Result<void> updated = db.execute(
        "UPDATE ruvek_runtime_settings SET model = ?1, max_context_messages = ?2, iteration_limit = ?3,"
        " tool_batch_limit = ?4, tool_concurrency = ?5, tool_timeout_seconds = ?6, provider_timeout_seconds = ?7,"
        " run_timeout_seconds = ?8, no_progress_repeat_limit = ?9, invalid_tool_retry_limit = ?10,"
        " malformed_args_retry_limit = ?11, context_recent_iterations = ?12, context_tool_output_chars = ?13,"
        " mutating_approval_mode = ?14, updated_at = ?15, temperature = ?17, top_p = ?18, max_output_tokens = ?19"
        " WHERE owner_account_ref = ?16 AND id = 'default'",
        model, update.max_context_messages, update.iteration_limit, update.tool_batch_limit, update.tool_concurrency,
        update.tool_timeout_seconds, update.provider_timeout_seconds, update.run_timeout_seconds,
        update.no_progress_repeat_limit, update.invalid_tool_retry_limit, update.malformed_args_retry_limit,
        update.context_recent_iterations, update.context_tool_output_chars, update.mutating_approval_mode, now(),
        owner, generation.temperature, generation.top_p, generation.max_output_tokens);
    if (!updated) return fail("Unable to update Ruvek runtime settings: " + updated.error());
    return load_settings(db, owner);
}

Result<types::RuvekProviderState> provider_state(storage::Connection& db, std::string_view owner) {
    const types::RuvekRuntimeSettings settings = TRY(load_settings(db, owner));
    std::optional<types::RuvekProviderState> runtime =
        TRY(runtime_provider::runtime_provider_state(db, owner, std::nullopt));
    if (runtime) return std::move(*runtime);
    // A vault key whose keyring item is gone serves nothing: the lane falls
    // back as it does for a key not verified yet, and the state names it.
    const vault::SecretPresence presence = vault::os_secret_presence(db);
    vault::LaneKeyNotes notes;
    auto lane = vault::resolve_core_lane_provider(db, owner, ruvek::provider::local_model_in_place, presence, &notes);
    if (!lane) return fail("Unable to load TALIX Core provider state: " + lane.error());
    types::RuvekProviderState state;
    state.model = settings.model;
    state.missing_key = notes.missing_key;
    state.unverified_key = notes.unverified_key;
    state.refused_key = notes.refused_key;
    if (!*lane) {
        state.status = "needs_setup";
        return state;
    }
    if ((*lane)->credential_kind != vault::BUILT_IN_MODEL_PROVIDER) {
        state.key_source = (*lane)->legacy ? "setup" : "vault";
        if (!(*lane)->legacy) state.key_label = (*lane)->key_label;
    }
    state.configured = true;
    state.provider = (*lane)->provider;
    state.method = (*lane)->credential_kind;
    state.status = (*lane)->status;
    state.assistant_available = true;
    state.credential_ref = (*lane)->secret_locator;
    return state;
}

namespace {

struct UnshownChanges {
    std::mutex mutex;
    std::map<std::string, RouteModelChange, std::less<>> by_owner;
};

UnshownChanges& unshown_changes() {
    static auto* changes = new UnshownChanges();
    return *changes;
}

}  // namespace

void keep_unshown_route_model_change(std::string_view owner, RouteModelChange change) {
    auto& unshown = unshown_changes();
    const std::lock_guard guard(unshown.mutex);
    unshown.by_owner.insert_or_assign(std::string(owner), std::move(change));
}

std::optional<RouteModelChange> take_unshown_route_model_change(std::string_view owner) {
    auto& unshown = unshown_changes();
    const std::lock_guard guard(unshown.mutex);
    const auto found = unshown.by_owner.find(owner);
    if (found == unshown.by_owner.end()) return std::nullopt;
    RouteModelChange change = std::move(found->second);
    unshown.by_owner.erase(found);
    return change;
}

Result<std::optional<RouteModelChange>> correct_route_model(storage::Connection& db, std::string_view owner) {
    const types::RuvekProviderState provider = TRY(provider_state(db, owner));
    // The built-in model runs the account's active local model, or a
    // conversation's own: the settings' model is not what it runs.
    if (!types::is_ready_for_execution(provider) || provider.method == "runtime" ||
        provider.method == vault::BUILT_IN_MODEL_PROVIDER)
        return std::nullopt;
    const auto models = TRY(model_catalog::list_models_for_provider(db, owner, provider));
    const types::RuvekRuntimeSettings settings = TRY(load_settings(db, owner));
    // The models of the OpenAI-compatible server last in use: one of them
    // kept after it stopped being used would go to a provider that never
    // offered it.
    std::vector<std::string> other_sources;
    if (unicode::ascii_lower(provider.provider) != model_catalog::SERVER_ROUTE_PROVIDER)
        for (const auto& m : TRY(model_catalog::cached_provider_models(db, owner, model_catalog::SERVER_ROUTE_PROVIDER,
                                                                       "api_key")))
            other_sources.push_back(m.model_id);
    const auto replacement = model_catalog::route_model_replacement(provider, models, settings.model, other_sources);
    if (!replacement) return std::nullopt;
    RuvekRuntimeSettingsUpdate update;
    update.model = *replacement;
    update.max_context_messages = settings.max_context_messages;
    update.iteration_limit = settings.iteration_limit;
    update.tool_batch_limit = settings.tool_batch_limit;
    update.tool_concurrency = settings.tool_concurrency;
    update.tool_timeout_seconds = settings.tool_timeout_seconds;
    update.provider_timeout_seconds = settings.provider_timeout_seconds;
    update.run_timeout_seconds = settings.run_timeout_seconds;
    update.no_progress_repeat_limit = settings.no_progress_repeat_limit;
    update.invalid_tool_retry_limit = settings.invalid_tool_retry_limit;
    update.malformed_args_retry_limit = settings.malformed_args_retry_limit;
    update.context_recent_iterations = settings.context_recent_iterations;
    update.context_tool_output_chars = settings.context_tool_output_chars;
    update.mutating_approval_mode = settings.mutating_approval_mode;
    update.generation = settings.generation;
    TRY(update_settings(db, owner, update));
    bool proven = false;
    for (const auto& m : models)
        if (m.model_id == *replacement && model_catalog::proven_by_provider_check(m)) proven = true;
    return RouteModelChange{settings.model, *replacement, proven};
}

Result<types::RuvekRuntimeSettings> save_settings_model(storage::Connection& db, std::string_view owner,
                                                        std::string_view model) {
    const std::string chosen = TRY(required_text("Ruvek model", 300, model));
    const Result<void> updated =
        db.execute("UPDATE ruvek_runtime_settings SET model = ?1, updated_at = ?2 WHERE owner_account_ref = ?3 AND "
                   "id = 'default'",
                   chosen, now(), owner);
    if (!updated) return fail("Unable to update Ruvek runtime settings: " + updated.error());
    return load_settings(db, owner);
}

}  // namespace talix::ruvek::store
