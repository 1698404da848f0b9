// Fuzzes what reaches the continuity listener from outside: the first byte
// picks the request line of a request head or an HTTPS base URL as the
// environment or Tailscale name it. A request line gives a method and a
// path free of spaces, line ends and query; a normalized URL is https, has
// no path, no trailing slash, never a loopback or emulator host, and
// normalizes to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/listener/http_connection.h"
#include "ondova/transport/https_urls.h"
#include "ondova/transport/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        if (const auto line = ondova::listener::parse_request_line(text)) {
            fuzz::check(!line->method.empty(), "a method");
            for (const std::string_view part : {std::string_view(line->method), std::string_view(line->path)}) {
                fuzz::check(part.find_first_of(" \r\n") == std::string_view::npos, "no space or line end");
            }
            fuzz::check(line->path.find('?') == std::string::npos, "no query in the path");
        }
        return 0;
    }
    const auto normalized = ondova::transport::normalize_https_url(text);
    if (!normalized) return 0;
    fuzz::check(normalized->starts_with("https://"), "https only");
    fuzz::check(!normalized->ends_with('/'), "no trailing slash");
    fuzz::check(ondova::transport::normalize_https_url(*normalized) == normalized, "normal form is stable");
    const auto url = ondova::transport::parse_web_url(*normalized);
    fuzz::check(url.has_value() && url->path == "/" && !url->query && !url->fragment, "no path, query or fragment");
    fuzz::check(!ondova::transport::is_loopback_ip_text(url->host), "never a loopback host");
    return 0;
}
