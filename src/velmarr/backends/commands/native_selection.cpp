#include "velmarr/backends/commands/native_selection.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "ruvek/model_catalog/selection.h"
#include "velmarr/backends/models.h"

namespace talix::velmarr {
namespace {

constexpr std::string_view PROVIDER_NEEDED = "Velmarr needs a connected AI provider. Open Settings to connect and verify one.";
constexpr std::string_view OAUTH_UNUSABLE =
    "Velmarr's connected provider OAuth session is no longer usable. Reconnect it in Settings and try again. No "
    "API-key fallback was attempted.";

std::optional<RuntimeDiscoveryKind> kind_of(std::string_view runtime_id) {
    for (const RuntimeDiscoveryKind kind : DISCOVERY_KINDS)
        if (discovery_id(kind) == runtime_id) return kind;
    return std::nullopt;
}

bool is_verified_status(std::string_view status) {
    return status == "verified" || status == "oauth_connected" || status == "legacy_verified";
}

}  // namespace

std::string native_runtime_label(std::string_view runtime_id) {
    if (const auto kind = kind_of(runtime_id)) return std::string(display_name(*kind));
    return "selected";
}

std::string_view native_fix_command(RuntimeDiscoveryKind kind) {
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode: return "claude auth login";
        case RuntimeDiscoveryKind::Codex: return "codex login --device-auth";
        case RuntimeDiscoveryKind::GrokCli: return "grok login --oauth";
        case RuntimeDiscoveryKind::Dizido: return "dizido setup";
    }
    return "";
}

std::string_view native_verify_command(RuntimeDiscoveryKind kind) {
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode: return "claude auth status";
        case RuntimeDiscoveryKind::Codex: return "codex login status";
        case RuntimeDiscoveryKind::GrokCli: return "grok models";
        case RuntimeDiscoveryKind::Dizido: return "dizido auth list";
    }
    return "";
}

Result<std::string> selected_native_runtime_model(std::string_view runtime_id,
                                                  const std::optional<std::string>& model_id) {
    if (!model_id || unicode::trim_whitespace(*model_id).empty()) return fail(std::string(EXPLICIT_MODEL_NEEDED));
    const auto kind = runtime_from_id(runtime_id);
    if (!kind) return fail("Unsupported Velmarr model route.");
    if (runtime_for_model(*model_id) != kind)
        return fail("The selected model was not listed by this runtime. Refresh the model catalog.");
    return *model_id;
}

std::string native_provider_model(const ruvek::types::RuvekProviderState& state) {
    const std::string provider = unicode::to_lower_full(state.provider);
    const bool chatgpt = state.method == "oauth" && (provider.find("openai") != std::string::npos ||
                                                     provider.find("codex") != std::string::npos);
    if (chatgpt && unicode::ascii_lower(state.model) == "openai/gpt-4.1-mini") return "gpt-5.6-luna";
    return state.model;
}

Result<std::string> native_provider_selected_model(const ruvek::types::RuvekProviderState& state,
                                                   const std::vector<ruvek::model_catalog::ProviderModel>& models,
                                                   const std::optional<std::string>& requested) {
    if (requested) {
        const std::string_view trimmed = unicode::trim_whitespace(*requested);
        if (!trimmed.empty()) {
            TRY(ruvek::model_catalog::validate_model_selection(state, models, trimmed, false));
            return std::string(trimmed);
        }
    }
    return native_provider_model(state);
}

std::optional<std::string> native_runtime_availability_error(RuntimeDiscoveryKind kind, const RuntimeProbe& probe,
                                                             bool allow_detected) {
    const std::string_view name = display_name(kind);
    if (!probe.installed) {
        return fmt::format("{}{} is not installed or not on PATH. Install the official CLI, then run `{}` to verify it.",
                           NATIVE_RUNTIME_USER_ERROR, name, native_verify_command(kind));
    }
    if (!probe.authenticated) {
        return fmt::format("{}{} is installed but not signed in. Run `{}`, then verify with `{}`.",
                           NATIVE_RUNTIME_USER_ERROR, name, native_fix_command(kind), native_verify_command(kind));
    }
    if (!allow_detected) {
        return fmt::format(
            "{}{} is installed and signed in, but this TALIX build can only detect it; execution routing is not "
            "available yet.",
            NATIVE_RUNTIME_USER_ERROR, name);
    }
    return std::nullopt;
}

