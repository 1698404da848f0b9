// The provider client contract every language-model caller speaks, and its
// one production implementation: HTTP routes to OpenAI, OpenRouter, xAI,
// Anthropic, Gemini and (for OpenAI's ChatGPT sign-in) the ChatGPT backend,
// or a local-model or coding-agent runtime back-end. A client belongs to one
// caller at a time; each call blocks its thread for the whole exchange
// (bounded by `request_timeout`). Stream callbacks run on that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "net/extra_trust.h"
#include "ruvek/model_catalog/provider_model.h"
#include "ruvek/provider/backends.h"
#include "ruvek/provider/credential_source.h"
#include "ruvek/provider/oauth_renewal.h"
#include "ruvek/provider/route.h"
#include "ruvek/provider/stream_parsers.h"
#include "ruvek/runtime_provider/runtime_client.h"
#include "ruvek/types/provider_chat.h"
#include "ruvek/types/provider_state.h"

namespace talix::ruvek::provider {

class RuvekProviderClient {
public:
    virtual ~RuvekProviderClient() = default;
    // Nothing while the client's binding is still the one in force.
    [[nodiscard]] virtual Result<void> assert_execution_current() = 0;
    // One non-streamed completion.
    [[nodiscard]] virtual Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request) = 0;
    // Runs `check` before sending and again once the answer is in; a failing
    // check fails the call with its sentence and the answer is dropped.
    // `stop`, when given, is asked while the answer streams in: its failure
    // ends the transfer at once and the call with its sentence (the text
    // already passed to `on_delta` stays with the caller).
    [[nodiscard]] virtual Result<ProviderChatStreamResult> complete_stream_checked(
        const types::ProviderChatRequest& request, const TextDelta& on_delta, const ExecutionCheck& check,
        const ExecutionCheck& stop = {}) = 0;
    // One streamed completion; each piece of answer text goes to `on_delta`.
    [[nodiscard]] virtual Result<ProviderChatStreamResult> complete_stream(const types::ProviderChatRequest& request,
                                                                           const TextDelta& on_delta) = 0;
};

// Where each route is reached. One value for the whole program by default;
// tests and private deployments give their own.
struct ProviderEndpoints {
    std::string openai = "https://api.openai.com/v1";
    std::string openrouter = "https://openrouter.ai/api/v1";
    std::string grok = "https://api.x.ai/v1";
    std::string anthropic = "https://api.anthropic.com/v1";
    std::string gemini = "https://generativelanguage.googleapis.com/v1beta";
    std::string chatgpt_backend = "https://chatgpt.com/backend-api/codex";
    // The base address of the OpenAI-compatible server a client speaks to
    // (set from the saved server, never from a setting).
    std::string openai_compatible;
    // Every xAI token endpoint must be on this domain or below it.
    std::string trusted_xai_domain = "x.ai";
    // Authorities trusted besides the system's roots (empty: none).
    std::filesystem::path extra_ca_file;
};

// The endpoints a run of `provider` signed in with `method` reaches, as the
// program's settings name them: each route's origin from its
// TALIX_<SERVICE>_URL (OPENAI_API, OPENROUTER_API, XAI_API, ANTHROPIC_API,
// GEMINI_API, and CHATGPT_BACKEND for OpenAI sign-ins), the real hosts where
// a setting is absent, and as extra authority the TALIX_<SERVICE>_CA_FILE of
// the one service this provider and method speak to. The same settings the
// provider setup's live check uses, so a run reaches the host that was
// checked.
ProviderEndpoints provider_endpoints_from_settings(std::string_view provider, std::string_view method);

// The provider frozen into a run: what its client is rebuilt from.
struct ProviderRunSnapshot {
    std::string provider;
    std::string method;
    std::optional<std::string> credential_ref;
    std::string model;
};

