// Fuzz target: an OpenAI-compatible server's model list and base address
// (ruvek/provider/compatible_server.h). The list never holds more than its
// bound, an id twice, a blank id or one with control characters, and says
// no fewer models than it kept; an accepted address is kept in a form that
// is accepted again unchanged and never holds a user name.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/provider/compatible_server.h"

using talix::fuzz::check;
namespace provider = talix::ruvek::provider;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto list = provider::parse_compatible_models(text, "The server")) {
        check(list->ids.size() <= provider::MAX_COMPATIBLE_MODELS, "the list kept more models than its bound");
        check(list->listed >= list->ids.size(), "the list says fewer models than it kept");
        std::set<std::string> seen;
        for (const auto& id : list->ids) {
            check(!id.empty() && id.size() <= provider::MAX_COMPATIBLE_MODEL_ID_BYTES, "a kept id is blank or long");
            for (unsigned char c : id) check(c >= 0x20 && c != 0x7f, "a kept id holds a control character");
            check(seen.insert(id).second, "an id was kept twice");
        }
    } else {
        check(!list.error().empty(), "a refused list has no sentence");
    }

    if (auto kept = provider::check_compatible_server_address(text)) {
        check(kept->find('@') == std::string::npos, "a kept address holds a user name");
        auto again = provider::check_compatible_server_address(*kept);
        check(again && *again == *kept, "a kept address is not accepted again unchanged");
    }
    return 0;
}
