// Fuzz target: the JSON writers over what the strict reader accepts. The
// canonical text (base/canonical_json.h), both of its exponent spellings, the
// compact and the pretty text all read back as exactly the value written
// (number kinds and the sign of zero included); the canonical text is a fixed
// point; and a typed record holding the same members in another order has
// the same canonical text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/canonical_json.h"
#include "base/json.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;
using talix::json::Ordered;
using talix::json::Value;

// The value as a typed record with every object's members in reverse order.
Ordered reversed(const Value& value) {
    if (value.is_array()) {
        Ordered out = Ordered::array();
        for (const Value& element : value) out.push_back(reversed(element));
        return out;
    }
    if (value.is_object()) {
        Ordered out = Ordered::object();
        for (auto it = value.rbegin(); it != value.rend(); ++it) out[it.key()] = reversed(it.value());
        return out;
    }
    return Ordered(value);
}

// Reads a written text back; it must be the value that was written.
void reads_back(const Value& value, const talix::Result<std::string>& written, std::string_view what) {
    check(written.has_value(), what);
    const auto again = talix::json::parse_strict(*written);
    check(again.has_value(), what);
    check(talix::fuzz::same_value(value, *again), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    talix::json::StrictOptions options;
    options.duplicate_keys = talix::json::DuplicateKeys::last_wins;
    const auto value = talix::json::parse_strict(text, options);
    if (!value) return 0;

    const auto canonical = talix::json::canonical_json(*value);
    reads_back(*value, canonical, "the canonical text does not read back as the value written");
    reads_back(*value, talix::json::canonical_json_unsigned_exponent(*value),
               "the canonical text with unsigned exponents does not read back as the value written");
    reads_back(*value, talix::json::write_compact(*value), "the compact text does not read back as the value written");
    reads_back(*value, talix::json::write_pretty(*value), "the pretty text does not read back as the value written");

    const auto again = talix::json::canonical_json(*talix::json::parse_strict(*canonical));
    check(again.has_value() && *again == *canonical, "the canonical text is not a fixed point");
    const auto from_record = talix::json::canonical_json(reversed(*value));
    check(from_record.has_value() && *from_record == *canonical,
          "a record with its members in another order has another canonical text");
    return 0;
}
