#include "accounts/service/corvantis_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/c_handle.h"
#include "common/ids.h"
#include "net/bounded_read.h"
#include "net/extra_trust.h"
#include "net/kept_connections.h"
#include "net/curl_setup.h"

namespace talix::accounts::service {
namespace {

using CurlHeaders = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "scheme://" with a scheme of RFC 3986 characters and exactly two slashes:
// curl_url also takes "http:/host" and "https:///host", which name no
// authority and are not origins.
bool has_authority_form(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && !(i > 0 && other)) return false;
    }
    const std::string_view rest = text.substr(colon + 1);
    return rest.starts_with("//") && rest.size() > 2 && rest[2] != '/';
}

enum class ClientKind { service, probe };

// What one exchange gave: a transport failure before any status arrived, a
// failure while the body was read, or the status and body.
struct Exchange {
    enum class Outcome { sent_failed, body_failed, answered } outcome = Outcome::sent_failed;
    std::string error;
    long status = 0;
    std::string body;
};

struct Request {
    bool post = true;
    std::string_view path;
    const std::string* json_body = nullptr;     // sent as application/json when set
    const SecretString* bearer_token = nullptr; // sent as Authorization: Bearer
};

// The checked settings of one request, or the client error; the handle
// comes from the kept connections when the request is sent.
struct PreparedClient {
    std::string url_base;  // the normalised origin validate_base_url gave
    bool plain_http = false;
    std::optional<net::ExtraTrust> extra_trust;
};

Result<PreparedClient> make_client(const ServiceSettings& settings) {
    auto base = validate_base_url(settings.base_url);
    if (!base) return fail("Unable to create Corvantis API client: " + base.error());
    std::optional<net::ExtraTrust> extra_trust;
    if (!settings.ca_file.empty()) {
        auto loaded = net::ExtraTrust::load(settings.ca_file);
        if (!loaded) return fail("Unable to create Corvantis API client: " + loaded.error());
        extra_trust.emplace(std::move(*loaded));
    }
    net::ensure_curl_initialized();
    const bool plain_http = base->starts_with("http://");
    PreparedClient client{std::move(*base), plain_http, std::move(extra_trust)};
    return client;
}

// libcurl's progress callback: non-zero ends the transfer.
int ended_by_cancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

