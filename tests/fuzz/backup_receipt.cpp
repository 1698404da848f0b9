// Fuzz target: the pre-migration backup receipt reader
// (user_profiles/legacy_backup.h). Any input is read or refused without
// crashing; a receipt that reads is written back as text that reads to the
// same receipt.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "user_profiles/legacy_backup.h"

using talix::fuzz::check;
namespace backup = talix::legacy_backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto receipt = backup::parse_receipt(text);
    if (!receipt) return 0;
    auto encoded = backup::encode_receipt(*receipt);
    check(encoded.has_value(), "a receipt that was read could not be written");
    auto again = backup::parse_receipt(*encoded);
    check(again.has_value() && *again == *receipt, "a receipt changed on its way through the writer");
    return 0;
}
