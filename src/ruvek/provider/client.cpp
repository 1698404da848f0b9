#include "ruvek/provider/client.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "ruvek/provider/compatible_server.h"
#include "ruvek/provider/http_exchange.h"
#include "ruvek/provider/openai_codex.h"
#include "ruvek/provider/redact.h"
#include "ruvek/provider/sse.h"
#include "ruvek/provider/tool_names.h"
#include "ruvek/provider/wire_requests.h"

namespace talix::ruvek::provider {

using model_catalog::ProviderModel;
using types::ProviderChatRequest;
using types::ProviderChatResponse;

namespace {

constexpr std::string_view NOT_VERIFIED = "TALIX Core provider has not passed live verification";
constexpr std::string_view BAD_METHOD = "TALIX Core provider method must be api_key or oauth";
constexpr std::string_view EMPTY_CREDENTIAL = "Provider credential is empty";
constexpr std::string_view NO_DISCOVERY = "Live model discovery is not available for this provider route yet";
constexpr std::size_t MAX_CODEX_CACHE_BYTES = 8 * 1024 * 1024;
// Put in a status error by a server that refused a request for its tools.
constexpr std::string_view TOOLS_REFUSED_MARK = "(tools refused)";

// Whether an error reply of an OpenAI-compatible server refuses the tools of
// the request rather than the request itself.
bool refuses_tools(long status, std::string_view body) {
    if (status != 400 && status != 422 && status != 500 && status != 501) return false;
    const std::string lowered = unicode::ascii_lower(body.substr(0, 4096));
    return lowered.find("tool") != std::string::npos;
}


std::string status_error(const std::string& who, long status, std::string message) {
    while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
    const std::string detail = message.empty() ? std::string() : ": " + message;
    if (status == 401) return fmt::format("{} rejected the credential (HTTP 401){}. Check the API key or sign in again.", who, detail);
    if (status == 403) return fmt::format("{} refused the request (HTTP 403){}.", who, detail);
    if (status == 429) return fmt::format("{} rate limit reached (HTTP 429){}. Try again later.", who, detail);
    return fmt::format("{} request failed with HTTP {}{}.", who, status, detail);
}

std::string strip_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

Result<std::string> compact(const json::Ordered& body) {
    auto text = json::write_compact(body);
    if (!text) return fail("The provider request holds text that is not valid UTF-8.");
    return std::move(*text);
}

std::vector<ProviderModel> sorted_unique(std::vector<ProviderModel> models) {
    std::stable_sort(models.begin(), models.end(),
                     [](const ProviderModel& a, const ProviderModel& b) { return a.model_id < b.model_id; });
    models.erase(std::unique(models.begin(), models.end(),
                             [](const ProviderModel& a, const ProviderModel& b) { return a.model_id == b.model_id; }),
                 models.end());
    return models;
}

// The Codex list's entries ("slug", "display_name", "visibility"), from the
// backend or the tool's cache.
std::vector<ProviderModel> codex_models(const json::Value& value, std::string_view auth_mode) {
    std::vector<ProviderModel> models;
    auto list = value.find("models");
    if (list == value.end() || !list->is_array()) return models;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto slug = entry.find("slug");
        if (slug == entry.end() || !slug->is_string() || unicode::is_ascii_blank(slug->get<std::string>())) continue;
        if (auto visibility = entry.find("visibility");
            visibility != entry.end() && visibility->is_string() && visibility->get<std::string>() != "list")
            continue;
        std::string label = slug->get<std::string>();
        if (auto name = entry.find("display_name"); name != entry.end() && name->is_string() && !unicode::is_ascii_blank(name->get<std::string>()))
            label = name->get<std::string>();
        models.push_back(ProviderModel::discovered(slug->get<std::string>(), label, std::string(auth_mode)));
    }
    return sorted_unique(std::move(models));
}

}  // namespace

// ------------------------------------------------------------------ builders

