#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "ruvek/commands/commands.h"
#include "dispatcher/arguments.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_engine/model_choice.h"
#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/local_model.h"
#include "ruvek/provider/generation_fields.h"
#include "vault/lane_provider.h"
#include "ruvek/model_catalog/selection.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::store {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const RuvekIdentityUpdate*) {
    using R = RuvekIdentityUpdate;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::display_name>("displayName", Presence::required),
        field<&R::avatar_uri>("avatarUri", Presence::optional),
        field<&R::voice>("voice", Presence::optional),
        field<&R::personality>("personality", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"RuvekIdentityUpdate", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, RuvekIdentityUpdate& out) {
    out = dispatcher::read_or_throw<RuvekIdentityUpdate>(value);
}

}  // namespace talix::ruvek::store

namespace talix::ruvek::commands {

using store::RuvekStore;

Result<json::Ordered> read_ruvek_conversation(RuvekCommandState& state, std::string conversation_id,
                                              std::optional<std::int64_t> turns, std::optional<std::string> before) {
    // A page before a message is a page: it needs its number of turns.
    if ((turns && *turns < 1) || (before && !turns)) return fail(std::string(CONVERSATION_TURNS_INVALID));
    // A read, never behind another fence and never holding one: the window
    // reads the conversation just as a run begins, and the run's own checks
    // before its request would wait for the whole read. A change of account
    // meanwhile is reported by the fence's last check.
    return state.with_current_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        const std::string_view id = unicode::trim_whitespace(conversation_id);
        json::Ordered out;
        if (!turns) {
            out = TRY(types::to_json(TRY(store.conversation(id))));
        } else {
            // A page of the newest turns, and how many messages come before it.
            const store::RuvekConversationPage page = TRY(store.conversation_page(
                id, *turns, before ? std::optional<std::string_view>(*before) : std::nullopt));
            out = TRY(types::to_json(page.view));
            out["olderMessages"] = page.older_messages;
        }
        // What the conversation answers from, for the choice beside Send.
        out["knowledge"] = knowledge_settings_json(TRY(store.conversation_knowledge(id)));
        return out;
    });
}

Result<json::Ordered> create_ruvek_conversation(RuvekCommandState& state, std::shared_ptr<dispatcher::AppHandle> app,
                                                types::RuvekCreateConversationInput input) {
    auto summary = TRY(state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) {
        return store.create_conversation(input.title);
    }));
    // Every window's list shows it, not only the one that made it.
    announce_conversation_change(app.get(), summary.conversation_id, "created");
    return types::to_json(summary);
}

Result<std::optional<RouteModelChange>> correct_route_model(RuvekStore& store) {
    return store::correct_route_model(store.connection(), store.owner_account_ref());
}

namespace {

template <class T>
Result<T> settings_input(const json::Value& value) {
    auto read = dispatcher::read_value<T>(value);
    if (!read) return fail(dispatcher::invalid_args_sentence("update_ruvek_runtime_settings", "input", read.error()));
    return std::move(*read);
}

// The longest answer the account's model can give: the built-in model's
// context where it runs, else the ceiling for a context the program does
// not know (the provider refuses beyond its model's own).
std::pair<std::int64_t, bool> answer_ceiling(RuvekCommandState& state, const types::RuvekProviderState& provider) {
    if (provider.method == vault::BUILT_IN_MODEL_PROVIDER) {
        if (auto active = local_model::active_model(state.workspace_root()); active && active->spec.context_tokens > 0)
            return {static_cast<std::int64_t>(active->spec.context_tokens), true};
    }
    return {types::UNKNOWN_CONTEXT_MAX_OUTPUT_TOKENS, false};
}

// A local model's context by its id: an added file's or a catalog entry's.
std::optional<std::int64_t> local_context(const std::filesystem::path& root, std::string_view id) {
    if (auto added = local_model::added_model(root, id)) return local_model::engine_context_tokens(*added);
    if (auto spec = local_model::spec(root, id); spec && spec->context_tokens > 0) return spec->context_tokens;
    return std::nullopt;
}

}  // namespace

