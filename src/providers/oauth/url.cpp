#include "providers/oauth/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "base/unicode.h"
#include "net/curl_setup.h"

namespace talix::providers::oauth {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, TextFree> owned(raw);
    return std::string(raw);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}


}  // namespace

std::string ParsedUrl::serialize() const {
    std::string out = scheme + "://" + user_info + host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<ParsedUrl> parse_absolute_url(std::string_view text) {
    net::ensure_curl_initialized();
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return fail("the URL parser is unavailable");
    const std::string owned(text);
    if (owned.find('\0') != std::string::npos) return fail("the URL contains a NUL byte");
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return fail(std::string(curl_url_strerror(rc)));

    ParsedUrl parsed;
    parsed.scheme = unicode::ascii_lower(part(url.get(), CURLUPART_SCHEME).value_or(""));
    if (parsed.scheme.empty()) return fail("the URL has no scheme");
    parsed.host = unicode::ascii_lower(part(url.get(), CURLUPART_HOST).value_or(""));
    if (auto user = part(url.get(), CURLUPART_USER)) {
        parsed.user_info = *user;
        if (auto password = part(url.get(), CURLUPART_PASSWORD)) parsed.user_info += ":" + *password;
        parsed.user_info += "@";
    }
    if (auto port_text = part(url.get(), CURLUPART_PORT)) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
        if (ec != std::errc() || end != port_text->data() + port_text->size() || value > 65535) {
            return fail("the port is not a number between 0 and 65535");
        }
        if (default_port(parsed.scheme) != value) parsed.port = static_cast<std::uint16_t>(value);
    }
    parsed.path = part(url.get(), CURLUPART_PATH).value_or("/");
    if (parsed.path.empty()) parsed.path = "/";
    // libcurl reports an empty query or fragment ("?" or "#" alone) as none.
    parsed.query = part(url.get(), CURLUPART_QUERY);
    parsed.fragment = part(url.get(), CURLUPART_FRAGMENT);
    return parsed;
}

}  // namespace talix::providers::oauth