Result<TalixProviderClient> TalixProviderClient::http_client(std::string_view provider, std::string_view method,
                                                             SecretString secret, const ProviderEndpoints& endpoints) {
    if (method != "api_key" && method != "oauth") return fail(std::string(BAD_METHOD));
    auto route = TRY(ProviderRoute::from_provider(provider));
    const bool compatible = route.kind == RouteKind::openai_compatible;
    // A server of the user's own may need no key at all.
    if (!compatible && unicode::is_ascii_blank(secret.reveal())) return fail(std::string(EMPTY_CREDENTIAL));
    TalixProviderClient client;
    client.m_route = route;
    client.m_provider = std::string(provider);
    client.m_method = std::string(method);
    client.m_endpoints = endpoints;
    client.m_chatgpt_backend = route.kind == RouteKind::openai && method == "oauth";
    if (compatible) {
        TRY(check_compatible_server_address(client.base_url()));
    } else if (!acceptable_provider_url(client.base_url()))
        return fail(fmt::format("The {} endpoint is not allowed: use https, or http to this computer only.",
                                route.display_name()));
    if (!endpoints.extra_ca_file.empty()) {
        auto trust = net::ExtraTrust::load(endpoints.extra_ca_file);
        if (!trust) return fail(trust.error());
        client.m_trust = std::make_shared<const net::ExtraTrust>(std::move(*trust));
    }
    client.m_secret = std::move(secret);
    return client;
}

Result<TalixProviderClient> TalixProviderClient::verification_client(std::string_view provider, std::string_view method,
                                                                     std::string_view secret) {
    return verification_client(provider, method, secret, ProviderEndpoints{});
}

Result<TalixProviderClient> TalixProviderClient::verification_client(std::string_view provider, std::string_view method,
                                                                     std::string_view secret,
                                                                     const ProviderEndpoints& endpoints) {
    SecretString credential(secret);
    if (method == "oauth") {
        // A whole stored payload or a bare access token.
        if (auto payload = json::parse_strict(secret); payload && payload->is_object()) {
            auto token = TRY(oauth_access_token(*payload));
            credential = std::move(token);
        }
    }
    auto client = TRY(http_client(provider, method, std::move(credential), endpoints));
    if (client.m_chatgpt_backend) client.m_account_id = openai_chatgpt_account_id(client.m_secret.reveal());
    return client;
}

Result<TalixProviderClient> TalixProviderClient::from_state_with_credentials(const types::RuvekProviderState& state,
                                                                             std::shared_ptr<RuvekCredentialSource> source,
                                                                             const ProviderEndpoints& endpoints) {
    if (!types::is_ready_for_execution(state)) return fail(std::string(NOT_VERIFIED));
    ProviderRunSnapshot snapshot{state.provider, state.method, state.credential_ref, state.model};
    return from_snapshot(snapshot, std::move(source), endpoints);
}

Result<TalixProviderClient> TalixProviderClient::from_run_with_credentials(const ProviderRunSnapshot& run,
                                                                           std::shared_ptr<RuvekCredentialSource> source,
                                                                           const ProviderEndpoints& endpoints) {
    return from_snapshot(run, std::move(source), endpoints);
}

