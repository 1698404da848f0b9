#include "artifacts/sealing.h"

#include "ondova/crypto/kept_keys.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/crypto/protected_field.h"

namespace talix::artifacts {

namespace seal_crypto = ::talix::ondova::crypto;

namespace {

seal_crypto::ContinuityFieldBinding sealed_place_binding(std::string_view owner, const SealedPlace& place) {
    seal_crypto::ContinuityFieldBinding binding;
    binding.account_ref = std::string(owner);
    binding.entity_id = std::string(place.entity_id);
    binding.entity_type = std::string(place.entity_type);
    binding.field = std::string(place.field);
    binding.revision = place.revision;
    // The store keeps no device of its own: the phone's device stays in the
    // sealed provenance.
    binding.source_device_id = std::string(seal_crypto::LOCAL_DEVICE_ID);
    return binding;
}

}  // namespace

bool is_phone_record(const ArtifactRecord& record) {
    const json::Value& metadata = record.provenance.metadata;
    if (!metadata.is_object()) return false;
    const auto continuity = metadata.find("continuity");
    return continuity != metadata.end() && continuity->is_object();
}

bool is_sealed_column(std::string_view stored) { return seal_crypto::is_continuity_protected(stored); }

struct ArtifactSealKeys::Keys {
    seal_crypto::OsContinuityKeyStore os;
    std::optional<seal_crypto::KeptContinuityKeys::ForHolder> kept;
    seal_crypto::OperationKeyCache cache;
    seal_crypto::OpenedDataKeys opened{cache};

    Keys() : cache(os) {}
    explicit Keys(std::string holder)
        : kept(seal_crypto::KeptContinuityKeys::shared().for_holder(std::move(holder))), cache(*kept) {}
};

void ArtifactSealKeys::keep_between_reads(std::string holder) { m_keys = std::make_unique<Keys>(std::move(holder)); }

ArtifactSealKeys::ArtifactSealKeys() : m_keys(std::make_unique<Keys>()) {}
ArtifactSealKeys::~ArtifactSealKeys() = default;

ondova::crypto::ContinuityKeyStore& ArtifactSealKeys::key_store() { return m_keys->cache; }

Result<std::string> ArtifactSealKeys::seal(storage::Connection& db, std::string_view owner, const SealedPlace& place,
                                           std::string_view text) {
    return seal_crypto::protect_continuity_text_with_store(db, m_keys->cache, sealed_place_binding(owner, place), text);
}

Result<std::string> ArtifactSealKeys::open(storage::Connection& db, std::string_view owner, const SealedPlace& place,
                                           std::string_view sealed) {
    const auto bytes = TRY(seal_crypto::reveal_continuity_bytes_with_keys(db, m_keys->opened,
                                                                     sealed_place_binding(owner, place), sealed));
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace talix::artifacts
