// Fuzz target: the fail-closed reader of a zurirorer model reply
// (native_lanes/observation.h). Whatever the bytes, an accepted draft keeps
// the contract: one of the seven transitions, a trimmed summary of 1 to 400
// characters, a lower-case confidence of the three; and reading the draft's
// own JSON back gives the same draft.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "native_lanes/observation.h"

namespace {

using talix::fuzz::check;

std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto draft = talix::native_lanes::parse_zurirorer_observation(text);
    if (!draft) return 0;
    constexpr std::string_view TRANSITIONS[] = {"blocked",  "waitingOnYou",    "verifiedDone", "evidenceRejected",
                                                "terminal", "observationLost", "observe"};
    bool known = false;
    for (const auto t : TRANSITIONS) known = known || draft->transition == t;
    check(known, "an accepted draft has a transition outside the list");
    check(draft->confidence == "low" || draft->confidence == "medium" || draft->confidence == "high",
          "an accepted draft has a confidence outside the three");
    check(!draft->summary.empty() && characters(draft->summary) <= 400, "an accepted summary is empty or too long");
    check(draft->summary.front() != ' ' && draft->summary.back() != ' ', "an accepted summary is not trimmed");
    talix::json::Ordered own;
    to_json(own, *draft);
    const auto written = talix::json::write_compact(own);
    check(written.has_value(), "an accepted draft cannot be written");
    const auto again = talix::native_lanes::parse_zurirorer_observation(*written);
    check(again && *again == *draft, "a draft's own JSON does not read back to it");
    return 0;
}
