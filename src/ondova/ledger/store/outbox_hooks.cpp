#include "ondova/ledger/store/outbox_hooks.h"

#include "accounts/account_authority.h"

namespace talix::ondova::artifacts {

Result<std::optional<std::string>> artifact_stream_owner(std::string_view stream_id) {
    if (!stream_id.starts_with(ARTIFACT_STREAM_PREFIX)) return std::nullopt;
    const std::string_view owner = stream_id.substr(ARTIFACT_STREAM_PREFIX.size());
    TRY(accounts::ref::validate_account_ref(owner));
    return std::string(owner);
}

Result<void> acknowledge_ondova_artifact_outbox_events_under_authority(
    storage::Connection&, const accounts::authority::ActiveAccountAuthority&, std::string_view,
    const std::vector<std::string>&, std::string_view) {
    return {};
}

}  // namespace talix::ondova::artifacts
