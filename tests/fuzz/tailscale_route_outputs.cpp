// Fuzz target: what a remote `tailscale` prints while a dashboard route is
// made (machines/commands/tailscale_routes.h): the status JSON, the publish
// text and the Serve-enable link in it. None may fail; a MagicDNS name is
// never empty and never ends in a dot, a link found starts with the enable
// prefix and lies inside the text, and the setup route records exactly it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "machines/commands/tailscale_routes.h"

namespace {

using talix::fuzz::check;
namespace c = talix::machines::commands;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const c::MagicDnsRead dns = c::read_magic_dns_name(text);
    check(!(dns.name && dns.unreadable), "a name was read from unreadable output");
    if (dns.name) check(!dns.name->empty() && dns.name->back() != '.', "a MagicDNS name kept its trailing dot");

    (void)c::classify_publish_output(text, size % 2 == 0);
    const std::optional<std::string> link = c::tailscale_enable_link(text);
    if (link) {
        check(link->starts_with(c::TAILSCALE_SERVE_ENABLE_PREFIX), "an enable link lacks its prefix");
        check(text.find(*link) != std::string_view::npos, "an enable link is not part of the text");
    }
    const c::DashboardRoute route = c::tailscale_setup_required_route("box", "http://h:1/", 1, "s", text);
    check(route.source_line == (link ? "tailscale_enable_url=" + *link : std::string()),
          "the setup route records another link");
    return 0;
}
