// The rules of Velmarr's native routes: which model a coding-agent route or
// the account's provider would run, why a coding-agent runtime cannot run
// now, and the entries of the native runtime picker (the provider first,
// then Claude Code, Codex, Grok CLI and Dizido). Pure functions over probes
// and the provider's state and catalog; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/types/provider_state.h"
#include "velmarr/backends/discovery.h"

namespace talix::velmarr {

// The machine prefix of a sentence already worded for the user.
inline constexpr std::string_view NATIVE_RUNTIME_USER_ERROR = "native_runtime_user_error:";
// A coding-agent route asked to answer without a model; the page shows it
// as it is, since it says what to do.
inline constexpr std::string_view EXPLICIT_MODEL_NEEDED = "Choose an explicit Velmarr model before sending.";

// "Claude Code", "Codex", "Grok CLI", "Dizido"; "selected" for any other id.
[[nodiscard]] std::string native_runtime_label(std::string_view runtime_id);

// The command that signs a runtime in and the one that proves it.
[[nodiscard]] std::string_view native_fix_command(RuntimeDiscoveryKind kind);
[[nodiscard]] std::string_view native_verify_command(RuntimeDiscoveryKind kind);

// The model of a coding-agent route: an explicit, non-blank model id that
// the catalog gives to `runtime_id` ("claude-code", "codex", "grok-cli"),
// returned unchanged. Errors: "Choose an explicit Velmarr model before
// sending.", "Unsupported Velmarr model route.", "The selected model was not
// listed by this runtime. Refresh the model catalog.".
[[nodiscard]] Result<std::string> selected_native_runtime_model(std::string_view runtime_id,
                                                                const std::optional<std::string>& model_id);

// The provider state's model; a ChatGPT sign-in ("oauth" with a provider
// name holding "openai" or "codex") still on "openai/gpt-4.1-mini" (any
// case) runs "gpt-5.6-luna".
[[nodiscard]] std::string native_provider_model(const ruvek::types::RuvekProviderState& state);

// A requested, non-blank model (trimmed) the provider's catalog accepts,
// else native_provider_model. The catalog check's refusal is the error.
[[nodiscard]] Result<std::string> native_provider_selected_model(
    const ruvek::types::RuvekProviderState& state, const std::vector<ruvek::model_catalog::ProviderModel>& models,
    const std::optional<std::string>& requested);

// Why the runtime cannot run, behind NATIVE_RUNTIME_USER_ERROR: not
// installed, not signed in, or (without `allow_detected`) only detected.
// None when it is installed, signed in and `allow_detected` is set.
[[nodiscard]] std::optional<std::string> native_runtime_availability_error(RuntimeDiscoveryKind kind,
                                                                           const RuntimeProbe& probe,
                                                                           bool allow_detected);

// One entry of the native runtime picker.
struct NativeRuntimeOption {
    std::string id;
    std::string label;
    bool installed = false;
    bool signed_in = false;
    bool execution_available = true;
    bool ready = false;
    std::string state;
    std::string detail;
    std::string fix_command;
    std::string verify_command;
    std::optional<std::string> model_id;
    std::optional<std::string> model_label;
    std::vector<std::string> available_model_ids;
};

// {"id","label","installed","signedIn","executionAvailable","ready","state",
// "detail","fixCommand","verifyCommand","modelId"?,"modelLabel"?,
// "availableModelIds"?}: absent values and an empty list are left out.
[[nodiscard]] json::Ordered native_runtime_option_json(const NativeRuntimeOption& option);

// The provider's entry; `client_builds` says whether a provider client could
// be built from the state and the account's stored credentials.
[[nodiscard]] NativeRuntimeOption provider_runtime_option(const ruvek::types::RuvekProviderState& state,
                                                          const std::vector<ruvek::model_catalog::ProviderModel>& models,
                                                          bool client_builds);

// A coding-agent runtime's entry from its probe; a ready Grok CLI offers
// `grok_model_ids`, or "grok-4.6" and "grok-4.5" when that is empty.
[[nodiscard]] NativeRuntimeOption coding_runtime_option(RuntimeDiscoveryKind kind, const RuntimeProbe& probe,
                                                        const std::vector<std::string>& grok_model_ids);

}  // namespace talix::velmarr
