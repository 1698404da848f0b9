#include "providers/xai_device/xai_device.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>

#include "base/unicode.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "net/kept_connections.h"
#include "providers/oauth/settings.h"
#include "providers/oauth/url.h"

namespace talix::providers::xai_device {

namespace {

constexpr long CONNECT_TIMEOUT_MS = 15'000;
constexpr std::chrono::milliseconds TOTAL_TIMEOUT{30'000};
constexpr std::string_view DEVICE_GRANT_TYPE = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::size_t MAX_ERROR_CHARACTERS = 120;

struct CurlFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < limit) {
        std::size_t length = 0;
        (void)unicode::decode_at(text, pos, length);
        pos += std::max<std::size_t>(length, 1);
        ++count;
    }
    return std::string(text.substr(0, pos));
}

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
}

XaiDeviceTokenPoll failed_poll(std::string error, std::string description = {}) {
    return {XaiDeviceTokenPoll::Failed{std::move(error), std::move(description)}};
}

}  // namespace

Result<std::unique_ptr<ReqwestXaiOAuthHttpClient>> ReqwestXaiOAuthHttpClient::create() {
    net::ensure_curl_initialized();
    std::unique_ptr<CURL, CurlFree> probe(curl_easy_init());
    if (!probe) return fail("Unable to create the xAI authorization client.");
    if (const auto ca = oauth::xai_oauth_ca_file()) {
        if (!net::ExtraTrust::load(*ca)) return fail("Unable to create the xAI authorization client.");
    }
    return std::unique_ptr<ReqwestXaiOAuthHttpClient>(new ReqwestXaiOAuthHttpClient());
}

Result<XaiOAuthHttpResponse> ReqwestXaiOAuthHttpClient::execute(const XaiOAuthHttpRequest& request) {
    std::optional<net::ExtraTrust> trust;
    if (const auto ca = oauth::xai_oauth_ca_file()) {
        auto loaded = net::ExtraTrust::load(*ca);
        if (!loaded) return fail("network_error");
        trust.emplace(std::move(*loaded));
    }
    // The device flow polls one origin every few seconds: a kept handle
    // keeps its connection and TLS session between the polls.
    auto lease = net::KeptConnections::shared().lease(request.url, trust ? &*trust : nullptr, {});
    if (!lease) return fail("network_error");
    CURL* const handle = lease->get();
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
    const std::string body = oauth::form_urlencode_pairs(request.form);
    net::BoundedBody reply(net::ReadLimits{.total_time = TOTAL_TIMEOUT});
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.method == XaiOAuthHttpRequest::Method::post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    reply.attach(handle);
    const CURLcode code = curl_easy_perform(handle);
    lease->keep();
    if (code != CURLE_OK) {
        // A reply cut for its size was received but cannot be read whole.
        if (reply.received() > 0 && code == CURLE_WRITE_ERROR) {
            return fail("xAI returned an unreadable authorization response.");
        }
        return fail("network_error");
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    std::string text = reply.take_body();
    if (!unicode::is_valid_utf8(text)) return fail("xAI returned an unreadable authorization response.");
    return XaiOAuthHttpResponse{static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535)), std::move(text)};
}

std::string xai_discovery_url() { return oauth::xai_authorization_origin() + "/.well-known/openid-configuration"; }
std::string xai_default_device_authorization_url() { return oauth::xai_authorization_origin() + "/oauth2/device/code"; }

Result<std::string> trusted_xai_endpoint(std::string_view url) {
    auto parsed = oauth::parse_absolute_url(url);
    if (!parsed || parsed->scheme != "https") return fail(std::string(UNTRUSTED_ENDPOINT));
    const std::string domain = oauth::xai_trusted_domain();
    const std::string& host = parsed->host;
    const bool trusted = !domain.empty() && (host == domain || (host.size() > domain.size() + 1 &&
                                                                host.ends_with("." + domain)));
    if (!trusted) return fail(std::string(UNTRUSTED_ENDPOINT));
    return std::string(url);
}

Result<json::Value> json_object(std::string_view body, std::string_view failure) {
    auto parsed = json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return fail(std::string(failure));
    return std::move(*parsed);
}

Result<std::string> required_string(const json::Value& object, std::string_view name, std::string_view failure) {
    std::string value = optional_string(object, name);
    if (value.empty()) return fail(std::string(failure));
    return value;
}

std::string optional_string(const json::Value& object, std::string_view name) {
    const json::Value* value = member(object, name);
    if (value == nullptr || !value->is_string()) return {};
    return std::string(unicode::trim_whitespace(value->get_ref<const std::string&>()));
}

std::uint64_t positive_seconds(const json::Value& object, std::string_view name, std::uint64_t fallback) {
    const json::Value* value = member(object, name);
    if (value == nullptr) return fallback;
    if (value->is_number_unsigned()) return std::max<std::uint64_t>(value->get<std::uint64_t>(), 1);
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return std::max<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()), 1);
    }
    return fallback;
}

