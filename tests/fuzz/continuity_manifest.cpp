// Fuzzes the blob manifest helpers over any JSON the phone can send: they
// never fail or crash, a number read is an integer member of the manifest,
// and a string read is its non-empty member.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "ondova/ledger/hashing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::ledger;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = json::parse_strict(text, {.duplicate_keys = json::DuplicateKeys::last_wins, .big_integers = json::BigIntegers::nearest_double});
    if (!manifest) return 0;
    for (const std::string_view name : {"byteLength", "chunkCount"}) {
        if (const auto number = manifest_number(*manifest, name)) {
            fuzz::check(manifest->is_object() && manifest->find(name)->is_number_integer(), "an integer member");
        }
    }
    for (const std::string_view name : {"blobId", "sha256"}) {
        const auto read = manifest_string(*manifest, name);
        if (read) fuzz::check(!read->empty() && manifest->find(name)->get<std::string>() == *read, "the member's text");
    }
    const bool raw = contains_raw_blob_data(*manifest);
    if (manifest->is_object() && manifest->contains("data")) fuzz::check(raw, "a data member is found");
    (void)is_sha256(text);
    return 0;
}
