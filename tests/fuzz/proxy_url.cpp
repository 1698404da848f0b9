// Fuzz target: the loopback check of the context-compression proxy URL
// (context_compression/proxy.h), which decides where a Claude child's key may
// go. For every accepted URL, the health-check URL built from it is accepted
// too, and libcurl, asked separately, names a host that is "localhost",
// "[::1]" or a dotted IPv4 address whose first number is 127.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "context_compression/proxy.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;

// Four decimal numbers of at most 255 separated by dots, the first 127.
bool is_127_quad(std::string_view host) {
    int parts = 0;
    std::size_t i = 0;
    int first = -1;
    while (i <= host.size()) {
        std::size_t j = i;
        int value = 0;
        while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) value = value * 10 + (host[j++] - '0');
        if (j == i || value > 255) return false;
        if (first < 0) first = value;
        ++parts;
        if (j == host.size()) break;
        if (host[j] != '.') return false;
        i = j + 1;
    }
    return parts == 4 && first == 127;
}

bool curl_host_is_loopback(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
    const std::string text(host);
    curl_free(host);
    return talix::unicode::ascii_lower(text) == "localhost" || text == "[::1]" || is_127_quad(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace cc = talix::context_compression;
    if (!cc::check_loopback_url(text)) return 0;
    check(text.find('\0') == std::string_view::npos, "a URL holding a NUL byte was accepted");
    check(curl_host_is_loopback(std::string(text)), "an accepted URL names a host off this computer");
    const std::string probe = cc::without_trailing_slashes(text) + cc::HEALTH_PATH;
    check(cc::check_loopback_url(probe).has_value(), "the health-check URL of an accepted URL is refused");
    check(curl_host_is_loopback(probe), "the health-check URL of an accepted URL leaves this computer");
    return 0;
}
