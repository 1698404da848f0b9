#include "providers/provider_verification.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.h"
#include "common/ids.h"
#include "net/extra_trust.h"
#include "providers/oauth/settings.h"
#include "ruvek/model_catalog/catalog.h"
#include "ruvek/provider/client.h"
#include "ruvek/provider/http_exchange.h"
#include "ruvek/provider/openai_codex.h"
#include "ruvek/provider/redact.h"

namespace talix::providers {
namespace {

using ruvek::provider::redact_sensitive;

enum class TargetKind { catalog, platform_catalog, response_audience };
enum class Auth { bearer, anthropic, gemini };

struct Target {
    TargetKind kind;
    Auth auth;
    std::string path;
    std::string label;
    const VerificationEndpoint* endpoint;
};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::optional<Target> choose_target(std::string_view lowered, std::string_view method,
                                    const VerificationSettings& settings) {
    if (contains(lowered, "openrouter"))
        return Target{TargetKind::catalog, Auth::bearer, "/api/v1/models", "OpenRouter API model catalog",
                      &settings.openrouter};
    if (contains(lowered, "anthropic"))
        return Target{TargetKind::catalog, Auth::anthropic, "/v1/models?limit=1", "Anthropic API model catalog",
                      &settings.anthropic};
    if (contains(lowered, "gemini") || contains(lowered, "google"))
        return Target{TargetKind::catalog, Auth::gemini, "/v1beta/models", "Gemini API model catalog",
                      &settings.gemini};
    if (contains(lowered, "openai") || contains(lowered, "codex")) {
        if (method == "oauth")
            return Target{TargetKind::response_audience, Auth::bearer, "/backend-api/codex/responses",
                          "OpenAI ChatGPT/Codex response audience", &settings.chatgpt};
        return Target{TargetKind::platform_catalog, Auth::bearer, "/v1/models", "OpenAI API platform model catalog",
                      &settings.openai};
    }
    if (contains(lowered, "xai") || contains(lowered, "grok"))
        return Target{TargetKind::catalog, Auth::bearer, "/v1/models", "xAI API model catalog", &settings.xai};
    return std::nullopt;
}

ruvek::provider::ProviderEndpoints client_endpoints(const VerificationSettings& settings,
                                                    const VerificationEndpoint& used) {
    ruvek::provider::ProviderEndpoints endpoints;
    endpoints.openai = settings.openai.origin + "/v1";
    endpoints.openrouter = settings.openrouter.origin + "/api/v1";
    endpoints.grok = settings.xai.origin + "/v1";
    endpoints.anthropic = settings.anthropic.origin + "/v1";
    endpoints.gemini = settings.gemini.origin + "/v1beta";
    endpoints.chatgpt_backend = settings.chatgpt.origin + "/backend-api/codex";
    endpoints.extra_ca_file = used.extra_ca;
    endpoints.trusted_xai_domain = oauth::xai_trusted_domain();
    return endpoints;
}

void read_endpoint(VerificationEndpoint& endpoint, const char* url_variable, const char* ca_variable) {
    if (const char* url = std::getenv(url_variable); url != nullptr && *url != '\0') {
        endpoint.origin = url;
        while (endpoint.origin.ends_with('/')) endpoint.origin.pop_back();
    }
    if (const char* ca = std::getenv(ca_variable); ca != nullptr && *ca != '\0') endpoint.extra_ca = ca;
}

std::optional<std::string> detail_of(std::string_view body) {
    if (auto value = json::parse_strict(body); value)
        if (auto detail = verification_error_detail(*value)) return detail;
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t end = body.find('\n', start);
        std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = unicode::trim_whitespace(line);
        if (line.starts_with("data:")) {
            if (auto value = json::parse_strict(unicode::trim_whitespace(line.substr(5))); value)
                if (auto detail = verification_error_detail(*value)) return detail;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::string failure_message(std::string_view lowered, std::string_view method, const Target& target,
                            const std::string& url, long status, std::string_view body) {
    std::string detail;
    if (auto found = detail_of(body)) {
        const std::string redacted = redact_sensitive(*found);
        if (!unicode::trim_whitespace(redacted).empty()) detail = " Provider detail: " + redacted + ".";
    }
    const bool openai = contains(lowered, "openai") || contains(lowered, "codex");
    if (openai && target.kind == TargetKind::response_audience)
        return fmt::format(
            "OpenAI OAuth verification failed against the ChatGPT/Codex response audience ({}) with HTTP {}.{} This "
            "audience requires a ChatGPT subscription OAuth credential; no API-platform or API-key fallback was "
            "attempted. TALIX Core remains unavailable.",
            url, status, detail);
    if (openai && target.kind == TargetKind::platform_catalog)
        return fmt::format(
            "OpenAI API-key verification failed against the API platform model catalog ({}) with HTTP {}.{} This "
            "endpoint requires an API key; no ChatGPT OAuth fallback was attempted. TALIX Core remains unavailable.",
            url, status, detail);
    if (method == "oauth" && (contains(lowered, "xai") || contains(lowered, "grok")) &&
        (status == 401 || status == 403))
        return fmt::format(
            "xAI is connected for sign-in, but not authorised for model execution (HTTP {}).{} Grant API execution "
            "access for this xAI account or connect an xAI API key. TALIX Core remains unavailable.",
            status, detail);
    return fmt::format("Provider live verification failed against {} ({}) with HTTP {}.{} TALIX Core remains unavailable.",
                       target.label, url, status, detail);
}

bool is_text_model(const std::string& id) {
    const std::string lowered = unicode::ascii_lower(id);
    const bool family = contains(lowered, "gpt") || contains(lowered, "claude") || contains(lowered, "gemini") ||
                        contains(lowered, "grok");
    for (const char* excluded : {"embedding", "image", "audio", "tts", "transcrib", "moderation"})
        if (contains(lowered, excluded)) return false;
    return family;
}

std::optional<std::string> choose_test_model(const ProviderSetupState& state,
                                             const std::vector<ProviderModel>& discovered) {
    for (const ProviderModel& preferred : ruvek::model_catalog::models_for_auth_mode(state.provider, state.method))
        for (const ProviderModel& model : discovered)
            if (model.model_id == preferred.model_id) return preferred.model_id;
    for (const ProviderModel& model : discovered)
        if (is_text_model(model.model_id)) return model.model_id;
    return std::nullopt;
}

bool answered_plainly(const ruvek::types::ProviderChatResponse& response) {
    return response.content && !unicode::trim_whitespace(*response.content).empty() && response.tool_calls.empty();
}

// The sentence added when model discovery ran out of its time.
std::string model_discovery_timed_out(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    const std::string seconds =
        ms % 1000 == 0 ? fmt::format("{}", ms / 1000) : fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0);
    return fmt::format("{} {} {}.", MODEL_DISCOVERY_TIMED_OUT_PREFIX, seconds, ms == 1000 ? "second" : "seconds");
}

}  // namespace

void to_json(json::Ordered& out, const ProviderCheckResult& v) {
    out = json::Ordered::object();
    out["provider"] = v.provider;
    out["ok"] = v.ok;
    out["status"] = v.status;
    out["modelCount"] = v.model_count;
    json::Ordered models = json::Ordered::array();
    for (const ProviderModel& model : v.models) {
        json::Ordered entry;
        to_json(entry, model);
        models.push_back(std::move(entry));
    }
    out["models"] = std::move(models);
    out["message"] = v.message;
    out["checkedAt"] = v.checked_at;
    out["credentialRef"] = json::or_null(v.credential_ref);
}

VerificationSettings verification_settings_from_environment() {
    VerificationSettings settings;
    read_endpoint(settings.openrouter, "TALIX_OPENROUTER_API_URL", "TALIX_OPENROUTER_API_CA_FILE");
    read_endpoint(settings.anthropic, "TALIX_ANTHROPIC_API_URL", "TALIX_ANTHROPIC_API_CA_FILE");
    read_endpoint(settings.gemini, "TALIX_GEMINI_API_URL", "TALIX_GEMINI_API_CA_FILE");
    read_endpoint(settings.openai, "TALIX_OPENAI_API_URL", "TALIX_OPENAI_API_CA_FILE");
    read_endpoint(settings.chatgpt, "TALIX_CHATGPT_BACKEND_URL", "TALIX_CHATGPT_BACKEND_CA_FILE");
    read_endpoint(settings.xai, "TALIX_XAI_API_URL", "TALIX_XAI_API_CA_FILE");
    return settings;
}

std::vector<ProviderModel> classify_provider_verification_response(std::string_view body, std::string_view auth_mode) {
    std::vector<ProviderModel> models;
    auto value = json::parse_strict(body);
    if (!value || !value->is_object()) return models;
    const json::Value* list = nullptr;
    if (auto data = value->find("data"); data != value->end())
        list = &*data;
    else if (auto named = value->find("models"); named != value->end())
        list = &*named;
    if (list == nullptr || !list->is_array()) return models;
    for (const json::Value& item : *list) {
        if (!item.is_object()) continue;
        const json::Value* id_value = nullptr;
        for (const char* key : {"id", "slug", "name"})
            if (auto found = item.find(key); found != item.end()) {
                id_value = &*found;
                break;
            }
        if (id_value == nullptr || !id_value->is_string()) continue;
        const std::string raw(unicode::trim_whitespace(id_value->get_ref<const std::string&>()));
        std::string id = raw;
        if (std::string_view(id).starts_with("models/")) id = std::string(unicode::trim_whitespace(id.substr(7)));
        if (id.empty()) continue;
        std::string label = id;
        for (const char* key : {"display_name", "displayName", "name"})
            if (auto found = item.find(key); found != item.end()) {
                if (found->is_string()) {
                    const std::string text(unicode::trim_whitespace(found->get_ref<const std::string&>()));
                    if (!text.empty() && text != raw) label = text;
                }
                break;
            }
        models.push_back(ProviderModel::discovered(id, label, std::string(auth_mode)));
    }
    return models;
}

std::optional<std::string> verification_error_detail(const json::Value& body) {
    const json::Value* found = nullptr;
    for (const char* pointer : {"/error/message", "/response/error/message"}) {
        const json::Value::json_pointer at(pointer);
        if (body.contains(at)) {
            found = &body.at(at);
            break;
        }
    }
    if (found == nullptr && body.is_object())
        for (const char* key : {"message", "detail"})
            if (auto member = body.find(key); member != body.end()) {
                found = &*member;
                break;
            }
    if (found == nullptr || !found->is_string()) return std::nullopt;
    const std::string_view text = unicode::trim_whitespace(found->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

bool usable_model_identity(const std::optional<std::string>& reported) {
    if (!reported || reported->empty() || reported->size() > 160) return false;
    for (const char c : *reported) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string provider_inference_message(std::string_view requested, const std::optional<std::string>& reported) {
    if (usable_model_identity(reported) && *reported == requested)
        return fmt::format("Authenticated response verified with {}. Other catalog models remain untested.", requested);
    if (usable_model_identity(reported))
        return fmt::format(
            "Authenticated response received for a request using {}. The provider reported a different model "
            "identity; the requested model's identity is not verified.",
            requested);
    return fmt::format(
        "Authenticated response received for a request using {}. The provider did not report a usable model "
        "identity; model identity remains unverified.",
        requested);
}

void apply_provider_inference_evidence(std::vector<ProviderModel>& models, std::string_view requested,
                                       const std::optional<std::string>& reported) {
    const bool proven = usable_model_identity(reported) && *reported == requested;
    for (ProviderModel& model : models) model.execution_ready = proven && model.model_id == requested;
}

Result<ProviderCheckResult> verify_provider_live(const ProviderSetupState& state, std::string_view credential_ref,
                                                 std::string_view secret) {
    return verify_provider_live(state, credential_ref, secret, verification_settings_from_environment());
}

Result<ProviderCheckResult> verify_provider_live(const ProviderSetupState& state, std::string_view credential_ref,
                                                 std::string_view secret, const VerificationSettings& settings) {
    const std::string lowered = unicode::ascii_lower(state.provider);
    ProviderCheckResult result;
    result.provider = state.provider;
    result.credential_ref = std::string(credential_ref);
    result.status = PROVIDER_STORED_UNVERIFIED;

    const auto target = choose_target(lowered, state.method, settings);
    if (!target) {
        result.message = std::string(NO_VERIFICATION_ENDPOINT);
        result.checked_at = now_rfc3339();
        return result;
    }

    const VerificationEndpoint& endpoint = *target->endpoint;
    const std::string url = endpoint.origin + target->path;
    std::unique_ptr<net::ExtraTrust> trust;
    if (!ruvek::provider::acceptable_provider_url(url))
        return fail("Unable to create provider verification client: the " + target->label +
                    " address must use https, or http to this computer only");
    if (!endpoint.extra_ca.empty()) {
        auto loaded = net::ExtraTrust::load(endpoint.extra_ca);
        if (!loaded) return fail("Unable to create provider verification client: " + loaded.error());
        trust = std::make_unique<net::ExtraTrust>(std::move(*loaded));
    }

    ruvek::provider::HttpCall call;
    call.url = url;
    call.post = target->kind == TargetKind::response_audience;
    call.headers.push_back("User-Agent: " + std::string(VERIFICATION_USER_AGENT));
    switch (target->auth) {
        case Auth::bearer:
            call.headers.push_back("Authorization: Bearer " + std::string(secret));
            break;
        case Auth::anthropic:
            call.headers.push_back("x-api-key: " + std::string(secret));
            call.headers.push_back("anthropic-version: 2023-06-01");
            break;
        case Auth::gemini:
            call.headers.push_back("x-goog-api-key: " + std::string(secret));
            break;
    }
    if (target->kind == TargetKind::response_audience) {
        const auto headers =
            TRY(ruvek::provider::openai_codex_headers(ruvek::provider::openai_chatgpt_account_id(secret)));
        for (const auto& [name, value] : headers) call.headers.push_back(name + ": " + value);
        call.body = ruvek::provider::openai_codex_verification_payload().dump();
    }
    ruvek::provider::HttpLimits limits;
    limits.timeout = std::chrono::seconds(20);
    limits.max_body_bytes = 16 * 1024 * 1024;
    limits.extra_trust = trust.get();
    auto reply = ruvek::provider::http_exchange(call, limits, target->label);
    if (!reply)
        return fail("Unable to reach " + target->label + " at " + url + ": " + redact_sensitive(reply.error(), {std::string(secret)}));

    const bool success_status = reply->status >= 200 && reply->status <= 299;
    std::optional<std::string> reported;
    if (target->kind == TargetKind::response_audience) {
        if (success_status) {
            auto parsed = ruvek::provider::parse_openai_codex_stream(CODEX_VERIFICATION_MODEL, reply->body);
            if (parsed && answered_plainly(*parsed)) {
                reported = parsed->reported_model;
                ProviderModel model = ProviderModel::discovered(std::string(CODEX_VERIFICATION_MODEL),
                                                                std::string(CODEX_VERIFICATION_MODEL), "oauth");
                model.execution_ready = usable_model_identity(reported) && *reported == CODEX_VERIFICATION_MODEL;
                result.models.push_back(std::move(model));
            }
        }
    } else {
        result.models = classify_provider_verification_response(reply->body, state.method);
    }
    result.ok = success_status && !result.models.empty();
    result.model_count = result.models.size();
    result.checked_at = now_rfc3339();

    if (!result.ok) {
        result.message = failure_message(lowered, state.method, *target, url, reply->status, reply->body);
    } else if (target->kind == TargetKind::response_audience) {
        result.status = PROVIDER_VERIFIED;
        result.message = provider_inference_message(CODEX_VERIFICATION_MODEL, reported);
        // Discovery shows the account its real model list; a failure only
        // leaves the one verified entry.
        if (auto client = ruvek::provider::TalixProviderClient::verification_client(
                state.provider, state.method, secret, client_endpoints(settings, endpoint))) {
            // Bounded like the check's own second request, not by the
            // client's five minutes; running out is said in the message.
            client->request_timeout = settings.test_prompt_timeout;
            const auto started = std::chrono::steady_clock::now();
            auto discovered = client->discover_provider_models();
            if (std::chrono::steady_clock::now() - started >= settings.test_prompt_timeout)
                result.message += " " + model_discovery_timed_out(settings.test_prompt_timeout);
            if (!discovered) {
                std::fprintf(stderr, "talix: model catalog discovery after verification failed: %s\n",
                             redact_sensitive(discovered.error(), {std::string(secret)}).c_str());
            } else if (!discovered->empty()) {
                for (ProviderModel& model : *discovered) {
                    bool ready = false;
                    for (const ProviderModel& before : result.models)
                        if (before.execution_ready && before.model_id == model.model_id) ready = true;
                    model.execution_ready = ready;
                }
                result.models = std::move(*discovered);
                result.model_count = result.models.size();
            }
        }
    } else {
        result.status = PROVIDER_VERIFIED;
        const auto model = choose_test_model(state, result.models);
        if (!model) {
            result.ok = false;
            result.status = PROVIDER_STORED_UNVERIFIED;
            result.message = std::string(NO_TEXT_MODEL);
        } else {
            auto client = TRY(ruvek::provider::TalixProviderClient::verification_client(
                state.provider, state.method, secret, client_endpoints(settings, endpoint)));
            // A time-out is one more way for the prompt to fail: same sentence.
            client.request_timeout = settings.test_prompt_timeout;
            ruvek::types::ProviderChatRequest request;
            request.model = *model;
            ruvek::types::ProviderMessage message;
            message.role = "user";
            message.content = std::string(TEST_PROMPT);
            request.messages.push_back(std::move(message));
            auto answer = client.complete(request);
            if (answer && answered_plainly(*answer)) {
                apply_provider_inference_evidence(result.models, *model, answer->reported_model);
                for (ProviderModel& entry : result.models)
                    if (entry.model_id == *model) entry.origin = ruvek::model_catalog::ORIGIN_PROVIDER_CHECK;
                result.message = provider_inference_message(*model, answer->reported_model);
            } else {
                result.ok = false;
                result.status = PROVIDER_STORED_UNVERIFIED;
                result.message = fmt::format(
                    "Model discovery succeeded, but an authenticated response with {} failed. Check model access, "
                    "quota and provider settings, then verify again.",
                    *model);
            }
        }
    }
    result.message = redact_sensitive(result.message, {std::string(secret)});
    return result;
}

}  // namespace talix::providers