Exchange perform(PreparedClient& client, const ServiceSettings& settings, ClientKind kind, const Request& request) {
    Exchange exchange;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string url = client.url_base + std::string(request.path);
    // A kept handle of this origin, trust and token: a new token (another
    // sign-in, another account) closes the handles kept for the old one.
    std::vector<std::string> credential;
    if (request.bearer_token != nullptr) credential.push_back(std::string(request.bearer_token->reveal()));
    auto lease = net::KeptConnections::shared().lease(url, client.extra_trust ? &*client.extra_trust : nullptr,
                                                      credential);
    for (auto& line : credential) secure_wipe(line);
    if (!lease) {
        exchange.error = "the HTTP client could not be initialised";
        return exchange;
    }
    CURL* easy = lease->get();
    // Each request on a connection of its own: libcurl sends a request again
    // on a new connection when a kept one dies before any reply, and the
    // service may already have acted on it (a rotated refresh token). The
    // handle still keeps its TLS session and DNS answers, and the pool the
    // parsed roots every handle verifies with.
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    // The password and the tokens go only to the configured origin: no
    // redirect is ever followed, and only the configured scheme is spoken.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, client.plain_http ? "http" : "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The lease verifies with the system's roots and the configured authority.
    if (kind == ClientKind::service) curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    // Every reply is read within a size cap and a total time limit. The
    // probe needs only the status, so its body is read and dropped.
    const auto timeout = kind == ClientKind::service ? settings.request_timeout : settings.probe_timeout;
    net::BoundedBody reply({.max_body_bytes = settings.max_reply_bytes, .total_time = timeout},
                           kind == ClientKind::probe ? net::BodyUse::discard : net::BodyUse::keep);
    reply.attach(easy);

    CurlHeaders headers;
    auto add_header = [&](std::string line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        secure_wipe(line);
        if (grown != nullptr) {
            (void)headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    bool headers_ok = true;
    if (request.json_body != nullptr) {
        headers_ok &= add_header("Content-Type: application/json");
    } else if (request.post) {
        // A POST without a body goes out with "Content-Length: 0" and no
        // content type (libcurl would otherwise announce a form).
        headers_ok &= add_header("Content-Type:");
    }
    if (request.bearer_token != nullptr) {
        std::string line = "Authorization: Bearer ";
        line.append(request.bearer_token->reveal());
        headers_ok &= add_header(std::move(line));
    }
    if (!headers_ok) {
        exchange.error = "the request headers could not be built";
        return exchange;
    }
    if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    if (request.post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        const std::string* body = request.json_body;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    if (settings.cancel != nullptr) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, settings.cancel);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &ended_by_cancel);
    }
    const CURLcode code = curl_easy_perform(easy);
    if (settings.cancel != nullptr) {
        // The handle is kept for later requests, which may have no flag.
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    }
    lease->keep();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_ABORTED_BY_CALLBACK && settings.cancel != nullptr && settings.cancel->load()) {
        exchange.error = "the request was ended because TALIX OS is closing";
        exchange.outcome = Exchange::Outcome::sent_failed;
        return exchange;
    }
    // Neither message names the request's headers or body.
    if (code != CURLE_OK) {
        exchange.error = reply.failure(code, error_buffer);
        exchange.outcome = status > 0 ? Exchange::Outcome::body_failed : Exchange::Outcome::sent_failed;
        exchange.status = status;
        return exchange;
    }
    exchange.outcome = Exchange::Outcome::answered;
    exchange.status = status;
    exchange.body = reply.take_body();
    return exchange;
}

Result<json::Value> parse_reply_json(std::string_view body) {
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    return json::parse_strict(body, options);
}

const json::Value* member(const json::Value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto found = value.find(std::string(key));
    return found == value.end() ? nullptr : &*found;
}

const json::Value* pointer(const json::Value& value, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &value;
    for (auto key : keys) {
        at = member(*at, key);
        if (at == nullptr) return nullptr;
    }
    return at;
}

bool ok_is_false(const json::Value& value) {
    const json::Value* ok = member(value, "ok");
    return ok != nullptr && ok->is_boolean() && !ok->get<bool>();
}

// The reply reader of sign-in and refresh.
Result<json::Value> parse_api_response(const Exchange& exchange) {
    if (exchange.outcome == Exchange::Outcome::body_failed)
        return fail("Unable to read Corvantis response: " + exchange.error);
    auto value = parse_reply_json(exchange.body);
    if (!value)
        return fail(fmt::format("Corvantis returned non-JSON response ({}): {}", status_text(exchange.status),
                                value.error()));
    if (exchange.status >= 200 && exchange.status <= 299 && !ok_is_false(*value)) return std::move(*value);
    std::string message = "Corvantis request failed.";
    if (const json::Value* error = member(*value, "error")) {
        if (error->is_string()) message = error->get<std::string>();
    } else if (const json::Value* text = member(*value, "message"); text != nullptr && text->is_string()) {
        message = text->get<std::string>();
    }
    return fail(fmt::format("{} ({})", message, status_text(exchange.status)));
}

std::optional<std::int64_t> signed_integer(const json::Value& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(unsigned_value);
    }
    return std::nullopt;
}

// The reply reader of refresh.
Result<RefreshedSession> refreshed_session(const Exchange& exchange, std::int64_t account_id) {
    json::Value reply = TRY(parse_api_response(exchange));
    if (const json::Value* id = pointer(reply, {"account", "id"})) {
        if (auto value = signed_integer(*id); value && *value != account_id)
            return fail(std::string(DIFFERENT_ACCOUNT_AUTHORITY));
    }
    std::string access_token = TRY(required_string(reply, "access_token"));
    RefreshedSession session{std::move(reply), account_id, SecretString(std::move(access_token))};
    return session;
}