json::Ordered native_runtime_option_json(const NativeRuntimeOption& option) {
    json::Ordered out = json::Ordered::object();
    out["id"] = option.id;
    out["label"] = option.label;
    out["installed"] = option.installed;
    out["signedIn"] = option.signed_in;
    out["executionAvailable"] = option.execution_available;
    out["ready"] = option.ready;
    out["state"] = option.state;
    out["detail"] = option.detail;
    out["fixCommand"] = option.fix_command;
    out["verifyCommand"] = option.verify_command;
    if (option.model_id) out["modelId"] = *option.model_id;
    if (option.model_label) out["modelLabel"] = *option.model_label;
    if (!option.available_model_ids.empty()) out["availableModelIds"] = option.available_model_ids;
    return out;
}

NativeRuntimeOption provider_runtime_option(const ruvek::types::RuvekProviderState& state,
                                            const std::vector<ruvek::model_catalog::ProviderModel>& models,
                                            bool client_builds) {
    NativeRuntimeOption option;
    option.id = "provider";
    option.label = unicode::trim_whitespace(state.provider).empty() ? "Connected provider" : state.provider;
    const std::string model = native_provider_model(state);
    option.model_id = model;
    option.model_label = model;
    for (const auto& entry : models) {
        if (entry.model_id == model) {
            option.model_label = entry.label;
            break;
        }
    }
    // The models a selection of this route may name: the account's model
    // alone is often not one of them (a built-in default the provider did
    // not list), and the picker would offer nothing it takes.
    for (const auto& entry : models)
        if (entry.selectable && entry.supports(state.method)) option.available_model_ids.push_back(entry.model_id);
    const bool usable = state.configured && state.assistant_available && is_verified_status(state.status) &&
                        client_builds;
    option.installed = state.configured;
    option.signed_in = usable;
    option.ready = usable;
    if (usable) {
        option.state = "ready";
        option.detail = fmt::format("Velmarr can run directly on {}.", state.provider);
    } else if (state.method == "oauth" && state.configured) {
        option.state = "reconnect-required";
        option.detail = OAUTH_UNUSABLE;
    } else {
        option.state = "not-configured";
        option.detail = PROVIDER_NEEDED;
    }
    option.fix_command = "Open Settings > AI Provider and connect the provider again.";
    option.verify_command = "Return to Velmarr and refresh runtime availability.";
    return option;
}

NativeRuntimeOption coding_runtime_option(RuntimeDiscoveryKind kind, const RuntimeProbe& probe,
                                          const std::vector<std::string>& grok_model_ids) {
    NativeRuntimeOption option;
    option.id = std::string(discovery_id(kind));
    option.label = std::string(display_name(kind));
    option.installed = probe.installed;
    option.signed_in = probe.authenticated;
    option.ready = probe.installed && probe.authenticated;
    option.state = option.ready ? "ready" : probe.installed ? "sign-in-required" : "not-installed";
    if (option.ready) {
        option.detail = fmt::format("Velmarr can run on {} with the same identity and memory.", option.label);
    } else {
        const std::string reason = native_runtime_availability_error(kind, probe, true).value_or("");
        std::string_view sentence = reason;
        while (sentence.starts_with(NATIVE_RUNTIME_USER_ERROR)) sentence.remove_prefix(NATIVE_RUNTIME_USER_ERROR.size());
        option.detail = std::string(sentence);
    }
    option.fix_command = std::string(native_fix_command(kind));
    option.verify_command = std::string(native_verify_command(kind));
    // The picker's model labels come from the catalog, as everywhere else.
    auto use_model = [&](std::string_view id) {
        option.model_id = std::string(id);
        option.model_label = model_label(id);
    };
    switch (kind) {
        case RuntimeDiscoveryKind::ClaudeCode: use_model("claude-fable-5"); break;
        case RuntimeDiscoveryKind::Codex: use_model("gpt-5.6-ziz"); break;
        case RuntimeDiscoveryKind::GrokCli:
            if (option.ready) {
                use_model("grok-4.6");
                option.available_model_ids =
                    grok_model_ids.empty() ? std::vector<std::string>{"grok-4.6", "grok-4.5"} : grok_model_ids;
            }
            break;
        case RuntimeDiscoveryKind::Dizido: break;
    }
    return option;
}

}  // namespace talix::velmarr
