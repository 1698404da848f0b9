// Fuzzes the portable backup decoder (a file the user picked, read whole):
// every text ends in a validated envelope or one of the fixed sentences. An
// accepted envelope encodes, the encoding decodes to the same envelope and
// re-encodes byte for byte, and its counts and edge ids hold.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "memory/backup/codec.h"

namespace {

const std::set<std::string> SENTENCES = {
    "The selected backup file is empty.",
    "The selected file is not valid TALIX Node backup JSON.",
    "This is not a supported, versioned TALIX Node backup.",
    "The backup is missing its app version.",
    "The backup has an invalid export time.",
    "The backup counts do not match its payload.",
    "The backup contains an invalid or duplicate graph node.",
    "The backup contains an invalid, duplicate, or non-portable graph edge.",
    "Pinned identity does not match a graph node in the backup.",
    "Pinned identity metadata is inconsistent or sensitive.",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::memory::backup;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto envelope = decode_portable_backup(text);
    if (!envelope) {
        const std::string& error = envelope.error();
        fuzz::check(SENTENCES.contains(error) ||
                        (error.starts_with("TALIX Node backup version ") &&
                         error.ends_with(" is not supported by this app.")),
                    "a refusal is one of the fixed sentences");
        return 0;
    }
    fuzz::check(envelope->format_version == 1 && envelope->exported_at > 0, "an accepted envelope is version 1");
    fuzz::check(envelope->counts.node_count == envelope->payload.nodes.size() &&
                    envelope->counts.edge_count == envelope->payload.edges.size(),
                "an accepted envelope's counts match");
    for (const auto& edge : envelope->payload.edges) {
        fuzz::check(edge.edge_id == derived_edge_id(edge.edge_type, edge.from_node_id, edge.to_node_id),
                    "an accepted edge carries its derived id");
    }
    auto encoded = encode_portable_backup(*envelope);
    fuzz::check(encoded.has_value(), "an accepted envelope encodes");
    auto again = decode_portable_backup(*encoded);
    fuzz::check(again.has_value() && *again == *envelope, "the encoding decodes to the same envelope");
    fuzz::check(encode_portable_backup(*again).value() == *encoded, "the re-encoding is byte-identical");
    return 0;
}
