#include "ondova/listener/wire_screens.h"

#include <string>

#include "artifacts/record.h"
#include "ondova/ledger/shape.h"

namespace talix::ondova::listener {

namespace {

// Steps shared by both screens; true when the stream is an artifact stream.
Result<bool> screen_artifact_stream(std::string_view stream_id, std::string_view account_ref) {
    if (stream_id == LEGACY_ARTIFACT_STREAM)
        return fail("artifact_continuity_legacy_stream: legacy artifact stream is quarantined");
    if (!stream_id.starts_with(ledger::ARTIFACT_STREAM_PREFIX)) return false;
    const std::string_view owner = stream_id.substr(ledger::ARTIFACT_STREAM_PREFIX.size());
    TRY(talix::artifacts::validate_account_ref(owner));
    if (owner != account_ref)
        return fail("artifact_continuity_stream_forbidden: artifact stream belongs to another account");
    return true;
}

}  // namespace

bool is_artifact_domain(std::string_view domain) {
    return domain == ledger::ARTIFACT_DOMAIN_ATTACHMENTS || domain == ledger::ARTIFACT_DOMAIN_DOCUMENTS ||
           domain == ledger::ARTIFACT_DOMAIN_EDOCS || domain == ledger::ARTIFACT_DOMAIN_FILES;
}

Result<void> validate_artifact_stream_access(std::string_view stream_id, std::string_view account_ref) {
    TRY(screen_artifact_stream(stream_id, account_ref));
    return {};
}

Result<void> validate_artifact_push_ownership(const ledger::ContinuityPush& push, std::string_view account_ref) {
    if (TRY(screen_artifact_stream(push.stream_id, account_ref))) {
        for (const auto& event : push.events)
            if (!is_artifact_domain(event.payload.domain))
                return fail("artifact_continuity_domain_mismatch: artifact streams only accept artifact domains");
    }
    const std::string own_stream = std::string(ledger::ARTIFACT_STREAM_PREFIX) + std::string(account_ref);
    for (const auto& event : push.events) {
        if (!is_artifact_domain(event.payload.domain)) continue;
        const auto& data = event.payload.data;
        const auto owner = data.is_object() ? data.find("ownerAccountRef") : data.end();
        if (owner == data.end() || !owner->is_string())
            return fail("artifact_continuity_owner_required: ownerAccountRef is required");
        const auto& owner_ref = owner->get_ref<const std::string&>();
        TRY(talix::artifacts::validate_account_ref(owner_ref));
        if (owner_ref != account_ref)
            return fail("artifact_continuity_owner_mismatch: event owner is not the active account");
        TRY(talix::artifacts::validate_account_ref(account_ref));
        if (event.stream_id != own_stream)
            return fail("artifact_continuity_stream_mismatch: artifact stream is not account-owned");
    }
    return {};
}

}  // namespace talix::ondova::listener