knowledge_context::ModelRoom model_room(RuvekCommandState& state, const types::RuvekProviderState& provider,
                                        std::string_view model, std::optional<std::int64_t> answer_tokens) {
    knowledge_context::ModelRoom room;
    room.answer_tokens = answer_tokens;
    if (provider.method != vault::BUILT_IN_MODEL_PROVIDER) return room;
    std::optional<std::int64_t> context = model.empty() ? std::nullopt : local_context(state.workspace_root(), model);
    const bool own_model = context.has_value();
    if (!context) {
        const auto [ceiling, known] = answer_ceiling(state, provider);
        if (known) context = ceiling;
    }
    if (context && *context > 0)
        room.context_tokens = static_cast<std::uint32_t>(std::min<std::int64_t>(*context, UINT32_MAX));
    // Counted with the model's own tokenizer: a byte estimate hands a model
    // whose tokens hold few bytes more than its context holds.
    std::optional<std::filesystem::path> file;
    if (!own_model) {
        if (auto active = local_engine::active_config(state.workspace_root())) file = active->model_path;
    } else if (auto chosen = local_engine::model_config(state.workspace_root(), model); chosen && *chosen) {
        file = (*chosen)->model_path;
    }
    // A model whose file cannot be counted now is taken at a token a byte
    // (tokens_of), never at the estimate made for models elsewhere.
    room.count_tokens = [path = std::move(file)](std::string_view text) -> std::optional<std::size_t> {
        if (!path) return std::nullopt;
        auto counted = local_engine::count_tokens(*path, text);
        return counted ? std::optional<std::size_t>(*counted) : std::nullopt;
    };
    return room;
}

namespace {

// `conversation_model`: the local model a conversation runs on instead of
// the account's, whose context then bounds the answer.
Result<types::GenerationSettings> checked_input(RuvekCommandState& state, RuvekStore& store,
                                                const json::Value& temperature, const json::Value& top_p,
                                                const json::Value& max_output_tokens,
                                                const std::optional<std::string>& conversation_model = std::nullopt) {
    const types::RuvekProviderState provider = TRY(store.provider_state());
    auto [ceiling, known] = answer_ceiling(state, provider);
    if (conversation_model && provider.method == vault::BUILT_IN_MODEL_PROVIDER) {
        if (auto own = local_context(state.workspace_root(), *conversation_model)) {
            ceiling = *own;
            known = true;
        }
    }
    return types::checked_generation({temperature, top_p, max_output_tokens}, ceiling, known);
}

bool all_sent(const json::Value& input) {
    return input.contains("temperature") && input.contains("topP") && input.contains("maxOutputTokens");
}

// A sampling key the caller left out keeps its stored value, unchecked (a
// caller that predates these keys leaves them as they are); a null one
// clears it.
types::GenerationSettings kept_where_absent(const json::Value& input, types::GenerationSettings checked,
                                            const types::GenerationSettings& stored) {
    if (!input.contains("temperature")) checked.temperature = stored.temperature;
    if (!input.contains("topP")) checked.top_p = stored.top_p;
    if (!input.contains("maxOutputTokens")) checked.max_output_tokens = stored.max_output_tokens;
    return checked;
}

Result<json::Ordered> update_conversation_generation(RuvekCommandState& state, const json::Value& value,
                                                     types::RuvekConversationGenerationInput input) {
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        const std::string_view id = unicode::trim_whitespace(input.conversation_id);
        const bool sampling =
            value.contains("temperature") || value.contains("topP") || value.contains("maxOutputTokens");
        // Every value is checked before either is written, a length
        // against the model the conversation will run on.
        std::optional<types::GenerationSettings> values;
        if (sampling || !value.contains("model")) {
            const auto summary = TRY(store.conversation_summary(id));
            std::optional<std::string> model = summary.model;
            if (value.contains("model"))
                model = input.model.is_string() ? std::optional<std::string>(input.model.get<std::string>())
                                                : std::nullopt;
            values = TRY(checked_input(state, store, input.temperature, input.top_p, input.max_output_tokens, model));
            if (!all_sent(value)) values = kept_where_absent(value, *values, summary.generation);
        }
        if (value.contains("model")) {
            if (!input.model.is_null() && !input.model.is_string())
                return fail("A conversation's model is a model id, or null for the account's choice.");
            std::optional<std::string> model;
            if (input.model.is_string()) model = input.model.get<std::string>();
            auto summary = TRY(store.set_conversation_model(id, model));
            if (!values) return types::to_json(summary);
        }
        return types::to_json(TRY(store.set_conversation_generation(id, *values)));
    });
}

}  // namespace