Result<TalixProviderClient> TalixProviderClient::from_snapshot(const ProviderRunSnapshot& snapshot,
                                                               std::shared_ptr<RuvekCredentialSource> source,
                                                               const ProviderEndpoints& endpoints) {
    if (snapshot.provider == "local") {
        auto backend = TRY(open_local_provider_backend(snapshot.model));
        TalixProviderClient client = backend_client(snapshot);
        client.m_local = std::move(backend);
        return client;
    }
    if (snapshot.method == "runtime") return runtime_client(snapshot);
    if (snapshot.method != "api_key" && snapshot.method != "oauth") return fail(std::string(BAD_METHOD));
    if (!snapshot.credential_ref || unicode::is_ascii_blank(*snapshot.credential_ref))
        return fail("TALIX Core provider credential is not stored. Connect the provider again.");
    if (unicode::ascii_lower(snapshot.provider) == COMPATIBLE_PROVIDER) {
        const CompatibleServer server = TRY(find_compatible_server(*snapshot.credential_ref));
        SecretString key;
        if (server.has_key) {
            if (source == nullptr) return fail("Unable to open OS credential store");
            key = TRY(source->load(PROVIDER_SECRET_SERVICE, *snapshot.credential_ref));
        }
        return compatible_server_client(server.base_url, std::move(key), snapshot.model);
    }
    if (source == nullptr) return fail("Unable to open OS credential store");
    const bool oauth = snapshot.method == "oauth";
    const std::string service(oauth ? PROVIDER_OAUTH_TOKEN_SERVICE : PROVIDER_SECRET_SERVICE);
    auto secret = TRY(source->load(service, *snapshot.credential_ref));
    if (unicode::is_ascii_blank(secret.reveal())) return fail(std::string(EMPTY_CREDENTIAL));
    if (!oauth) {
        auto client = TRY(http_client(snapshot.provider, snapshot.method, std::move(secret), endpoints));
        client.m_model = snapshot.model;
        return client;
    }
    auto route = TRY(ProviderRoute::from_provider(snapshot.provider));
    auto session = TRY(OAuthSession::open(source, service, *snapshot.credential_ref, std::move(secret), route,
                                          endpoints.trusted_xai_domain));
    auto client = TRY(http_client(snapshot.provider, snapshot.method, session.access_token().clone(), endpoints));
    client.m_model = snapshot.model;
    if (client.m_chatgpt_backend) client.m_account_id = openai_chatgpt_account_id(session.access_token().reveal());
    client.m_oauth.emplace(std::move(session));
    return client;
}

Result<TalixProviderClient> TalixProviderClient::compatible_server_client(std::string_view base_url, SecretString key,
                                                                          std::string model) {
    ProviderEndpoints endpoints;
    endpoints.openai_compatible = TRY(check_compatible_server_address(base_url));
    auto client = TRY(http_client(COMPATIBLE_PROVIDER, "api_key", std::move(key), endpoints));
    client.m_model = std::move(model);
    return client;
}

Result<TalixProviderClient> TalixProviderClient::runtime_verification_client(const types::RuvekProviderState& state) {
    if (state.method != "runtime") return fail("Runtime verification requires a runtime binding");
    return runtime_client({state.provider, state.method, state.credential_ref, state.model});
}

TalixProviderClient TalixProviderClient::backend_client(const ProviderRunSnapshot& snapshot) {
    TalixProviderClient client;
    client.m_provider = snapshot.provider;
    client.m_method = snapshot.method;
    client.m_model = snapshot.model;
    return client;
}

Result<TalixProviderClient> TalixProviderClient::runtime_client(const ProviderRunSnapshot& snapshot) {
    auto backend = TRY(runtime_provider::RuntimeProviderClient::from_snapshot(snapshot.provider, snapshot.credential_ref));
    TalixProviderClient client = backend_client(snapshot);
    client.m_runtime = std::move(backend);
    client.request_timeout = DEFAULT_PROVIDER_TIMEOUT;
    return client;
}

// ------------------------------------------------------------------ helpers

std::string TalixProviderClient::who() const {
    if (m_chatgpt_backend) return "ChatGPT backend";
    return m_route ? std::string(m_route->display_name()) : std::string("Provider");
}

std::string TalixProviderClient::base_url() const {
    if (m_chatgpt_backend) return strip_slash(m_endpoints.chatgpt_backend);
    switch (m_route->kind) {
        case RouteKind::openai: return strip_slash(m_endpoints.openai);
        case RouteKind::openrouter: return strip_slash(m_endpoints.openrouter);
        case RouteKind::grok: return strip_slash(m_endpoints.grok);
        case RouteKind::anthropic: return strip_slash(m_endpoints.anthropic);
        case RouteKind::gemini: return strip_slash(m_endpoints.gemini);
        case RouteKind::openai_compatible: return strip_slash(m_endpoints.openai_compatible);
    }
    return {};
}

