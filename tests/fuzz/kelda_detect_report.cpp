// The setup tool's detection report reader over arbitrary stdout bytes: it
// never throws, gives the same answer twice, and every runtime it reports
// is a member of the report's "runtimes" object with "installed" true.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "kelda/text/agent_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto installed = kelda::read_detection_report(text);
    fuzz::check(installed == kelda::read_detection_report(text), "the reader is deterministic");
    if (!installed) return 0;
    auto parsed = json::parse_strict(text);
    fuzz::check(parsed.has_value() && parsed->contains("runtimes"), "a report was read from a JSON object");
    const auto& runtimes = (*parsed)["runtimes"];
    for (const auto& id : *installed) {
        fuzz::check(runtimes.contains(id), "a reported runtime is in the report");
        const auto& flag = runtimes[id]["installed"];
        fuzz::check(flag.is_boolean() && flag.get<bool>(), "a reported runtime says installed true");
    }
    return 0;
}
