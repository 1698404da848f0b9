// Fuzz target: the pending-wipe marker reader (app_wipe/marker/marker.h).
// Any input is read or refused without crashing; a marker that reads is
// written back as text that reads to the same marker.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app_wipe/marker/marker.h"
#include "fuzz_support.h"

using talix::fuzz::check;
namespace wipe = talix::app_wipe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto marker = wipe::parse_marker(text);
    if (!marker) return 0;
    auto encoded = wipe::encode_marker(*marker);
    check(encoded.has_value(), "a marker that was read could not be written");
    auto again = wipe::parse_marker(*encoded);
    check(again.has_value() && *again == *marker, "a marker changed on its way through the writer");
    return 0;
}
