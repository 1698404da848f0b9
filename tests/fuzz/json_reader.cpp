// Fuzz target: the strict JSON reader (base/json.h), checked against a second
// reader, nlohmann's own DOM parser. Where both accept a text they must give
// the same value; every text ours accepts must be JSON to the other. Ours
// refuses more, and only for its own rules: a repeated member name (unless
// the later one wins), nesting beyond the depth limit, a byte-order mark, and
// a NUL byte, which the other reader takes for the end of the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;
using talix::json::ParseErrorKind;

// The other reader reads "-0" as the integer 0; ours keeps the sign as the
// double -0.0. Every other value must match exactly.
bool same_as_other(const talix::json::Value& ours, const nlohmann::json& other) {
    // A number kept as its text reads as the double the other reader made.
    if (talix::json::number_text_of(ours)) {
        return other.is_number_float() &&
               talix::fuzz::same_double(*talix::json::number_as_double(ours), other.get<double>());
    }
    if (ours.is_number_float() && other.is_number_integer() && !other.is_number_unsigned()) {
        return other.get<std::int64_t>() == 0 && ours.get<double>() == 0.0 && std::signbit(ours.get<double>());
    }
    if (ours.type() != other.type()) return false;
    if (ours.is_array()) {
        if (ours.size() != other.size()) return false;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (!same_as_other(ours[i], other[i])) return false;
        }
        return true;
    }
    if (ours.is_object()) {
        if (ours.size() != other.size()) return false;
        auto left = ours.begin();
        auto right = other.begin();
        for (; left != ours.end(); ++left, ++right) {
            if (left.key() != right.key() || !same_as_other(left.value(), right.value())) return false;
        }
        return true;
    }
    if (ours.is_number_float()) return talix::fuzz::same_double(ours.get<double>(), other.get<double>());
    return ours == other;
}

// A refusal of a text the other reader accepts must be one of ours alone.
bool refusal_of_our_own(const talix::json::ParseError& error, std::string_view text,
                        talix::json::DuplicateKeys duplicates) {
    switch (error.kind) {
        case ParseErrorKind::duplicate_key: return duplicates == talix::json::DuplicateKeys::reject;
        case ParseErrorKind::depth_exceeded: return true;
        case ParseErrorKind::byte_order_mark: return error.offset == 0 && text.starts_with("\xEF\xBB\xBF");
        case ParseErrorKind::trailing_characters:
        case ParseErrorKind::invalid_literal: return error.offset == text.find('\0');
        default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool other_accepts = nlohmann::json::accept(text);
    using talix::json::BigIntegers;
    using talix::json::DuplicateKeys;
    struct Pass {
        DuplicateKeys duplicates;
        BigIntegers big_integers;
        bool keep_decimal_text;
    };
    for (const Pass pass : {Pass{DuplicateKeys::reject, BigIntegers::keep_digits, false},
                            Pass{DuplicateKeys::last_wins, BigIntegers::nearest_double, false},
                            Pass{DuplicateKeys::reject, BigIntegers::keep_digits, true}}) {
        const auto duplicates = pass.duplicates;
        const talix::json::StrictOptions options{.duplicate_keys = pass.duplicates,
                                                 .big_integers = pass.big_integers,
                                                 .keep_decimal_text = pass.keep_decimal_text};
        const auto ours = talix::json::parse_strict_detailed(text, options);
        if (ours) {
            check(other_accepts, "the strict reader accepted a text that is not JSON to the other reader");
            const auto other = nlohmann::json::parse(text);
            check(same_as_other(*ours, other), "the two readers read different values");
            // Whatever was kept as text writes back and reads as the same value.
            const auto written = talix::json::write_compact(*ours);
            check(written.has_value(), "an accepted value writes");
            const auto again = talix::json::parse_strict(*written, options);
            check(again.has_value() && *again == *ours, "the written text reads as the same value");
            check(talix::json::write_compact(*again).value() == *written, "the rewrite is byte-identical");
            continue;
        }
        check(ours.error().offset <= size, "error offset beyond the input");
        if (other_accepts) {
            check(refusal_of_our_own(ours.error(), text, duplicates),
                  "the strict reader refused valid JSON for a reason of the grammar");
        }
    }
    return 0;
}
