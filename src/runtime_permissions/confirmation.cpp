#include "runtime_permissions/confirmation.h"

#include <algorithm>
#include <mutex>

#include "crypto/uuid.h"

namespace talix::runtime_permissions {
namespace {

struct Table {
    std::mutex mutex;
    std::vector<PendingPermissionConfirmation> pending;  // oldest first

    void drop_expired(std::chrono::steady_clock::time_point now) {
        std::erase_if(pending, [&](const PendingPermissionConfirmation& p) { return p.expires <= now; });
    }
};

Table& table() {
    static Table instance;
    return instance;
}

}  // namespace

std::string issue_permission_confirmation(const AgentRuntimePermissionRequest& request, json::Value requested,
                                          std::chrono::steady_clock::time_point now) {
    PendingPermissionConfirmation pending{crypto::Uuid::random_v4().hyphenated(), request, std::move(requested),
                                          now + CONFIRMATION_LIFETIME};
    std::string id = pending.id;
    std::lock_guard lock(table().mutex);
    table().drop_expired(now);
    table().pending.push_back(std::move(pending));
    return id;
}

std::vector<PendingPermissionConfirmation> pending_permission_confirmations(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(table().mutex);
    table().drop_expired(now);
    return table().pending;
}

Result<AgentRuntimePermissionResponse> confirm_permission_change(const std::filesystem::path& audit_folder,
                                                                 const std::string& id,
                                                                 std::chrono::steady_clock::time_point now) {
    std::optional<PendingPermissionConfirmation> taken;
    {
        std::lock_guard lock(table().mutex);
        table().drop_expired(now);
        auto it = std::find_if(table().pending.begin(), table().pending.end(),
                               [&](const PendingPermissionConfirmation& p) { return p.id == id; });
        if (it != table().pending.end()) {
            taken = std::move(*it);
            table().pending.erase(it);
        }
    }
    if (!taken) return fail(std::string(UNKNOWN_CONFIRMATION_SENTENCE));
    const RuntimePermissionRead resolved = user_target(taken->request.runtime);
    const RuntimePermissionTarget target{resolved.runtime, resolved.config_path};
    return operate_runtime_permissions_for_agent_target(audit_folder, target, taken->request, codex_live_transport(),
                                                        true);
}

bool decline_permission_change(const std::string& id) {
    std::lock_guard lock(table().mutex);
    return std::erase_if(table().pending, [&](const PendingPermissionConfirmation& p) { return p.id == id; }) > 0;
}

}  // namespace talix::runtime_permissions
