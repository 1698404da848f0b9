// The configuration of the private session buses tests start: the socket in
// a folder of the test's own, no service activation (so nothing of the real
// system is started on it) and every name ownable. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::test {

// `listen` is a D-Bus address such as "unix:dir=/tmp/x" or "unix:path=/tmp/x/bus".
std::string private_session_bus_config(std::string_view listen);

}  // namespace talix::test
