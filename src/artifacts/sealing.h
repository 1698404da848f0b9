// The free text of records the paired phone sent, sealed at rest: the title,
// tags, blocks and provenance columns of such a record, its revision copies
// and a conflict's copy of it are stored as protected text under the
// workspace's continuity data key, bound to the owner account, the record and
// the column, as the phone link keeps the rest of the phone's text. Desktop
// records stay in the clear. A sealed record is told by its provenance
// column, which is JSON (an object) when clear and protected text when
// sealed; its title, tags and blocks are then sealed as well, so a desktop
// title that happens to look like protected text is read as it stands.
// The keys are read from the OS keyring at most once per open store, and
// each key's row looked up and its cipher set up once per open store.
// One thread at a time, over the store's connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "artifacts/record.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}
namespace talix::ondova::crypto {
class ContinuityKeyStore;
}

namespace talix::artifacts {

// True for a record ingested from the paired phone: its provenance metadata
// holds the "continuity" object of the event that wrote it.
[[nodiscard]] bool is_phone_record(const ArtifactRecord& record);

// True when a stored column holds protected text rather than its clear form.
[[nodiscard]] bool is_sealed_column(std::string_view stored);

// The places a sealed text is bound to: a record's columns, a revision's
// copy of the record, a conflict's copy of the incoming record.
inline constexpr std::string_view RECORD_PLACE = "artifact.record";
inline constexpr std::string_view REVISION_PLACE = "artifact.revision";
inline constexpr std::string_view CONFLICT_PLACE = "artifact.conflict";

// What one place of the store seals a text under.
struct SealedPlace {
    std::string_view entity_type;  // one of the three places above
    std::string_view entity_id;    // the artifact id, or the conflict id
    std::string_view field;
    std::int64_t revision = 0;
};

// The continuity data keys one open store reads (each at most once).
class ArtifactSealKeys {
public:
    ArtifactSealKeys();
    ~ArtifactSealKeys();
    ArtifactSealKeys(const ArtifactSealKeys&) = delete;
    ArtifactSealKeys& operator=(const ArtifactSealKeys&) = delete;

    [[nodiscard]] Result<std::string> seal(storage::Connection& db, std::string_view owner, const SealedPlace& place,
                                           std::string_view text);
    // What a sealed text opens to under this place; one that does not open
    // is an error.
    [[nodiscard]] Result<std::string> open(storage::Connection& db, std::string_view owner, const SealedPlace& place,
                                           std::string_view sealed);

    // The keys read so far, for other continuity values opened beside the
    // store's in the same command (one keyring read serves both).
    [[nodiscard]] ondova::crypto::ContinuityKeyStore& key_store();

    // Reads the keys through the process's kept keys of `holder` (the
    // account at its authority revision) from here on, so a read repeated
    // page after page does not ask the keyring each time; call it before the
    // first value is sealed or opened.
    void keep_between_reads(std::string holder);

private:
    struct Keys;
    std::unique_ptr<Keys> m_keys;
};

}  // namespace talix::artifacts