// How long a model server may take to describe a model.
inline constexpr std::chrono::seconds MODEL_DESCRIPTION_TIMEOUT{5};
// How long a provider may stay silent in one request, by default: before
// it answers, and between two pieces of its answer (a slow model streams for
// as long as it keeps sending).
inline constexpr std::chrono::seconds DEFAULT_PROVIDER_TIMEOUT{300};
// The backstop of one request's whole time: the longest run a user can set.
// A run ends sooner, at its own wall-clock limit.
inline constexpr std::chrono::seconds DEFAULT_PROVIDER_TRANSFER_LIMIT{86'400};
// Largest reply body, streamed or not.
inline constexpr std::size_t DEFAULT_PROVIDER_REPLY_BYTES = 32 * 1024 * 1024;

class TalixProviderClient final : public RuvekProviderClient {
public:
    // For a live check of a secret not yet stored: method "api_key" or
    // "oauth" ("TALIX Core provider method must be api_key or oauth"), a
    // secret not blank ("Provider credential is empty"), a provider with a
    // route (its error unchanged). An OAuth secret is an access token or a
    // whole token payload; OpenAI OAuth goes to the ChatGPT backend with the
    // account id read from the token.
    [[nodiscard]] static Result<TalixProviderClient> verification_client(std::string_view provider,
                                                                         std::string_view method,
                                                                         std::string_view secret);
    [[nodiscard]] static Result<TalixProviderClient> verification_client(std::string_view provider,
                                                                         std::string_view method,
                                                                         std::string_view secret,
                                                                         const ProviderEndpoints& endpoints);

    // The account's client. Refuses a state not ready for execution with
    // "TALIX Core provider has not passed live verification"; then as
    // from_snapshot. Sends nothing.
    [[nodiscard]] static Result<TalixProviderClient> from_state_with_credentials(
        const types::RuvekProviderState& state, std::shared_ptr<RuvekCredentialSource> source,
        const ProviderEndpoints& endpoints = {});

    // A run's client from its frozen provider snapshot.
    [[nodiscard]] static Result<TalixProviderClient> from_run_with_credentials(
        const ProviderRunSnapshot& run, std::shared_ptr<RuvekCredentialSource> source,
        const ProviderEndpoints& endpoints = {});

    // Provider "local": the local model back-end. Method "runtime": the
    // runtime back-end from the binding in the credential reference, with
    // the 300-second limit. Otherwise the HTTP route, its credential loaded
    // through `source` (API keys under TALIX_OS_PROVIDER_SECRET, OAuth
    // payloads under TALIX_OS_PROVIDER_OAUTH_TOKEN, by reference).
    [[nodiscard]] static Result<TalixProviderClient> from_snapshot(const ProviderRunSnapshot& snapshot,
                                                                   std::shared_ptr<RuvekCredentialSource> source,
                                                                   const ProviderEndpoints& endpoints = {});

    // The runtime back-end of a state whose method is "runtime", else
    // "Runtime verification requires a runtime binding".
    [[nodiscard]] static Result<TalixProviderClient> runtime_verification_client(const types::RuvekProviderState& state);

    Result<void> assert_execution_current() override;
    Result<types::ProviderChatResponse> complete(const types::ProviderChatRequest& request) override;
    Result<ProviderChatStreamResult> complete_stream_checked(const types::ProviderChatRequest& request,
                                                             const TextDelta& on_delta, const ExecutionCheck& check,
                                                             const ExecutionCheck& stop = {}) override;
    Result<ProviderChatStreamResult> complete_stream(const types::ProviderChatRequest& request,
                                                     const TextDelta& on_delta) override;

    // The route's live model list: OpenAI's models list for API keys; for
    // ChatGPT OAuth the backend's Codex list, else the Codex tool's cache.
    // For an OpenAI-compatible server its own list, bounded as
    // parse_compatible_models says. Other routes: "Live model discovery is
    // not available for this provider route yet".
    [[nodiscard]] Result<std::vector<model_catalog::ProviderModel>> discover_provider_models();

    // For an OpenAI-compatible server, whether it says `model` reads images:
    // a llama.cpp server's /props, else Ollama's /api/show, each bounded
    // (MODEL_DESCRIPTION_TIMEOUT, MAX_MODEL_DESCRIPTION_BYTES). None when it
    // says nothing either way (another server, an error, no answer in time).
    [[nodiscard]] std::optional<bool> compatible_model_reads_images(std::string_view model);

    // A client of the OpenAI-compatible server at `base_url` (checked as
    // check_compatible_server_address does), with its API key or, when the
    // server needs none, an empty one.
    [[nodiscard]] static Result<TalixProviderClient> compatible_server_client(std::string_view base_url,
                                                                              SecretString key,
                                                                              std::string model = {});

    // The longest silence of the peer in one request (the runtime back-end
    // gets it as its time limit).
    std::chrono::milliseconds request_timeout{DEFAULT_PROVIDER_TIMEOUT};
    // The whole time one HTTP request may take, however steadily the peer
    // sends (a live check sets it to its own limit).
    std::chrono::milliseconds transfer_limit{DEFAULT_PROVIDER_TRANSFER_LIMIT};
    std::size_t max_reply_bytes = DEFAULT_PROVIDER_REPLY_BYTES;
    // Asked while any request of this client runs, also while the peer is
    // silent (every few tens of milliseconds): its failure ends the transfer at once
    // and the call with its sentence. None: nothing is asked.
    ExecutionCheck cancel;

    const std::optional<ProviderRoute>& route() const { return m_route; }
    const std::string& model() const { return m_model; }
    const std::optional<std::string>& chatgpt_account_id() const { return m_account_id; }
    bool uses_chatgpt_backend() const { return m_chatgpt_backend; }

    TalixProviderClient(TalixProviderClient&&) = default;
    TalixProviderClient& operator=(TalixProviderClient&&) = default;

private:
    TalixProviderClient() = default;
    // A client with no route yet: the local or runtime back-end goes in.
    static TalixProviderClient backend_client(const ProviderRunSnapshot& snapshot);
    [[nodiscard]] static Result<TalixProviderClient> runtime_client(const ProviderRunSnapshot& snapshot);
    [[nodiscard]] static Result<TalixProviderClient> http_client(std::string_view provider, std::string_view method,
                                                                 SecretString secret, const ProviderEndpoints& endpoints);

    enum class Mode { plain, stream };
    [[nodiscard]] Result<ProviderChatStreamResult> exchange(const types::ProviderChatRequest& request, Mode mode,
                                                            const TextDelta& on_delta,
                                                            const ExecutionCheck& check = {});
    [[nodiscard]] Result<ProviderChatStreamResult> exchange_once(const types::ProviderChatRequest& request, Mode mode,
                                                                 const TextDelta& on_delta, const ExecutionCheck& check,
                                                                 bool& unauthorized);
    [[nodiscard]] Result<std::vector<model_catalog::ProviderModel>> discover_once(bool& unauthorized);
    [[nodiscard]] Result<void> credential_headers(std::vector<std::string>& headers) const;
    [[nodiscard]] Result<void> renew_if_due();
    std::string who() const;
    std::string base_url() const;
    std::vector<std::string> known_secrets() const;
    HttpLimits limits() const;

    std::optional<ProviderRoute> m_route;
    std::string m_provider;
    std::string m_method;
    std::string m_model;
    bool m_chatgpt_backend = false;
    SecretString m_secret;  // API key, or the access token when m_oauth is unset
    std::optional<OAuthSession> m_oauth;
    std::optional<std::string> m_account_id;
    ProviderEndpoints m_endpoints;
    std::shared_ptr<const net::ExtraTrust> m_trust;
    std::shared_ptr<LocalProviderBackend> m_local;
    std::shared_ptr<runtime_provider::RuntimeProviderClient> m_runtime;
};

// The Codex command-line tool's model cache (models_cache.json under
// CODEX_HOME, else ~/.codex) as discovered models for `auth_mode`; a missing
// or unreadable cache fails with "Unable to read the Codex CLI model cache:
// <reason>".
[[nodiscard]] Result<std::vector<model_catalog::ProviderModel>> codex_cli_provider_models(std::string_view auth_mode);

}  // namespace talix::ruvek::provider
