// Fuzz target: the account reference validator (accounts/account_authority.h)
// against a reading of its rule written here again: "account." and 1 to 19
// ASCII digits, the first one 1 to 9, at most 9223372036854775807. Every
// accepted reference is the canonical text of its id, and the canonical text
// of any positive id validates back to that id.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "accounts/account_authority.h"
#include "fuzz_support.h"

namespace {

namespace ref = talix::accounts::ref;
using talix::fuzz::check;

// nullopt: not canonical; -1: well-formed but above the signed range.
std::optional<std::int64_t> expected_id(std::string_view text) {
    constexpr std::string_view PREFIX = "account.";
    if (!text.starts_with(PREFIX)) return std::nullopt;
    const std::string_view digits = text.substr(PREFIX.size());
    if (digits.empty() || digits.size() > 19 || digits.front() < '1' || digits.front() > '9') return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
    return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto validated = ref::validate_account_ref(text);
    const auto expected = expected_id(text);
    if (!expected) {
        check(!validated && validated.error() == ref::ACCOUNT_REF_NOT_CANONICAL,
              "a reference outside the rule was not refused as not canonical");
    } else if (*expected < 0) {
        check(!validated && validated.error() == ref::ACCOUNT_REF_OUT_OF_RANGE,
              "a reference above the range was not refused as out of range");
    } else {
        check(validated && *validated == *expected, "a canonical reference did not give its id");
        const auto canonical = ref::canonical_account_ref(*validated);
        check(canonical && *canonical == text, "an accepted reference is not the canonical text of its id");
    }

    // Any id, from the first eight bytes.
    if (size >= sizeof(std::int64_t)) {
        std::int64_t id = 0;
        std::memcpy(&id, data, sizeof id);
        const auto canonical = ref::canonical_account_ref(id);
        if (id <= 0) {
            check(!canonical && canonical.error() == ref::ACCOUNT_ID_NOT_POSITIVE, "a non-positive id was given a reference");
        } else {
            check(canonical.has_value(), "a positive id was refused a reference");
            const auto back = ref::validate_account_ref(*canonical);
            check(back && *back == id, "the canonical reference of an id does not validate back to it");
        }
    }
    return 0;
}