std::vector<std::string> TalixProviderClient::known_secrets() const {
    std::vector<std::string> secrets;
    secrets.emplace_back(m_secret.reveal());
    if (m_oauth) secrets.emplace_back(m_oauth->access_token().reveal());
    return secrets;
}

HttpLimits TalixProviderClient::limits() const {
    return HttpLimits{.timeout = request_timeout,
                      .total = transfer_limit,
                      .max_body_bytes = max_reply_bytes,
                      .extra_trust = m_trust.get(),
                      .private_http = m_route && m_route->kind == RouteKind::openai_compatible};
}

Result<void> TalixProviderClient::credential_headers(std::vector<std::string>& headers) const {
    const std::string_view key = m_oauth ? m_oauth->access_token().reveal() : m_secret.reveal();
    if (key.find_first_of("\r\n") != std::string_view::npos) return fail("The stored provider credential is malformed.");
    if (m_chatgpt_backend) {
        auto codex = TRY(openai_codex_headers(m_account_id));
        for (auto& [name, value] : codex) headers.push_back(name + ": " + value);
    }
    const bool api_key = m_method == "api_key";
    switch (m_route->kind) {
        case RouteKind::anthropic:
            headers.push_back("anthropic-version: 2023-06-01");
            if (api_key) {
                headers.push_back("x-api-key: " + std::string(key));
            } else {
                headers.push_back("Authorization: Bearer " + std::string(key));
                headers.push_back("anthropic-beta: oauth-2025-04-20");
            }
            return {};
        case RouteKind::gemini:
            headers.push_back(api_key ? "x-goog-api-key: " + std::string(key) : "Authorization: Bearer " + std::string(key));
            return {};
        case RouteKind::openai_compatible:
            if (!unicode::is_ascii_blank(key)) headers.push_back("Authorization: Bearer " + std::string(key));
            return {};
        default:
            headers.push_back("Authorization: Bearer " + std::string(key));
            return {};
    }
}

Result<void> TalixProviderClient::renew_if_due() {
    if (!m_oauth || !m_oauth->expires_soon() || !m_oauth->renewable()) return {};
    const SecretString stale = m_oauth->access_token().clone();
    TRY(m_oauth->renew(stale, limits()));
    if (m_chatgpt_backend) m_account_id = openai_chatgpt_account_id(m_oauth->access_token().reveal());
    return {};
}

// ------------------------------------------------------------------ completions

