// Fuzz target: the SSH configuration reader of the network scan's naming
// (machines/network_scan/lan_naming.h) and the known-name list built from
// it. Every block keeps at least one usable alias (no empty word, no lone
// "=", no pattern character, no quote at either end), a host name is never
// empty, the known names are at most 48, unique in ASCII case and never an
// IPv4 address, and the address map only holds addresses of some block.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "machines/network_scan/lan_naming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::machines::network_scan;
    using talix::fuzz::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto hosts = parse_ssh_config_hosts(text);
    for (const auto& host : hosts) {
        check(!host.aliases.empty(), "a block without aliases was kept");
        for (const auto& alias : host.aliases) {
            check(!alias.empty() && alias != "=", "an empty alias was kept");
            check(alias.find_first_of("*?!") == std::string::npos, "a pattern was kept as an alias");
            check(alias.front() != '"' && alias.back() != '"', "an alias kept a quote at an end");
            check(alias.find_first_of(" \t\n") == std::string::npos, "an alias holds white space");
        }
        if (host.hostname) {
            check(!host.hostname->empty(), "an empty host name was kept");
            check(host.hostname->front() != '=' && host.hostname->back() != '=', "a host name kept an equals sign");
        }
    }
    const auto names = known_machine_names(hosts, {std::string(text.substr(0, 64))});
    check(names.size() <= MAX_KNOWN_NAMES, "more than 48 known names");
    std::set<std::string> lowered;
    for (const auto& name : names) {
        check(!talix::unicode::trim_whitespace(name).empty(), "a blank known name");
        check(!parse_ipv4(name), "an address became a known name");
        check(lowered.insert(talix::unicode::ascii_lower(name)).second, "a known name came twice");
    }
    for (const auto& [address, alias] : ssh_config_address_names(hosts)) {
        bool found = false;
        for (const auto& host : hosts)
            found = found || (host.hostname && parse_ipv4(*host.hostname) == address && host.aliases.front() == alias);
        check(found, "an address name that no block gives");
    }
    return 0;
}
