// Fuzz target: the transfer request record reader. An accepted record
// written back in its stored form and read again gives the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account_transfer/requests/record.h"
#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::account_transfer::requests;
    const auto record = read_record(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) {
        talix::fuzz::check(record.error() == RECORD_UNREADABLE, "a refused record has the one sentence");
        return 0;
    }
    const auto text = talix::json::write_pretty(to_json(*record));
    talix::fuzz::check(text.has_value(), "an accepted record can be written");
    const auto again = read_record(*text);
    talix::fuzz::check(again.has_value() && *again == *record, "a record round-trips");
    return 0;
}