Result<XaiDeviceCodeSession> request_xai_device_code(XaiOAuthHttpClient& client) {
    const auto discovered = TRY(client.execute({.url = xai_discovery_url(), .form = {},
                                                .method = XaiOAuthHttpRequest::Method::get}));
    if (discovered.status != 200) return fail("discovery_failed");
    const auto document = TRY(json_object(discovered.body, "discovery_failed"));
    XaiOidcDiscovery discovery;
    discovery.authorization_endpoint =
        TRY(trusted_xai_endpoint(TRY(required_string(document, "authorization_endpoint", "discovery_failed"))));
    discovery.token_endpoint =
        TRY(trusted_xai_endpoint(TRY(required_string(document, "token_endpoint", "discovery_failed"))));
    discovery.device_authorization_endpoint = TRY(trusted_xai_endpoint(NonEmptyString::pipe_nonempty(
        optional_string(document, "device_authorization_endpoint"), xai_default_device_authorization_url())));

    const auto answered = TRY(client.execute({.url = discovery.device_authorization_endpoint,
                                              .form = {{"client_id", oauth::xai_oauth_client_id()},
                                                       {"scope", std::string(XAI_DEVICE_GRANT_SCOPE)}},
                                              .method = XaiOAuthHttpRequest::Method::post}));
    const auto reply = TRY(json_object(answered.body, "device_authorization_failed"));
    if (!is_success(answered.status)) {
        std::string error(unicode::trim_whitespace(first_characters(optional_string(reply, "error"), MAX_ERROR_CHARACTERS)));
        return fail(error.empty() ? std::string("device_authorization_failed") : error);
    }
    XaiDeviceCodeSession session;
    const std::string verification = NonEmptyString::pipe_nonempty(optional_string(reply, "verification_uri"),
                                                                    optional_string(reply, "verification_url"));
    session.verification_uri = TRY(trusted_xai_endpoint(verification));
    session.verification_uri_complete = optional_string(reply, "verification_uri_complete");
    if (!session.verification_uri_complete.empty()) TRY(trusted_xai_endpoint(session.verification_uri_complete));
    session.device_code = TRY(required_string(reply, "device_code", "device_authorization_failed"));
    session.user_code = TRY(required_string(reply, "user_code", "device_authorization_failed"));
    // The service's numbers are bounded before anyone waits on them: an
    // interval of 1 to 60 seconds, a code that lives at most an hour.
    session.expires_in_seconds = std::min(positive_seconds(reply, "expires_in", 600), MAX_DEVICE_EXPIRY_SECONDS);
    session.interval_seconds =
        std::clamp(positive_seconds(reply, "interval", 5), MIN_DEVICE_INTERVAL_SECONDS, MAX_DEVICE_INTERVAL_SECONDS);
    session.discovery = std::move(discovery);
    return session;
}

XaiDeviceTokenPoll poll_xai_device_token(XaiOAuthHttpClient& client, const XaiDeviceCodeSession& session,
                                         std::uint64_t interval_seconds) {
    if (!trusted_xai_endpoint(session.discovery.token_endpoint)) return failed_poll(std::string(UNTRUSTED_ENDPOINT));
    auto answered = client.execute({.url = session.discovery.token_endpoint,
                                    .form = {{"grant_type", std::string(DEVICE_GRANT_TYPE)},
                                             {"client_id", oauth::xai_oauth_client_id()},
                                             {"device_code", session.device_code}},
                                    .method = XaiOAuthHttpRequest::Method::post});
    if (!answered) return failed_poll(answered.error());
    auto reply = json_object(answered->body, "token_exchange_failed");
    if (!reply) return failed_poll(reply.error());
    if (is_success(answered->status) && !optional_string(*reply, "access_token").empty()) {
        if (optional_string(*reply, "refresh_token").empty()) return failed_poll("refresh_token_missing");
        return {XaiDeviceTokenPoll::Authorized{std::move(*reply)}};
    }
    const std::string error = optional_string(*reply, "error");
    const std::uint64_t current = std::max<std::uint64_t>(interval_seconds, 1);
    if (error == "slow_down") {
        const std::uint64_t raised =
            current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
        return {XaiDeviceTokenPoll::Pending{std::min<std::uint64_t>(30, raised), true}};
    }
    if (error == "authorization_pending") return {XaiDeviceTokenPoll::Pending{current, false}};
    return failed_poll(error.empty() ? std::string("token_exchange_failed") : error,
                       optional_string(*reply, "error_description"));
}

XaiOAuthRefreshOutcome refresh_xai_oauth_session(XaiOAuthHttpClient& client, std::string_view refresh_token,
                                                 std::string_view token_endpoint) {
    using R = XaiOAuthRefreshOutcome;
    if (unicode::trim_whitespace(refresh_token).empty()) return {R::RenewalRefused{"refresh_token_missing"}};
    if (!trusted_xai_endpoint(token_endpoint)) return {R::Failed{std::string(UNTRUSTED_ENDPOINT), 0}};
    auto answered = client.execute({.url = std::string(token_endpoint),
                                    .form = {{"grant_type", "refresh_token"},
                                             {"client_id", oauth::xai_oauth_client_id()},
                                             {"refresh_token", std::string(refresh_token)}},
                                    .method = XaiOAuthHttpRequest::Method::post});
    if (!answered) return {R::Failed{answered.error(), 0}};
    auto reply = json_object(answered->body, "refresh_failed");
    const auto text_or = [&](std::string_view name, std::string_view fallback) {
        std::string value = reply ? optional_string(*reply, name) : std::string();
        return value.empty() ? std::string(fallback) : value;
    };
    const std::uint16_t status = answered->status;
    if (status == 403) return {R::PlanDenied{text_or("error_description", "xai_oauth_tier_denied")}};
    if (status == 400 || status == 401) return {R::RenewalRefused{text_or("error", "xai_refresh_failed")}};
    if (!reply) return {R::Failed{"refresh_failed", status}};
    if (is_success(status) && !optional_string(*reply, "access_token").empty()) {
        json::Value token = std::move(*reply);
        if (optional_string(token, "refresh_token").empty()) token["refresh_token"] = std::string(refresh_token);
        return {R::Refreshed{std::move(token)}};
    }
    return {R::Failed{text_or("error", "refresh_failed"), status}};
}

}  // namespace talix::providers::xai_device
