#include "net/curl_setup.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>
#include <string>

namespace talix::net {

void ensure_curl_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(std::string_view host) {
    std::string lowered(host);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered == "localhost" || lowered == "[::1]") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, lowered.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return false;
}

}  // namespace talix::net