Result<ProviderChatStreamResult> TalixProviderClient::exchange_once(const ProviderChatRequest& request, Mode mode,
                                                                    const TextDelta& on_delta,
                                                                    const ExecutionCheck& check, bool& unauthorized) {
    const auto names = TRY(ToolNameMap::for_request(request));
    const std::string model = unicode::is_ascii_blank(request.model) ? m_model : request.model;
    if (unicode::is_ascii_blank(model)) return fail("The provider request names no model. Choose a model for TALIX Core.");
    const bool stream = mode == Mode::stream;
    HttpCall call;
    WireFormat format = WireFormat::openai_chat;
    if (m_chatgpt_backend) {
        format = WireFormat::codex_responses;
        call.url = base_url() + "/responses";
        ProviderChatRequest with_model = request;
        with_model.model = model;
        call.body = TRY(compact(codex_responses_body(with_model, names)));
    } else if (m_route->speaks_openai_chat()) {
        call.url = base_url() + "/chat/completions";
        ProviderChatRequest with_model = request;
        with_model.model = model;
        const auto dialect = m_route->kind == RouteKind::openai ? OpenAiDialect::openai : OpenAiDialect::compatible;
        call.body = TRY(compact(openai_chat_body(with_model, names, stream, dialect)));
    } else if (m_route->kind == RouteKind::anthropic) {
        format = WireFormat::anthropic;
        call.url = base_url() + "/messages";
        ProviderChatRequest with_model = request;
        with_model.model = model;
        call.body = TRY(compact(anthropic_messages_body(with_model, names, stream)));
    } else {
        format = WireFormat::gemini;
        std::string id = model.starts_with("models/") ? model.substr(7) : model;
        call.url = base_url() + "/models/" + url_escape(id) +
                   (stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
        call.body = TRY(compact(gemini_body(request, names)));
    }
    TRY(credential_headers(call.headers));
    if (stream && !m_chatgpt_backend) call.headers.push_back("Accept: text/event-stream");

    const std::string label(m_route->label());
    const std::string who_text = who();
    ProviderChatStreamResult result;
    auto reader = make_stream_reader(format, label, model, who_text);
    SseFramer framer;
    std::optional<std::string> stream_error;
    TextDelta deltas = [&](std::string_view piece) {
        if (!stream || !on_delta) return;
        result.streamed = true;
        on_delta(piece);
    };
    auto handler = [&](SseEvent&& event) { return reader->event(event, deltas); };
    StreamSink sink = [&](std::string_view piece) {
        auto fed = framer.feed(piece, handler);
        if (!fed) {
            stream_error = fed.error();
            return false;
        }
        return true;
    };
    TransferCheck transfer = check;
    if (cancel)
        transfer = [&]() -> Result<void> {
            TRY(cancel());
            if (check) return check();
            return {};
        };
    auto reply = TRY(http_exchange(call, limits(), who_text, sink, transfer));
    if (stream_error) return fail(*stream_error);
    ProviderChatResponse response;
    if (reply.streamed) {
        TRY(framer.finish(handler));
        response = TRY(reader->finish());
    } else if (reply.status < 200 || reply.status >= 300) {
        unauthorized = reply.status == 401;
        std::string error = status_error(who_text, reply.status, provider_error_message(reply.body));
        if (m_route->kind == RouteKind::openai_compatible && !request.tools.empty() &&
            refuses_tools(reply.status, reply.body))
            error += " " + std::string(TOOLS_REFUSED_MARK);
        return fail(error);
    } else if (format == WireFormat::codex_responses) {
        response = TRY(parse_stream_body(format, reply.body, label, model, who_text, deltas));
    } else {
        // A peer that answers a streamed request with one JSON body.
        response = TRY(parse_completion_body(format, reply.body, label, model, who_text));
        result.fell_back = stream;
    }
    for (auto& call_made : response.tool_calls) call_made.name = names.to_id(call_made.name);
    result.response = std::move(response);
    return result;
}

Result<ProviderChatStreamResult> TalixProviderClient::exchange(const ProviderChatRequest& request, Mode mode,
                                                               const TextDelta& on_delta,
                                                               const ExecutionCheck& check) {
    if (!m_route) return fail("The provider client has no route.");
    auto attempt = [&]() -> Result<ProviderChatStreamResult> {
        TRY(renew_if_due());
        bool unauthorized = false;
        auto result = exchange_once(request, mode, on_delta, check, unauthorized);
        if (!result && unauthorized && m_oauth && m_oauth->renewable()) {
            // A token revoked or expired early: renew once and try again.
            const SecretString stale = m_oauth->access_token().clone();
            TRY(m_oauth->renew(stale, limits()));
            if (m_chatgpt_backend) m_account_id = openai_chatgpt_account_id(m_oauth->access_token().reveal());
            bool again = false;
            return exchange_once(request, mode, on_delta, check, again);
        }
        return result;
    };
    auto result = attempt();
    if (!result && m_route->kind == RouteKind::openai_compatible && !request.tools.empty() &&
        result.error().find(TOOLS_REFUSED_MARK) != std::string::npos) {
        // A server that cannot take tools (a llama.cpp server started without
        // its chat templates, an older Ollama) refuses the whole request:
        // answer once more without them and let the caller say so.
        ProviderChatRequest without_tools = request;
        without_tools.tools.clear();
        bool unauthorized = false;
        result = exchange_once(without_tools, mode, on_delta, check, unauthorized);
        if (result) result->answered_without_tools = true;
    }
    if (!result) return fail(redact_sensitive(result.error(), known_secrets()));
    return result;
}

Result<void> TalixProviderClient::assert_execution_current() {
    if (m_runtime) return m_runtime->check();
    return {};
}

Result<ProviderChatResponse> TalixProviderClient::complete(const ProviderChatRequest& request) {
    if (m_local) return m_local->complete(request);
    if (m_runtime) return m_runtime->complete(request, request_timeout, [] { return Result<void>{}; });
    auto result = TRY(exchange(request, Mode::plain, {}));
    return std::move(result.response);
}

Result<ProviderChatStreamResult> TalixProviderClient::complete_stream_checked(const ProviderChatRequest& request,
                                                                              const TextDelta& on_delta,
                                                                              const ExecutionCheck& check,
                                                                              const ExecutionCheck& stop) {
    if (m_runtime) {
        auto response = TRY(m_runtime->complete(request, request_timeout, check));
        return ProviderChatStreamResult{std::move(response), false, false};
    }
    if (check) TRY(check());
    auto result =
        m_local ? m_local->complete_stream(request, on_delta, stop) : exchange(request, Mode::stream, on_delta, stop);
    if (!result) return result;
    if (check) TRY(check());
    return result;
}

Result<ProviderChatStreamResult> TalixProviderClient::complete_stream(const ProviderChatRequest& request,
                                                                      const TextDelta& on_delta) {
    if (m_local) return m_local->complete_stream(request, on_delta);
    if (m_runtime) {
        auto response = TRY(m_runtime->complete(request, request_timeout, [] { return Result<void>{}; }));
        return ProviderChatStreamResult{std::move(response), false, false};
    }
    return exchange(request, Mode::stream, on_delta);
}

// ------------------------------------------------------------------ discovery

Result<std::vector<ProviderModel>> TalixProviderClient::discover_once(bool& unauthorized) {
    HttpCall call;
    call.post = false;
    call.url = m_chatgpt_backend ? base_url() + "/models?client_version=1.0.0" : base_url() + "/models";
    TRY(credential_headers(call.headers));
    HttpLimits list_limits = limits();
    list_limits.max_body_bytes = std::min<std::size_t>(max_reply_bytes, 8 * 1024 * 1024);
    const std::string who_text = who();
    auto reply = TRY(http_exchange(call, list_limits, who_text, {}, cancel));
    if (reply.status < 200 || reply.status >= 300) {
        unauthorized = reply.status == 401;
        return fail(status_error(who_text, reply.status, provider_error_message(reply.body)));
    }
    if (m_route->kind == RouteKind::openai_compatible) {
        const CompatibleModelList list = TRY(parse_compatible_models(reply.body, who_text));
        std::vector<ProviderModel> models;
        models.reserve(list.ids.size());
        for (const auto& id : list.ids) models.push_back(ProviderModel::discovered(id, id, "api_key"));
        return models;
    }
    auto value = json::parse_strict(reply.body, {.max_depth = 64, .duplicate_keys = json::DuplicateKeys::last_wins});
    if (!value || !value->is_object()) return fail(who_text + " model list is not JSON.");
    if (m_chatgpt_backend) {
        if (!value->contains("models") || !(*value)["models"].is_array()) return fail(who_text + " model list is not JSON.");
        return codex_models(*value, "oauth");
    }
    auto data = value->find("data");
    if (data == value->end() || !data->is_array()) return fail(who_text + " model list is not JSON.");
    std::vector<ProviderModel> models;
    for (const auto& entry : *data) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string() || unicode::is_ascii_blank(id->get<std::string>())) continue;
        models.push_back(ProviderModel::discovered(id->get<std::string>(), id->get<std::string>(), m_method));
    }
    return sorted_unique(std::move(models));
}

