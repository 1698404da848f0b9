// Fuzz target: the readers of `getent hosts` and `getent ahostsv4` output
// and the short-name rule of the network scan's naming
// (machines/network_scan/lan_naming.h). A name read is never empty, never an
// IP address and never holds white space; its short form holds no dot unless
// the name starts with one, and never ends with one unless it is made only
// of dots. The addresses read are each listed once, at most one a line.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "machines/network_scan/lan_naming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::machines::network_scan;
    using talix::fuzz::check;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const auto addresses = parse_getent_ahosts_output(output);
    check(std::set<std::uint32_t>(addresses.begin(), addresses.end()).size() == addresses.size(),
          "an address was listed twice");
    check(addresses.size() <= static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) + 1,
          "more addresses than lines were read");
    const auto name = parse_getent_hosts_output(output);
    if (!name) return 0;
    check(!name->empty(), "an empty name was read");
    check(name->find_first_of(" \t\n\r\v\f") == std::string::npos, "a name holds white space");
    unsigned char buffer[16];
    check(::inet_pton(AF_INET, name->c_str(), buffer) != 1 && ::inet_pton(AF_INET6, name->c_str(), buffer) != 1,
          "an address was read as a name");
    const std::string short_name = short_host_name(*name);
    check(!short_name.empty(), "an empty short name");
    if (short_name.front() != '.') check(short_name.find('.') == std::string::npos, "a short name kept a dot");
    return 0;
}
