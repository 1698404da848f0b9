#include "context_compression/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/c_handle.h"
#include "base/unicode.h"
#include "net/bounded_read.h"
#include "process/command.h"
#include "net/curl_setup.h"

namespace talix::context_compression {
namespace {

using CurlEasy = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using CurlUrl = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// The health check's answer is not read, only its status.
constexpr std::size_t MAX_HEALTH_REPLY_BYTES = 64 * 1024;

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The HTTP status of a GET of `url` within the probe's limits, or the
// transfer's failure sentence.
Result<long> http_status(const std::string& url) {
    net::ensure_curl_initialized();
    CurlEasy easy(curl_easy_init());
    if (!easy) return fail("the HTTP client could not be initialised");
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error_buffer);
    // A redirect or a configured HTTP proxy could take the check off this
    // computer; neither is followed.
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(PROBE_TIME_LIMIT.count()));
    net::BoundedBody reply({.max_body_bytes = MAX_HEALTH_REPLY_BYTES, .total_time = PROBE_TIME_LIMIT},
                           net::BodyUse::discard);
    reply.attach(easy.get());
    const CURLcode code = curl_easy_perform(easy.get());
    if (code != CURLE_OK) return fail(reply.failure(code, error_buffer));
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

void to_json(json::Ordered& out, const ContextCompressionStatus& s) {
    out = json::Ordered::object();
    out["ready"] = s.ready;
    out["baseUrl"] = s.base_url;
    out["route"] = json::or_null(s.route);
    out["detail"] = s.detail;
}

std::string without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

Result<void> check_loopback_url(std::string_view url) {
    const std::string text(url);
    const std::string not_a_url = "The context-compression proxy URL '" + text + "' is not an http or https URL.";
    // libcurl reads a C string: a NUL would hide whatever follows it from the
    // check but not from every later reader of the text.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return fail(not_a_url);
    CurlUrl parsed(curl_url());
    if (!parsed) return fail(not_a_url);
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail(not_a_url);
    CurlText scheme;
    CurlText host;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK)
        return fail(not_a_url);
    const std::string lowered_scheme = unicode::ascii_lower(scheme.text);
    if (lowered_scheme != "http" && lowered_scheme != "https") return fail(not_a_url);
    if (!net::is_loopback_host(host.text))
        return fail("The context-compression proxy URL '" + text +
                    "' does not name this computer: only a proxy on 127.0.0.1, ::1 or localhost is used.");
    return {};
}

ContextCompressionStatus probe_proxy(std::string_view base_url, std::optional<std::string> route) {
    ContextCompressionStatus status;
    status.base_url = std::string(base_url);
    status.route = std::move(route);
    if (auto loopback = check_loopback_url(base_url); !loopback) {
        status.detail = loopback.error();
        return status;
    }
    const std::string base = without_trailing_slashes(base_url);
    auto answered = http_status(base + HEALTH_PATH);
    if (!answered) {
        status.detail = "The context-compression proxy at " + base + " did not answer: " + answered.error() + ".";
    } else if (*answered < 200 || *answered > 299) {
        status.detail = "The context-compression proxy at " + base + " answered its health check with HTTP " +
                        std::to_string(*answered) + ".";
    } else {
        status.ready = true;
        status.detail = "The context-compression proxy at " + base + " is ready.";
    }
    return status;
}

ContextCompressionStatus current_proxy_status() {
    return probe_proxy(env_text(URL_VARIABLE).value_or(DEFAULT_BASE_URL), env_text(ROUTE_VARIABLE));
}

void apply_proxy_env(process::Command& command, std::string_view runtime_kind) {
    if (runtime_kind != "claude-code" && runtime_kind != "claude") return;
    const auto status = current_proxy_status();
    if (!status.ready) return;
    command.env("ANTHROPIC_BASE_URL", without_trailing_slashes(status.base_url));
}

}  // namespace talix::context_compression
