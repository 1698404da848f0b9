#include "ondova/outbound/production.h"

#include "ondova/outbound.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "accounts/account_authority.h"
#include "accounts/account_session_secret.h"
#include "accounts/service/session_refresh.h"
#include "base/c_handle.h"
#include "base/unicode.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "net/kept_connections.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::outbound {
namespace {

using DoorbellCurl = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using DoorbellHeaders = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;

bool is_bearer_type(std::string_view type) {
    constexpr std::string_view BEARER = "bearer";
    if (type.size() != BEARER.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const char c = type[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != BEARER[i]) return false;
    }
    return true;
}

bool is_blank(const SecretString& text) { return unicode::trim_whitespace(text.reveal()).empty(); }

std::optional<SecretString> trimmed_token(const Result<SecretString>& token) {
    if (!token) return std::nullopt;
    const auto trimmed = unicode::trim_whitespace(token->reveal());
    if (trimmed.empty()) return std::nullopt;
    return SecretString(trimmed);
}

// Settings are read at each call, as every account-service call does.
ProductionDoorbellSessionProvider production_provider() {
    return ProductionDoorbellSessionProvider(accounts::service::service_settings_from_environment());
}

}  // namespace

struct HttpDoorbellTransport::Trust {
    net::ExtraTrust extra;
};

HttpDoorbellTransport::~HttpDoorbellTransport() = default;

DoorbellClientSettings doorbell_settings_from_environment() {
    const auto service = accounts::service::service_settings_from_environment();
    DoorbellClientSettings settings;
    settings.base_url = service.base_url;
    settings.ca_file = service.ca_file;
    return settings;
}

Result<std::shared_ptr<HttpDoorbellTransport>> HttpDoorbellTransport::create(DoorbellClientSettings settings) {
    const auto unavailable = [] { return fail(std::string(DOORBELL_CLIENT_UNAVAILABLE)); };
    // The same origin rule as every account-service call: https, or plain
    // http only towards this computer's loopback interface.
    auto origin = accounts::service::validate_base_url(settings.base_url);
    if (!origin) return unavailable();
    std::unique_ptr<Trust> trust;
    if (!settings.ca_file.empty()) {
        auto loaded = net::ExtraTrust::load(settings.ca_file);
        if (!loaded) return unavailable();
        trust = std::make_unique<Trust>(Trust{std::move(*loaded)});
    }
    net::ensure_curl_initialized();
    DoorbellCurl probe(curl_easy_init());
    if (!probe) return unavailable();
    std::shared_ptr<HttpDoorbellTransport> transport(new HttpDoorbellTransport());
    transport->m_plain_http = origin->starts_with("http://");
    transport->m_origin = std::move(*origin);
    transport->m_settings = std::move(settings);
    transport->m_trust = std::move(trust);
    return transport;
}

Result<DoorbellResponse> HttpDoorbellTransport::post(std::string_view endpoint, const SecretString& access_token,
                                                     std::string_view idempotency_key, const PeerSyncNotice& notice) {
    const auto not_sent = [] { return fail(std::string(DOORBELL_REQUEST_FAILED)); };
    // The token goes to the checked origin and nowhere else.
    if (!endpoint.starts_with(m_origin) || endpoint.size() <= m_origin.size() || endpoint[m_origin.size()] != '/')
        return not_sent();
    auto body = notice_body(notice);
    if (!body) return not_sent();

    std::string authorization = "Authorization: Bearer ";
    authorization.append(access_token.reveal());
    // A kept handle of this origin and token: its connection and parsed
    // roots serve the next ring too.
    auto lease = net::KeptConnections::shared().lease(endpoint, m_trust ? &m_trust->extra : nullptr,
                                                      std::span<const std::string>(&authorization, 1));
    if (!lease) {
        secure_wipe(authorization);
        return not_sent();
    }
    CURL* handle = lease->get();
    // Each ring on a connection of its own: libcurl sends a request again on
    // a new connection when a kept one dies before any reply, and the ring's
    // attempts and pauses are this transport's to count. The handle keeps
    // its TLS session and DNS answers.
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    const std::string url(endpoint);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, m_plain_http ? "http" : "https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string user_agent(DOORBELL_USER_AGENT);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    net::BoundedBody reply({.max_body_bytes = m_settings.max_reply_bytes, .total_time = m_settings.request_timeout});
    reply.attach(handle);

    DoorbellHeaders headers;
    bool headers_ok = true;
    auto add_header = [&](std::string line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        secure_wipe(line);
        if (grown == nullptr) {
            headers_ok = false;
            return;
        }
        (void)headers.release();
        headers.reset(grown);
    };
    add_header(std::move(authorization));
    add_header("Idempotency-Key: " + std::string(idempotency_key));
    add_header("Content-Type: application/json");
    // libcurl would otherwise ask the service to confirm the body first.
    add_header("Expect:");
    if (!headers_ok) return not_sent();
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());

    const CURLcode code = curl_easy_perform(handle);
    lease->keep();
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
        if (status > 0) return fail(std::string(DOORBELL_RECEIPT_UNREADABLE));
        return not_sent();
    }
    if (status <= 0 || status > 0xffff) return not_sent();
    return DoorbellResponse{static_cast<std::uint16_t>(status), reply.take_body()};
}

