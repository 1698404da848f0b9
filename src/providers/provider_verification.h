// The live check of a stored provider credential: one authenticated request
// to a fixed endpoint of the provider (a model catalog, or for ChatGPT
// sign-in the Codex response audience), then one tiny chat request so that
// inference itself is proven (or, after the audience check, a model
// discovery). Writes nothing; every text it returns is screened for secrets.
// Blocking, holds no lock and no storage: any thread, concurrently.
//
// The API hosts are settings: TALIX_OPENAI_API_URL, TALIX_ANTHROPIC_API_URL,
// TALIX_GEMINI_API_URL, TALIX_OPENROUTER_API_URL, TALIX_XAI_API_URL and
// TALIX_CHATGPT_BACKEND_URL (origins without a path), each with its
// TALIX_<SERVICE>_CA_FILE of extra authorities to trust.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "providers/provider_state.h"
#include "ruvek/model_catalog/provider_model.h"

namespace talix::providers {

using ruvek::model_catalog::ProviderModel;

inline constexpr std::string_view VERIFICATION_USER_AGENT = "TALIX-OS/0.1";
inline constexpr std::string_view CODEX_VERIFICATION_MODEL = "gpt-5.6-luna";
inline constexpr std::string_view TEST_PROMPT = "Reply with only the word ok.";
inline constexpr std::string_view NO_VERIFICATION_ENDPOINT =
    "Credential is stored, but this provider has no safe live verification endpoint configured. TALIX Core remains "
    "unavailable.";
inline constexpr std::string_view NO_TEXT_MODEL =
    "Model discovery succeeded, but no text model could be selected for an authenticated response check.";

// Added to a passed check's message when the model discovery after it ran
// out of the check's time, with the time in seconds: the list shown may be
// short.
inline constexpr std::string_view MODEL_DISCOVERY_TIMED_OUT_PREFIX =
    "The model list may be incomplete: model discovery did not answer within";

struct ProviderCheckResult {
    std::string provider;
    bool ok = false;
    std::string status;
    std::size_t model_count = 0;
    std::vector<ProviderModel> models;
    std::string message;
    std::string checked_at;
    std::optional<std::string> credential_ref;
    // A model server's check: the model it ran and whether the server said
    // that model reads images (none: it said nothing). Not shown.
    std::string checked_model;
    std::optional<bool> checked_model_reads_images;
};

// "provider", "ok", "status", "modelCount", "models", "message",
// "checkedAt", "credentialRef" (null when absent).
void to_json(json::Ordered& out, const ProviderCheckResult& result);

// One provider service as the checks reach it.
struct VerificationEndpoint {
    std::string origin;               // "https://host[:port]", no path
    std::filesystem::path extra_ca;   // extra authorities to trust; empty for none
};

// How long the test prompt may take: a provider that accepts the request
// and then stays silent must not hold the check for the provider client's
// default five minutes. The first request has its own 20 seconds.
inline constexpr std::chrono::seconds TEST_PROMPT_TIMEOUT{60};

struct VerificationSettings {
    VerificationEndpoint openrouter{"https://openrouter.ai", {}};
    VerificationEndpoint anthropic{"https://api.anthropic.com", {}};
    VerificationEndpoint gemini{"https://generativelanguage.googleapis.com", {}};
    VerificationEndpoint openai{"https://api.openai.com", {}};
    VerificationEndpoint chatgpt{"https://chatgpt.com", {}};
    VerificationEndpoint xai{"https://api.x.ai", {}};
    std::chrono::milliseconds test_prompt_timeout{TEST_PROMPT_TIMEOUT};
};

// The defaults above with each origin and CA file the environment names.
[[nodiscard]] VerificationSettings verification_settings_from_environment();

// The check of `state`'s provider and method with `secret`. An error only
// when the check cannot be carried out (client, network, body, headers,
// test client); every answer of the provider is a result.
[[nodiscard]] Result<ProviderCheckResult> verify_provider_live(const ProviderSetupState& state,
                                                               std::string_view credential_ref,
                                                               std::string_view secret);
[[nodiscard]] Result<ProviderCheckResult> verify_provider_live(const ProviderSetupState& state,
                                                               std::string_view credential_ref,
                                                               std::string_view secret,
                                                               const VerificationSettings& settings);

// The discovered models of a catalog reply ("data", else "models"), made
// with `auth_mode`; anything unreadable gives none.
[[nodiscard]] std::vector<ProviderModel> classify_provider_verification_response(std::string_view body,
                                                                                 std::string_view auth_mode);

// The provider's own error sentence of a JSON body: the first present of
// /error/message, /response/error/message, "message", "detail", when it is
// a text not blank (trimmed).
[[nodiscard]] std::optional<std::string> verification_error_detail(const json::Value& body);

// Whether a reported model identity is 1 to 160 bytes of letters, digits
// and "-", ".", "/", ":", "_".
[[nodiscard]] bool usable_model_identity(const std::optional<std::string>& reported);

[[nodiscard]] std::string provider_inference_message(std::string_view requested,
                                                     const std::optional<std::string>& reported);

// Marks the requested model execution-ready when the provider reported it
// as the model that answered; otherwise clears every mark.
void apply_provider_inference_evidence(std::vector<ProviderModel>& models, std::string_view requested,
                                       const std::optional<std::string>& reported);

}  // namespace talix::providers
