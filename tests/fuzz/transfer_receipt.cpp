// Fuzz target: the verification receipt reader. An accepted receipt has a
// hash that can be computed, and written back and read again it is the same
// receipt with the same hash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account_transfer/verify/receipt.h"
#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::account_transfer::verify;
    const auto receipt = parse_receipt(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!receipt) {
        talix::fuzz::check(receipt.error() == RECEIPT_INVALID, "a refused receipt has the one sentence");
        return 0;
    }
    const auto hash = receipt->compute_hash();
    talix::fuzz::check(hash.has_value() && hash->size() == 64, "an accepted receipt can be hashed");
    const auto text = talix::json::write_pretty(to_json(*receipt));
    talix::fuzz::check(text.has_value(), "an accepted receipt can be written");
    const auto again = parse_receipt(*text);
    talix::fuzz::check(again.has_value() && *again == *receipt, "a receipt round-trips");
    talix::fuzz::check(again->compute_hash() == hash, "the hash does not depend on the layout");
    return 0;
}