Result<json::Ordered> read_ruvek_runtime_snapshot(RuvekCommandState& state) {
    // The chat's poll: never behind an account change or a long fence.
    return state.with_current_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        // The chat's model picker starts on a model the route can run.
        auto changed = TRY(correct_route_model(store));
        // The provider check's own correction, said here once.
        auto kept = store::take_unshown_route_model_change(store.owner_account_ref());
        if (!changed) changed = std::move(kept);
        auto snapshot = TRY(store.snapshot());
        json::Ordered out = TRY(types::to_json(snapshot));
        if (changed)
            out["modelChange"] =
                json::Ordered{{"from", changed->from}, {"to", changed->to}, {"provenByCheck", changed->proven}};
        // What the settings panels say beside each sampling field, and the
        // longest answer the model can give.
        out["generationNotes"] = provider::to_json(
            provider::generation_notes(snapshot.provider.provider, snapshot.provider.method, snapshot.settings.model));
        out["maxOutputTokensCeiling"] = answer_ceiling(state, snapshot.provider).first;
        // The conversation the chat last had open in this account, if one was kept.
        const std::optional<std::string> open = TRY(store.open_conversation());
        out["openConversationId"] = open ? json::Ordered(*open) : json::Ordered(nullptr);
        // What a new conversation answers from: the account's default.
        out["knowledge"] = knowledge_settings_json(TRY(store.default_knowledge()));
        return out;
    });
}

Result<json::Ordered> update_ruvek_identity(RuvekCommandState& state, store::RuvekIdentityUpdate input) {
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        auto identity = TRY(store.update_identity(input));
        return types::to_json(identity);
    });
}


Result<json::Ordered> update_ruvek_runtime_settings(RuvekCommandState& state, json::Value value) {
    if (value.is_object() && value.contains("conversationId"))
        return update_conversation_generation(state, value,
                                              TRY(settings_input<types::RuvekConversationGenerationInput>(value)));
    types::RuvekRuntimeSettingsCommandInput input = TRY(settings_input<types::RuvekRuntimeSettingsCommandInput>(value));
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        const types::RuvekProviderState provider = TRY(store.provider_state());
        const auto models = TRY(store.provider_models());
        // The model is checked before any limit, so an unknown model is the
        // one error reported.
        TRY(model_catalog::validate_model_selection(provider, models, input.model, input.allow_custom_model));
        // While a command-line runtime is the core provider its model is
        // changed only in the provider setup, where it is verified.
        const bool runtime = provider.method == "runtime";
        std::string model = input.model;
        if (runtime) {
            if (input.model != provider.model) return fail(std::string(RUNTIME_MODEL_LOCKED));
            model = TRY(store.settings()).model;
        }
        store::RuvekRuntimeSettingsUpdate update;
        update.model = std::move(model);
        update.max_context_messages = input.max_context_messages;
        update.iteration_limit = input.iteration_limit;
        update.tool_batch_limit = input.tool_batch_limit;
        update.tool_concurrency = input.tool_concurrency;
        update.tool_timeout_seconds = input.tool_timeout_seconds;
        update.provider_timeout_seconds = input.provider_timeout_seconds;
        update.run_timeout_seconds = input.run_timeout_seconds;
        update.no_progress_repeat_limit = input.no_progress_repeat_limit;
        update.invalid_tool_retry_limit = input.invalid_tool_retry_limit;
        update.malformed_args_retry_limit = input.malformed_args_retry_limit;
        update.context_recent_iterations = input.context_recent_iterations;
        update.context_tool_output_chars = input.context_tool_output_chars;
        update.mutating_approval_mode = input.mutating_approval_mode;
        update.generation = TRY(checked_input(state, store, input.temperature, input.top_p, input.max_output_tokens));
        if (!all_sent(value))
            update.generation = kept_where_absent(value, update.generation, TRY(store.settings()).generation);
        types::RuvekRuntimeSettings saved = TRY(store.update_settings(update));
        if (runtime) saved.model = provider.model;
        return types::to_json(saved);
    });
}

Result<json::Ordered> set_ruvek_tool_permission(RuvekCommandState& state, types::RuvekToolPermissionUpdate input) {
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        auto permission = TRY(store.set_tool_permission(input));
        return types::to_json(permission);
    });
}

Result<json::Ordered> list_ruvek_models(RuvekCommandState& state) {
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        const auto models = TRY(store.provider_models());
        json::Ordered out = json::Ordered::array();
        for (const auto& model : models) out.push_back(json::Ordered(model));
        return out;
    });
}

Result<json::Ordered> cancel_ruvek_run(RuvekCommandState& state, std::string run_id) {
    // The chat's Stop: never behind an account change or a long fence.
    return state.with_current_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        auto run = TRY(store.cancel_run(unicode::trim_whitespace(run_id)));
        return types::to_json(run);
    });
}

}  // namespace talix::ruvek::commands
