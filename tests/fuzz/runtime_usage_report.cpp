// Fuzz target: the shape checks of the runtime usage collector's output. An
// accepted report always holds the four runtimes, each an object with a known
// availability and an array of windows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "background/runtime_usage.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto report = talix::runtime_usage::check_report(text);
    if (report) {
        const auto& runtimes = (*report)["runtimes"];
        for (const char* name : {"Claude", "Codex", "Grok", "Cursor"}) {
            talix::fuzz::check(runtimes.contains(name) && runtimes[name].is_object(), "runtime missing");
            talix::fuzz::check(runtimes[name]["windows"].is_array(), "windows not an array");
            talix::fuzz::check(runtimes[name]["availability"].is_string(), "availability not text");
        }
    }
    return 0;
}
