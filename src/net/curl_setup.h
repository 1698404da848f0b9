// What every libcurl client of the program shares: the library's one-time
// initialisation and the check that a URL's host is this computer's loopback
// interface. Any thread.
#pragma once

#include <string_view>

namespace talix::net {

// curl_global_init, once per process, before the first easy handle.
void ensure_curl_initialized();

// `host` as curl_url gives it back (IPv4 in dotted decimal, IPv6 in
// brackets): "localhost" in any letter case, "[::1]", or an IPv4 address of
// 127.0.0.0/8.
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace talix::net