// The reply reader of sign-out.
Result<LogoutDisposition> logout_disposition(const Exchange& exchange) {
    if (exchange.outcome == Exchange::Outcome::body_failed)
        return fail("Unable to read Corvantis sign-out response: " + exchange.error);
    auto value = parse_reply_json(exchange.body);
    if (!value)
        return fail(fmt::format("Corvantis returned non-JSON sign-out response ({}): {}",
                                status_text(exchange.status), value.error()));

    auto rejected = [&]() -> LogoutDisposition {
        const json::Value* first = pointer(*value, {"error", "message"});
        if (first == nullptr) first = member(*value, "error");
        if (first == nullptr) first = member(*value, "message");
        std::string message = first != nullptr && first->is_string() ? first->get<std::string>()
                                                                     : std::string("Corvantis sign-out failed.");
        return Rejected{fmt::format("{} ({})", message, status_text(exchange.status))};
    };
    if (exchange.status == 401) {
        const json::Value* code = pointer(*value, {"error", "code"});
        if (code != nullptr && code->is_string()) {
            const auto& text = code->get_ref<const std::string&>();
            if (text == "invalid_mobile_session") return Revoked{};
            if (text == "expired_mobile_token") return AccessTokenExpired{};
        }
        return rejected();
    }
    if (exchange.status >= 200 && exchange.status <= 299) {
        if (ok_is_false(*value)) return rejected();
        return Revoked{};
    }
    return rejected();
}

// A reply as it arrived, for the readers above.
Exchange answered(long status, std::string_view body) {
    Exchange exchange;
    exchange.outcome = Exchange::Outcome::answered;
    exchange.status = status;
    exchange.body = std::string(body);
    return exchange;
}

}  // namespace

Result<json::Value> read_api_reply(long status, std::string_view body) {
    return parse_api_response(answered(status, body));
}

Result<RefreshedSession> read_refresh_reply(long status, std::string_view body, std::int64_t account_id) {
    return refreshed_session(answered(status, body), account_id);
}

Result<LogoutDisposition> read_logout_reply(long status, std::string_view body) {
    return logout_disposition(answered(status, body));
}

ServiceSettings service_settings_from_environment() {
    ServiceSettings settings;
    if (const char* value = std::getenv(std::string(ACCOUNT_SERVICE_URL_VARIABLE).c_str());
        value != nullptr && *value != '\0')
        settings.base_url = value;
    if (const char* value = std::getenv(std::string(ACCOUNT_SERVICE_CA_VARIABLE).c_str());
        value != nullptr && *value != '\0')
        settings.ca_file = value;
    return settings;
}

