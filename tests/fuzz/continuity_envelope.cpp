// Fuzzes the continuity envelope readers (stored text, request bytes, parsed
// value trees). Properties: a refusal is one short sentence; on input without
// repeated names the text and tree readings agree; decode, write direct text,
// decode is a fixed point; the value form hashes the same as the record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/canonical_json.h"
#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::ledger;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto from_text = decode_envelope_text(text);
    if (!from_text) fuzz::check(from_text.error().size() < 600, "a refusal stays short");
    const auto parsed = json::parse_strict(text, {.big_integers = json::BigIntegers::nearest_double});
    if (parsed) {
        const auto from_tree = decode_envelope_tree(*parsed);
        fuzz::check(from_tree.has_value() == from_text.has_value(), "text and tree readings agree");
        if (from_tree) fuzz::check(*from_tree == *from_text, "text and tree give the same record");
    }
    if (!from_text) return 0;
    const auto written = to_direct_text(*from_text);
    fuzz::check(written.has_value(), "a decoded envelope writes");
    const auto again = decode_envelope_text(*written);
    fuzz::check(again.has_value() && *again == *from_text, "the direct text reads as the same envelope");
    fuzz::check(to_direct_text(*again).value() == *written, "the rewrite is byte-identical");
    json::Value value = to_value(*from_text);
    value.erase("integrity");
    value.erase("signature");
    fuzz::check(continuity_hash(json::canonical_json(value).value()) == continuity_content_hash(*from_text).value(),
                "the value form hashes as the record");
    fuzz::check(canonical_signed_envelope(*from_text).has_value(), "the signed text forms");
    (void)decode_envelope_list_bytes(text);
    return 0;
}
