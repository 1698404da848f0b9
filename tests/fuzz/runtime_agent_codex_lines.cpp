// Fuzzes the phone-run turn mapper over Codex output: the input is a
// sequence of lines, mapped, then finished. Nothing throws; every shaped
// text stays within its bound; no acknowledgement marker reaches a reply
// text, a commentary or the final text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "runtime_agent_events.h"
#include "runtime_agents/runner/turn_mapper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    talix::fuzz::run_turn_lines(true, std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
