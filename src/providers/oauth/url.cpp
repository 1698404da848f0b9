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

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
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

std::string form_urlencode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '*' || byte == '-' || byte == '.' || byte == '_') {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

std::string form_urlencode_pairs(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += form_urlencode(name);
        out.push_back('=');
        out += form_urlencode(value);
    }
    return out;
}

FormPairs parse_form_urlencoded(std::string_view text) {
    FormPairs pairs;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view sequence = text.substr(start, end - start);
        if (!sequence.empty()) {
            const std::size_t equals = sequence.find('=');
            if (equals == std::string_view::npos) {
                pairs.emplace_back(form_decode(sequence), std::string());
            } else {
                pairs.emplace_back(form_decode(sequence.substr(0, equals)), form_decode(sequence.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

}  // namespace talix::providers::oauth
