// Fuzz target: the snapshot manifest reader. An accepted manifest written
// back and read again gives the same manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account_transfer/snapshot.h"
#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::account_transfer::snapshot;
    const auto manifest = read_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) return 0;
    const auto text = talix::json::write_pretty(to_json(*manifest));
    talix::fuzz::check(text.has_value(), "an accepted manifest can be written");
    const auto again = read_manifest(*text);
    talix::fuzz::check(again.has_value() && *again == *manifest, "a manifest round-trips");
    return 0;
}
