// Fuzzes the push (request bytes and parsed value) and pull request readers:
// one short sentence on refusal, text and tree readings agree on input
// without repeated names, and a read push writes to a value that reads back
// as the same push.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/ledger/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::ledger;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto from_bytes = decode_push_bytes(text);
    if (!from_bytes) fuzz::check(from_bytes.error().size() < 600, "a refusal stays short");
    const auto parsed = json::parse_strict(text, {.big_integers = json::BigIntegers::nearest_double});
    if (parsed) {
        const auto from_tree = decode_push_tree(*parsed);
        fuzz::check(from_tree.has_value() == from_bytes.has_value(), "bytes and tree readings agree");
        if (from_tree) fuzz::check(*from_tree == *from_bytes, "bytes and tree give the same push");
        const auto pull = decode_pull_request_tree(*parsed);
        if (pull) fuzz::check(decode_pull_request_tree(to_value(*pull)).value() == *pull, "a pull reads back");
    }
    if (from_bytes) {
        fuzz::check(decode_push_tree(to_value(*from_bytes)).value() == *from_bytes, "the value form reads back");
    }
    return 0;
}
