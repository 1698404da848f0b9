#include "ruvek/tool_runtime/http_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "base/unicode.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "ruvek/tool_runtime/arguments.h"

namespace talix::ruvek::tool_runtime {
namespace {

constexpr std::size_t max_url_bytes = 4096;
constexpr std::size_t max_body_bytes = 262144;
constexpr std::uint64_t default_timeout_ms = 8000;
constexpr std::uint64_t max_timeout_ms = 15000;
constexpr std::uint64_t default_max_bytes = 131072;
constexpr std::uint64_t max_response_bytes = 524288;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// The scheme written before the first ':' when it looks like one.
std::optional<std::string> written_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return unicode::ascii_lower(text.substr(0, colon));
}

bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

Result<HttpRequest> HttpRequest::parse(const json::Value& arguments) {
    const std::string text = TRY(required_string(arguments, "url", max_url_bytes));
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return fail("http.fetch URL is invalid");
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        const auto scheme = written_scheme(text);
        if (scheme && *scheme != "http" && *scheme != "https")
            return fail("http.fetch allows only http:// and https:// URLs; file:// is refused");
        return fail("http.fetch URL is invalid");
    }
    const std::string scheme = unicode::ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (scheme != "http" && scheme != "https")
        return fail("http.fetch allows only http:// and https:// URLs; file:// is refused");
    const auto user = url_part(url.get(), CURLUPART_USER);
    if ((user && !user->empty()) || url_part(url.get(), CURLUPART_PASSWORD))
        return fail("http.fetch refuses credentials embedded in URLs");
    const auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return fail("http.fetch requires an explicit network host");
    const std::string lower_host = unicode::ascii_lower(*host);
    if (curl_url_set(url.get(), CURLUPART_HOST, lower_host.c_str(), 0) != CURLUE_OK)
        return fail("http.fetch URL is invalid");

    HttpRequest out;
    out.url = url_part(url.get(), CURLUPART_URL).value_or(text);
    out.host = lower_host;
    const auto method = TRY(optional_string(arguments, "method", 8));
    out.method = method ? unicode::ascii_lower(*method) : "get";
    std::transform(out.method.begin(), out.method.end(), out.method.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    if (out.method != "GET" && out.method != "POST") return fail("http.fetch method must be GET or POST");
    out.body = TRY(optional_string(arguments, "body", max_body_bytes));
    if (out.method == "GET" && out.body) return fail("http.fetch GET requests cannot include a body");
    out.content_type = TRY(optional_string(arguments, "contentType", 120));
    if (out.content_type) {
        const std::string lower = unicode::ascii_lower(*out.content_type);
        if (lower.find_first_of("\r\n") != std::string::npos || lower.find("authorization") != std::string::npos ||
            lower.find("cookie") != std::string::npos)
            return fail("http.fetch content type is unsafe");
    }
    out.timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(
        optional_u64(arguments, "timeoutMs").value_or(default_timeout_ms), 100, max_timeout_ms));
    out.max_bytes =
        std::clamp<std::uint64_t>(optional_u64(arguments, "maxBytes").value_or(default_max_bytes), 1, max_response_bytes);
    return out;
}

std::optional<std::string> local_host_warning(const std::string& host) {
    static const std::string loopback =
        "This address is this computer (loopback); the program's own services listen there.";
    static const std::string nearby =
        "This address is on a link-local or private network, not the public internet.";
    if (net::is_loopback_host(host)) return loopback;
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1) {
        const unsigned a = bytes[0], b = bytes[1];
        if (a == 0 || a == 127) return loopback;
        if (a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || (a == 169 && b == 254) ||
            (a == 100 && (b & 0xC0) == 64))
            return nearby;
        return std::nullopt;
    }
    if (inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1) {
        const bool unspecified = std::all_of(bytes.begin(), bytes.end() - 1, [](unsigned char x) { return x == 0; });
        if (unspecified && (bytes[15] == 0 || bytes[15] == 1)) return loopback;
        if ((bytes[0] == 0xfe && (bytes[1] & 0xC0) == 0x80) || (bytes[0] & 0xFE) == 0xfc) return nearby;
        // IPv4-mapped addresses: judge the IPv4 part.
        const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char x) { return x == 0; }) &&
                            bytes[10] == 0xff && bytes[11] == 0xff;
        if (mapped) {
            char v4[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, bytes.data() + 12, v4, sizeof v4);
            return local_host_warning(v4);
        }
        return std::nullopt;
    }
    if (bare.ends_with(".localhost") || bare.ends_with(".local")) return bare.ends_with(".localhost") ? loopback : nearby;
    return std::nullopt;
}

Result<HttpFetchResult> send_bounded(const HttpRequest& request, std::chrono::milliseconds timeout) {
    net::ensure_curl_initialized();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("Unable to prepare bounded HTTP client: no transfer handle");
    CURL* handle = easy.get();

    HttpFetchResult out;
    const std::size_t keep = static_cast<std::size_t>(request.max_bytes);
    out.body.reserve(std::min<std::size_t>(keep, 16384));
    // Stops the transfer one byte past the bound: enough to know it was cut.
    net::ReadLimits limits;
    limits.max_body_bytes = std::numeric_limits<std::size_t>::max() / 2;
    limits.total_time = timeout;
    net::BoundedBody body(limits, [&out, keep](std::string_view piece) {
        const std::size_t room = keep - std::min(keep, out.body.size());
        out.body.append(piece.substr(0, room));
        if (piece.size() > room) {
            out.truncated = true;
            return false;
        }
        return true;
    });
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // No header but the vetted content type; curl's own defaults for a POST
    // body type are removed so nothing is added on the caller's behalf.
    curl_slist* list = nullptr;
    list = curl_slist_append(list, request.content_type ? ("Content-Type: " + *request.content_type).c_str()
                                                        : "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        const std::string& sent = request.body ? *request.body : std::string();
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
        curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, sent.c_str());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    body.attach(handle);

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK && !body.stopped_by_sink()) {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) return fail("Bounded HTTP request failed: " + body.failure(code, error_buffer));
        return fail("Unable to read bounded tool output: " + body.failure(code, error_buffer));
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &out.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr &&
        visible_ascii(type))
        out.content_type = std::string(type);
    return out;
}

}  // namespace talix::ruvek::tool_runtime