ProductionDoorbellSessionProvider::ProductionDoorbellSessionProvider(accounts::service::ServiceSettings service)
    : m_service(std::move(service)) {}

Result<accounts::session::AccountSessionSecret> ProductionDoorbellSessionProvider::load_bound_session() {
    auto database = TRY(workspace::open_existing_database());
    const auto authority = TRY(accounts::authority::current(database));
    if (!authority) return fail(std::string(accounts::authority::NO_ACTIVE_ACCOUNT));
    auto session = accounts::session::load_account_session();
    if (!session) return fail(std::string(DOORBELL_AUTHORIZATION_UNAVAILABLE));
    if (session->account_id != authority->account_id || is_blank(session->access_token) ||
        is_blank(session->refresh_token) || !is_bearer_type(session->token_type))
        return fail(std::string(DOORBELL_AUTHORITY_CHANGED));
    return std::move(*session);
}

Result<SecretString> ProductionDoorbellSessionProvider::access_token() {
    auto session = [&]() -> Result<accounts::session::AccountSessionSecret> {
        auto guard = TRY(accounts::authority::transition());
        return load_bound_session();
    }();
    if (!session) return fail(std::move(session).error());
    return std::move(session->access_token);
}

Result<SecretString> ProductionDoorbellSessionProvider::refresh_after_unauthorized(const SecretString& refused) {
    {
        auto guard = TRY(accounts::authority::transition());
        auto session = TRY(load_bound_session());
        if (session.access_token.reveal() != refused.reveal()) return std::move(session.access_token);
    }
    // One renewal at a time across the process, its request under no lock:
    // two rings refused together renew once, and nothing else waits for a
    // service that stalls.
    std::optional<accounts::session::AccountSessionSecret> renewed;
    std::string failure;
    const auto outcome =
        accounts::service::renew_account_session_after_unauthorized(m_service, refused, renewed, false, &failure);
    switch (outcome) {
    case accounts::service::SessionRefreshOutcome::refreshed:
    case accounts::service::SessionRefreshOutcome::current:
        if (!renewed) return fail(std::string(DOORBELL_REFRESH_NOT_STORED));
        return std::move(renewed->access_token);
    case accounts::service::SessionRefreshOutcome::unavailable:
        return fail(std::string(DOORBELL_REFRESH_UNANSWERED));
    case accounts::service::SessionRefreshOutcome::refused:
        if (failure == accounts::service::DIFFERENT_ACCOUNT_AUTHORITY)
            return fail(std::string(DOORBELL_REFRESH_CHANGED_AUTHORITY));
        return fail(std::string(DOORBELL_REFRESH_FAILED));
    case accounts::service::SessionRefreshOutcome::not_bound:
        break;
    }
    return fail(std::string(DOORBELL_AUTHORITY_CHANGED));
}

Result<std::shared_ptr<AuthenticatedPeerSyncDoorbell>> make_production_doorbell(
    std::string source_device_id, DoorbellClientSettings settings, accounts::service::ServiceSettings service) {
    auto transport = TRY(HttpDoorbellTransport::create(std::move(settings)));
    auto sessions = std::make_shared<ProductionDoorbellSessionProvider>(std::move(service));
    if (!is_doorbell_safe_identifier(source_device_id)) return fail(doorbell_invalid("source_device_id"));
    std::string endpoint = transport->origin() + std::string(DOORBELL_PATH);
    return std::make_shared<AuthenticatedPeerSyncDoorbell>(std::move(endpoint), std::move(source_device_id),
                                                           std::move(sessions), std::move(transport));
}

Result<void> install_production_peer_sync_doorbell(std::string_view device_id) {
    auto doorbell = TRY(make_production_doorbell(std::string(device_id), doorbell_settings_from_environment(),
                                                 accounts::service::service_settings_from_environment()));
    return install_peer_sync_doorbell(std::move(doorbell));
}

std::optional<SecretString> bound_account_access_token() { return trimmed_token(production_provider().access_token()); }

std::optional<SecretString> refresh_bound_account_access_token(const SecretString& refused) {
    return trimmed_token(production_provider().refresh_after_unauthorized(refused));
}

}  // namespace talix::ondova::outbound
