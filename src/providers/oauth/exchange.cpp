#include "providers/oauth/exchange.h"

#include <curl/curl.h>

#include <thread>
#include <variant>

#include "base/unicode.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "net/kept_connections.h"
#include "providers/oauth/callback_url.h"
#include "providers/oauth/settings.h"
#include "ruvek/provider/redact.h"

namespace talix::providers::oauth {

namespace {

constexpr long CONNECT_TIMEOUT_MS = 15'000;
constexpr std::chrono::milliseconds TOTAL_TIMEOUT{30'000};
constexpr int ATTEMPTS = 3;
constexpr std::chrono::milliseconds RETRY_WAITS[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(500)};

struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string reason_phrase(long status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

std::string status_text(long status) {
    const std::string reason = reason_phrase(status);
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

// The extra CA of the family whose origin the token URL is on, if any.
std::optional<std::filesystem::path> extra_ca_for(const ParsedUrl& url) {
    if (url.host == openai_authorization_host()) return openai_oauth_ca_file();
    if (url.host == xai_authorization_host()) return xai_oauth_ca_file();
    return std::nullopt;
}

struct Sent {
    long status = 0;
    std::string body;
};

struct SendFailure {
    std::string error;
    bool never_started = false;
    // A status line came back, but its body could not be read whole.
    bool body_unreadable = false;
};

std::variant<Sent, SendFailure> send_once(const std::string& url, const std::string& form,
                                          const std::optional<net::ExtraTrust>& trust) {
    // A kept handle of the token endpoint: its TLS session and DNS answers
    // serve the next exchange (the pool keeps the parsed roots, the extra
    // authority's too).
    auto lease = net::KeptConnections::shared().lease(url, trust ? &*trust : nullptr, {});
    if (!lease) return SendFailure{"Unable to create OAuth client: libcurl could not start a transfer", true};
    CURL* const handle = lease->get();
    // Each exchange on a connection of its own: libcurl sends a request again
    // on a new connection when a kept one dies before any reply, and a code
    // must never be sent twice.
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Accept: application/json"));
    net::BoundedBody reply(net::ReadLimits{.total_time = TOTAL_TIMEOUT});
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    reply.attach(handle);
    const CURLcode code = curl_easy_perform(handle);
    lease->keep();
    if (code != CURLE_OK) {
        // Only a transfer that never reached the point of sending (no
        // connection, no TLS session) may be tried again: a request that may
        // have reached the server has spent the code.
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        return SendFailure{reply.failure(code, error_buffer), pretransfer == 0, status != 0};
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return Sent{status, reply.take_body()};
}

}  // namespace

Result<void> check_token_url(const std::string& token_url) {
    auto parsed = parse_absolute_url(token_url);
    if (!parsed) return fail("OAuth token URL is invalid: " + parsed.error());
    if (parsed->scheme == "https") return {};
    if (parsed->scheme == "http" && net::is_loopback_host(parsed->host)) return {};
    return fail("OAuth token URL must use https unless it is on the local loopback interface.");
}

FormPairs oauth_token_request_form(const ProviderOAuthPendingSecret& pending, std::string_view code) {
    FormPairs form = {
        {"grant_type", "authorization_code"},
        {"client_id", pending.client_id},
        {"code", std::string(code)},
        {"code_verifier", pending.code_verifier},
        {"redirect_uri", pending.redirect_uri},
    };
    if (pending.client_secret && !unicode::is_blank(*pending.client_secret))
        form.emplace_back("client_secret", *pending.client_secret);
    if (pending.include_code_challenge_in_token) {
        form.emplace_back("code_challenge", pending.code_challenge);
        form.emplace_back("code_challenge_method", "S256");
    }
    for (const auto& param : pending.extra_token_params) {
        if (!unicode::is_blank(param.key)) form.emplace_back(param.key, param.value);
    }
    return form;
}

Result<json::Value> exchange_oauth_code(const ProviderOAuthPendingSecret& pending, std::string_view code) {
    TRY(check_token_url(pending.token_url));
    net::ensure_curl_initialized();
    std::optional<net::ExtraTrust> trust;
    if (const auto parsed = parse_absolute_url(pending.token_url); parsed) {
        if (const auto ca = extra_ca_for(*parsed)) {
            auto loaded = net::ExtraTrust::load(*ca);
            if (!loaded) return fail("Unable to create OAuth client: " + loaded.error());
            trust.emplace(std::move(*loaded));
        }
    }
    std::string form = form_urlencode_pairs(oauth_token_request_form(pending, code));
    std::vector<std::string> secrets = {std::string(code), pending.code_verifier};
    if (pending.client_secret && !unicode::is_blank(*pending.client_secret)) secrets.push_back(*pending.client_secret);
    const auto clean = [&](std::string_view text) {
        return sanitize_oauth_error_text(ruvek::provider::redact_sensitive(text, secrets));
    };

    std::optional<Sent> sent;
    std::string last_error;
    int attempts = 0;
    for (; attempts < ATTEMPTS; ++attempts) {
        if (attempts > 0) std::this_thread::sleep_for(RETRY_WAITS[attempts - 1]);
        auto outcome = send_once(pending.token_url, form, trust);
        if (auto* ok = std::get_if<Sent>(&outcome)) {
            sent = std::move(*ok);
            break;
        }
        auto& failure = std::get<SendFailure>(outcome);
        last_error = clean(failure.error);
        if (failure.body_unreadable) {
            secure_wipe(form);
            return fail("Unable to read OAuth token response: " + last_error);
        }
        if (!failure.never_started) {
            ++attempts;
            break;
        }
    }
    secure_wipe(form);
    if (!sent) {
        return fail("Unable to exchange OAuth code after " + std::to_string(attempts) + " attempts: " + last_error);
    }
    auto parsed = json::parse_strict(sent->body);
    if (!parsed) {
        return fail("OAuth token response was not JSON (" + status_text(sent->status) + "): " + clean(parsed.error()));
    }
    if (sent->status >= 200 && sent->status <= 299) return std::move(*parsed);
    std::optional<std::string> error;
    std::optional<std::string> description;
    if (parsed->is_object()) {
        if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) error = it->get<std::string>();
        if (auto it = parsed->find("error_description"); it != parsed->end() && it->is_string()) {
            description = it->get<std::string>();
        }
    }
    std::string message;
    if (error && description) {
        message = *error == *description ? *error : *error + ": " + *description;
    } else if (description) {
        message = *description;
    } else if (error) {
        message = *error;
    } else {
        message = "OAuth token exchange failed.";
    }
    return fail(clean(message) + " (" + status_text(sent->status) + ")");
}

}  // namespace talix::providers::oauth
