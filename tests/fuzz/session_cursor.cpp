// Fuzz target: the owner listing's page cursor. Whatever it accepts is two
// strings that encode back to a cursor it accepts again as the same pair.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz_support.h"
#include "sessions/owner.h"

using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto pair = talix::sessions::decode_cursor(text);
    if (!pair) {
        check(pair.error() == talix::sessions::INVALID_CURSOR, "a refusal with another sentence");
        return 0;
    }
    talix::json::Value again = talix::json::Value::array({pair->first, pair->second});
    auto encoded = talix::json::write_compact(again);
    check(encoded.has_value(), "an accepted cursor that does not encode");
    auto back = talix::sessions::decode_cursor(*encoded);
    check(back && *back == *pair, "an encoded cursor that does not read back");
    return 0;
}
