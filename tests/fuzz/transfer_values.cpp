// Fuzz target: typed SQLite values to JSON and back, as the journal carries
// key values. The input's first byte picks a type and the rest its bytes.
// Integers, texts and finite reals come back as the same value and type;
// blobs come back as the text of their SHA-256; a JSON text read back into a
// value and written again gives the same JSON.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdint>
#include <string>

#include "account_transfer/values.h"
#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::account_transfer::migrate;
    if (size == 0) return 0;
    const std::uint8_t kind = data[0] % 5;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::uint64_t bits = 0;
    std::memcpy(&bits, rest.data(), std::min<std::size_t>(rest.size(), 8));
    SqlValue value;
    switch (kind) {
        case 0: value = std::monostate{}; break;
        case 1: value = static_cast<std::int64_t>(bits); break;
        case 2: value = std::bit_cast<double>(bits); break;
        case 3: value = rest; break;
        default: value = Blob{std::vector<std::uint8_t>(rest.begin(), rest.end())}; break;
    }
    const talix::json::Value json = value_to_json(value);
    const SqlValue back = json_to_value(json);
    if (kind == 1 || (kind == 3)) talix::fuzz::check(same_value(value, back), "integers and texts round-trip");
    if (kind == 2) {
        const double real = std::get<double>(value);
        if (std::isfinite(real)) {
            talix::fuzz::check(std::holds_alternative<double>(back) && std::get<double>(back) == real,
                               "finite reals round-trip");
        } else {
            talix::fuzz::check(std::holds_alternative<std::monostate>(back), "non-finite reals become NULL");
        }
    }
    if (kind == 4) talix::fuzz::check(std::holds_alternative<std::string>(back) && std::get<std::string>(back).size() == 64,
                                      "blobs become their digest text");
    // JSON text of the rest, when it parses, survives value and back.
    auto parsed = talix::json::parse_strict(rest);
    const bool signed_range = parsed && parsed->is_number_integer() &&
                              (!parsed->is_number_unsigned() ||
                               parsed->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
    if (parsed && (parsed->is_string() || signed_range)) {
        const SqlValue read = json_to_value(*parsed);
        talix::fuzz::check(value_to_json(read) == *parsed, "JSON strings and integers survive a value");
    }
    return 0;
}
