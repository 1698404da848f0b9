// Fuzz target: the routing lines of a dashboard's source text
// (machines/commands/dashboard_routes.h). The source is stored text that route
// repairs keep appending to; the original address read from it is a trimmed,
// non-empty line value, and appending routing lines never changes an
// original that was already recorded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "machines/commands/dashboard_routes.h"

namespace {

using talix::fuzz::check;
namespace c = talix::machines::commands;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> original = c::route_original_url(text);
    if (original) {
        check(!original->empty(), "an empty original address was read");
        check(original->find('\n') == std::string::npos, "an original address spans lines");
        check(talix::unicode::trim_whitespace(*original) == *original, "an original address is not trimmed");
        check(text.find(*original) != std::string_view::npos, "the original address is not part of the source");
    }
    const std::string appended = c::append_route_source(text, "http://10.0.0.5:8123/", "http://127.0.0.1:4000/",
                                                        "127.0.0.1:8123", "");
    const std::optional<std::string> after = c::route_original_url(appended);
    if (original) check(after == original, "appending routing lines changed a recorded original");
    return 0;
}