Result<std::string> validate_base_url(std::string_view base_url) {
    const auto refused = [] { return fail(std::string(ADDRESS_NOT_HTTPS)); };
    std::string text(base_url);
    if (text.ends_with('/')) text.pop_back();
    // An empty query or fragment ("?", "#") leaves no trace in the parsed
    // URL, so they are looked for in the text itself.
    if (!has_authority_form(text) || text.find_first_of("?#") != std::string::npos) return refused();
    net::ensure_curl_initialized();
    CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return refused();
    auto component = [&](CURLUPart which) -> std::optional<std::string> {
        CurlText value;
        if (curl_url_get(url.get(), which, &value.text, 0) != CURLUE_OK || value.text == nullptr)
            return std::nullopt;
        return std::string(value.text);
    };
    // curl_url gives the scheme in lower case and the host normalised, so
    // the checks below judge what the client will actually connect to.
    const auto scheme = component(CURLUPART_SCHEME);
    const auto host = component(CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return refused();
    const bool secure = *scheme == "https";
    const bool local_plain = *scheme == "http" && net::is_loopback_host(*host);
    if (!secure && !local_plain) return refused();
    const auto path = component(CURLUPART_PATH);
    if (component(CURLUPART_USER) || component(CURLUPART_PASSWORD) || component(CURLUPART_OPTIONS) ||
        component(CURLUPART_ZONEID) || component(CURLUPART_QUERY) || component(CURLUPART_FRAGMENT) ||
        (path && !path->empty() && *path != "/"))
        return refused();
    if (const auto port = component(CURLUPART_PORT); port && *port == "0") return refused();
    // The origin as the client will speak it: scheme, host and port only.
    auto origin = component(CURLUPART_URL);
    if (!origin) return refused();
    if (origin->ends_with('/')) origin->pop_back();
    return std::move(*origin);
}

std::string status_text(long status) {
    std::string_view reason;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non-Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 425: reason = "Too Early"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    if (reason.empty()) return std::to_string(status);
    return fmt::format("{} {}", status, reason);
}

Result<void> corvantis_client(const ServiceSettings& settings) {
    TRY(make_client(settings));
    return {};
}

Result<void> corvantis_prepare(const ServiceSettings& settings) {
    auto client = TRY(make_client(settings));
    // A plain-HTTP service has no certificates to check.
    if (client.plain_http) return {};
    if (!net::KeptConnections::shared().prepare(client.extra_trust ? &*client.extra_trust : nullptr))
        return fail("Unable to create Corvantis API client: the system's certificate authorities cannot be read");
    return {};
}

Result<json::Value> corvantis_login(const ServiceSettings& settings, std::string_view handle,
                                    const SecretString& password) {
    auto client = TRY(make_client(settings));
    json::Value body_value = json::Value::object();
    body_value["device_id"] = DEVICE_ID;
    body_value["device_name"] = DEVICE_NAME;
    body_value["email"] = handle;
    body_value["password"] = password.reveal();
    // json::Value keeps members in byte order, so the keys go out sorted.
    auto written = json::write_compact(body_value);
    secure_wipe(body_value["password"].get_ref<std::string&>());
    if (!written) return fail("Unable to reach Corvantis sign-in: the sign-in details are not valid UTF-8 text");
    std::string body = std::move(*written);
    Request request{.post = true, .path = LOGIN_PATH, .json_body = &body};
    Exchange exchange = perform(client, settings, ClientKind::service, request);
    secure_wipe(body);
    if (exchange.outcome == Exchange::Outcome::sent_failed)
        return fail("Unable to reach Corvantis sign-in: " + exchange.error);
    return parse_api_response(exchange);
}

Result<RefreshedSession> corvantis_refresh_reply(const ServiceSettings& settings, std::int64_t account_id,
                                                 const SecretString& refresh_token) {
    auto client = TRY(make_client(settings));
    json::Value body_value = json::Value::object();
    body_value["refresh_token"] = refresh_token.reveal();
    auto written = json::write_compact(body_value);
    secure_wipe(body_value["refresh_token"].get_ref<std::string&>());
    if (!written) return fail("Unable to refresh Corvantis session for sign-out: the refresh token is not valid UTF-8 text");
    std::string body = std::move(*written);
    Request request{.post = true, .path = REFRESH_PATH, .json_body = &body};
    Exchange exchange = perform(client, settings, ClientKind::service, request);
    secure_wipe(body);
    if (exchange.outcome == Exchange::Outcome::sent_failed)
        return fail("Unable to refresh Corvantis session for sign-out: " + exchange.error);
    return refreshed_session(exchange, account_id);
}

Result<accounts::session::AccountSessionSecret> corvantis_refresh_account_session(
    const ServiceSettings& settings, const accounts::session::AccountSessionSecret& session) {
    RefreshedSession refreshed = TRY(corvantis_refresh_reply(settings, session.account_id, session.refresh_token));
    return accounts::session::account_session_from_login(refreshed.reply, refreshed.account_id,
                                                       std::move(refreshed.access_token));
}

std::expected<accounts::session::AccountSessionSecret, SessionRefreshFailure>
corvantis_refresh_account_session_classified(const ServiceSettings& settings,
                                             const accounts::session::AccountSessionSecret& session) {
    auto unavailable = [](std::string message) {
        return std::unexpected(SessionRefreshFailure{.refused = false, .message = std::move(message)});
    };
    auto client = make_client(settings);
    if (!client) return unavailable(std::move(client).error());
    json::Value body_value = json::Value::object();
    body_value["refresh_token"] = session.refresh_token.reveal();
    auto written = json::write_compact(body_value);
    secure_wipe(body_value["refresh_token"].get_ref<std::string&>());
    // A refresh token that is not text can never be sent: only a new sign-in helps.
    if (!written)
        return std::unexpected(SessionRefreshFailure{
            .refused = true, .message = "Unable to refresh Corvantis session: the refresh token is not valid UTF-8 text"});
    std::string body = std::move(*written);
    Request request{.post = true, .path = REFRESH_PATH, .json_body = &body};
    Exchange exchange = perform(*client, settings, ClientKind::service, request);
    secure_wipe(body);
    if (exchange.outcome != Exchange::Outcome::answered)
        return unavailable("Unable to refresh Corvantis session: " + exchange.error);
    auto refreshed = refreshed_session(exchange, session.account_id);
    if (!refreshed) {
        const bool client_error = exchange.status >= 400 && exchange.status <= 499;
        const bool said_no = exchange.status >= 200 && exchange.status <= 299;  // "ok": false or another account
        return std::unexpected(
            SessionRefreshFailure{.refused = client_error || said_no, .message = std::move(refreshed).error()});
    }
    auto record = accounts::session::account_session_from_login(refreshed->reply, refreshed->account_id,
                                                              std::move(refreshed->access_token));
    if (!record) return std::unexpected(SessionRefreshFailure{.refused = true, .message = std::move(record).error()});
    return std::move(*record);
}

Result<json::Value> corvantis_refresh_unbound_reply(const ServiceSettings& settings,
                                                    const SecretString& refresh_token) {
    auto client = TRY(make_client(settings));
    json::Value body_value = json::Value::object();
    body_value["refresh_token"] = refresh_token.reveal();
    auto written = json::write_compact(body_value);
    secure_wipe(body_value["refresh_token"].get_ref<std::string&>());
    if (!written)
        return fail("Unable to refresh unbound Corvantis session for sign-out: the refresh token is not valid UTF-8 text");
    std::string body = std::move(*written);
    Request request{.post = true, .path = REFRESH_PATH, .json_body = &body};
    Exchange exchange = perform(client, settings, ClientKind::service, request);
    secure_wipe(body);
    if (exchange.outcome == Exchange::Outcome::sent_failed)
        return fail("Unable to refresh unbound Corvantis session for sign-out: " + exchange.error);
    return parse_api_response(exchange);
}

Result<LogoutDisposition> corvantis_logout_disposition(const ServiceSettings& settings,
                                                       const SecretString& access_token) {
    auto client = TRY(make_client(settings));
    Request request{.post = true, .path = LOGOUT_PATH, .bearer_token = &access_token};
    Exchange exchange = perform(client, settings, ClientKind::service, request);
    if (exchange.outcome == Exchange::Outcome::sent_failed)
        return fail("Unable to reach Corvantis sign-out: " + exchange.error);
    return logout_disposition(exchange);
}

Result<void> corvantis_logout(const ServiceSettings& settings, const SecretString& access_token) {
    LogoutDisposition disposition = TRY(corvantis_logout_disposition(settings, access_token));
    if (std::holds_alternative<Revoked>(disposition)) return {};
    if (std::holds_alternative<AccessTokenExpired>(disposition)) return fail(std::string(TOKEN_EXPIRED_BEFORE_SIGN_OUT));
    return fail(std::get<Rejected>(disposition).message);
}

Result<ProbeAnswer> probe_session(const ServiceSettings& settings, const SecretString& access_token) {
    auto client = TRY(make_client(settings));
    Request request{.post = false, .path = SESSION_PROBE_PATH, .bearer_token = &access_token};
    Exchange exchange = perform(client, settings, ClientKind::probe, request);
    // A status that arrived counts even when its body broke off: the probe
    // reads no body.
    if (exchange.status > 0) return ProbeAnswer{exchange.status};
    return ProbeAnswer{std::nullopt};
}

}  // namespace talix::accounts::service
