// Fuzz target: the artifact store's readers of outside input: blob manifests
// (announced by the interface and the phone, and stored as manifest_json),
// artifact records and write requests. The first byte picks the reader, the
// rest is JSON text. Properties: an accepted value writes, reads back equal
// and rewrites byte for byte; a valid manifest's chunks cover its bytes
// exactly; a record's content hash is 64 hex digits and does not depend on
// its identity or times; the text and parsed-value readers of a write
// request agree; refusals are short sentences.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "artifacts/blob_types.h"
#include "artifacts/record.h"
#include "artifacts/store.h"
#include "fuzz_support.h"

namespace {

using talix::fuzz::check;
namespace artifacts = talix::artifacts;
namespace dispatcher = talix::dispatcher;

void refusal_is_short(const std::string& error) { check(!error.empty() && error.size() < 600, "refusal not short"); }

void manifest(std::string_view text) {
    auto read = artifacts::manifest_from_json(text);
    if (!read) return refusal_is_short(read.error());
    const std::string written = *artifacts::manifest_to_json(*read);
    auto again = artifacts::manifest_from_json(written);
    check(again && *again == *read, "a written manifest reads back different");
    check(*artifacts::manifest_to_json(*again) == written, "a manifest rewrites differently");
    auto valid = artifacts::validate_manifest(*read);
    if (!valid) return refusal_is_short(valid.error());
    check(read->chunk_hashes.size() <= artifacts::MAX_CHUNK_COUNT, "too many chunks passed");
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < read->chunk_hashes.size(); ++i) {
        auto length = artifacts::expected_chunk_length(*read, i);
        check(length && *length >= 1 && *length <= read->chunk_size, "a chunk of a valid manifest has no length");
        total += *length;
    }
    check(total == read->byte_length, "the chunks of a valid manifest do not cover its bytes");
    check(!artifacts::expected_chunk_length(*read, read->chunk_hashes.size()), "a chunk past the end has a length");
}

void record(std::string_view text) {
    auto read = artifacts::record_from_json(text);
    if (!read) return refusal_is_short(read.error());
    auto written = artifacts::record_to_json(*read);
    if (!written) return;  // a text that is not UTF-8 has no JSON form
    auto again = artifacts::record_from_json(*written);
    check(again && *again == *read, "a written record reads back different");
    check(*artifacts::record_to_json(*again) == *written, "a record rewrites differently");
    auto hash = artifacts::record_hash(*read);
    if (!hash) return;
    check(hash->size() == 64, "a content hash is not 64 digits");
    auto renamed = *read;
    renamed.artifact_id += "x";
    renamed.revision ^= 1;
    renamed.updated_at += "x";
    check(*artifacts::record_hash(renamed) == *hash, "identity or times changed the content hash");
}

void write_request(std::string_view text) {
    auto read = dispatcher::read_text<artifacts::ArtifactWriteRequest>(text);
    auto parsed = talix::json::parse_strict(text);
    if (!read) {
        refusal_is_short(read.error());
        if (parsed) check(!dispatcher::read_value<artifacts::ArtifactWriteRequest>(*parsed), "readers disagree");
        return;
    }
    check(parsed.has_value(), "a request read from text that does not parse");
    auto from_value = dispatcher::read_value<artifacts::ArtifactWriteRequest>(*parsed);
    check(from_value && from_value->record == read->record &&
              from_value->expected_revision == read->expected_revision &&
              from_value->expected_content_hash == read->expected_content_hash,
          "text and value readers disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: manifest(text); break;
        case 1: record(text); break;
        default: write_request(text); break;
    }
    return 0;
}