std::optional<bool> TalixProviderClient::compatible_model_reads_images(std::string_view model) {
    if (!m_route || m_route->kind != RouteKind::openai_compatible) return std::nullopt;
    // Both servers answer these beside the OpenAI API, at the server's root.
    std::string root = base_url();
    if (root.ends_with("/v1")) root.resize(root.size() - 3);
    HttpLimits asked = limits();
    asked.timeout = std::min<std::chrono::milliseconds>(asked.timeout, MODEL_DESCRIPTION_TIMEOUT);
    asked.total = asked.timeout;
    asked.max_body_bytes = MAX_MODEL_DESCRIPTION_BYTES;
    const std::string who_text = who();
    auto ask = [&](bool post, const std::string& path, std::string body) -> std::optional<std::string> {
        HttpCall call;
        call.post = post;
        call.url = root + path;
        call.body = std::move(body);
        if (!credential_headers(call.headers)) return std::nullopt;
        auto reply = http_exchange(call, asked, who_text, {}, cancel);
        if (!reply || reply->status < 200 || reply->status >= 300) return std::nullopt;
        return std::move(reply->body);
    };
    if (auto props = ask(false, "/props", {}))
        if (auto vision = parse_llama_server_vision(*props)) return vision;
    json::Ordered show;
    show["model"] = std::string(model);
    auto body = json::write_compact(show);
    if (!body) return std::nullopt;
    if (auto shown = ask(true, "/api/show", std::move(*body))) return parse_ollama_show_vision(*shown);
    return std::nullopt;
}

