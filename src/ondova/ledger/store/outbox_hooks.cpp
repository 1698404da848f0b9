#include "ondova/ledger/store/outbox_hooks.h"

#include "artifacts/record.h"

namespace talix::ondova::artifacts {

Result<std::optional<std::string>> artifact_stream_owner(std::string_view stream_id) {
    if (!stream_id.starts_with(ARTIFACT_STREAM_PREFIX)) return std::nullopt;
    const std::string_view owner = stream_id.substr(ARTIFACT_STREAM_PREFIX.size());
    TRY(::talix::artifacts::validate_account_ref(owner));
    return std::string(owner);
}

// acknowledge_ondova_artifact_outbox_events_under_authority lives with the
// artifact outbox (ondova/artifacts/outbox.cpp).

}  // namespace talix::ondova::artifacts
