// Fuzzes the normalisation of a phone's blob manifest and the reading of the
// stream reset's argument over any JSON: they never crash; an accepted
// manifest becomes exactly the eight members with the caller's account, sizes
// that are not negative, a lower-case SHA-256 and no raw data, and normalising
// that form again gives it back unchanged; an argument read as a record reads
// back equal from its written object form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/baseline_reset.h"
#include "ondova/ledger/store/blob_manifests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::ledger;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = json::parse_strict(
        text, {.duplicate_keys = json::DuplicateKeys::last_wins, .big_integers = json::BigIntegers::nearest_double});
    if (!value) return 0;

    const auto normal = normalize_continuity_blob_manifest(*value, "account.42");
    if (normal) {
        fuzz::check(normal->is_object() && normal->size() == 8, "eight members");
        fuzz::check((*normal)["accountRef"] == "account.42", "the caller's account");
        fuzz::check((*normal)["byteLength"].get<std::int64_t>() >= 0, "a byte length not negative");
        fuzz::check((*normal)["chunkCount"].get<std::int64_t>() >= 0, "a chunk count not negative");
        fuzz::check(is_sha256((*normal)["sha256"].get<std::string>()), "a SHA-256");
        fuzz::check(!contains_raw_blob_data(*normal), "no raw data");
        const auto again = normalize_continuity_blob_manifest(*normal, "account.42");
        fuzz::check(again && fuzz::same_value(*again, *normal), "normalising the normal form changes nothing");
        fuzz::check(json::write_compact(*value).value().size() <= MAX_BLOB_MANIFEST_BYTES, "within the size bound");
    }

    const auto input = dispatcher::read_value<ResetOndovaContinuityStreamBaselineInput>(*value);
    if (input) {
        json::Value object = json::Value::object();
        object["streamId"] = input->stream_id;
        object["confirm"] = input->confirm;
        const auto back = dispatcher::read_value<ResetOndovaContinuityStreamBaselineInput>(object);
        fuzz::check(back && *back == *input, "the argument reads back from its object form");
    }
    return 0;
}