Result<std::vector<ProviderModel>> TalixProviderClient::discover_provider_models() {
    if (!m_route || (m_route->kind != RouteKind::openai && m_route->kind != RouteKind::openai_compatible))
        return fail(std::string(NO_DISCOVERY));
    auto attempt = [&]() -> Result<std::vector<ProviderModel>> {
        TRY(renew_if_due());
        bool unauthorized = false;
        auto models = discover_once(unauthorized);
        if (!models && unauthorized && m_oauth && m_oauth->renewable()) {
            const SecretString stale = m_oauth->access_token().clone();
            TRY(m_oauth->renew(stale, limits()));
            bool again = false;
            return discover_once(again);
        }
        return models;
    };
    auto models = attempt();
    if (!models && m_chatgpt_backend) {
        // The Codex tool keeps the same list on disk; better than nothing.
        if (auto cached = codex_cli_provider_models("oauth")) return cached;
    }
    if (!models) return fail(redact_sensitive(models.error(), known_secrets()));
    return models;
}

Result<std::vector<ProviderModel>> codex_cli_provider_models(std::string_view auth_mode) {
    constexpr std::string_view PREFIX = "Unable to read the Codex CLI model cache: ";
    std::filesystem::path home;
    if (const char* codex_home = std::getenv("CODEX_HOME"); codex_home != nullptr && codex_home[0] != '\0') {
        home = codex_home;
    } else if (const char* user_home = std::getenv("HOME"); user_home != nullptr && user_home[0] != '\0') {
        home = std::filesystem::path(user_home) / ".codex";
    } else {
        return fail(std::string(PREFIX) + "no home folder is set");
    }
    const auto file = home / "models_cache.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(std::string(PREFIX) + "the file " + file.string() + " cannot be opened");
    std::string text;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > MAX_CODEX_CACHE_BYTES) return fail(std::string(PREFIX) + "the file is larger than 8 MiB");
    }
    if (in.bad()) return fail(std::string(PREFIX) + "the file " + file.string() + " cannot be read");
    auto value = json::parse_strict(text, {.max_depth = 64, .duplicate_keys = json::DuplicateKeys::last_wins});
    if (!value) return fail(std::string(PREFIX) + value.error());
    if (!value->is_object() || !value->contains("models") || !(*value)["models"].is_array())
        return fail(std::string(PREFIX) + "it holds no model list");
    return codex_models(*value, auth_mode);
}

}  // namespace talix::ruvek::provider
