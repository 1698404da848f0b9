// Fuzzes the rebuilding of an artifact record from a phone's envelope (the
// envelope's text as the push carries it, rebuilt once without and once with
// a local record): it never throws; a refusal is one of the rebuild's two
// sentences; an accepted record belongs to the given account, is clean,
// carries its own content hash and the event's continuity member, and reads
// back equal from its stored JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "artifacts/record.h"
#include "fuzz_support.h"
#include "ondova/artifacts/ingestion.h"
#include "ondova/ledger/decode.h"

namespace {

using namespace talix;
namespace store = talix::artifacts;

store::ArtifactRecord fuzz_local_record() {
    store::ArtifactRecord record;
    record.artifact_id = "artifact.local";
    record.owner_account_ref = "account.7";
    record.kind = store::ArtifactKind::document;
    record.title = "Local";
    record.tags = {"kept"};
    record.blocks = {{"block.1", "paragraph", "text", false, {}}};
    record.provenance = {"desktop", "source.local", {"message.local"}, json::Value{{"kept", true}}};
    record.local_path = "notes/local.md";
    record.revision = 1;
    record.created_at = "2026-01-01T00:00:00.000Z";
    record.updated_at = "2026-01-01T00:00:00.000Z";
    record.content_hash = store::record_hash(record).value();
    return record;
}

void check_rebuilt(const ondova::ledger::ContinuityEventEnvelope& envelope,
                   const std::optional<store::ArtifactRecord>& local) {
    const std::optional<store::ArtifactBlobState> blob = store::ArtifactBlobState{
        "blob.fuzz", std::string(64, 'b'), 1, 1, "complete", "local-content-addressed", "2026-01-01T00:00:00Z",
        "account.7"};
    const auto rebuilt = ondova::artifacts::artifact_record_from_event(envelope, local, blob, "account.7");
    if (!rebuilt) {
        fuzz::check(rebuilt.error() == ondova::artifacts::INGEST_DATA_NOT_OBJECT ||
                        rebuilt.error() == ondova::artifacts::INGEST_TITLE_REQUIRED,
                    "a refusal is one of the rebuild's sentences");
        fuzz::check(!local || rebuilt.error() != ondova::artifacts::INGEST_TITLE_REQUIRED,
                    "a local record always gives a title");
        return;
    }
    fuzz::check(rebuilt->owner_account_ref == "account.7", "the record belongs to the given account");
    fuzz::check(rebuilt->conflict_state == "clean", "a rebuilt record is clean");
    fuzz::check(rebuilt->artifact_id == envelope.entity_id && rebuilt->revision == envelope.revision,
                "identity and revision come from the envelope");
    fuzz::check(store::record_hash(*rebuilt).value() == rebuilt->content_hash, "the content hash is its own");
    const json::Value& metadata = rebuilt->provenance.metadata;
    fuzz::check(metadata.is_object() && metadata.contains("continuity") && metadata.at("continuity").is_object(),
                "the metadata carries the continuity member");
    fuzz::check(!local || rebuilt->local_path == local->local_path, "the local path is never taken from data");
    const auto text = store::record_to_json(*rebuilt);
    if (!text) return;  // a text that is not valid UTF-8 cannot be stored either
    const auto back = store::record_from_json(*text);
    fuzz::check(back.has_value() && *back == *rebuilt, "the stored form reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto envelope = ondova::ledger::decode_envelope_text(text);
    if (!envelope) return 0;
    check_rebuilt(*envelope, std::nullopt);
    auto local = fuzz_local_record();
    local.artifact_id = envelope->entity_id;
    local.content_hash = store::record_hash(local).value();
    check_rebuilt(*envelope, local);
    return 0;
}
