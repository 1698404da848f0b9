// Fuzzes the readers of stored receipts and acknowledgements (text) and of
// acknowledgement request bodies (value tree): one short sentence on refusal,
// text and tree readings of an acknowledgement agree on input without
// repeated names, and each record's direct text reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/ledger/decode.h"

namespace {

template <class R>
void round_trip(const talix::Result<R>& read, talix::Result<R> (*decode)(std::string_view)) {
    using namespace talix;
    if (!read) {
        fuzz::check(read.error().size() < 600, "a refusal stays short");
        return;
    }
    const auto written = ondova::ledger::to_direct_text(*read);
    fuzz::check(written.has_value(), "a decoded record writes");
    const auto again = decode(*written);
    fuzz::check(again.has_value(), "the direct text reads");
    fuzz::check(ondova::ledger::to_direct_text(*again).value() == *written, "the rewrite is byte-identical");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::ledger;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ack = decode_ack_text(text);
    round_trip(ack, decode_ack_text);
    round_trip(decode_append_receipt_text(text), decode_append_receipt_text);
    round_trip(decode_conflict_receipt_text(text), decode_conflict_receipt_text);
    const auto parsed = json::parse_strict(text, {.big_integers = json::BigIntegers::nearest_double});
    if (parsed) {
        const auto from_tree = decode_ack_tree(*parsed);
        fuzz::check(from_tree.has_value() == ack.has_value(), "text and tree readings agree");
        if (from_tree) fuzz::check(*from_tree == *ack, "text and tree give the same acknowledgement");
    }
    return 0;
}
